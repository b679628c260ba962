// TWideStrings: the framework's list of UTF-16 strings. Each item carries,
// besides its string, a plain object reference (never freed by the list) and
// a signed 64-bit value.
//
// Comparison is WideCompareStr when CaseSensitive is set, WideCompareText
// otherwise (the default). In sorted mode every add inserts at its place
// (binary search by Find) and the Duplicates policy decides what happens to
// an existing string; Insert, InsertObject and Put are refused. Switching
// Sorted on sorts the items already there.
//
// Errors raise EStringListError: "List index out of bounds (%d)",
// "Operation not allowed on sorted list", "String list does not allow
// duplicates".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/Object.h"
#include "platform/win/Text.h"

class TStream;

struct TWideStringItem {
  WideString FString;
  TObject* FObject = nullptr;
  int64_t FValue = 0;
};

// An event bound to a script: filled and read by the script engine and the
// application server.
struct TScriptEvent {
  WideString Language;
  WideString Module;
  WideString MethodName;
  WideString FileName;
};

enum TDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

class TWideStrings;
using TNotifyEvent = std::function<void(TWideStrings* sender)>;
using TWideStringListSortCompare = std::function<int(TWideStrings& list, int index1, int index2)>;

class TWideStrings {
 public:
  TWideStrings() = default;
  TWideStrings(const TWideStrings&) = delete;
  TWideStrings& operator=(const TWideStrings&) = delete;
  virtual ~TWideStrings();

  // ---- items (an index outside 0..Count-1 raises) ----
  int GetCount() const { return int(FItems.size()); }
  int Count() const { return GetCount(); }
  int Capacity() const { return FCapacity; }
  void SetCapacity(int capacity);  // never below Count

  const WideString& Get(int index) const;
  const WideString& operator[](int index) const { return Get(index); }
  void Put(int index, const WideString& s);
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* object);
  int64_t GetItemValue(int index) const;
  void SetItemValue(int index, int64_t value);
  // Value of the first item equal to s (IndexOf); 0 when absent.
  int64_t ValueOf(const WideString& s) const;
  // Sets the value of that item, or adds s with the value when absent.
  void SetValueOf(const WideString& s, int64_t value);

  int Add(const WideString& s);
  int AddObject(const WideString& s, TObject* object);
  // When the duplicate policy ignores the add, the existing item keeps its value.
  int AddWithValue(const WideString& s, int64_t value);
  void Insert(int index, const WideString& s);  // index 0..Count
  void InsertObject(int index, const WideString& s, TObject* object);
  void Delete(int index);  // the object is not freed
  void Clear();            // also releases the storage (Capacity 0)
  // Strings and objects of another list, in order (values are not copied).
  void AddStrings(const TWideStrings& strings);

  int IndexOf(const WideString& s) const;
  int IndexOfObject(const TObject* object) const;
  // Binary search; meaningful on a sorted list only. index receives the
  // found position or the insertion point.
  bool Find(const WideString& s, int& index) const;
  void Sort();
  void CustomSort(const TWideStringListSortCompare& compare);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates d) { FDuplicates = d; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool caseSensitive);
  // The list's comparison of two strings: <0, 0, >0.
  int CompareStrings(const WideString& a, const WideString& b) const;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // Same Count and every string equal code unit by code unit.
  bool Equals(const TWideStrings& other) const;

  // ---- the three characters (the default until one is set) ----
  WideChar Delimiter() const { return (FDefined & kDelimiter) ? FDelimiter : u','; }
  void SetDelimiter(WideChar c) {
    FDelimiter = c;
    FDefined |= kDelimiter;
  }
  WideChar QuoteChar() const { return (FDefined & kQuoteChar) ? FQuoteChar : u'"'; }
  void SetQuoteChar(WideChar c) {
    FQuoteChar = c;
    FDefined |= kQuoteChar;
  }
  WideChar NameValueSeparator() const { return (FDefined & kNameValue) ? FNameValue : u'='; }
  void SetNameValueSeparator(WideChar c) {
    FNameValue = c;
    FDefined |= kNameValue;
  }

  // ---- Name=Value (linear scans, also on a sorted list) ----
  WideString GetName(int index) const;  // text before the first separator; "" without one
  int IndexOfName(const WideString& name) const;
  WideString GetValue(const WideString& name) const;
  // Non-empty value: replaces (or appends) name=value; empty value: deletes the item.
  void SetValue(const WideString& name, const WideString& value);
  WideString GetValueFromIndex(int index) const;
  void SetValueFromIndex(int index, const WideString& value);

  // ---- text forms ----
  WideString GetText() const;  // every item followed by CR LF
  void SetText(const WideString& text);
  WideString GetDelimitedText() const;
  void SetDelimitedText(const WideString& text);
  WideString GetCommaText() const;
  // Sets Delimiter to "," and QuoteChar to '"' (they stay set), then parses.
  // Each item passes through the system 8-bit code page, as Delphi's does.
  void SetCommaText(const WideString& text);
  // The same parse keeping every character (no trip through the code page),
  // for texts whose items must arrive whole: connection parameters.
  void SetCommaTextKeepingUtf16(const WideString& text);
  // GetText in the system 8-bit code page, without a byte-order mark.
  void SaveToStream(TStream& stream) const;
  void SaveToFile(const WideString& fileName) const;

  // ---- assignment and the stored "Strings" property ----
  // Clear, the three characters with their defined-marks, then AddStrings.
  void Assign(const TWideStrings& source);
  // Whether the "Strings" property is written, against an ancestor list
  // (none: when Count > 0).
  bool ShouldStoreStrings(const TWideStrings* ancestor) const;
  std::vector<AnsiString> WriteStringsProperty() const;
  void ReadStringsProperty(const std::vector<AnsiString>& strings);

  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

 protected:
  virtual void Changing();
  virtual void Changed();

 private:
  enum : uint8_t { kDelimiter = 1, kQuoteChar = 2, kNameValue = 4 };
  void CheckIndex(int index) const;
  void CheckNotSorted() const;
  int AddItem(const WideString& s, TObject* object, int64_t value);
  void InsertItem(int index, const WideString& s, TObject* object, int64_t value);
  void Grow();
  void QuickSort(int left, int right, const TWideStringListSortCompare& compare);
  void ExchangeItems(int a, int b);
  WideString DelimitedText(WideChar delimiter, WideChar quote) const;
  void ParseDelimited(const WideString& text, WideChar delimiter, WideChar quote, bool throughCodePage = true);

  std::vector<TWideStringItem> FItems;
  int FCapacity = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  uint8_t FDefined = 0;
  WideChar FDelimiter = u',';
  WideChar FQuoteChar = u'"';
  WideChar FNameValue = u'=';
  int FUpdateCount = 0;
};
