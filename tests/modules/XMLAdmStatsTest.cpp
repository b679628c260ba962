// The statistics model and the application, pool, module and counter pages.
#include <gtest/gtest.h>

#include "modules/XMLAdm_Stats.h"
#include "tests/modules/XMLAdmFixture.h"

namespace {

using admtest::XMLAdmFixture;
using XMLAdmStatsTest = XMLAdmFixture;

TEST_F(XMLAdmStatsTest, Probe) {
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Stats");
  std::cout << U8(lastContent) << std::endl;
}

}  // namespace
