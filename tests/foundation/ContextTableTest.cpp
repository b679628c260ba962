#include "foundation/ContextTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Item {
  int32_t index = 0;
  WideString name;
};

TEST(ContextTable, HashExamples) {
  EXPECT_EQ(HashName(u""), 0);
  EXPECT_EQ(HashName(u"A"), 21);
  EXPECT_EQ(HashName(u"AB"), 176);
  EXPECT_EQ(HashName(u"NAME"), 240);
}

// Look-ups hash and compare the name's upper-cased form without making it:
// the same bucket and the same match as the upper-cased key.
TEST(ContextTable, FindsNamesInAnyCase) {
  // The units beside 'a'..'z' ('`', '{'), ASCII after a wider unit, and
  // names long enough for the weighted sum to wrap.
  for (std::u16string_view n : {u"", u"a", u"Tavrik_UserID", u"\u00e9t\u00e9", u"stra\u00dfe", u"\u01c5x", u"K12",
                                u"`az{@Z[", u"ab\u00e9cd_xyz", u"\u4E2Dtavrik", u"z\u007f\u0080q"}) {
    EXPECT_EQ(KeyHashOfName(n), KeyHashOfName(UpperW(n))) << WideToUtf8(WideString(n));
    EXPECT_EQ(KeyHashOfName(n), KeyHashOfName(LowerW(n))) << WideToUtf8(WideString(n));
    EXPECT_EQ(BucketOfName(n), HashName(UpperW(n))) << WideToUtf8(WideString(n));
    EXPECT_TRUE(SameNameIgnoringCase(n, UpperW(n))) << WideToUtf8(WideString(n));
    EXPECT_TRUE(SameNameIgnoringCase(LowerW(n), UpperW(n))) << WideToUtf8(WideString(n));
    EXPECT_EQ(TContextKey(n).Bucket(), HashName(UpperW(n))) << WideToUtf8(WideString(n));
    // A name made once for the process is the key and the bucket its text gives.
    const TContextKey made = TContextKey::Known(n);
    EXPECT_EQ(WideString(made.Upper()), UpperW(n)) << WideToUtf8(WideString(n));
    EXPECT_EQ(made.Hash(), TContextKey(n).Hash()) << WideToUtf8(WideString(n));
    EXPECT_EQ(made.Bucket(), HashName(UpperW(n))) << WideToUtf8(WideString(n));
  }
  for (const WideString& n : {WideString(3000, u'\u4E2D'), WideString(5000, u'z'), WideString(700, u'a') + u"\u00e9"}) {
    const TContextKey made = TContextKey::Known(n);
    EXPECT_EQ(made.Name().size(), MaxContextNameLength);
    EXPECT_EQ(made.Hash(), TContextKey(n).Hash());
    EXPECT_EQ(made.Bucket(), HashName(UpperW(made.Name())));
    EXPECT_EQ(TContextKey(n).Bucket(), made.Bucket());
  }
  for (int size = 0; size < 40; ++size) {  // every length of ASCII word and tail, mixed case and wider units
    WideString n;
    for (int i = 0; i < size; ++i) n += i % 7 == 6 ? u'\u00e9' : char16_t((i % 2 ? u'a' : u'A') + (i * 5) % 26);
    EXPECT_EQ(BucketOfName(n), HashName(UpperW(n))) << size;
    EXPECT_EQ(KeyHashOfName(n), KeyHashOfName(UpperW(n))) << size;
  }
  TContextTable<Item> t;
  t.Add(TContextKey(u"Tavrik_UserID"));
  t.Add(TContextKey(u"\u00e9t\u00e9"));
  EXPECT_NE(t.Find(TContextKey(u"TAVRIK_userid")), nullptr);
  EXPECT_NE(t.Find(TContextKey(u"\u00c9T\u00c9")), nullptr);
  EXPECT_EQ(t.Find(TContextKey(u"Tavrik_UserI")), nullptr);
  EXPECT_EQ(t.Find(TContextKey(u"Tavrik_UserIDs")), nullptr);
  WideString longName(300, u'x');
  t.Add(TContextKey(longName));
  EXPECT_NE(t.Find(TContextKey(WideString(300, u'X'))), nullptr);  // cut at the same length
  EXPECT_NE(t.Find(TContextKey(WideString(256, u'x') + u"other")), nullptr);
  // Names made once find, and add, the items of their text.
  EXPECT_EQ(t.Find(TContextKey::Known(u"tavrik_USERID")), t.Find(TContextKey(u"Tavrik_UserID")));
  EXPECT_EQ(t.Find(TContextKey::Known(WideString(280, u'X'))), t.Find(TContextKey(longName)));
  EXPECT_EQ(t.Find(TContextKey::Known(u"Tavrik_UserI")), nullptr);
  Item* added = t.Add(TContextKey::Known(u"Tavrik_Session"));
  EXPECT_EQ(added->name, u"Tavrik_Session");
  EXPECT_EQ(t.Find(TContextKey(u"TAVRIK_SESSION")), added);
  EXPECT_EQ(t.Count(), 4);
}

// The bucket is the fraction of Sum * 0.6180339887 taken in 80-bit extended
// precision; where long double is that type, compare with it directly, over
// sums of every size (products that need no rounding, and products rounded
// to 64 bits, ties included).
TEST(ContextTable, BucketsAreThoseOfTheExtendedProduct) {
  if constexpr (std::numeric_limits<long double>::digits != 64) GTEST_SKIP() << "long double is not 80-bit here";
  auto extended = [](uint32_t a) {
    long double x = static_cast<long double>(a) * 0.6180339887L;
    return uint8_t(static_cast<int>((x - std::floor(x)) * 256.0L));
  };
  uint64_t checked = 0;
  for (uint64_t a = 0; a <= 0xFFFFFFFFull; a += 4099) {  // a prime step reaches every low-bit pattern
    ASSERT_EQ(BucketOfSum(uint32_t(a)), extended(uint32_t(a))) << a;
    ++checked;
  }
  // The last three are sums whose product, cut to 64 bits instead of rounded,
  // falls in the bucket below.
  for (uint32_t a :
       {1u, 255u, 256u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFF00u, 0xFFFFFFFFu, 1748007677u, 3535077854u, 4277265354u})
    EXPECT_EQ(BucketOfSum(a), extended(a)) << a;
  EXPECT_GT(checked, 1000000u);
}

TEST(ContextTable, HashOfHugeSumsWrapsUnsigned) {
  // The weighted sum of 3000 CJK units is far above 2^31; it wraps to 2981579776.
  EXPECT_EQ(HashName(WideString(3000, u'\u4E2D')), 150);
}

// Keys sharing one bucket, found by scanning short names.
std::vector<WideString> NamesInBucket(uint8_t bucket, size_t count) {
  std::vector<WideString> out;
  for (int i = 0; out.size() < count; ++i) {
    WideString n = u"K" + IntToStrW(i);
    if (HashName(n) == bucket) out.push_back(n);
  }
  return out;
}

TEST(ContextTable, LevelsGrowByAQuarterWhenABucketFillsUp) {
  TContextTable<Item> t;
  auto names = NamesInBucket(HashName(u"K0"), 30);
  std::vector<int32_t> levels;
  for (auto& n : names) {
    t.Add(TContextKey(n));
    levels.push_back(t.Levels());
  }
  // The fourth item of one bucket takes the last level, so the table grows at once.
  EXPECT_EQ(levels[2], 4);
  EXPECT_EQ(levels[3], 5);
  EXPECT_EQ(levels[4], 6);
  EXPECT_EQ(levels[6], 8);
  EXPECT_EQ(levels[7], 10);
  EXPECT_EQ(levels[9], 12);
  EXPECT_EQ(levels[11], 15);
  EXPECT_EQ(levels[14], 18);
  EXPECT_EQ(levels[17], 22);
  EXPECT_EQ(levels[21], 27);
  for (auto& n : names) ASSERT_NE(t.Find(TContextKey(n)), nullptr) << U8(n);
  t.Clear();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Levels(), 33);  // 27 + 6 after the 27th; Clear keeps the levels
  EXPECT_EQ(t.Find(TContextKey(names[0])), nullptr);
  // Levels are counted over the items as they were added, also after a
  // clear; a table dropped as it goes away no longer counts its items.
  for (size_t i = 0; i < 4; ++i) t.Add(TContextKey(names[i]));
  EXPECT_EQ(t.Levels(), 33);
  TContextTable<Item> d;
  for (auto& n : names) d.Add(TContextKey(n));
  EXPECT_EQ(d.Levels(), 33);
  d.Drop();
  EXPECT_EQ(d.Count(), 0);
  EXPECT_EQ(d.Levels(), TContextTable<Item>::InitialLevels);
  EXPECT_EQ(d.Find(TContextKey(names[0])), nullptr);
}

TEST(ContextTable, CaseInsensitiveKeepingFirstSpelling) {
  TContextTable<Item> t;
  t.Add(TContextKey(u"Name"));
  ASSERT_NE(t.Find(TContextKey(u"NAME")), nullptr);
  EXPECT_EQ(t.Find(TContextKey(u"name"))->name, u"Name");
  EXPECT_EQ(t.At(1), nullptr);
  EXPECT_EQ(t.At(-1), nullptr);
}

TEST(ContextTable, LongNamesAreCutAndFound) {
  TContextTable<Item> t;
  WideString longName(300, u'x');
  t.Add(TContextKey(longName));
  EXPECT_EQ(t.At(0)->name.size(), 256u);
  EXPECT_EQ(t.Find(TContextKey(longName)), t.At(0));
}

}  // namespace

namespace {

// The index doubles as it fills: every name of a large table is found at its
// place, absent names are not, and a cleared table is empty at its new size.
TEST(ContextTable, ManyNamesAreFoundAsTheIndexGrows) {
  TContextTable<Item> t;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) t.Add(TContextKey(u"field" + IntToStrW(i)));
  ASSERT_EQ(t.Count(), kCount);
  for (int i = 0; i < kCount; ++i) {
    Item* item = t.Find(TContextKey(u"FIELD" + IntToStrW(i)));
    ASSERT_NE(item, nullptr) << i;
    ASSERT_EQ(item->index, i);
  }
  for (int i = kCount; i < kCount + 1000; ++i) ASSERT_EQ(t.Find(TContextKey(u"field" + IntToStrW(i))), nullptr);
  t.Clear();
  EXPECT_EQ(t.Find(TContextKey(u"field0")), nullptr);
  t.Add(TContextKey(u"field0"));
  EXPECT_EQ(t.Find(TContextKey(u"FIELD0")), t.At(0));
}

}  // namespace

namespace {

// Names are compared four units at a time: a difference at any place of a
// word, or in the last units, tells the names apart; a difference of case
// only does not, the units beside 'a'..'z' never match their neighbours, and
// wider units go through the table.
TEST(ContextTable, NamesCompareIgnoringCaseAtEveryPlace) {
  struct TCase {
    std::u16string_view a, b;
    bool same;
  };
  const TCase cases[] = {
      {u"", u"", true},
      {u"abc", u"ABC", true},
      {u"abcd", u"ABCD", true},
      {u"Tavrik_UserID", u"TAVRIK_USERID", true},
      {u"\u00e9t\u00e9_name", u"\u00c9T\u00c9_NAME", true},
      {u"name\u00e9", u"NAME\u00c9", true},
      {u"`", u"@", false},
      {u"{", u"[", false},
      {u"a`cd", u"A@CD", false},
      {u"xyz{", u"XYZ[", false},
      {u"abcd", u"abce", false},
      {u"abcde", u"abcdf", false},
      {u"abcdefg", u"abcdefh", false},
      {u"abcdefgh", u"abcdefgi", false},
      {u"\u00e9bcd", u"\u00e8BCD", false},
      {u"abc\u00e9", u"ABC\u00e8", false},
      {u"abc", u"abcd", false},
  };
  for (const TCase& c : cases) {
    const std::string label = WideToUtf8(WideString(c.a)) + " / " + WideToUtf8(WideString(c.b));
    EXPECT_EQ(SameNameIgnoringCase(c.a, c.b), c.same) << label;
    EXPECT_EQ(SameNameIgnoringCase(c.b, c.a), c.same) << label;
    EXPECT_EQ(SameNameIgnoringCase(c.a, c.b), UpperKeyOf(c.a) == UpperKeyOf(c.b)) << label;
    if (c.same) {
      EXPECT_EQ(KeyHashOfName(c.a), KeyHashOfName(c.b)) << label;
      EXPECT_EQ(BucketOfName(c.a), BucketOfName(c.b)) << label;
    }
  }
}

// An item whose release adds to its table, as an object held by a context
// item may set a value in the map that is being cleared.
struct TReentrantItem {
  int32_t index = 0;
  std::u16string_view name;  // as a context's items keep it
  TContextTable<TReentrantItem>* table = nullptr;
  ~TReentrantItem() {
    if (table) table->Add(TContextKey(u"added while clearing"));
  }
};

// Items live in chunks that Clear keeps for the next ones: a table filled
// past several chunks, cleared and filled again finds every name, and an
// item added while the items are released stays in the table.
TEST(ContextTable, ClearKeepsTheRoomAndTheItemsAddedMeanwhile) {
  TContextTable<Item> t;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) t.Add(TContextKey(u"r" + IntToStrW(round) + u"n" + IntToStrW(i)));
    ASSERT_EQ(t.Count(), 100);
    for (int i = 0; i < 100; ++i) {
      Item* item = t.Find(TContextKey(u"R" + IntToStrW(round) + u"N" + IntToStrW(i)));
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item, t.At(i));
      EXPECT_EQ(item->index, i);
    }
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
  }

  TContextTable<TReentrantItem> r;
  r.Add(TContextKey(u"first"))->table = &r;
  r.Add(TContextKey(u"second"));
  r.Clear();
  ASSERT_EQ(r.Count(), 1);
  EXPECT_EQ(r.At(0)->name, u"added while clearing");
  EXPECT_EQ(r.Find(TContextKey(u"first")), nullptr);
  r.Add(TContextKey(u"third"));
  EXPECT_EQ(r.Find(TContextKey(u"THIRD")), r.At(1));
}

}  // namespace

namespace {

// An item that views its name: the table keeps the text.
struct ViewItem {
  int32_t index = 0;
  std::u16string_view name;
};

// The texts of viewed names stay as more names come, across blocks and
// after a clear.
TEST(ContextTable, ViewedNamesKeepTheirTexts) {
  TContextTable<ViewItem> t;
  // Every 97th name is longer than a context name may be: its number comes
  // first, so that the names stay apart once cut.
  auto nameOf = [](int i) { return i % 97 == 0 ? IntToStrW(i) + WideString(300, u'n') : u"name" + IntToStrW(i); };
  constexpr int kCount = 20000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCount; ++i) t.Add(TContextKey(nameOf(i)));
    for (int i = 0; i < kCount; ++i) {
      const WideString name = nameOf(i);
      ViewItem* item = t.Find(TContextKey(UpperW(name)));
      ASSERT_NE(item, nullptr) << i;
      ASSERT_EQ(item->name, std::u16string_view(name).substr(0, MaxContextNameLength)) << i;
    }
    EXPECT_EQ(t.At(0)->name, nameOf(0).substr(0, MaxContextNameLength));
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
  }
  t.Add(TContextKey(u""));
  EXPECT_EQ(t.At(0)->name, u"");
}

}  // namespace
