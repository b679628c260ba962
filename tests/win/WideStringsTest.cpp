/*
 * Checks a Windows-style string list, its text formats and the string helpers beside it against
 * fixed expected results. Most cases are table rows run through one loop: a fresh list is filled
 * by Add or by a parser such as SetCommaText, then read back whole through Items and compared.
 * Conversion tests go both ways, so a writer and its parser have to agree on quoting and empty
 * items. Later tests cover what travels with a string (object, value), when capacity grows and
 * when change events fire. The last one compares IndexOf with CompareStrings over a large set of
 * name pairs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"
#include "platform/win/Streams.h"
#include "platform/win/StringBuilder.h"
#include "platform/win/WideStrings.h"
#include "platform/win/WideText.h"
#include "tests/common/Exceptions.h"

using testsupport::MessageOf;

namespace {

// Copies the entries into a vector so that one EXPECT_EQ checks count, order and text together.
std::vector<WideString> Items(const TWideStrings& l) {
  std::vector<WideString> r;
  for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
  return r;
}

// Goes through Add, so a sorted list still places each item and applies its duplicate policy:
// filling with b, a there gives a, b.
void Fill(TWideStrings& l, std::initializer_list<const char16_t*> items) {
  for (auto s : items) l.Add(s);
}

// Gives tests objects with distinct addresses. They live on the stack, so these tests rely on the
// list holding plain pointers and not deleting them.
struct TTestObject : TObject {};

}  // namespace

// Both ways: items -> comma text -> items.
TEST(WideStrings, CommaTextRoundTrips) {
  // A lone empty item is written as a pair of quotes, because empty text already means a list
  // without items. Between other items an empty one needs no quotes, as in a,,b.
  struct Case {
    std::vector<WideString> items;
    WideString text;
  } cases[] = {
      {{}, u""},
      {{u""}, u"\"\""},
      {{u"a"}, u"a"},
      {{u"a", u"b c", u"d\"e"}, u"a,\"b c\",\"d\"\"e\""},
      {{u"a", u"", u"b"}, u"a,,b"},
      {{u"x,y"}, u"\"x,y\""},
      {{u"tab\there"}, u"\"tab\there\""},
      {{u"\u00e9t\u00e9"}, u"\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    TWideStrings l;
    for (const auto& s : c.items) l.Add(s);
    EXPECT_EQ(l.GetCommaText(), c.text) << U8(c.text);
    TWideStrings back;
    back.SetCommaText(c.text);
    EXPECT_EQ(Items(back), c.items) << U8(c.text);
  }
}

TEST(WideStrings, CommaTextParsing) {
  // Blanks separate items as commas do, and blanks around a comma add none. A comma at the very
  // end yields an empty last item, but a comma followed by a blank does not. An unclosed quote
  // keeps only what precedes the last doubled quote, so "a""b gives a" and "ab gives an empty
  // item. The row with an explicit length of 7 needs it, since a literal alone would stop at its
  // NUL.
  struct Case {
    WideString text;
    std::vector<WideString> items;
  } cases[] = {
      {u"a, \"b c\",,d", {u"a", u"b c", u"", u"d"}},
      {u"\"x\"\"y\"", {u"x\"y"}},
      {u"a b", {u"a", u"b"}},
      {u"a, b", {u"a", u"b"}},
      {u"a,", {u"a", u""}},
      {u"a, ", {u"a"}},
      {u"\"ab", {u""}},
      {u"\"a\"\"b", {u"a\""}},
      {u"\"a\"b", {u"a", u"b"}},
      {u",a", {u"", u"a"}},
      {u"  \r\n ", {}},
      {u"a\0b,c", {u"a"}},  // a NUL outside quotes ends the text
      {WideString(u"\"a\0b\",c", 7), {WideString(u"a\0b", 3), u"c"}},
      {u"\u0416,b", {u"?", u"b"}},  // no 8-bit form
  };
  for (const auto& c : cases) {
    TWideStrings l;
    l.SetCommaText(c.text);
    EXPECT_EQ(Items(l), c.items) << U8(c.text);
    // The same parse keeping every character.
    TWideStrings k;
    k.SetCommaTextKeepingUtf16(c.text);
    // Only the Cyrillic row differs between the two parsers: SetCommaText turns the letter into a
    // question mark, this one keeps it.
    const std::vector<WideString> whole =
        c.text == WideString(u"\u0416,b") ? std::vector<WideString>{u"\u0416", u"b"} : c.items;
    EXPECT_EQ(Items(k), whole) << U8(c.text);
  }
}

TEST(WideStrings, DelimitedTextUsesTheListCharacters) {
  // Quoting depends on the list's own pair: with ; and ' the item it's is quoted and its quote
  // doubled, while x,y stays bare because a comma is ordinary text there.
  struct Case {
    WideChar delimiter, quote;
    std::vector<WideString> items;
    WideString text;
  } cases[] = {
      {u';', u'\'', {u"a", u"b;c", u"it's", u"x,y"}, u"a;'b;c';'it''s';x,y"},
      {u'|', u'"', {u"a b", u"c"}, u"\"a b\"|c"},
      {u';', u'\'', {u""}, u"''"},
  };
  for (const auto& c : cases) {
    TWideStrings l;
    l.SetDelimiter(c.delimiter);
    l.SetQuoteChar(c.quote);
    for (const auto& s : c.items) l.Add(s);
    EXPECT_EQ(l.GetDelimitedText(), c.text);
    // Comma text uses its own pair and leaves the list's characters alone.
    l.GetCommaText();
    EXPECT_EQ(l.Delimiter(), c.delimiter);
    TWideStrings back;
    back.SetDelimiter(c.delimiter);
    back.SetQuoteChar(c.quote);
    back.SetDelimitedText(c.text);
    EXPECT_EQ(Items(back), c.items) << U8(c.text);
  }
  TWideStrings l;
  l.SetDelimiter(u';');
  l.SetCommaText(u"a;b,c");
  EXPECT_EQ(l.Delimiter(), u',');  // comma text sets the characters for good
  EXPECT_EQ(Items(l), (std::vector<WideString>{u"a;b", u"c"}));
}

TEST(WideStrings, Text) {
  TWideStrings l;
  Fill(l, {u"a", u"b"});
  EXPECT_EQ(l.GetText(), u"a\r\nb\r\n");
  // CR LF counts as one break, while a lone CR, a lone LF or a NUL each ends a line. So LF CR is
  // two breaks and leaves an empty item between a and b. A final break adds no further item, which
  // is why a single CR LF gives one empty string and empty text gives none.
  struct Case {
    WideString text;
    std::vector<WideString> items;
  } cases[] = {
      {u"a\r\nb\r\n", {u"a", u"b"}},
      {u"a\r\rb", {u"a", u"", u"b"}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"a\nb", {u"a", u"b"}},
      {u"", {}},
      {u"\r\n", {u""}},
      {WideString(u"a\0b", 3), {u"a", u"b"}},
      {u"\u0416 x", {u"\u0416 x"}},  // kept: no code page on this road
  };
  // The same list is reused for each row, so a row passes only if SetText replaces the earlier
  // contents.
  for (const auto& c : cases) {
    l.SetText(c.text);
    EXPECT_EQ(Items(l), c.items) << U8(c.text);
  }
  TWideStrings empty;
  EXPECT_EQ(empty.GetText(), u"");
}

TEST(WideStrings, IndexErrors) {
  TWideStrings l;
  Fill(l, {u"a", u"b"});
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Get(2); }), u"List index out of bounds (2)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Get(-1); }), u"List index out of bounds (-1)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Put(5, u"x"); }), u"List index out of bounds (5)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.GetObject(2); }), u"List index out of bounds (2)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.SetItemValue(3, 1); }), u"List index out of bounds (3)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Delete(2); }), u"List index out of bounds (2)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Insert(3, u"x"); }), u"List index out of bounds (3)");
  l.Insert(2, u"c");  // Count itself is a valid insertion point
  // The list holds just a, b and c, so the rejected calls above changed nothing.
  EXPECT_EQ(Items(l), (std::vector<WideString>{u"a", u"b", u"c"}));
}

TEST(WideStrings, SortedInsertsByDuplicatePolicy) {
  struct Case {
    TDuplicates policy;
    std::vector<WideString> items;
    int secondBIndex;
  } cases[] = {
      {dupIgnore, {u"a", u"B", u"c"}, 1},
      {dupAccept, {u"a", u"b", u"B", u"c"}, 1},
  };
  for (const auto& c : cases) {
    TWideStrings l;
    l.SetSorted(true);
    l.SetDuplicates(c.policy);
    l.AddWithValue(u"c", 3);
    l.AddWithValue(u"B", 2);
    l.AddWithValue(u"a", 1);
    // The default comparison ignores case, so b matches B at index 1. dupIgnore returns the index
    // of the existing item; dupAccept inserts the new one in front of it, also at 1.
    EXPECT_EQ(l.AddWithValue(u"b", 20), c.secondBIndex);
    EXPECT_EQ(Items(l), c.items);
    // With dupAccept two items match B, and the lookup takes the first, the newly added b with 20.
    EXPECT_EQ(l.ValueOf(u"B"), c.policy == dupIgnore ? 2 : 20);  // ignored add keeps the value
    EXPECT_EQ(l.IndexOf(u"C"), int(c.items.size()) - 1);
    EXPECT_EQ(l.IndexOf(u"zz"), -1);
  }
  TWideStrings l;
  l.SetSorted(true);
  l.SetDuplicates(dupError);
  Fill(l, {u"b", u"a"});
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Add(u"A"); }), u"String list does not allow duplicates");
  // Insert and Put name a position themselves, which could break the order, so a sorted list
  // refuses both even for text that is not a duplicate.
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Insert(0, u"x"); }), u"Operation not allowed on sorted list");
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Put(0, u"x"); }), u"Operation not allowed on sorted list");
  EXPECT_EQ(Items(l), (std::vector<WideString>{u"a", u"b"}));
}

TEST(WideStrings, SortedModeAndCaseSensitivity) {
  TWideStrings l;
  Fill(l, {u"b", u"A", u"c", u"a"});
  l.SetSorted(true);  // switching on sorts what is there
  EXPECT_EQ(l.IndexOf(u"C"), 3);
  // Find sets the index even when it returns false: it is then the place to insert. The name bb
  // belongs after b at 2 and before c, hence 3.
  int i;
  EXPECT_FALSE(l.Find(u"bb", i));
  EXPECT_EQ(i, 3);
  // Changing case sensitivity changes the order as well, so the sorted list must be sorted again
  // or its searches would miss items.
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf(u"C"), -1);
  EXPECT_EQ(l.IndexOf(u"a"), 0);  // lower case first at tertiary strength
  EXPECT_EQ(l[1], u"A");
}

TEST(WideStrings, SortKeepsObjectsAndValues) {
  TWideStrings l;
  TTestObject objs[6];
  const char16_t* names[] = {u"delta", u"Alpha", u"charlie", u"echo", u"bravo", u"alpha2"};
  // AddObject returns the new index, which lets the value go to the same item. Item i starts with
  // object i and value 100 + i.
  for (int i = 0; i < 6; ++i) l.SetItemValue(l.AddObject(names[i], &objs[i]), 100 + i);
  l.Sort();
  EXPECT_EQ(Items(l), (std::vector<WideString>{u"Alpha", u"alpha2", u"bravo", u"charlie", u"delta", u"echo"}));
  for (int i = 0; i < 6; ++i) {
    // Finds where the sorted item stood originally. Alpha is now at 0 but was names[1], so it must
    // still carry objs[1] and 101.
    int k =
        int(std::find_if(std::begin(names), std::end(names), [&](auto n) { return l[i] == n; }) - std::begin(names));
    EXPECT_EQ(l.GetObject(i), &objs[k]);
    EXPECT_EQ(l.GetItemValue(i), 100 + k);
    EXPECT_EQ(l.IndexOfObject(&objs[k]), i);
  }
  // A custom order, reversed.
  l.CustomSort([](TWideStrings& s, int a, int b) { return -s.CompareStrings(s[a], s[b]); });
  // The callback receives indexes, not strings, and negating the list's own comparison puts the
  // last name first.
  EXPECT_EQ(l[0], u"echo");
  EXPECT_EQ(l[5], u"Alpha");
}

TEST(WideStrings, NameValue) {
  TWideStrings l;
  Fill(l, {u"Host=localhost", u"abc", u"Port=80"});
  EXPECT_EQ(l.GetName(0), u"Host");
  EXPECT_EQ(l.GetName(1), u"");
  EXPECT_EQ(l.IndexOfName(u"PORT"), 2);
  EXPECT_EQ(l.GetValue(u"port"), u"80");
  EXPECT_EQ(l.GetValue(u"absent"), u"");
  // The value begins one character past the name. Without a separator the name is empty, so abc
  // loses its first character and gives bc.
  EXPECT_EQ(l.GetValueFromIndex(1), u"bc");
  EXPECT_EQ(l.GetValueFromIndex(-1), u"");
  l.SetValue(u"Port", u"8080");
  EXPECT_EQ(l[2], u"Port=8080");
  l.SetValue(u"User", u"me");
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l[3], u"User=me");
  // Setting an empty value removes the whole entry, and the name is matched without regard to
  // case.
  l.SetValue(u"host", u"");
  EXPECT_EQ(Items(l), (std::vector<WideString>{u"abc", u"Port=8080", u"User=me"}));
  l.SetValueFromIndex(1, u"1");
  EXPECT_EQ(l[1], u"Port=1");
  // A negative index appends a new entry with an empty name instead of raising an index error.
  l.SetValueFromIndex(-1, u"v");
  EXPECT_EQ(l[3], u"=v");
  // By index too, an empty value deletes the entry: abc goes and Port=1 moves from 1 to 0.
  l.SetValueFromIndex(0, u"");
  EXPECT_EQ(l[0], u"Port=1");
  l.SetNameValueSeparator(u':');
  l.Add(u"k:v");
  EXPECT_EQ(l.GetValue(u"K"), u"v");
}

TEST(WideStrings, ValuesAndObjects) {
  TWideStrings l;
  l.AddWithValue(u"a", 7);
  // SetValueOf adds b because it is absent, while the next call finds a under A and overwrites 7
  // with 8.
  l.SetValueOf(u"b", 9);
  l.SetValueOf(u"A", 8);
  EXPECT_EQ(l.ValueOf(u"a"), 8);
  EXPECT_EQ(l.ValueOf(u"b"), 9);
  // A missing name reads as 0, so the result alone cannot tell it from a stored 0.
  EXPECT_EQ(l.ValueOf(u"none"), 0);
  l.Delete(0);
  l.Delete(0);
  EXPECT_EQ(l.GetItemValue(l.Add(u"c")), 0);  // fresh value after deletions
  // The item c was added without an object, so a search for null finds it at 0.
  EXPECT_EQ(l.IndexOfObject(nullptr), 0);
}

TEST(WideStrings, CapacityGrowthAndClear) {
  TWideStrings l;
  std::vector<int> seen;
  for (int i = 0; i < 120; ++i) {
    l.Add(u"x");
    if (seen.empty() || seen.back() != l.Capacity()) seen.push_back(l.Capacity());
  }
  // The steps are 4 up to 12, then 16 up to 76, then a quarter of the capacity rounded down: 76 +
  // 19 = 95, 95 + 23 = 118, 118 + 29 = 147.
  EXPECT_EQ(seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  l.Delete(0);
  EXPECT_EQ(l.Capacity(), 147);
  l.Clear();
  EXPECT_EQ(l.Capacity(), 0);
}

TEST(WideStrings, NotificationsFireOncePerBulkOperation) {
  TWideStrings l;
  int changing = 0, changed = 0;
  l.OnChanging = [&](TWideStrings*) { ++changing; };
  l.OnChange = [&](TWideStrings* s) {
    EXPECT_EQ(s, &l);
    ++changed;
  };
  l.Add(u"a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  // Updates nest: the inner EndUpdate stays silent and only the outer one reports the change, so
  // two adds cost one event of each kind.
  l.BeginUpdate();
  l.BeginUpdate();
  Fill(l, {u"b", u"c"});
  l.EndUpdate();
  EXPECT_EQ(changed, 1);
  l.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  l.SetCommaText(u"x,y,z");
  EXPECT_EQ(changing, 3);
  EXPECT_EQ(changed, 3);
  TWideStrings empty;
  empty.OnChange = [&](TWideStrings*) { ++changed; };
  empty.Clear();  // nothing to clear, no notification
  EXPECT_EQ(changed, 3);
}

TEST(WideStrings, AssignAndEquals) {
  TWideStrings a, b;
  TTestObject o;
  a.SetDelimiter(u';');
  a.AddObject(u"x", &o);
  a.AddWithValue(u"y", 5);
  b.Add(u"old");
  b.Assign(a);
  EXPECT_TRUE(b.Equals(a));
  EXPECT_EQ(b.GetObject(0), &o);
  EXPECT_EQ(b.GetItemValue(1), 0);  // values are not copied
  EXPECT_EQ(b.Delimiter(), u';');
  b.Put(1, u"Y");
  EXPECT_FALSE(b.Equals(a));  // exact comparison
  // Storing is needed when the lists differ. A null ancestor counts as an empty list, so an empty
  // list has nothing to store against it.
  EXPECT_TRUE(a.ShouldStoreStrings(&b));
  EXPECT_FALSE(a.ShouldStoreStrings(&a));
  EXPECT_FALSE(TWideStrings().ShouldStoreStrings(nullptr));
  TWideStrings c;
  c.ReadStringsProperty(a.WriteStringsProperty());
  EXPECT_TRUE(c.Equals(a));
  // Adding a list to itself must append only the items it held at the start, giving four here,
  // although it grows meanwhile.
  a.AddStrings(a);
  EXPECT_EQ(Items(a), (std::vector<WideString>{u"x", u"y", u"x", u"y"}));
}

TEST(WideStrings, SaveToStreamAndFile) {
  TWideStrings l;
  Fill(l, {u"caf\u00e9", u"\u20ac"});
  TMemoryStream m;
  l.SaveToStream(m);
  // The stream gets 8-bit text, not UTF-16: the euro sign becomes the single byte 80 hex, and CR
  // LF follows each item.
  EXPECT_EQ(m.Bytes(), std::string("caf\xE9\r\n\x80\r\n"));
  WideString path = W(TAVRIK_BINARY_DIR) + u"/wide_strings_save.txt";
  l.SaveToFile(path);
  // Binary mode keeps the CR LF pairs as written, so the file can be compared byte for byte with
  // the stream.
  std::ifstream f(win::MapPath(path), std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, m.Bytes());
  std::remove(win::MapPath(path).c_str());
  EXPECT_THROW(l.SaveToFile(W(TAVRIK_BINARY_DIR) + u"/no/such/folder/x.txt"), EFCreateError);
}

TEST(WideText, CompareAndCase) {
  EXPECT_EQ(WideCompareText(u"abc", u"ABC"), 0);
  EXPECT_EQ(WideCompareStr(u"abc", u"ABC"), -1);
  EXPECT_EQ(WideCompareStr(u"abc", u"abc"), 0);
  EXPECT_EQ(WideCompareText(u"a", u"b"), -1);
  EXPECT_EQ(WideCompareText(u"b", u"A"), 1);
  EXPECT_NE(WideCompareText(u"e", u"\u00e9"), 0);  // accents count
  EXPECT_EQ(WideCompareText(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
  EXPECT_EQ(WideCompareText(u"\u00e9", u"f"), -1);  // linguistic, not code-unit order
  EXPECT_EQ(WideUpperCase(u"stra\u00dfe \u00e9"), u"STRA\u00dfE \u00c9");
  EXPECT_EQ(WideLowerCase(u"\u00c9A"), u"\u00e9a");
}

TEST(WideText, Quoting) {
  EXPECT_EQ(WideQuotedStr(u"it's", u'\''), u"'it''s'");
  EXPECT_EQ(WideQuotedStr(u"", u'"'), u"\"\"");
  // Positions count from 1. In the first row the quoted part spans 2 to 7, so the position ends at
  // 8. An unclosed quote moves it past the end of the text, and text that does not start with a
  // quote leaves it where it was.
  struct Case {
    WideString text;
    size_t start;
    WideString result;
    size_t end;
  } cases[] = {
      {u"x'a''b'y", 2, u"a'b", 8}, {u"'ab", 1, u"", 4}, {u"'a''b", 1, u"a'", 6},
      {u"abc", 1, u"", 1},         {u"''", 1, u"", 3},
  };
  for (const auto& c : cases) {
    size_t p = c.start;
    EXPECT_EQ(WideExtractQuotedStr(c.text, u'\'', p), c.result) << U8(c.text);
    EXPECT_EQ(p, c.end) << U8(c.text);
  }
}

TEST(StringBuilder, Growth) {
  TWideStringBuilder w;
  w.Append(u"x");
  EXPECT_EQ(w.Capacity(), 1);
  // A first append takes exactly the needed size, but a full buffer of 100 that needs 120 grows by
  // half to 150.
  TWideStringBuilder full;
  full.SetCapacity(100);
  full.Append(WideString(100, u'a'));
  full.Append(WideString(20, u'b'));
  EXPECT_EQ(full.Capacity(), 150);
  EXPECT_EQ(full.Length(), 120);
  w.Append(u"");
  EXPECT_EQ(w.Capacity(), 1);
  TStringBuilder b;
  b.Grow(0);
  EXPECT_EQ(b.Capacity(), 256);
  b.Append("hello");
  // The start counts from 1, so this adds orl. With hello that makes the 8 characters to which
  // GetString cuts the buffer.
  b.AppendSub("world", 2, 3);
  b.AppendSub("world", 6, 1);  // shorter than start: nothing
  b.AppendSub("world", 1, 0);
  EXPECT_EQ(b.GetString(), "helloorl");
  EXPECT_EQ(b.Capacity(), 8);  // cut to the used length
  // Appending after GetString must still work, although the cut left no spare room.
  b.Append("!");
  EXPECT_EQ(b.GetString(), "helloorl!");
}

// IndexOf tells printable ASCII names apart without the collator; it must
// find what the list's comparison finds, for every pair of those characters
// and for short names mixing them with accents, ignorable and other
// characters, in both case modes.
TEST(WideStrings, IndexOfFindsWhatTheComparisonFinds) {
  std::vector<WideString> names;
  for (char16_t c = 0x20; c <= 0x7E; ++c) names.push_back(WideString(1, c));
  const WideString alphabet = u"aAzZ_.- 9\u00e9\u00c9\u0001\u00a0\u0130\u0131";
  names.push_back(WideString());
  for (char16_t x : alphabet)
    for (char16_t y : alphabet) names.push_back(WideString{x, y});
  for (const WideString& name :
       {u"Vehicles", u"VEHICLES", u"v\u00e9hicules", u"V\u00c9HICULES", u"Ve\u0001hicles", u"Vehicles ", u"Vehicle"})
    names.push_back(name);
  for (bool caseSensitive : {false, true}) {
    TWideStrings list;
    list.SetCaseSensitive(caseSensitive);
    // With a single item in the list, IndexOf can only give 0 or -1, so its answer compares
    // directly with CompareStrings on that pair. Clear leaves the case mode set above in force.
    for (const WideString& item : names) {
      list.Clear();
      list.Add(item);
      for (const WideString& name : names)
        ASSERT_EQ(list.IndexOf(name) == 0, list.CompareStrings(item, name) == 0)
            << "case " << caseSensitive << " item " << WideToUtf8(item) << " name " << WideToUtf8(name);
    }
  }
}
