// Variant: the value type of late-bound calls, with Delphi's conversion
// rules.
//
// Kinds: empty, null, integers (16, 32, 64 bit, byte), single and double,
// currency (fixed point, 4 decimals), date (a TDateTime), string
// (WideString), boolean (true is -1 as a number), dispatch and unknown
// (reference counted), error (a status code) and arrays of variants (copied
// by value, as Delphi's variant arrays are).
//
// Conversions raise EVariantTypeCastError "Could not convert variant of type
// (Null) into type (Integer)" when the kinds do not meet and
// EVariantOverflowError "Overflow while converting variant of type (Double)
// into type (Integer)" when the value does not fit. VarToStr is the lenient
// form (Null gives an empty string).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/com/Unknown.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)
DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError)
DECLARE_EXCEPTION(EVariantArrayBoundsError, EVariantError)

using TVarType = uint16_t;
enum : TVarType {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varString = 0x0100,  // 8-bit text in Delphi; here the same as varOleStr
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
};

// The name Delphi gives a kind in its conversion messages: "Empty", "Null",
// "Integer", "Double", "OleStr", "Boolean", "Array of Variant"...
WideString VarTypeAsText(TVarType t);

// Currency is held as a 64-bit count of 1/10000.
struct Currency {
  int64_t scaled = 0;
  static Currency FromDouble(double v);
  double ToDouble() const { return double(scaled) / 10000.0; }
  friend bool operator==(Currency, Currency) = default;
};

class Variant {
 public:
  Variant() = default;
  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();

  Variant(bool v) : type_(varBoolean) { u_.b = v; }
  Variant(int16_t v) : type_(varSmallint) { u_.i = v; }
  Variant(uint8_t v) : type_(varByte) { u_.i = v; }
  Variant(int32_t v) : type_(varInteger) { u_.i = v; }
  Variant(uint32_t v) : type_(varLongWord) { u_.i = v; }
  Variant(uint16_t v) : type_(varWord) { u_.i = v; }
  Variant(int64_t v) : type_(varInt64) { u_.i = v; }
  Variant(uint64_t v) : Variant(int64_t(v)) {}
  Variant(long long v) : Variant(int64_t(v)) {}
  Variant(float v) : type_(varSingle) { u_.d = v; }
  Variant(double v) : type_(varDouble) { u_.d = v; }
  Variant(Currency v) : type_(varCurrency) { u_.i = v.scaled; }
  Variant(const WideString& v) : type_(varOleStr), str_(v) {}
  Variant(WideString&& v) : type_(varOleStr), str_(std::move(v)) {}
  Variant(std::u16string_view v) : type_(varOleStr), str_(v) {}
  Variant(const char16_t* v) : type_(varOleStr), str_(v ? v : u"") {}
  // Narrow literals are UTF-8 text.
  Variant(const char* utf8) : type_(varOleStr), str_(Utf8ToWide(utf8 ? utf8 : "")) {}
  Variant(IDispatch* v);
  Variant(IUnknown* v);
  template <class I, std::enable_if_t<std::is_convertible_v<I*, IDispatch*>, int> = 0>
  Variant(const TComPtr<I>& v) : Variant(static_cast<IDispatch*>(v.get())) {}
  Variant(const TComPtr<IUnknown>& v) : Variant(v.get()) {}

  static Variant Null();
  static Variant FromDate(TDateTime d);
  static Variant FromError(HRESULT scode);

  TVarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNull() const { return type_ == varNull; }
  bool IsArray() const { return (type_ & varArray) != 0; }
  void Clear();
  // The text a string variant holds, without a copy; nullptr for any other.
  const WideString* StringPtr() const { return type_ == varOleStr || type_ == varString ? &str_ : nullptr; }

  // Strict conversions (see the header comment).
  WideString ToString() const;
  int32_t ToInteger() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  bool ToBool() const;
  TDateTime ToDate() const;
  Currency ToCurrency() const;
  // Empty and Null give nullptr; unknowns are asked for IDispatch.
  TComPtr<IDispatch> ToDispatch() const;
  TComPtr<IUnknown> ToUnknown() const;
  HRESULT ErrorCode() const;  // of a varError variant

  // The value converted to kind t (varOleStr, varInteger, varDouble...).
  Variant ChangeType(TVarType t) const;

  // ---- arrays ----
  // An array with the given [low, high] bounds per dimension, items empty
  // (or of the element kind's zero value).
  static Variant CreateArray(const std::vector<std::pair<int, int>>& bounds, TVarType elementType = varVariant);
  int ArrayDimCount() const;
  int ArrayLowBound(int dim = 1) const;
  int ArrayHighBound(int dim = 1) const;
  // Elements by index (one index per dimension); EVariantBadIndexError out of bounds.
  const Variant& GetElement(std::initializer_list<int> indices) const;
  Variant& Element(std::initializer_list<int> indices);
  const Variant& operator[](int index) const { return GetElement({index}); }
  Variant& operator[](int index) { return Element({index}); }
  // Changes the high bound of the last dimension, keeping the items.
  void ArrayRedim(int highBound);

  // Identity of arrays, for tests: the same storage.
  bool SameArrayStorage(const Variant& o) const { return arr_ && arr_ == o.arr_; }

 private:
  struct ArrayData {
    TVarType elementType = varVariant;
    std::vector<std::pair<int, int>> bounds;
    std::vector<Variant> items;
  };
  size_t Offset(std::initializer_list<int> indices) const;
  [[noreturn]] void RaiseCast(TVarType to) const;
  [[noreturn]] void RaiseOverflow(TVarType to) const;
  double NumberOf(TVarType to) const;

  TVarType type_ = varEmpty;
  union {
    int64_t i;
    double d;
    bool b;
  } u_{0};
  WideString str_;
  IUnknown* intf_ = nullptr;
  std::unique_ptr<ArrayData> arr_;
};

// Delphi's lenient helpers.
WideString VarToStr(const Variant& v);                            // Null gives ""
WideString VarToStrDef(const Variant& v, const WideString& def);  // Null gives def
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsClear(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
inline TVarType VarType(const Variant& v) { return v.Type(); }
bool VarIsStr(const Variant& v);
bool VarIsOrdinal(const Variant& v);  // integers and booleans
bool VarIsFloat(const Variant& v);    // single, double, currency
bool VarIsNumeric(const Variant& v);  // ordinal or float
// A one-dimensional array [0 .. n-1] of the given values.
Variant VarArrayOf(const std::vector<Variant>& values);
Variant VarArrayCreate(int low, int high, TVarType elementType = varVariant);
inline int VarArrayLowBound(const Variant& v, int dim) { return v.ArrayLowBound(dim); }
inline int VarArrayHighBound(const Variant& v, int dim) { return v.ArrayHighBound(dim); }
inline int VarArrayDimCount(const Variant& v) { return v.ArrayDimCount(); }

// Comparison with Delphi's rules: Null equals Null and is less than any
// other value; Empty counts as zero or an empty string; two strings compare
// by code unit (case-sensitive); a string and a number compare as numbers
// (the string converted, raising when it is not one); booleans are -1 and 0.
enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);
bool operator==(const Variant& a, const Variant& b);
inline bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }
bool operator<(const Variant& a, const Variant& b);
inline bool operator>(const Variant& a, const Variant& b) { return b < a; }
inline bool operator<=(const Variant& a, const Variant& b) { return !(b < a); }
inline bool operator>=(const Variant& a, const Variant& b) { return !(a < b); }
