/*
 * Keeps a list of texts, each with an object pointer and an integer value, and converts it to and
 * from line, delimited and Name=Value forms. The adding calls end in InsertItem, which grows the
 * storage and announces the change; when FSorted is set, AddItem first asks Find for the place, so
 * the order under CompareStrings must hold between calls. Changing and Changed stay silent while
 * FUpdateCount is above zero, and bulk operations hold a TUpdateScope so that listeners hear of
 * one change. Parsing a text form goes through Clear and Add, and so follows the sorting and
 * duplicate settings too.
 */
#include "platform/win/WideStrings.h"

#include <algorithm>
#include <limits>

#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"
#include "platform/win/StringBuilder.h"
#include "platform/win/WideText.h"

namespace {

[[noreturn]] void ListError(const char16_t* message) { throw EStringListError(WideString(message)); }

[[noreturn]] void IndexError(int index) {
  throw EStringListError(u"List index out of bounds (" + IntToStrW(index) + u")");
}

bool IsBlank(WideChar c) { return c >= 1 && c <= 32; }

// Whether a and b are equal as the comparison of a list finds them, told
// without the collator when both are printable ASCII (U+0020 to U+007E):
// each of those has a weight of its own, which its other case shares only
// at the strength that ignores case. 1 equal, 0 not, -1 the collator tells.
int PlainEquality(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
  auto plain = [](char16_t c) { return c >= 0x20 && c <= 0x7E; };
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  // Different lengths settle the answer for plain text only; the scan still goes on, since one
  // unit outside the range leaves the decision to the collator. "ab" and "AB" give 1 when case is
  // ignored and 0 otherwise.
  bool equal = a.size() == b.size();
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t x = a[i], y = b[i];
    if (!plain(x) || !plain(y)) return -1;
    if (equal && x != y && (caseSensitive || fold(x) != fold(y))) equal = false;
  }
  for (size_t i = common; i < a.size(); ++i)
    if (!plain(a[i])) return -1;
  for (size_t i = common; i < b.size(); ++i)
    if (!plain(b[i])) return -1;
  return equal ? 1 : 0;
}

// Keeps a BeginUpdate balanced by its EndUpdate when an operation raises.
class TUpdateScope {
 public:
  explicit TUpdateScope(TWideStrings& list) : list_(list) { list_.BeginUpdate(); }
  ~TUpdateScope() { list_.EndUpdate(); }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

 private:
  TWideStrings& list_;
};

constexpr ptrdiff_t kRest = std::numeric_limits<int32_t>::max();

}  // namespace

TWideStrings::~TWideStrings() {
  OnChanging = nullptr;
  OnChange = nullptr;
}

// ---- items ------------------------------------------------------------------

void TWideStrings::CheckIndex(int index) const {
  if (index < 0 || index >= GetCount()) IndexError(index);
}

// Put and InsertObject call this because a text placed by position could break the order that the
// binary search in Find depends on.
void TWideStrings::CheckNotSorted() const {
  if (FSorted) ListError(u"Operation not allowed on sorted list");
}

// FCapacity is the list's own figure and can differ from the vector's; InsertItem compares it with
// the count to decide when to grow. A request below the count is raised to it, so 0 is reached
// only by an empty list.
void TWideStrings::SetCapacity(int capacity) {
  if (capacity < GetCount()) capacity = GetCount();
  FCapacity = capacity;
  if (FCapacity == 0) {
    FItems.shrink_to_fit();
  } else {
    FItems.reserve(size_t(FCapacity));
  }
}

void TWideStrings::Grow() {
  // From empty the capacity runs 4, 8, 12, 28, 44, 60, 76, 95: steps of 4, then of 16, then a
  // quarter once it is above 64.
  int delta = FCapacity > 64 ? FCapacity / 4 : FCapacity > 8 ? 16 : 4;
  SetCapacity(FCapacity + delta);
}

const WideString& TWideStrings::Get(int index) const {
  CheckIndex(index);
  return FItems[size_t(index)].FString;
}

void TWideStrings::Put(int index, const WideString& s) {
  CheckNotSorted();
  CheckIndex(index);
  Changing();
  FItems[size_t(index)].FString = s;
  Changed();
}

TObject* TWideStrings::GetObject(int index) const {
  CheckIndex(index);
  return FItems[size_t(index)].FObject;
}

void TWideStrings::PutObject(int index, TObject* object) {
  CheckIndex(index);
  Changing();
  FItems[size_t(index)].FObject = object;
  Changed();
}

int64_t TWideStrings::GetItemValue(int index) const {
  CheckIndex(index);
  return FItems[size_t(index)].FValue;
}

void TWideStrings::SetItemValue(int index, int64_t value) {
  CheckIndex(index);
  Changing();
  FItems[size_t(index)].FValue = value;
  Changed();
}

int64_t TWideStrings::ValueOf(const WideString& s) const {
  int i = IndexOf(s);
  return i < 0 ? 0 : FItems[size_t(i)].FValue;
}

void TWideStrings::SetValueOf(const WideString& s, int64_t value) {
  int i = IndexOf(s);
  if (i >= 0) {
    SetItemValue(i, value);
  } else {
    AddWithValue(s, value);
  }
}

int TWideStrings::Add(const WideString& s) { return AddItem(s, nullptr, 0); }

int TWideStrings::AddObject(const WideString& s, TObject* object) { return AddItem(s, object, 0); }

int TWideStrings::AddWithValue(const WideString& s, int64_t value) { return AddItem(s, nullptr, value); }

int TWideStrings::AddItem(const WideString& s, TObject* object, int64_t value) {
  int index = GetCount();
  // Find sets index even when it fails, to the place that keeps the order; an unsorted list keeps
  // the count and so appends. With dupIgnore the existing index comes back and the new object and
  // value are dropped.
  if (FSorted && Find(s, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) ListError(u"String list does not allow duplicates");
  }
  InsertItem(index, s, object, value);
  return index;
}

void TWideStrings::Insert(int index, const WideString& s) { InsertObject(index, s, nullptr); }

void TWideStrings::InsertObject(int index, const WideString& s, TObject* object) {
  CheckNotSorted();
  if (index < 0 || index > GetCount()) IndexError(index);
  InsertItem(index, s, object, 0);
}

void TWideStrings::InsertItem(int index, const WideString& s, TObject* object, int64_t value) {
  Changing();
  if (GetCount() == FCapacity) Grow();
  FItems.insert(FItems.begin() + index, TWideStringItem{s, object, value});
  Changed();
}

void TWideStrings::Delete(int index) {
  CheckIndex(index);
  Changing();
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TWideStrings::Clear() {
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
  SetCapacity(0);
  Changed();
}

void TWideStrings::AddStrings(const TWideStrings& strings) {
  TUpdateScope scope(*this);
  // Indexed, so that adding a list to itself copies each item once.
  int n = strings.GetCount();
  for (int i = 0; i < n; ++i) {
    const TWideStringItem& item = strings.FItems[size_t(i)];
    // The text is copied because strings may be this very list: growing can move the items while
    // InsertItem still has to read s. Values are not carried over; the added items get 0.
    WideString s = item.FString;
    AddObject(s, item.FObject);
  }
}

int TWideStrings::CompareStrings(const WideString& a, const WideString& b) const {
  return FCaseSensitive ? WideCompareStr(a, b) : WideCompareText(a, b);
}

int TWideStrings::IndexOf(const WideString& s) const {
  if (FSorted) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < GetCount(); ++i) {
    const WideString& item = FItems[size_t(i)].FString;
    const int plain = PlainEquality(item, s, FCaseSensitive);
    if (plain == 1 || (plain < 0 && CompareStrings(item, s) == 0)) return i;
  }
  return -1;
}

int TWideStrings::IndexOfObject(const TObject* object) const {
  for (int i = 0; i < GetCount(); ++i)
    if (FItems[size_t(i)].FObject == object) return i;
  return -1;
}

// Binary search, valid only on items in CompareStrings order. On a miss index is where s belongs:
// for "b" in "a", "c", low goes to 1, high falls to 0 and index is 1. An empty list gives 0.
bool TWideStrings::Find(const WideString& s, int& index) const {
  bool found = false;
  int low = 0, high = GetCount() - 1;
  while (low <= high) {
    int middle = (low + high) >> 1;
    int c = CompareStrings(FItems[size_t(middle)].FString, s);
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (c == 0) {
        found = true;
        // This puts low above high and ends the loop at the match. With dupAccept the search goes
        // on to the left instead, so index ends at the first of the equal items.
        if (FDuplicates != dupAccept) low = middle;
      }
    }
  }
  index = low;
  return found;
}

// ---- sorting ----------------------------------------------------------------

void TWideStrings::ExchangeItems(int a, int b) { std::swap(FItems[size_t(a)], FItems[size_t(b)]); }

// Sorts the inclusive range in place, recursing into the left part and looping on the right. Equal
// items may change their relative order. The compare must be consistent, as the inner scans have
// no bounds check and rely on it to stop. Callers pass at least two items.
void TWideStrings::QuickSort(int left, int right, const TWideStringListSortCompare& compare) {
  int i;
  do {
    i = left;
    int j = right;
    int p = (left + right) >> 1;
    do {
      while (compare(*this, i, p) < 0) ++i;
      while (compare(*this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        // The compare works on positions, so p must follow the pivot when a swap moves it: with p
        // at 4, swapping 0 and 4 makes p 0.
        if (p == i) {
          p = j;
        } else if (p == j) {
          p = i;
        }
        ++i;
        --j;
      }
    } while (i <= j);
    if (left < j) QuickSort(left, j, compare);
    left = i;
  } while (i < right);
}

static int CompareItemStrings(TWideStrings& list, int a, int b) {
  return list.CompareStrings(list.Get(a), list.Get(b));
}

void TWideStrings::Sort() { CustomSort(CompareItemStrings); }

void TWideStrings::CustomSort(const TWideStringListSortCompare& compare) {
  if (FSorted || GetCount() < 2) return;
  Changing();
  QuickSort(0, GetCount() - 1, compare);
  Changed();
}

// FDuplicates is not applied to the items already present, so equal ones stay. Turning sorting off
// leaves the order as it is.
void TWideStrings::SetSorted(bool sorted) {
  if (sorted == FSorted) return;
  if (sorted) Sort();  // while still unsorted, so the sort runs
  FSorted = sorted;
}

void TWideStrings::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == FCaseSensitive) return;
  FCaseSensitive = caseSensitive;
  if (FSorted && GetCount() > 1) {
    Changing();
    // QuickSort is called directly because CustomSort does nothing while FSorted is set. Without
    // the new sort, Find would search by a case rule that the items' order does not follow.
    QuickSort(0, GetCount() - 1, CompareItemStrings);
    Changed();
  }
}

// ---- notification -----------------------------------------------------------

void TWideStrings::Changing() {
  if (FUpdateCount == 0 && OnChanging) OnChanging(this);
}

void TWideStrings::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(this);
}

void TWideStrings::BeginUpdate() {
  // Must come before the count goes up, or Changing would suppress its own event; EndUpdate lowers
  // the count before Changed for the same reason. The outermost pair notifies whether or not
  // anything changed in between.
  if (FUpdateCount == 0) Changing();
  ++FUpdateCount;
}

void TWideStrings::EndUpdate() {
  if (FUpdateCount == 0) return;  // unbalanced: nothing to close
  --FUpdateCount;
  if (FUpdateCount == 0) Changed();
}

// Compares the texts unit for unit, whatever FCaseSensitive says; objects and values do not count.
bool TWideStrings::Equals(const TWideStrings& other) const {
  if (GetCount() != other.GetCount()) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (FItems[size_t(i)].FString != other.FItems[size_t(i)].FString) return false;
  return true;
}

// ---- Name=Value -------------------------------------------------------------

WideString TWideStrings::GetName(int index) const {
  const WideString& s = Get(index);
  size_t p = s.find(NameValueSeparator());
  return p == WideString::npos ? WideString() : s.substr(0, p);
}

int TWideStrings::IndexOfName(const WideString& name) const {
  WideChar sep = NameValueSeparator();
  for (int i = 0; i < GetCount(); ++i) {
    const WideString& s = FItems[size_t(i)].FString;
    size_t p = s.find(sep);
    // Items without a separator are passed over. The scan is linear even on a sorted list, since
    // Find compares whole items.
    if (p != WideString::npos && CompareStrings(s.substr(0, p), name) == 0) return i;
  }
  return -1;
}

WideString TWideStrings::GetValue(const WideString& name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  // The value starts after the name and its separator, counted from 1: for "Host=db" and "Host", 4
  // + 2 = 6 gives "db".
  return CopyW(FItems[size_t(i)].FString, ptrdiff_t(name.size()) + 2, kRest);
}

void TWideStrings::SetValue(const WideString& name, const WideString& value) {
  int i = IndexOfName(name);
  if (!value.empty()) {
    if (i < 0) i = Add(WideString());
    Put(i, name + NameValueSeparator() + value);
  } else if (i >= 0) {
    Delete(i);
  }
}

WideString TWideStrings::GetValueFromIndex(int index) const {
  if (index < 0) return {};
  return CopyW(Get(index), ptrdiff_t(GetName(index).size()) + 2, kRest);
}

void TWideStrings::SetValueFromIndex(int index, const WideString& value) {
  if (!value.empty()) {
    if (index < 0) index = Add(WideString());
    Put(index, GetName(index) + NameValueSeparator() + value);
  } else if (index >= 0) {
    Delete(index);
  }
}

// ---- text forms -------------------------------------------------------------

WideString TWideStrings::GetText() const {
  TWideStringBuilder b;
  b.SetCapacity(int64_t(128) * GetCount());
  for (const auto& item : FItems) {
    b.Append(item.FString);
    b.Append(u"\r\n");
  }
  return b.GetString();
}

void TWideStrings::SetText(const WideString& text) {
  TUpdateScope scope(*this);
  Clear();
  size_t n = text.size(), p = 0;
  while (p < n) {
    size_t start = p;
    while (p < n && text[p] != u'\r' && text[p] != u'\n' && text[p] != 0) ++p;
    Add(text.substr(start, p - start));
    // CR, LF and NUL, each optional, are taken in that order as one line end. "a", CR LF, CR LF,
    // "b" gives "a", "" and "b"; a line end that closes the text adds no empty item.
    if (p < n && text[p] == u'\r') ++p;
    if (p < n && text[p] == u'\n') ++p;
    if (p < n && text[p] == 0) ++p;
  }
}

WideString TWideStrings::DelimitedText(WideChar delimiter, WideChar quote) const {
  // Written bare, a single empty item would give empty text, just as an empty list does; the pair
  // of quotes keeps them apart.
  if (GetCount() == 1 && FItems[0].FString.empty()) return WideString(2, quote);
  TWideStringBuilder b;
  b.SetCapacity(int64_t(128) * GetCount());
  for (const auto& item : FItems) {
    const WideString& s = item.FString;
    size_t p = 0;
    while (p < s.size() && s[p] > 32 && s[p] != quote && s[p] != delimiter) ++p;
    if (p < s.size() && s[p] != 0) {
      b.Append(WideQuotedStr(s, quote));
    } else {
      b.Append(s);
    }
    b.Append(delimiter);
  }
  WideString r = b.GetString();
  if (!r.empty()) r.pop_back();
  return r;
}

// A NUL outside a quoted item ends the text.
void TWideStrings::ParseDelimited(const WideString& text, WideChar delimiter, WideChar quote, bool throughCodePage) {
  TUpdateScope scope(*this);
  Clear();
  const size_t n = text.size();
  size_t p = 0;
  auto atEnd = [&] { return p >= n || text[p] == 0; };
  while (p < n && IsBlank(text[p])) ++p;
  while (!atEnd()) {
    WideString item;
    if (text[p] == quote) {
      // WideExtractQuotedStr counts positions from 1 and moves position on past the quoted item,
      // hence the shift by one each way.
      size_t position = p + 1;
      item = WideExtractQuotedStr(text, quote, position);
      p = position - 1;
    } else {
      size_t start = p;
      while (p < n && text[p] > 32 && text[p] != delimiter) ++p;
      item = text.substr(start, p - start);
    }
    // The round trip turns characters that the system code page lacks into '?', so the list holds
    // what 8-bit text can carry.
    Add(throughCodePage ? AnsiToWide(WideToAnsi(item)) : item);
    while (p < n && IsBlank(text[p])) ++p;
    if (p < n && text[p] == delimiter) {
      // A delimiter that ends the text stands for one more, empty item, which the outer loop would
      // not reach: "a," gives "a" and "".
      if (p + 1 == n || text[p + 1] == 0) Add(WideString());
      do {
        ++p;
      } while (p < n && IsBlank(text[p]));
    }
  }
}

WideString TWideStrings::GetDelimitedText() const { return DelimitedText(Delimiter(), QuoteChar()); }

void TWideStrings::SetDelimitedText(const WideString& text) { ParseDelimited(text, Delimiter(), QuoteChar()); }

WideString TWideStrings::GetCommaText() const { return DelimitedText(u',', u'"'); }

void TWideStrings::SetCommaText(const WideString& text) {
  SetDelimiter(u',');
  SetQuoteChar(u'"');
  SetDelimitedText(text);
}

void TWideStrings::SetCommaTextKeepingUtf16(const WideString& text) {
  SetDelimiter(u',');
  SetQuoteChar(u'"');
  ParseDelimited(text, u',', u'"', false);
}

void TWideStrings::SaveToStream(TStream& stream) const {
  AnsiString bytes = WideToAnsi(GetText());
  stream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
}

void TWideStrings::SaveToFile(const WideString& fileName) const {
  // fmCreate empties an existing file before anything is written. The stream's destructor closes
  // the file, also when SaveToStream raises.
  TFileStream stream(fileName, TFileStream::fmCreate);
  SaveToStream(stream);
}

// ---- assignment -------------------------------------------------------------

void TWideStrings::Assign(const TWideStrings& source) {
  // Without this, Clear would empty the source before it is read.
  if (&source == this) return;
  TUpdateScope scope(*this);
  Clear();
  FDefined = source.FDefined;
  FDelimiter = source.FDelimiter;
  FQuoteChar = source.FQuoteChar;
  FNameValue = source.FNameValue;
  // FSorted, FDuplicates and FCaseSensitive are not taken over, so the items are placed by this
  // list's own rules.
  AddStrings(source);
}

bool TWideStrings::ShouldStoreStrings(const TWideStrings* ancestor) const {
  // With an ancestor, an empty list is stored too when the ancestor has items, so that the
  // difference is kept.
  return ancestor ? !Equals(*ancestor) : GetCount() > 0;
}

std::vector<AnsiString> TWideStrings::WriteStringsProperty() const {
  std::vector<AnsiString> r;
  r.reserve(FItems.size());
  for (const auto& item : FItems) r.push_back(WideToAnsi(item.FString));
  return r;
}

void TWideStrings::ReadStringsProperty(const std::vector<AnsiString>& strings) {
  TUpdateScope scope(*this);
  Clear();
  for (const auto& s : strings) Add(AnsiToWide(s));
}
