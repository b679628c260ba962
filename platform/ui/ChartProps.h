// Published properties of the chart classes, set by name at run time.
//
// Every chart object derives from TPersistent and lists its published
// properties: a name, a kind and the accessors for that kind. A script layer
// finds a property by name (case-insensitive) and converts its text by the
// kind: integers (with the identifiers the type knows, such as colour names),
// characters, enumerations (by value name), floating point, strings, sets of
// enumeration values (bits 0..31) and objects (sub-objects to walk a dotted
// path through, or a TStrings whose whole text can be replaced).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

namespace ui {

enum class TTypeKind { tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString, tkSet, tkClass };

class TPersistent;

// The value names of an enumeration, by ordinal.
struct TEnumType {
  std::vector<WideString> Names;
  // Ordinal of a value name (case-insensitive); -1 when unknown.
  int ValueOf(std::u16string_view name) const;
  // Value name of an ordinal; '' out of range.
  WideString NameOf(int64_t ordinal) const;
};
extern const TEnumType BooleanType;  // False, True

struct TPropInfo {
  WideString Name;
  TTypeKind Kind = TTypeKind::tkUnknown;
  const TEnumType* Enum = nullptr;  // enumerations; the element type of sets
  // Integer identifiers of the type (colour names); false when unknown.
  bool (*IdentToInt)(std::u16string_view ident, int64_t& value) = nullptr;
  // Integers, characters, enumerations and sets (as bits).
  std::function<int64_t(TPersistent&)> GetOrd;
  std::function<void(TPersistent&, int64_t)> SetOrd;
  std::function<double(TPersistent&)> GetFloat;
  std::function<void(TPersistent&, double)> SetFloat;
  std::function<WideString(TPersistent&)> GetStr;
  std::function<void(TPersistent&, const WideString&)> SetStr;
  std::function<TPersistent*(TPersistent&)> GetObject;
};

class TPersistent {
 public:
  virtual ~TPersistent() = default;
  // The published properties of the object's class, its parents' included.
  virtual const std::vector<TPropInfo>& Properties() const;
};

// The published property Name of the object's class; nullptr when none.
const TPropInfo* GetPropInfo(const TPersistent& instance, std::u16string_view name);

// A list of lines, as titles hold their text.
class TStrings : public TPersistent {
 public:
  int Count() const { return lines_.Count(); }
  const WideString& operator[](int index) const { return lines_[index]; }
  void Clear() { lines_.Clear(); }
  void Add(const WideString& line) { lines_.Add(line); }
  // Each line followed by CR LF.
  WideString Text() const { return lines_.GetText(); }
  // Replaces every line by the lines of Text, split at CR, LF or CR LF.
  void SetText(const WideString& text) { lines_.SetText(text); }

 private:
  TWideStrings lines_;
};

// Builds the property table of class T on top of its parent's table.
template <class T>
class TPropTable {
 public:
  explicit TPropTable(const std::vector<TPropInfo>& parent = {}) : props_(parent) {}
  operator const std::vector<TPropInfo>&() const { return props_; }
  const std::vector<TPropInfo>& List() const { return props_; }

  template <class M>
  TPropTable& Int(const char16_t* name, M T::*field, bool (*idents)(std::u16string_view, int64_t&) = nullptr) {
    TPropInfo& p = Add(name, TTypeKind::tkInteger);
    p.IdentToInt = idents;
    Ordinal(p, field);
    return *this;
  }
  TPropTable& Char(const char16_t* name, char16_t T::*field) {
    Ordinal(Add(name, TTypeKind::tkChar), field);
    return *this;
  }
  TPropTable& Bool(const char16_t* name, bool T::*field) { return Enum(name, field, BooleanType); }
  template <class E>
  TPropTable& Enum(const char16_t* name, E T::*field, const TEnumType& type) {
    TPropInfo& p = Add(name, TTypeKind::tkEnumeration);
    p.Enum = &type;
    Ordinal(p, field);
    return *this;
  }
  TPropTable& Set(const char16_t* name, uint32_t T::*field, const TEnumType& elements) {
    TPropInfo& p = Add(name, TTypeKind::tkSet);
    p.Enum = &elements;
    Ordinal(p, field);
    return *this;
  }
  TPropTable& Float(const char16_t* name, double T::*field) {
    TPropInfo& p = Add(name, TTypeKind::tkFloat);
    p.GetFloat = [field](TPersistent& o) { return static_cast<T&>(o).*field; };
    p.SetFloat = [field](TPersistent& o, double v) { static_cast<T&>(o).*field = v; };
    return *this;
  }
  TPropTable& Str(const char16_t* name, WideString T::*field) {
    TPropInfo& p = Add(name, TTypeKind::tkString);
    p.GetStr = [field](TPersistent& o) { return static_cast<T&>(o).*field; };
    p.SetStr = [field](TPersistent& o, const WideString& v) { static_cast<T&>(o).*field = v; };
    return *this;
  }
  // A sub-object held by value.
  template <class M>
  TPropTable& Object(const char16_t* name, M T::*field) {
    Add(name, TTypeKind::tkClass).GetObject = [field](TPersistent& o) -> TPersistent* {
      return &(static_cast<T&>(o).*field);
    };
    return *this;
  }

 private:
  TPropInfo& Add(const char16_t* name, TTypeKind kind) {
    for (auto& p : props_)  // a class may publish a parent's property again
      if (SameTextW(p.Name, name)) {
        p = TPropInfo{};
        p.Name = name;
        p.Kind = kind;
        return p;
      }
    props_.push_back(TPropInfo{});
    props_.back().Name = name;
    props_.back().Kind = kind;
    return props_.back();
  }
  template <class M>
  static void Ordinal(TPropInfo& p, M T::*field) {
    p.GetOrd = [field](TPersistent& o) { return int64_t(static_cast<T&>(o).*field); };
    p.SetOrd = [field](TPersistent& o, int64_t v) { static_cast<T&>(o).*field = M(v); };
  }
  std::vector<TPropInfo> props_;
};

// ---- colours ----------------------------------------------------------------
// A colour is $00BBGGRR, as the Windows colour type; negative values name
// system colours ($FF0000nn).
using TColor = int32_t;
constexpr TColor clBlack = 0x000000, clMaroon = 0x000080, clGreen = 0x008000, clOlive = 0x008080, clNavy = 0x800000,
                 clPurple = 0x800080, clTeal = 0x808000, clGray = 0x808080, clSilver = 0xC0C0C0, clRed = 0x0000FF,
                 clLime = 0x00FF00, clYellow = 0x00FFFF, clBlue = 0xFF0000, clFuchsia = 0xFF00FF, clAqua = 0xFFFF00,
                 clWhite = 0xFFFFFF, clMoneyGreen = 0xC0DCC0, clSkyBlue = 0xF0CAA6, clCream = 0xF0FBFF,
                 clMedGray = 0xA4A0A0, clInfoBk = 0xE1FFFF;
constexpr TColor clBtnFace = TColor(0xFF00000F), clWindow = TColor(0xFF000005), clWindowText = TColor(0xFF000008);
constexpr TColor clNone = 0x1FFFFFFF;
// "The series' own colour": a point or series without a colour of its own.
constexpr TColor clTeeColor = 0x20000000;
constexpr TColor clDefault = clTeeColor;

// Colour identifiers ("clRed", case-insensitive) for integer properties of the colour type.
bool IdentToColor(std::u16string_view ident, int64_t& color);
// The plain $00BBGGRR value of a colour (system colours resolved).
TColor ColorToRGB(TColor color);

}  // namespace ui
