// The raising primitives of foundation/Errors themselves: the one place where
// a catch block calls them by hand (scripts/check-failures).
#include <gtest/gtest.h>

#include "foundation/Errors.h"

TEST(ErrorChaining, ReRaiseKeepsTheClassAndStacksContextLines) {
  try {
    try {
      try {
        throw EDatabaseError(u"Disk full");
      } catch (const Exception& e) {
        ReRaiseWithContext(e, u"TXMLRequest.InternalSaveToXML");
      }
    } catch (const Exception& e) {
      ReRaiseWithContext(e, u"TXMLRequest.SaveToXML");
    }
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.ClassName(), "EDatabaseError");
    EXPECT_EQ(e.Message(), u"TXMLRequest.SaveToXML\r\nTXMLRequest.InternalSaveToXML\r\nDisk full");
  }
}

TEST(ErrorChaining, CurrentExceptionForm) {
  try {
    try {
      throw EConstraint(u"Amount > 0");
    } catch (...) {
      ReRaiseCurrentWithContext(u"Check");
    }
  } catch (const EUser& e) {
    EXPECT_STREQ(e.ClassName(), "EConstraint");
    EXPECT_EQ(e.Message(), u"Check\r\nAmount > 0");
  }
  // Anything that is not of the exception tree passes unchanged.
  EXPECT_THROW(
      {
        try {
          throw 42;
        } catch (...) {
          ReRaiseCurrentWithContext(u"Check");
        }
      },
      int);
}

TEST(ErrorChaining, RaiseCurrentAsGivesTheOperationsOwnClass) {
  try {
    try {
      throw EConstraint(u"Amount > 0");
    } catch (...) {
      RaiseCurrentAs<EDatabaseError>(u"TDacQuery.Open - ");
    }
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EDatabaseError");
    EXPECT_EQ(e.Message(), u"TDacQuery.Open - Amount > 0");
  }
  // Only the class it is given to catch goes on as the new one; the rest passes unchanged.
  try {
    try {
      throw EConstraint(u"Amount > 0");
    } catch (...) {
      RaiseCurrentAs<Exception, EDatabaseError>(u"Directory - ");
    }
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EConstraint");
    EXPECT_EQ(e.Message(), u"Amount > 0");
  }
  EXPECT_THROW(
      {
        try {
          throw 42;
        } catch (...) {
          RaiseCurrentAs(u"Check - ");
        }
      },
      int);
}

// Each failure dropped on purpose is counted, also one dropped below the framework.
TEST(ErrorChaining, DroppedFailuresAreCounted) {
  const int64_t before = SwallowedFailureCount();
  try {
    throw Exception(u"Disk full");
  } catch (...) {
    TraceSwallowed(u"TTest", u"Destroy - Close");
  }
  try {
    throw 42;
  } catch (...) {
    ReportSwallowed(u"TTest", u"Destroy - Free");
  }
  EXPECT_EQ(SwallowedFailureCount(), before + 2);
}
