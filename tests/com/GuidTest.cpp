/*
 * Checks that GUID text is read the same way at compile time and at run time, that formatting
 * gives braced upper-case text, and that malformed text is refused. A second test fixes the
 * message text for several HRESULT codes and which codes OleCheck throws for.
 */
#include "platform/com/Guid.h"

#include <gtest/gtest.h>

#include "platform/com/HResult.h"
#include "platform/win/Exceptions.h"

namespace {

TEST(Guid, ParsesAndFormats) {
  constexpr TGUID g = GUIDOf("{18537E02-2B5A-11D5-88C0-0060087D03E0}");
  static_assert(g.D1 == 0x18537E02 && g.D2 == 0x2B5A && g.D3 == 0x11D5 && g.D4[0] == 0x88);
  EXPECT_EQ(GUIDToString(g), u"{18537E02-2B5A-11D5-88C0-0060087D03E0}");
  TGUID h;
  // Lower case without braces is accepted too and must give the same value as the braced constant.
  ASSERT_TRUE(TryStringToGUID(u"18537e02-2b5a-11d5-88c0-0060087d03e0", h));
  EXPECT_EQ(h, g);
  for (const char16_t* bad : {u"", u"{18537E02-2B5A-11D5-88C0-0060087D03E}", u"{18537E02+2B5A-11D5-88C0-0060087D03E0}",
                              u"{18537E02-2B5A-11D5-88C0-0060087D03EG}", u"(18537E02-2B5A-11D5-88C0-0060087D03E0)"})
    EXPECT_FALSE(TryStringToGUID(bad, h)) << U8(bad);
  EXPECT_THROW(StringToGUID(u"nope"), EConvertError);
  TGUID a = CreateGUID(), b = CreateGUID();
  EXPECT_NE(a, b);
  EXPECT_EQ(StringToGUID(GUIDToString(a)), a);
}

TEST(HResult, Messages) {
  EXPECT_EQ(HResultMessage(E_UNEXPECTED), u"Catastrophic failure");
  EXPECT_EQ(HResultMessage(E_NOINTERFACE), u"No such interface supported");
  EXPECT_EQ(HResultMessage(DISP_E_UNKNOWNNAME), u"Unknown name.");
  EXPECT_EQ(HResultMessage(TYPE_E_ELEMENTNOTFOUND), u"Element not found.");
  EXPECT_EQ(HResultMessage(HResultOf(0x80041234)), u"Unknown error 0x80041234");
  EXPECT_THROW(OleCheck(E_FAIL), EOleSysError);
  // S_FALSE is a success code, so OleCheck must let it through.
  EXPECT_NO_THROW(OleCheck(S_FALSE));
}

}  // namespace
