/*
 * Finds properties, enumeration values and colours by name, ignoring case, and reduces symbolic
 * colours to plain ones. GetPropInfo searches the table that the object's virtual Properties()
 * returns, so the lookup follows its actual class; names that match nothing give nullptr, -1 or
 * false for the caller to test.
 */
#include "platform/ui/ChartProps.h"

namespace ui {

const TEnumType BooleanType{{u"False", u"True"}};

int TEnumType::ValueOf(std::u16string_view name) const {
  for (size_t i = 0; i < Names.size(); i++)
    if (SameTextW(Names[i], name)) return int(i);
  return -1;
}

WideString TEnumType::NameOf(int64_t ordinal) const {
  return ordinal >= 0 && size_t(ordinal) < Names.size() ? Names[size_t(ordinal)] : WideString();
}

const std::vector<TPropInfo>& TPersistent::Properties() const {
  // Static, so the returned reference outlives the call.
  static const std::vector<TPropInfo> none;
  return none;
}

const TPropInfo* GetPropInfo(const TPersistent& instance, std::u16string_view name) {
  for (const TPropInfo& p : instance.Properties())
    if (SameTextW(p.Name, name)) return &p;
  return nullptr;
}

namespace {

struct ColorName {
  const char16_t* name;
  TColor color;
};

const ColorName kColorNames[] = {
    {u"clBlack", clBlack},
    {u"clMaroon", clMaroon},
    {u"clGreen", clGreen},
    {u"clOlive", clOlive},
    {u"clNavy", clNavy},
    {u"clPurple", clPurple},
    {u"clTeal", clTeal},
    {u"clGray", clGray},
    {u"clSilver", clSilver},
    {u"clRed", clRed},
    {u"clLime", clLime},
    {u"clYellow", clYellow},
    {u"clBlue", clBlue},
    {u"clFuchsia", clFuchsia},
    {u"clAqua", clAqua},
    {u"clWhite", clWhite},
    {u"clLtGray", clSilver},
    {u"clDkGray", clGray},
    {u"clMoneyGreen", clMoneyGreen},
    {u"clSkyBlue", clSkyBlue},
    {u"clCream", clCream},
    {u"clMedGray", clMedGray},
    {u"clInfoBk", clInfoBk},
    {u"clBtnFace", clBtnFace},
    {u"clWindow", clWindow},
    {u"clWindowText", clWindowText},
    {u"clNone", clNone},
    {u"clDefault", clDefault},
    {u"clTeeColor", clTeeColor},
};

}  // namespace

// color is written only on a match, so a caller's value survives an unknown name.
bool IdentToColor(std::u16string_view ident, int64_t& color) {
  for (const ColorName& c : kColorNames)
    if (SameTextW(c.name, ident)) {
      color = c.color;
      return true;
    }
  return false;
}

TColor ColorToRGB(TColor color) {
  switch (color) {
    case clBtnFace:
      return 0xF0F0F0;
    case clWindow:
      return clWhite;
    case clWindowText:
      return clBlack;
    default:
      // The two marker colours are positive and get masked: clNone becomes 0xFFFFFF, white, and
      // clTeeColor becomes 0, black. Callers that treat them specially must test first. Other
      // system colours become silver.
      return color < 0 ? clSilver : color & 0xFFFFFF;
  }
}

}  // namespace ui
