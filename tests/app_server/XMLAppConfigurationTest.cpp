// The configuration part of the application: which modules a pool admits.
#include "app_server/XMLAppConfiguration.h"

#include <gtest/gtest.h>

#include "foundation/XMLCursor.h"

namespace {

TComPtr<IXMLCursor> Element(const WideString& xml) {
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(xml);
  return doc->Select(u"/XMLModule");
}

// A module with an element of its own follows the data-source rule: its
// Pools when it lists any, else "User" (and "Async" while the main
// configuration declares no pools), never "TavrikAdm" unless listed.
TEST(XMLAppConfigurationTest, AModuleWithAnElementIsAdmittedWhereItsElementSays) {
  struct TCase {
    const char16_t* xml;
    const char16_t* pool;
    bool poolsDeclared;
    bool admitted;
  } cases[] = {
      {u"<XMLModule><Name>Orders</Name></XMLModule>", u"User", false, true},
      {u"<XMLModule><Name>Orders</Name></XMLModule>", u"Async", false, true},
      {u"<XMLModule><Name>Orders</Name></XMLModule>", u"Async", true, false},
      {u"<XMLModule><Name>Orders</Name></XMLModule>", u"TavrikAdm", false, false},
      {u"<XMLModule><Name>Orders</Name><Pools><Pool><Name>TavrikAdm</Name></Pool></Pools></XMLModule>", u"TavrikAdm",
       true, true},
      {u"<XMLModule><Name>Orders</Name><Pools><Pool><Name>TavrikAdm</Name></Pool></Pools></XMLModule>", u"User", true,
       false},
  };
  for (const TCase& c : cases) {
    TXMLApplicationConfiguration configuration;
    TComPtr<IXMLCursor> element = Element(c.xml);
    EXPECT_EQ(configuration.AdmitsModule(u"Orders", element.get(), c.pool, c.poolsDeclared), c.admitted)
        << WideToUtf8(c.xml) << " in " << WideToUtf8(c.pool);
  }
}

// A module first met without an element is in every pool, also once an
// element was added for it (as the first pool's build adds one), whatever
// the spelling of its name.
TEST(XMLAppConfigurationTest, AModuleFirstMetWithoutAnElementStaysInEveryPool) {
  TXMLApplicationConfiguration configuration;
  EXPECT_TRUE(configuration.AdmitsModule(u"Orders", nullptr, u"User", true));
  TComPtr<IXMLCursor> added = Element(u"<XMLModule><Name>Orders</Name></XMLModule>");
  EXPECT_TRUE(configuration.AdmitsModule(u"ORDERS", added.get(), u"TavrikAdm", true));
  EXPECT_TRUE(configuration.AdmitsModule(u"Orders", added.get(), u"Async", true));
  EXPECT_FALSE(configuration.AdmitsModule(u"Invoices", added.get(), u"TavrikAdm", true));
}

}  // namespace
