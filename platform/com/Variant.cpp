/*
 * Implements a tagged value: type_ says whether the content sits in u_, str_, intf_ or arr_.
 * NumberOf reads a value as a double for the numeric, boolean and date conversions, ToString reads
 * it as text, and ChangeType builds a new variant on top of both. Text is parsed by local helpers
 * that follow FormatSettings, so one string can convert differently under other settings.
 * Conversions that fail end in RaiseCast or RaiseOverflow, whose messages name both kinds. Arrays
 * are flat vectors addressed through Offset, and comparison brings both sides to a common form
 * first.
 */
#include "platform/com/Variant.h"

#include <cmath>
#include <limits>

#include "platform/win/Format.h"

namespace {

const char16_t* BaseTypeName(TVarType t) {
  // The mask drops the array flag, so 0x200C is looked up as 0x000C and gives "Variant".
  switch (t & varTypeMask) {
    case varEmpty:
      return u"Empty";
    case varNull:
      return u"Null";
    case varSmallint:
      return u"Smallint";
    case varInteger:
      return u"Integer";
    case varSingle:
      return u"Single";
    case varDouble:
      return u"Double";
    case varCurrency:
      return u"Currency";
    case varDate:
      return u"Date";
    case varOleStr:
      return u"OleStr";
    case varDispatch:
      return u"Dispatch";
    case varError:
      return u"Error";
    case varBoolean:
      return u"Boolean";
    case varVariant:
      return u"Variant";
    case varUnknown:
      return u"Unknown";
    case varShortInt:
      return u"ShortInt";
    case varByte:
      return u"Byte";
    case varWord:
      return u"Word";
    case varLongWord:
      return u"LongWord";
    case varInt64:
      return u"Int64";
    case varString:
      return u"String";
    default:
      return u"Unknown";
  }
}

// Takes the unmasked kind, so an integer array (0x2003) is not an integer here. Callers rely on a
// true result meaning that the value is in u_.i.
bool IsIntegerType(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

bool IsStringType(TVarType t) { return t == varOleStr || t == varString; }

// Banker's rounding, as the platform's Round does.
double RoundEven(double v) { return std::nearbyint(v); }

// A number in text: an integer (decimal or "$" hex), else a decimal number
// with the settings' separator, else with a full stop.
bool TryTextToNumber(std::u16string_view s, double& out, bool& isInteger, int64_t& integer) {
  WideString t = TrimW(s);
  // The integer reading comes first so that 64-bit values stay exact in integer; out may already
  // have lost low digits above 2^53.
  if (TryStrToInt64W(t, integer)) {
    isInteger = true;
    out = double(integer);
    return true;
  }
  // From here on integer holds nothing usable; callers must test isInteger before reading it.
  isInteger = false;
  if (TryStrToFloatW(t, out)) return true;
  // Works on a copy, so the shared settings keep their separator. With a comma as separator, "1,5"
  // is read by the call above and "1.5" by the one below.
  TFormatSettings dot = FormatSettings();
  dot.DecimalSeparator = u'.';
  return TryStrToFloatW(t, out, dot);
}

// Reads the digits at s[pos..]; false when there are none.
bool ReadNumber(std::u16string_view s, size_t& pos, int& value, int maxDigits = 9) {
  size_t start = pos;
  value = 0;
  // The digit limit ends the number without failing: with a limit of 4, "12345" gives 1234 and
  // leaves pos on the 5. The default of 9 keeps value within an int.
  while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9' && pos - start < size_t(maxDigits))
    value = value * 10 + (s[pos++] - u'0');
  return pos > start;
}

bool IsDateSeparator(char16_t c, const TFormatSettings& fs) {
  return c == fs.DateSeparator || c == u'/' || c == u'-' || c == u'.';
}

// The order of day, month and year in the short date format ("dmy", "mdy", "ymd").
std::string DateOrder(const WideString& fmt) {
  std::string order;
  for (char16_t c : fmt) {
    // Letters count at their first appearance and other characters give 0, so "dd/mm/yyyy" becomes
    // "dmy".
    char k = c == u'd' || c == u'D' ? 'd' : c == u'm' || c == u'M' ? 'm' : c == u'y' || c == u'Y' ? 'y' : 0;
    if (k && order.find(k) == std::string::npos) order.push_back(k);
  }
  // A format that lacks one of the three letters falls back to day, month, year.
  return order.size() == 3 ? order : "dmy";
}

bool TryParseTime(std::u16string_view s, const TFormatSettings& fs, TDateTime& out) {
  size_t pos = 0;
  int h = 0, n = 0, sec = 0, ms = 0;
  if (!ReadNumber(s, pos, h, 2)) return false;
  // A separator after the hour is required; this is what keeps a bare number from being taken for
  // a time.
  if (pos >= s.size() || (s[pos] != fs.TimeSeparator && s[pos] != u':')) return false;
  ++pos;
  if (!ReadNumber(s, pos, n, 2)) return false;
  if (pos < s.size() && (s[pos] == fs.TimeSeparator || s[pos] == u':')) {
    ++pos;
    if (!ReadNumber(s, pos, sec, 2)) return false;
    if (pos < s.size() && (s[pos] == u'.' || s[pos] == fs.DecimalSeparator)) {
      ++pos;
      size_t start = pos;
      if (!ReadNumber(s, pos, ms, 3)) return false;
      // The digits are a decimal fraction of a second, so short ones are scaled up: ".5" reads 5
      // and becomes 500 ms, ".25" becomes 250.
      for (size_t d = pos - start; d < 3; ++d) ms *= 10;
    }
  }
  WideString rest = UpperW(TrimW(s.substr(pos)));
  // With a marker the hour is on the 12-hour clock: 9 PM becomes 21, 12 PM stays 12, 12 AM becomes
  // 0, and 13 with either marker is refused. Any other trailing text fails the whole parse.
  if (rest == u"PM" || (!fs.TimePMString.empty() && rest == UpperW(fs.TimePMString))) {
    if (h > 12) return false;
    if (h < 12) h += 12;
  } else if (rest == u"AM" || (!fs.TimeAMString.empty() && rest == UpperW(fs.TimeAMString))) {
    if (h > 12) return false;
    if (h == 12) h = 0;
  } else if (!rest.empty()) {
    return false;
  }
  return TryEncodeTime(h, n, sec, ms, out);
}

// A date, a time, or a date and a time: in the order of the short date
// format, or as yyyy-mm-dd (with "T" or a blank before the time).
bool TryTextToDate(std::u16string_view text, TDateTime& out) {
  const TFormatSettings& fs = FormatSettings();
  WideString s = TrimW(text);
  if (s.empty()) return false;
  TDateTime time = 0;
  // A time alone is tried first and is returned without a date part.
  if (TryParseTime(s, fs, time)) {
    out = time;
    return true;
  }
  size_t pos = 0;
  int parts[3] = {0, 0, 0};
  size_t digits[3] = {0, 0, 0};
  int count = 0;
  // Reads up to three numbers. One with no date separator after it ends the loop, leaving pos
  // where the time may start: "12/05 14:30" stops at the blank with count 2. A separator with no
  // digits behind it is an error.
  while (count < 3) {
    size_t start = pos;
    if (!ReadNumber(s, pos, parts[count], 4)) return false;
    digits[count++] = pos - start;
    if (count < 3) {
      if (pos >= s.size() || !IsDateSeparator(s[pos], fs)) break;
      ++pos;
    }
  }
  if (count < 2) return false;
  int year = 0, month = 0, day = 0;
  // Four digits in front mean year first, whatever the settings say, so "2024-03-05" reads the
  // same under each short date format.
  std::string order = digits[0] == 4 ? "ymd" : DateOrder(fs.ShortDateFormat);
  if (count == 2) {  // day and month of the current year
    int y, m, d;
    DecodeDate(Date(), y, m, d);
    year = y;
    // Dropping the year from the order leaves "dm" or "md", which tells what the two numbers are:
    // "3/5" is 5 March under "mdy" and 3 May under "dmy".
    std::string dm;
    for (char c : order)
      if (c != 'y') dm.push_back(c);
    (dm[0] == 'd' ? day : month) = parts[0];
    (dm[1] == 'd' ? day : month) = parts[1];
  } else {
    for (int i = 0; i < 3; ++i) {
      (order[i] == 'd' ? day : order[i] == 'm' ? month : year) = parts[i];
      // Only years typed with one or two digits get a century. With a window of 50, 24 becomes
      // 2024 and 75 becomes 1975.
      if (order[i] == 'y' && digits[i] <= 2) year += year < fs.TwoDigitYearCenturyWindow ? 2000 : 1900;
    }
  }
  TDateTime date;
  if (!TryEncodeDate(year, month, day, date)) return false;
  // Steps over the ISO "T"; a blank in its place is removed by the trim below. Whatever remains
  // must parse as a time, or the whole text is refused.
  if (pos < s.size() && (s[pos] == u'T' || s[pos] == u't')) ++pos;
  WideString rest = TrimW(std::u16string_view(s).substr(pos));
  if (!rest.empty()) {
    if (!TryParseTime(rest, fs, time)) return false;
    date = ComposeDateTime(date, time);
  }
  out = date;
  return true;
}

}  // namespace

WideString VarTypeAsText(TVarType t) {
  WideString name = BaseTypeName(t);
  return (t & varArray) ? u"Array " + name : name;
}

Currency Currency::FromDouble(double v) {
  // Scaling comes before rounding, so the fifth decimal decides: 0.03125 gives 312.5, which rounds
  // to the even 312, that is 0.0312.
  double scaled = RoundEven(v * 10000.0);
  // The bounds are -2^63 and 2^63, the upper one excluded because it does not fit an int64_t.
  // Written as a negated test so that NaN, which fails both comparisons, is refused too.
  if (!(scaled >= -9.2233720368547758e18 && scaled < 9.2233720368547758e18))
    throw EVariantOverflowError(u"Overflow while converting variant of type (Double) into type (Currency)");
  return Currency{int64_t(scaled)};
}

// ---- life cycle ------------------------------------------------------------
Variant::Variant(const Variant& o) : type_(o.type_), u_(o.u_), str_(o.str_), intf_(o.intf_) {
  // The pointer was copied as it stands, so this variant needs a reference of its own for Clear to
  // release.
  if (intf_) intf_->AddRef();
  // Copies the items as well, and through this constructor any arrays nested in them; later
  // changes to one variant do not show in the other.
  if (o.arr_) arr_ = std::make_unique<ArrayData>(*o.arr_);
}

// The interface reference changes hands without AddRef, so the source pointer must become null or
// both destructors would release it.
Variant::Variant(Variant&& o) noexcept
    : type_(std::exchange(o.type_, varEmpty)),
      u_(o.u_),
      str_(std::move(o.str_)),
      intf_(std::exchange(o.intf_, nullptr)),
      arr_(std::move(o.arr_)) {}

Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // The copy is complete before anything here is cleared. A failed copy leaves this variant
    // unchanged, and v = v[0] works although the assignment destroys the array that holds the
    // source.
    Variant copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    // Gives up the old interface reference and array before the members are overwritten; without
    // it the old interface would never be released.
    Clear();
    type_ = std::exchange(o.type_, varEmpty);
    u_ = o.u_;
    str_ = std::move(o.str_);
    intf_ = std::exchange(o.intf_, nullptr);
    arr_ = std::move(o.arr_);
  }
  return *this;
}

Variant::~Variant() { Clear(); }

void Variant::Clear() {
  // intf_ is null before Release runs, so code triggered by the release that comes back to this
  // variant cannot release it twice.
  if (IUnknown* p = std::exchange(intf_, nullptr)) p->Release();
  arr_.reset();
  str_.clear();
  u_.i = 0;
  type_ = varEmpty;
}

// A null pointer is accepted and still gives kind Dispatch, so code that uses intf_ has to test
// it.
Variant::Variant(IDispatch* v) : type_(varDispatch), intf_(v) {
  if (intf_) intf_->AddRef();
}

Variant::Variant(IUnknown* v) : type_(varUnknown), intf_(v) {
  if (intf_) intf_->AddRef();
}

Variant Variant::Null() {
  Variant v;
  v.type_ = varNull;
  return v;
}

// A date shares u_.d with the floating kinds and differs only in its tag, which is why it needs a
// factory: the plain constructor would tag it Double.
Variant Variant::FromDate(TDateTime d) {
  Variant v(d);
  v.type_ = varDate;
  return v;
}

Variant Variant::FromError(HRESULT scode) {
  Variant v;
  v.type_ = varError;
  v.u_.i = scode;
  return v;
}

// ---- conversions -------------------------------------------------------------
void Variant::RaiseCast(TVarType to) const {
  throw EVariantTypeCastError(
      Format(u"Could not convert variant of type (%s) into type (%s)", {VarTypeAsText(type_), VarTypeAsText(to)}));
}

void Variant::RaiseOverflow(TVarType to) const {
  throw EVariantOverflowError(Format(u"Overflow while converting variant of type (%s) into type (%s)",
                                     {VarTypeAsText(type_), VarTypeAsText(to)}));
}

namespace {
// The default value of an automation object (its DISPID_VALUE member).
bool DefaultValue(IUnknown* intf, Variant& out) {
  TComPtr<IDispatch> disp;
  if (!Supports(intf, disp)) return false;
  return Succeeded(
      disp->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET | DISPATCH_METHOD, nullptr, 0, &out, nullptr, nullptr));
}
}  // namespace

// The numeric reading behind the other conversions. The parameter to does not affect the result;
// it only names the target in the error. Null, error codes and arrays have no number and reach the
// default branch.
double Variant::NumberOf(TVarType to) const {
  if (IsIntegerType(type_)) return double(u_.i);
  switch (type_) {
    case varEmpty:
      return 0;
    case varSingle:
    case varDouble:
    case varDate:
      return u_.d;
    case varCurrency:
      return double(u_.i) / 10000.0;
    case varBoolean:
      return u_.b ? -1 : 0;
    case varOleStr:
    case varString: {
      double d;
      bool isInt;
      int64_t i;
      // Numbers are tried before the words, so "12" gives 12 and " true " gives -1, the same value
      // as a boolean variant.
      if (TryTextToNumber(str_, d, isInt, i)) return d;
      WideString t = TrimW(str_);
      if (SameTextW(t, u"True")) return -1;
      if (SameTextW(t, u"False")) return 0;
      RaiseCast(to);
    }
    case varDispatch:
    case varUnknown: {
      Variant v;
      // The default value goes through the same rules, so it may itself be text or another object.
      // An error raised in there names the kind of the inner value.
      if (intf_ && DefaultValue(intf_, v)) return v.NumberOf(to);
      RaiseCast(to);
    }
    default:
      RaiseCast(to);
  }
}

// Empty gives an empty string, whereas Null raises through the default branch; VarToStrDef tests
// for Null beforehand for that reason.
WideString Variant::ToString() const {
  if (IsIntegerType(type_)) return IntToStrW(u_.i);
  switch (type_) {
    case varEmpty:
      return {};
    case varOleStr:
    case varString:
      return str_;
    case varSingle:
    case varDouble:
      return FloatToStrW(u_.d);
    case varCurrency:
      return FloatToStrW(double(u_.i) / 10000.0);
    case varDate:
      return DateTimeToStr(u_.d);
    case varBoolean:
      return u_.b ? u"True" : u"False";
    case varDispatch:
    case varUnknown: {
      Variant v;
      if (intf_ && DefaultValue(intf_, v)) return v.ToString();
      RaiseCast(varOleStr);
    }
    default:
      RaiseCast(varOleStr);
  }
}

int64_t Variant::ToInt64() const {
  // Skips the double, which could not hold 9007199254740993 (2^53 + 1) exactly. Whole-number text
  // below is returned directly for the same reason.
  if (IsIntegerType(type_)) return u_.i;
  if (type_ == varOleStr || type_ == varString) {
    double d;
    bool isInt;
    int64_t i;
    if (TryTextToNumber(str_, d, isInt, i) && isInt) return i;
  }
  // Everything else is rounded half to even: 2.5 and "2.5" give 2, 3.5 gives 4.
  double d = RoundEven(NumberOf(varInt64));
  if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) RaiseOverflow(varInt64);
  return int64_t(d);
}

int32_t Variant::ToInteger() const {
  int64_t v;
  // Errors from ToInt64 name Int64 as the target. They are raised again here so that the message
  // says Integer, the kind the caller asked for.
  try {
    v = ToInt64();
  } catch (const EVariantOverflowError&) {
    RaiseOverflow(varInteger);
  } catch (const EVariantTypeCastError&) {
    RaiseCast(varInteger);
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) RaiseOverflow(varInteger);
  return int32_t(v);
}

double Variant::ToDouble() const {
  if (type_ == varDate) return u_.d;
  return NumberOf(varDouble);
}

bool Variant::ToBool() const {
  if (type_ == varBoolean) return u_.b;
  // The words are matched first; other text must be a number, so "0" is false, "2" is true and
  // "yes" raises.
  if (type_ == varOleStr || type_ == varString) {
    WideString t = TrimW(str_);
    if (SameTextW(t, u"True")) return true;
    if (SameTextW(t, u"False")) return false;
  }
  return NumberOf(varBoolean) != 0;
}

TDateTime Variant::ToDate() const {
  if (type_ == varOleStr || type_ == varString) {
    TDateTime d;
    // The date reading wins over the number. "1.5" has a date separator and becomes 1 May of the
    // current year in day-month order, while "45000" does not parse as a date and becomes day
    // number 45000.
    if (TryTextToDate(str_, d)) return d;
    double n;
    bool isInt;
    int64_t i;
    if (TryTextToNumber(str_, n, isInt, i)) return n;
    RaiseCast(varDate);
  }
  // Refused explicitly, because NumberOf would turn a boolean into day -1 or 0.
  if (type_ == varBoolean) RaiseCast(varDate);
  return NumberOf(varDate);
}

Currency Variant::ToCurrency() const {
  // Returns the scaled count untouched, which keeps large amounts exact.
  if (type_ == varCurrency) return Currency{u_.i};
  double d = NumberOf(varCurrency);
  // FromDouble reports its source as Double; raising again names this variant's real kind.
  try {
    return Currency::FromDouble(d);
  } catch (const EVariantOverflowError&) {
    RaiseOverflow(varCurrency);
  }
}

TComPtr<IDispatch> Variant::ToDispatch() const {
  if (type_ == varEmpty || type_ == varNull) return nullptr;
  if (type_ == varDispatch || type_ == varUnknown) {
    TComPtr<IDispatch> d;
    // A null interface gives a null result rather than an error; an object without IDispatch falls
    // through to RaiseCast.
    if (!intf_ || Supports(intf_, d)) return d;
  }
  RaiseCast(varDispatch);
}

TComPtr<IUnknown> Variant::ToUnknown() const {
  if (type_ == varEmpty || type_ == varNull) return nullptr;
  if (type_ == varDispatch || type_ == varUnknown) return TComPtr<IUnknown>(intf_);
  RaiseCast(varUnknown);
}

HRESULT Variant::ErrorCode() const {
  if (type_ != varError) RaiseCast(varError);
  return HRESULT(u_.i);
}

// Builds a new variant and leaves this one as it is. Conversion to the same kind is a plain copy,
// which is also how an array gets through.
Variant Variant::ChangeType(TVarType t) const {
  if (t == type_) return *this;
  switch (t) {
    case varEmpty:
      return Variant();
    case varNull:
      return Null();
    case varSmallint: {
      // The narrow kinds go through ToInteger and then check their own range: 40000 overflows as
      // Smallint, while 3000000000 already overflows as Integer.
      int32_t v = ToInteger();
      if (v < -32768 || v > 32767) RaiseOverflow(t);
      return Variant(int16_t(v));
    }
    case varByte: {
      int32_t v = ToInteger();
      if (v < 0 || v > 255) RaiseOverflow(t);
      return Variant(uint8_t(v));
    }
    case varWord: {
      int32_t v = ToInteger();
      if (v < 0 || v > 65535) RaiseOverflow(t);
      return Variant(uint16_t(v));
    }
    case varShortInt: {
      int32_t v = ToInteger();
      if (v < -128 || v > 127) RaiseOverflow(t);
      // No constructor produces this kind, so an Integer is built and retagged; both keep their
      // value in u_.i.
      Variant r = Variant(int32_t(v));
      r.type_ = varShortInt;
      return r;
    }
    case varLongWord: {
      // Needs the 64-bit reading, since 3000000000 is a valid LongWord but too large for
      // ToInteger.
      int64_t v = ToInt64();
      if (v < 0 || v > 0xFFFFFFFFll) RaiseOverflow(t);
      return Variant(uint32_t(v));
    }
    case varInteger:
      return Variant(ToInteger());
    case varInt64:
      return Variant(ToInt64());
    case varSingle:
      return Variant(float(ToDouble()));
    case varDouble:
      return Variant(ToDouble());
    case varCurrency:
      return Variant(ToCurrency());
    case varDate:
      return FromDate(ToDate());
    // Both string kinds share this path, and the result is tagged varOleStr even when varString
    // was asked for.
    case varOleStr:
    case varString:
      return Variant(ToString());
    case varBoolean:
      return Variant(ToBool());
    case varDispatch:
      // The temporary smart pointer lives until the end of the statement, so the object is still
      // held when the new variant takes its own reference.
      return Variant(ToDispatch().get());
    case varUnknown:
      return Variant(ToUnknown().get());
    case varVariant:
      return *this;
    default:
      RaiseCast(t);
  }
}

// ---- arrays -------------------------------------------------------------------
Variant Variant::CreateArray(const std::vector<std::pair<int, int>>& bounds, TVarType elementType) {
  if (bounds.empty()) throw EVariantArrayBoundsError(u"Variant array bounds error");
  size_t total = 1;
  for (auto [lo, hi] : bounds) {
    // A high bound one below the low one is allowed and means an empty dimension: {0, -1} holds no
    // items.
    if (hi < lo - 1) throw EVariantArrayBoundsError(u"Variant array bounds error");
    total *= size_t(hi - lo + 1);
  }
  Variant v;
  v.type_ = TVarType(varArray | (elementType & varTypeMask));
  v.arr_ = std::make_unique<ArrayData>();
  v.arr_->elementType = elementType;
  v.arr_->bounds = bounds;
  // Variant elements start as Empty. Other kinds start from Integer 0 converted to that kind, so a
  // varDouble array is filled with Double 0.
  Variant zero;
  if (elementType != varVariant && elementType != varEmpty) zero = Variant(int32_t(0)).ChangeType(elementType);
  v.arr_->items.assign(total, zero);
  return v;
}

int Variant::ArrayDimCount() const { return arr_ ? int(arr_->bounds.size()) : 0; }

int Variant::ArrayLowBound(int dim) const {
  // Dimensions count from 1, while the bounds vector counts from 0.
  if (!arr_ || dim < 1 || dim > int(arr_->bounds.size())) throw EVariantArrayBoundsError(u"Variant array bounds error");
  return arr_->bounds[dim - 1].first;
}

int Variant::ArrayHighBound(int dim) const {
  if (!arr_ || dim < 1 || dim > int(arr_->bounds.size())) throw EVariantArrayBoundsError(u"Variant array bounds error");
  return arr_->bounds[dim - 1].second;
}

// The first index varies fastest, so growing the last dimension keeps the items.
size_t Variant::Offset(std::initializer_list<int> indices) const {
  if (!arr_) RaiseCast(varArray | varVariant);
  if (indices.size() != arr_->bounds.size()) throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
  // stride is the number of items one step in the current dimension skips. With bounds {1,3} and
  // {0,1}, index (2,1) gives (2-1)*1 + (1-0)*3 = 4, out of offsets 0 to 5.
  size_t offset = 0, stride = 1, k = 0;
  for (int index : indices) {
    auto [lo, hi] = arr_->bounds[k++];
    if (index < lo || index > hi) throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
    offset += size_t(index - lo) * stride;
    stride *= size_t(hi - lo + 1);
  }
  return offset;
}

const Variant& Variant::GetElement(std::initializer_list<int> indices) const { return arr_->items[Offset(indices)]; }

// The reference points into the item vector, so do not keep it across ArrayRedim, Clear or an
// assignment to this variant. Writing through it may store a different kind than the array was
// created with.
Variant& Variant::Element(std::initializer_list<int> indices) { return arr_->items[Offset(indices)]; }

void Variant::ArrayRedim(int highBound) {
  if (!arr_) RaiseCast(varArray | varVariant);
  auto& last = arr_->bounds.back();
  if (highBound < last.first - 1) throw EVariantArrayBoundsError(u"Variant array bounds error");
  // Counts the items per step of the last dimension. Bounds {1,3} and {0,1} have rest 3; raising
  // the last bound to 2 grows 6 items to 3*3 = 9, and offsets 0 to 5 keep their meaning. A lower
  // bound cuts items off the end.
  size_t rest = 1;
  for (size_t k = 0; k + 1 < arr_->bounds.size(); ++k)
    rest *= size_t(arr_->bounds[k].second - arr_->bounds[k].first + 1);
  last.second = highBound;
  Variant zero;
  if (arr_->elementType != varVariant && arr_->elementType != varEmpty)
    zero = Variant(int32_t(0)).ChangeType(arr_->elementType);
  arr_->items.resize(rest * size_t(highBound - last.first + 1), zero);
}

Variant VarArrayOf(const std::vector<Variant>& values) {
  // The element kind is left at varVariant, so each value keeps its own kind. No values give
  // bounds {0, -1}, an empty array.
  Variant v = Variant::CreateArray({{0, int(values.size()) - 1}});
  for (size_t i = 0; i < values.size(); ++i) v[int(i)] = values[i];
  return v;
}

Variant VarArrayCreate(int low, int high, TVarType elementType) {
  return Variant::CreateArray({{low, high}}, elementType);
}

// ---- helpers ------------------------------------------------------------------
WideString VarToStr(const Variant& v) { return VarToStrDef(v, {}); }

// Only Null is replaced by def. Empty still gives an empty string, and kinds without a text form
// still raise.
WideString VarToStrDef(const Variant& v, const WideString& def) { return v.IsNull() ? def : v.ToString(); }

bool VarIsStr(const Variant& v) { return IsStringType(v.Type()); }
bool VarIsOrdinal(const Variant& v) { return IsIntegerType(v.Type()) || v.Type() == varBoolean; }
bool VarIsFloat(const Variant& v) { return v.Type() == varSingle || v.Type() == varDouble || v.Type() == varCurrency; }
// Judges by kind, not content: dates, Empty and strings such as "12" are not numeric.
bool VarIsNumeric(const Variant& v) { return VarIsOrdinal(v) || VarIsFloat(v); }

namespace {
template <class T>
TVariantRelationship Relate(T a, T b) {
  return a < b   ? TVariantRelationship::vrLessThan
         : b < a ? TVariantRelationship::vrGreaterThan
                 : TVariantRelationship::vrEqual;
}
}  // namespace

// Picks the first common form that suits both kinds, so the order of the tests matters: Null,
// arrays and objects are settled before any conversion that could raise on them.
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b) {
  using R = TVariantRelationship;
  TVarType ta = a.Type(), tb = b.Type();
  if (ta == varNull || tb == varNull) return ta == tb ? R::vrEqual : ta == varNull ? R::vrLessThan : R::vrGreaterThan;
  if (a.IsArray() || b.IsArray()) return R::vrNotEqual;
  bool ia = ta == varDispatch || ta == varUnknown, ib = tb == varDispatch || tb == varUnknown;
  // Compares object identity, not default values; Dispatch and Unknown variants may be mixed,
  // since ToUnknown hands out the stored pointer for both.
  if (ia && ib) return a.ToUnknown() == b.ToUnknown() ? R::vrEqual : R::vrNotEqual;
  if (ia || ib) return R::vrNotEqual;
  if (ta == varEmpty && tb == varEmpty) return R::vrEqual;
  // Empty joins the string comparison here if the other side is text, and otherwise counts as 0
  // below, so it equals both "" and 0.
  bool sa = IsStringType(ta) || ta == varEmpty, sb = IsStringType(tb) || tb == varEmpty;
  if (sa && sb) {
    WideString x = a.ToString(), y = b.ToString();
    int c = x.compare(y);
    return c < 0 ? R::vrLessThan : c > 0 ? R::vrGreaterThan : R::vrEqual;
  }
  // Ordinals are compared as 64-bit integers, because as doubles 2^53 and 2^53 + 1 would look
  // equal. True counts as -1 and so is less than False.
  if ((VarIsOrdinal(a) || ta == varEmpty) && (VarIsOrdinal(b) || tb == varEmpty))
    return Relate(a.ToInt64(), b.ToInt64());
  // Mixed kinds meet as doubles: "10" against 9 is greater, although as text it would sort first.
  // Text that is not a number raises, so the comparison operators can throw.
  return Relate(a.ToDouble(), b.ToDouble());
}

bool operator==(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == TVariantRelationship::vrEqual; }

// vrNotEqual is no ordering, so two different objects are neither equal nor less in either
// direction.
bool operator<(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == TVariantRelationship::vrLessThan; }
