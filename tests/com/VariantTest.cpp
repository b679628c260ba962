/*
 * Fixes how Variant stores, converts, compares and copies values. Most tests run a table of cases
 * through one operation, and the failure tests check the exception class and, for some, the exact
 * message. The array tests cover copying, bounds and resizing. The last test wraps a small
 * dispatch object to check reference counts and conversion through its default value.
 */
#include "platform/com/Variant.h"

#include <gtest/gtest.h>

#include "platform/win/DateTime.h"

namespace {

TEST(Variant, KindsAndNames) {
  struct Case {
    Variant v;
    TVarType type;
    const char16_t* name;
  };
  const Case cases[] = {
      {Variant(), varEmpty, u"Empty"},
      {Variant::Null(), varNull, u"Null"},
      {Variant(int32_t(3)), varInteger, u"Integer"},
      {Variant(int64_t(3)), varInt64, u"Int64"},
      {Variant(1.5), varDouble, u"Double"},
      {Variant(Currency{15000}), varCurrency, u"Currency"},
      {Variant::FromDate(1.0), varDate, u"Date"},
      {Variant(u"x"), varOleStr, u"OleStr"},
      {Variant(true), varBoolean, u"Boolean"},
      {Variant::FromError(DISP_E_PARAMNOTFOUND), varError, u"Error"},
      {VarArrayOf({1, 2}), varArray | varVariant, u"Array Variant"},
  };
  // An array's type is the varArray flag combined with the element type, and its name is built
  // from both: "Array Variant".
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.Type(), c.type);
    EXPECT_EQ(VarTypeAsText(c.v.Type()), c.name);
  }
}

// A date whose time part is zero prints without a time, so the same day gives "05/03/2024" or
// "05/03/2024 14:07:09".
TEST(Variant, ToStringFollowsDelphi) {
  struct Case {
    Variant v;
    const char16_t* text;
  };
  const Case cases[] = {
      {Variant(), u""},
      {Variant(int32_t(-42)), u"-42"},
      {Variant(1.5), u"1,5"},  // the process settings' decimal separator
      {Variant(Currency::FromDouble(2.25)), u"2,25"},
      {Variant(true), u"True"},
      {Variant(false), u"False"},
      {Variant::FromDate(EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0)), u"05/03/2024 14:07:09"},
      {Variant::FromDate(EncodeDate(2024, 3, 5)), u"05/03/2024"},
      {Variant(u"abc"), u"abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.ToString(), c.text) << U8(c.text);
}

TEST(Variant, NullIsLenientOnlyInVarToStr) {
  EXPECT_EQ(VarToStr(Variant::Null()), u"");
  EXPECT_EQ(VarToStrDef(Variant::Null(), u"d"), u"d");
  // A plain EXPECT_THROW would not see the message, so the exception is caught by hand; FAIL
  // covers the case where nothing is thrown.
  try {
    Variant::Null().ToString();
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (Null) into type (OleStr)");
  }
  EXPECT_THROW(Variant::Null().ToInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant::Null().ToBool(), EVariantTypeCastError);
}

// Text is trimmed, may be hexadecimal after "$" ("$1F" is 1 * 16 + 15 = 31), and may use either
// decimal separator, with "2,6" and "2.6" both rounding to 3. True becomes -1, also when given as
// text.
TEST(Variant, ToInteger) {
  struct Case {
    Variant v;
    int32_t expected;
  };
  const Case cases[] = {
      {Variant(), 0},       {Variant(true), -1},    {Variant(2.5), 2},  // banker's rounding
      {Variant(3.5), 4},    {Variant(u" 17 "), 17}, {Variant(u"$1F"), 31},      {Variant(u"2,6"), 3},
      {Variant(u"2.6"), 3}, {Variant(u"True"), -1}, {Variant(int64_t(-7)), -7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.ToInteger(), c.expected) << U8(VarToStr(c.v));
}

TEST(Variant, ConversionFailures) {
  try {
    Variant(u"abc").ToInteger();
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (OleStr) into type (Integer)");
  }
  try {
    // 2 to the power 40 is far above the int32_t maximum of 2147483647. A number that does not fit
    // raises the overflow class, while text that is no number raises the type cast class.
    Variant(int64_t(1) << 40).ToInteger();
    FAIL();
  } catch (const EVariantOverflowError& e) {
    EXPECT_EQ(e.Message(), u"Overflow while converting variant of type (Int64) into type (Integer)");
  }
  EXPECT_THROW(Variant(1e300).ToInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant(u"maybe").ToBool(), EVariantTypeCastError);
  // Dates are read day first, so 13 stands in the month's place and the text is refused.
  EXPECT_THROW(Variant(u"32/13/2020").ToDate(), EVariantTypeCastError);
  EXPECT_THROW(VarArrayOf({1}).ToString(), EVariantTypeCastError);
  // A byte ends at 255, so 300 overflows.
  EXPECT_THROW(Variant(300).ChangeType(varByte), EVariantOverflowError);
  // Every failure is an EVariantError.
  EXPECT_THROW(Variant::FromError(E_FAIL).ToDouble(), EVariantError);
}

TEST(Variant, ToDoubleBoolAndDate) {
  EXPECT_DOUBLE_EQ(Variant(u"1,25").ToDouble(), 1.25);
  EXPECT_DOUBLE_EQ(Variant(u"1.25").ToDouble(), 1.25);
  // Currency counts ten-thousandths: 12345 / 10000 = 1.2345.
  EXPECT_DOUBLE_EQ(Variant(Currency{12345}).ToDouble(), 1.2345);
  EXPECT_TRUE(Variant(u"TRUE").ToBool());
  EXPECT_FALSE(Variant(u"false").ToBool());
  // Text that is neither True nor False is taken as a number, and nonzero means true.
  EXPECT_TRUE(Variant(u"2").ToBool());
  EXPECT_FALSE(Variant(0.0).ToBool());
  EXPECT_DOUBLE_EQ(Variant(u"05/03/2024").ToDate(), EncodeDate(2024, 3, 5));
  // The time is a fraction of a day: 12:00 is 0.5, 06:00 is 0.25 and 18:00 is 0.75. A time without
  // a date falls on day zero, and the two-digit year 24 is read as 2024.
  EXPECT_DOUBLE_EQ(Variant(u"2024-03-05T12:00:00").ToDate(), EncodeDate(2024, 3, 5) + 0.5);
  EXPECT_DOUBLE_EQ(Variant(u"05/03/24 06:00").ToDate(), EncodeDate(2024, 3, 5) + 0.25);
  EXPECT_DOUBLE_EQ(Variant(u"18:00").ToDate(), 0.75);
  EXPECT_DOUBLE_EQ(Variant::FromDate(2.5).ToDouble(), 2.5);
  EXPECT_THROW(Variant(true).ToDate(), EVariantTypeCastError);
}

TEST(Variant, ChangeTypeRoundTrips) {
  EXPECT_EQ(Variant(u"12").ChangeType(varInteger).Type(), varInteger);
  EXPECT_EQ(Variant(12).ChangeType(varOleStr).ToString(), u"12");
  // 1,5 is stored as 1.5 * 10000 = 15000.
  EXPECT_EQ(Variant(u"1,5").ChangeType(varCurrency).ToCurrency().scaled, 15000);
  EXPECT_EQ(Variant(-1).ChangeType(varBoolean).ToBool(), true);
}

TEST(Variant, Comparisons) {
  using R = TVariantRelationship;
  struct Case {
    Variant a, b;
    R r;
  };
  // Null equals Null and sorts below the other values tried. The two large Int64 values are 2^53 +
  // 1 and 2^53; as doubles both would become 9007199254740992 and compare equal, so integers have
  // to be compared as integers. Arrays are not equal even when their contents match.
  const Case cases[] = {
      {Variant::Null(), Variant::Null(), R::vrEqual},
      {Variant::Null(), Variant(0), R::vrLessThan},
      {Variant(u"a"), Variant::Null(), R::vrGreaterThan},
      {Variant(u"abc"), Variant(u"abd"), R::vrLessThan},
      {Variant(u"B"), Variant(u"a"), R::vrLessThan},   // code units, case-sensitive
      {Variant(u"10"), Variant(9), R::vrGreaterThan},  // as numbers
      {Variant(), Variant(0), R::vrEqual},
      {Variant(), Variant(u""), R::vrEqual},
      {Variant(true), Variant(-1), R::vrEqual},
      {Variant(1.5), Variant(int64_t(1)), R::vrGreaterThan},
      {Variant(int64_t(9007199254740993)), Variant(int64_t(9007199254740992)), R::vrGreaterThan},
      {VarArrayOf({1}), VarArrayOf({1}), R::vrNotEqual},
  };
  // The message names the type rather than the value because ToString throws for Null and for
  // arrays.
  for (const Case& c : cases) EXPECT_EQ(VarCompareValue(c.a, c.b), c.r) << U8(VarTypeAsText(c.a.Type()));
  EXPECT_TRUE(Variant(2) == Variant(u"2"));
  EXPECT_TRUE(Variant(1) < Variant(2));
  // Text against a number is compared as numbers, so text that does not parse throws instead of
  // counting as unequal.
  EXPECT_THROW((void)(Variant(u"x") == Variant(1)), EVariantTypeCastError);
}

TEST(Variant, ArraysAreCopiedByValue) {
  Variant a = VarArrayOf({1, u"two", 3.0});
  EXPECT_EQ(VarArrayLowBound(a, 1), 0);
  EXPECT_EQ(VarArrayHighBound(a, 1), 2);
  Variant b = a;
  // Storage is compared after this write, so the test holds both for a copy made at once and for
  // one made on first write.
  b[1] = u"changed";
  EXPECT_EQ(a[1].ToString(), u"two");
  EXPECT_FALSE(a.SameArrayStorage(b));
  EXPECT_THROW(a[3], EVariantBadIndexError);

  // Each pair is a low and a high bound: the first index runs 1..2, the second 0..1.
  Variant m = Variant::CreateArray({{1, 2}, {0, 1}}, varInteger);
  EXPECT_EQ(m.ArrayDimCount(), 2);
  EXPECT_EQ(m.GetElement({2, 1}).Type(), varInteger);
  m.Element({2, 1}) = 7;
  // Only the last dimension changes, from 0..1 to 0..3. The element {2, 1} keeps its 7, and the
  // added {1, 3} starts as 0.
  m.ArrayRedim(3);
  EXPECT_EQ(m.ArrayHighBound(2), 3);
  EXPECT_EQ(m.GetElement({2, 1}).ToInteger(), 7);
  EXPECT_EQ(m.GetElement({1, 3}).ToInteger(), 0);
}

TEST(Variant, MoveLeavesEmpty) {
  Variant a(u"text");
  Variant b = std::move(a);
  // The moved-from variant must be Empty, not merely valid with some unspecified content.
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.ToString(), u"text");
}

}  // namespace

namespace {

// An outside object with a default value (DISPID_VALUE).
class TValueObject : public TComObject<IDispatch> {
 public:
  // A count of zero tells callers that there is no type information, in line with E_NOTIMPL below.
  HRESULT GetTypeInfoCount(int32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(int32_t, const ITypeInfo**) override { return E_NOTIMPL; }
  // No name resolves, so a conversion can reach the value only through DISPID_VALUE.
  HRESULT GetIDsOfNames(const WideString*, int32_t, TDispID*) override { return DISP_E_UNKNOWNNAME; }
  // Answers the default member whatever the call flags are, and gives text, so ToInteger has to
  // convert "42" in a second step.
  HRESULT Invoke(TDispID id, uint16_t, Variant*, int32_t, Variant* result, TExcepInfo*, int32_t*) override {
    if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
    *result = u"42";
    return S_OK;
  }
};

TEST(Variant, InterfacesAreCountedAndGiveTheirDefaultValue) {
  TComPtr<IDispatch> obj(new TValueObject());
  // A raw pointer reads the count without adding to it.
  auto* raw = static_cast<TValueObject*>(obj.get());
  {
    Variant v(obj.get());
    Variant copy = v;
    // The three references are obj, v and copy.
    EXPECT_EQ(raw->RefCount(), 3);
    EXPECT_EQ(v.ToString(), u"42");
    EXPECT_EQ(v.ToInteger(), 42);
    EXPECT_TRUE(copy.ToDispatch() == obj);
    EXPECT_TRUE(VarCompareValue(v, copy) == TVariantRelationship::vrEqual);
  }
  // Both variants have gone out of scope and released theirs, which leaves obj's.
  EXPECT_EQ(raw->RefCount(), 1);
  // Empty converts to a null interface, while text is refused.
  EXPECT_TRUE(Variant().ToDispatch() == nullptr);
  EXPECT_THROW(Variant(u"x").ToDispatch(), EVariantTypeCastError);
}

}  // namespace
