#include "foundation/ContextValueScope.h"

#include <gtest/gtest.h>

#include "foundation/XMLContext.h"

namespace {

// However the scope ends, the value it set is gone and the one before is back.
TEST(ContextValueScope, EveryWayOutWritesTheValueBack) {
  TComPtr<IXMLContext> context(MakeCom<TXMLContext>().get());
  context->SetValue(u"Tavrik_OutputFormat", u"PDF");
  {
    TContextValueScope format(context.get(), u"Tavrik_OutputFormat", u"HTML");
    EXPECT_EQ(context->GetValue(u"Tavrik_OutputFormat"), u"HTML");
    format.Set(u"XML");
    EXPECT_EQ(context->GetValue(u"Tavrik_OutputFormat"), u"XML");
  }
  EXPECT_EQ(context->GetValue(u"Tavrik_OutputFormat"), u"PDF");
  EXPECT_THROW(
      {
        TContextValueScope format(context.get(), u"Tavrik_OutputFormat", u"HTML");
        throw Exception(u"The page failed half-way");
      },
      Exception);
  EXPECT_EQ(context->GetValue(u"Tavrik_OutputFormat"), u"PDF");
  // Scopes inside each other come back in turn; a null context is left alone.
  {
    TContextValueScope outer(context.get(), u"Tavrik_OutputFormat", u"XML");
    {
      TContextValueScope inner(context.get(), u"Tavrik_OutputFormat", u"HTML");
      TContextValueScope none(nullptr, u"Tavrik_OutputFormat", u"TEXT");
    }
    EXPECT_EQ(context->GetValue(u"Tavrik_OutputFormat"), u"XML");
  }
  EXPECT_EQ(context->GetValue(u"Tavrik_OutputFormat"), u"PDF");
}

}  // namespace
