#include "foundation/XMLContext.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/com/Variant.h"
#include "platform/win/WideStrings.h"

namespace {

TComPtr<TXMLHashMap> NewMap() { return MakeCom<TXMLHashMap>(); }
TComPtr<TXMLContext> NewContext() { return MakeCom<TXMLContext>(); }

// Callers use the interfaces; these are their views of an object.
template <class T>
TComPtr<IXMLContext> Dual(const TComPtr<T>& p) {
  return TComPtr<IXMLContext>(p.get());
}

// A plain counted object, for the object slots.
class TThing : public TComObject<> {};

TEST(XMLHashMap, CaseInsensitiveWithFirstSpelling) {
  auto map = Dual(NewMap());
  map->SetValue(u"Name", u"v");
  map->SetValue(u"NAME", u"w");
  EXPECT_EQ(map->GetCount(), 1);
  EXPECT_EQ(map->GetValue(u"name"), u"w");
  EXPECT_EQ(map->Get_Values(u"nAmE"), u"w");
  EXPECT_EQ(map->GetName(0), u"Name");
  EXPECT_EQ(map->IndexOf(u"NAME"), 0);
  EXPECT_EQ(map->IndexOf(u"other"), -1);
  EXPECT_EQ(map->GetValue(u"other"), u"");
}

TEST(XMLHashMap, IndexErrorsCrossTheDualCallByMessage) {
  auto map = NewMap();
  map->SetValue(u"a", u"1");
  TComPtr<IXMLContext> dual = Dual(map);
  try {
    dual->GetValueByIndex(5);
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
  }
  // The plain extension lets the list error pass with its class.
  TComPtr<IXMLContext2> plain(map.get());
  EXPECT_THROW(plain->GetTagByIndex(-1), EListError);
  EXPECT_THROW(plain->SetValueByIndex(1, u"x"), EListError);
}

TEST(XMLHashMap, LongNamesAreFoundAndDoNotGrowTheMap) {
  auto map = Dual(NewMap());
  WideString longName(300, u'n');
  map->SetValue(longName, u"1");
  map->SetValue(longName, u"2");
  EXPECT_EQ(map->GetCount(), 1);
  EXPECT_EQ(map->GetValue(longName), u"2");
  EXPECT_EQ(map->GetName(0), WideString(256, u'n'));
}

TEST(XMLHashMap, ThousandNamesInInsertionOrder) {
  auto map = NewMap();
  for (int i = 0; i < 1000; ++i) map->SetValue(u"item" + IntToStrW(i), IntToStrW(i * 7));
  EXPECT_EQ(map->GetCount(), 1000);
  EXPECT_GT(map->Levels(), 4);  // some bucket filled its levels on the way
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(map->GetValue(u"ITEM" + IntToStrW(i)), IntToStrW(i * 7));
  WideString xml = map->GetXML(u"");
  size_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    size_t at = xml.find(u"<item" + IntToStrW(i) + u">");
    ASSERT_NE(at, WideString::npos);
    ASSERT_GE(at, last);
    last = at;
  }
}

TEST(XMLHashMap, GetXML) {
  struct {
    WideString root, name, value, xml;
  } cases[] = {
      // A "]]>" in the value splits the section, so the value reads back unchanged.
      {u"Ctx", u"a b", u"x]]>y", u"<Ctx><a_b><![CDATA[x]]]]><![CDATA[>y]]></a_b></Ctx>"},
      {u"", u"n[1]", u"v", u"<n_1_><![CDATA[v]]></n_1_>"},
      // A name cannot inject markup.
      {u"R", u"a><b x=\"1\"", u"", u"<R><a__b_x__1_><![CDATA[]]></a__b_x__1_></R>"},
      {u"R", u"1st", u"v", u"<R><_st><![CDATA[v]]></_st></R>"},
      {u"R", u"p:q", u"v", u"<R><p_q><![CDATA[v]]></p_q></R>"},
      {u"R", W("é-ok.1"), u"v", W("<R><é-ok.1><![CDATA[v]]></é-ok.1></R>")},
      {u"R", u"", u"left out", u"<R></R>"},
  };
  for (const auto& c : cases) {
    auto map = Dual(NewMap());
    map->SetValue(c.name, c.value);
    EXPECT_EQ(U8(map->GetXML(c.root)), U8(c.xml)) << U8(c.name);
  }
}

// Characters XML 1.0 forbids cannot stand in a document, not even as
// references: GetXML writes U+FFFD for each, so its text always reads back.
TEST(XMLHashMap, GetXMLIsAlwaysWellFormed) {
  auto map = Dual(NewMap());
  const WideString value = WideString(u"a\u0001b") + char16_t(0) + u"\u000B\u001F\t\n\uFFFE\uFFFF" + char16_t(0xD800) +
                           u"x" + char16_t(0xDC00) + u"\U0001F600]]>\u00e9";
  map->SetValue(u"v", value);
  map->SetValue(u"k", u"plain");
  WideString xml = map->GetXML(u"Ctx");
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  ASSERT_NO_THROW(cursor->LoadXML(xml)) << U8(xml);
  EXPECT_EQ(cursor->GetValue(u"/Ctx/v"), u"a\uFFFDb\uFFFD\uFFFD\uFFFD\t\n\uFFFD\uFFFD\uFFFDx\uFFFD\U0001F600]]>\u00e9");
  EXPECT_EQ(cursor->GetValue(u"/Ctx/k"), u"plain");
  EXPECT_EQ(map->GetValue(u"v"), value);  // the map keeps what it was given
}

TEST(XMLHashMap, TextForms) {
  auto map = Dual(NewMap());
  map->SetValue(u"a", u"1");
  map->SetValue(u"b", u"x y");
  EXPECT_EQ(map->GetCommaText(), u"a=1,\"b=x y\"");
  EXPECT_EQ(map->GetText(), u"a=1\r\nb=x y\r\n");

  map->SetCommaText(u"k=v,\"s=with blank\",bare,k=again");
  EXPECT_EQ(map->GetCount(), 3);
  EXPECT_EQ(map->GetValue(u"k"), u"again");  // later duplicates overwrite
  EXPECT_EQ(map->GetValue(u"s"), u"with blank");
  EXPECT_EQ(map->GetValue(u""), u"are");  // no "=": empty name, text minus its first character
  EXPECT_EQ(map->IndexOf(u"a"), -1);      // cleared first

  map->SetText(u"x=1\r\ny==2\r\n");
  EXPECT_EQ(map->GetCount(), 2);
  EXPECT_EQ(map->GetValue(u"y"), u"=2");
}

TEST(XMLHashMap, ObjectsAndTags) {
  auto map = NewMap();
  TComPtr<IXMLContext2> ctx(map.get());
  ctx->SetObject(u"missing", nullptr);
  EXPECT_EQ(ctx->GetCount(), 0);
  TComPtr<TThing> thing = MakeCom<TThing>();
  ctx->SetObject(u"obj", thing.get());
  EXPECT_EQ(ctx->GetCount(), 1);
  EXPECT_EQ(ctx->GetValue(u"obj"), u"");
  EXPECT_EQ(thing->RefCount(), 2);
  EXPECT_EQ(ctx->GetObject(u"OBJ").get(), static_cast<IUnknown*>(thing.get()));
  ctx->SetObject(u"obj", nullptr);  // none clears and releases
  EXPECT_EQ(thing->RefCount(), 1);
  EXPECT_EQ(ctx->GetCount(), 1);

  ctx->SetValueAndTag(u"t", u"v", 42);
  EXPECT_EQ(ctx->GetTag(u"T"), 42);
  EXPECT_EQ(ctx->GetTag(u"absent"), 0);
  ctx->SetTagByIndex(1, -3);
  EXPECT_EQ(ctx->GetTagByIndex(1), -3);
  ctx->SetValueAndObject(u"o2", u"w", thing.get());
  EXPECT_EQ(ctx->GetObjectByIndex(2).get(), static_cast<IUnknown*>(thing.get()));
  ctx->Clear();
  EXPECT_EQ(thing->RefCount(), 1);  // Clear releases the objects
  EXPECT_EQ(ctx->GetCount(), 0);
}

TEST(XMLHashMap, CursorSlots) {
  auto map = NewMap();
  TComPtr<IXMLContext> dual = Dual(map);
  EXPECT_EQ(dual->GetCursor(u"none"), nullptr);
  map->SetValue(u"plain", u"v");
  EXPECT_EQ(dual->GetCursor(u"plain"), nullptr);
  TComPtr<TThing> thing = MakeCom<TThing>();
  map->SetObject(u"thing", thing.get());
  EXPECT_THROW(dual->GetCursor(u"thing"), EOleException);  // not a cursor
}

TEST(XMLHashMap, CloneFollowsBucketOrder) {
  auto map = Dual(NewMap());
  // Hashes: NAME 240, AB 176, A 21.
  map->SetValue(u"name", u"3");
  map->SetValue(u"AB", u"2");
  map->SetValue(u"a", u"1");
  TComPtr<IXMLContext> clone = map->Clone();
  ASSERT_EQ(clone->GetCount(), 3);
  EXPECT_EQ(clone->GetName(0), u"a");
  EXPECT_EQ(clone->GetName(1), u"AB");
  EXPECT_EQ(clone->GetName(2), u"name");
  EXPECT_EQ(clone->GetValue(u"NAME"), u"3");
  EXPECT_NE(clone->GetSelf(), map->GetSelf());
}

TEST(XMLHashMap, CloneKeepsLevelOrderWithinABucket) {
  auto map = Dual(NewMap());
  // Two names of one bucket, added in this order, and one of a lower bucket.
  std::vector<WideString> same;
  for (int i = 0; same.size() < 2; ++i)
    if (HashName(u"K" + IntToStrW(i)) == 200) same.push_back(u"K" + IntToStrW(i));
  map->SetValue(same[0], u"first");
  map->SetValue(same[1], u"second");
  map->SetValue(u"A", u"low");
  TComPtr<IXMLContext> clone = map->Clone();
  EXPECT_EQ(clone->GetName(0), u"A");
  EXPECT_EQ(clone->GetName(1), same[0]);
  EXPECT_EQ(clone->GetName(2), same[1]);
}

TEST(XMLHashMap, SelfIsAProcessUniqueId) {
  std::set<int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    auto map = NewMap();  // freed at once, so addresses may repeat
    int64_t id = Dual(map)->GetSelf();
    EXPECT_NE(id, int64_t(reinterpret_cast<intptr_t>(map.get())));
    EXPECT_TRUE(ids.insert(id).second);
  }
}

TEST(XMLHashMap, MergeAndAssign) {
  auto source = NewMap();
  TComPtr<TThing> thing = MakeCom<TThing>();
  source->SetValueAndTag(u"a", u"1", 5);
  source->SetValueAndObject(u"b", u"2", thing.get());
  auto target = NewMap();
  target->SetValueAndObject(u"B", u"old", MakeCom<TThing>().get());
  target->SetValue(u"keep", u"k");
  Dual(target)->Merge(Dual(source).get());
  EXPECT_EQ(target->GetCount(), 3);
  EXPECT_EQ(target->GetValue(u"b"), u"2");
  EXPECT_EQ(target->GetName(0), u"B");  // the existing spelling stays
  EXPECT_EQ(target->GetTag(u"a"), 5);
  EXPECT_EQ(target->GetObject(u"b").get(), static_cast<IUnknown*>(thing.get()));
  Dual(target)->Merge(nullptr);
  EXPECT_EQ(target->GetCount(), 3);

  Dual(target)->Assign(Dual(source).get());
  EXPECT_EQ(target->GetCount(), 2);
  EXPECT_EQ(target->IndexOf(u"keep"), -1);
  Dual(target)->Assign(Dual(target).get());  // assigning to itself keeps the items
  EXPECT_EQ(target->GetCount(), 2);
}

// ---- the request context --------------------------------------------------------

struct Chain {
  TComPtr<TXMLContext> ctx = NewContext();
  TComPtr<TXMLHashMap> profile = NewMap();
  TComPtr<TXMLHashMap> global = NewMap();
  Chain() {
    ctx->SetProfile(profile.get());
    ctx->SetGlobalParams(global.get());
  }
};

TEST(XMLContext, FallBackOrder) {
  struct {
    const char* what;
    const char16_t *own, *profile, *global;  // nullptr: the map lacks X
    const char16_t* result;
  } cases[] = {
      {"own wins", u"o", u"p", u"g", u"o"},          {"own empty hides the parents", u"", u"p", u"g", u""},
      {"profile next", nullptr, u"p", u"g", u"p"},   {"profile empty hides global", nullptr, u"", u"g", u""},
      {"global last", nullptr, nullptr, u"g", u"g"}, {"nobody", nullptr, nullptr, nullptr, u""},
  };
  for (const auto& c : cases) {
    Chain ch;
    if (c.own) ch.ctx->SetValue(u"X", c.own);
    if (c.profile) ch.profile->SetValue(u"x", c.profile);
    if (c.global) ch.global->SetValue(u"x", c.global);
    TComPtr<IXMLContext> dual = Dual(ch.ctx);
    EXPECT_EQ(U8(dual->GetValue(u"x")), U8(c.result)) << c.what;
    EXPECT_EQ(U8(dual->Get_Values(u"X")), U8(c.result)) << c.what;
  }
}

TEST(XMLContext, ClearLetsTheParentThrough) {
  Chain ch;
  ch.ctx->SetValue(u"X", u"");
  ch.global->SetValue(u"X", u"g");
  EXPECT_EQ(ch.ctx->GetValue(u"X"), u"");
  Dual(ch.ctx)->Clear();
  EXPECT_EQ(ch.ctx->GetValue(u"X"), u"g");
  EXPECT_EQ(ch.ctx->GetCount(), 0);
  EXPECT_NE(ch.ctx->GetGlobalParams(), nullptr);  // the parents stay
}

TEST(XMLContext, NoParents) {
  auto ctx = Dual(NewContext());
  EXPECT_EQ(ctx->GetValue(u"x"), u"");
  EXPECT_EQ(ctx->IndexOf(u"x"), -1);
}

TEST(XMLContext, ParentsAnswerOnlyValueLookups) {
  Chain ch;
  ch.global->SetValue(u"g0", u"");
  ch.global->SetValue(u"g1", u"G");
  ch.global->SetTag(u"g1", 9);
  ch.ctx->SetValue(u"own", u"o");
  TComPtr<IXMLContext> dual = Dual(ch.ctx);
  EXPECT_EQ(dual->IndexOf(u"g1"), kParentIndexBase + 1);  // GlobalParams' index of it, offset
  EXPECT_EQ(dual->IndexOf(u"own"), 0);
  EXPECT_EQ(dual->GetCount(), 1);
  EXPECT_EQ(ch.ctx->GetTag(u"g1"), 0);
  EXPECT_EQ(dual->GetText(), u"own=o\r\n");
  // An index call never reaches into a parent.
  EXPECT_THROW(dual->GetValueByIndex(dual->IndexOf(u"g1")), EOleException);
}

// An index taken from a parent never addresses an own item, even where the
// own map has an item at that position.
TEST(XMLContext, AParentsIndexFailsOnTheOwnMap) {
  Chain ch;
  ch.ctx->SetValue(u"a", u"A");
  ch.ctx->SetValue(u"b", u"B");
  ch.global->SetValue(u"g0", u"G");
  ch.global->SetValue(u"Secret", u"S");
  ch.profile->SetValue(u"p0", u"P");
  TComPtr<IXMLContext> dual = Dual(ch.ctx);
  EXPECT_EQ(dual->GetValueByIndex(dual->IndexOf(u"b")), u"B");
  for (const char16_t* parentName : {u"Secret", u"g0", u"p0"}) {
    int32_t i = dual->IndexOf(parentName);
    EXPECT_GE(i, 0) << U8(parentName);  // the name exists
    EXPECT_THROW(dual->GetValueByIndex(i), EOleException) << U8(parentName);
    EXPECT_THROW(dual->GetName(i), EOleException) << U8(parentName);
    EXPECT_THROW(ch.ctx->IsClientSuppliedByIndex(i), EListError) << U8(parentName);
  }
  EXPECT_EQ(ch.ctx->GetValue(u"Secret"), u"S");  // lookups by name still fall back
}

TEST(XMLContext, ParentThatIsAContextAppliesItsOwnChain) {
  Chain inner;
  inner.global->SetValue(u"deep", u"d");
  auto outer = NewContext();
  outer->SetProfile(inner.ctx.get());
  EXPECT_EQ(outer->GetValue(u"deep"), u"d");
  EXPECT_EQ(outer->IndexOf(u"deep"), kParentIndexBase);
}

TEST(XMLContext, CloneFailsAndSelfIsTheOwnMap) {
  auto ctx = NewContext();
  try {
    Dual(ctx)->Clone();
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TXMLContext.Clone no implemtened");
  }
  EXPECT_EQ(Dual(ctx)->GetSelf(), ctx->Own().GetSelf());
}

TEST(XMLContext, MergeTakesOverTheParents) {
  Chain source;
  source.ctx->SetValue(u"a", u"1");
  auto target = NewContext();
  target->SetProfile(NewMap().get());
  Dual(target)->Merge(Dual(source.ctx).get());
  EXPECT_EQ(target->GetValue(u"a"), u"1");
  EXPECT_EQ(target->GetProfile().get(), static_cast<IXMLContext2*>(source.profile.get()));
  EXPECT_EQ(target->GetGlobalParams().get(), static_cast<IXMLContext2*>(source.global.get()));

  // A plain map as the source leaves the parents alone; none are taken over as none.
  auto plain = NewMap();
  plain->SetValue(u"b", u"2");
  Dual(target)->Assign(Dual(plain).get());
  EXPECT_EQ(target->GetCount(), 1);
  EXPECT_NE(target->GetProfile(), nullptr);
  auto bare = NewContext();
  Dual(target)->Merge(Dual(bare).get());
  EXPECT_EQ(target->GetProfile(), nullptr);
  EXPECT_EQ(target->GetGlobalParams(), nullptr);
}

TEST(XMLContext, ScriptsCallByName) {
  auto ctx = NewContext();
  ctx->SetValue(u"Greeting", u"hello");
  TComPtr<IDispatch> disp(ctx.get());
  EXPECT_EQ(DispCall(disp.get(), u"getvalue", {Variant(WideString(u"GREETING"))}).ToString(), u"hello");
  DispPut(disp.get(), u"Values", Variant(WideString(u"v")), {Variant(WideString(u"n"))});
  EXPECT_EQ(ctx->GetValue(u"n"), u"v");
}

// ---- the client-supplied mark ------------------------------------------------------

TEST(ContextMarks, KeptByCopiesClearedByTrustedWrites) {
  auto map = NewMap();
  map->SetClientValue(u"q", u"from client");
  map->SetValue(u"s", u"server");
  bool client = false;
  EXPECT_EQ(map->GetValueAndMark(u"Q", client), u"from client");
  EXPECT_TRUE(client);
  map->GetValueAndMark(u"s", client);
  EXPECT_FALSE(client);

  TComPtr<IXMLContext> clone = Dual(map)->Clone();
  TComPtr<IXMLContextMarks> cloneMarks = clone.As<IXMLContextMarks>();
  ASSERT_TRUE(cloneMarks);
  cloneMarks->GetValueAndMark(u"q", client);
  EXPECT_TRUE(client);

  auto merged = NewContext();
  Dual(merged)->Merge(Dual(map).get());
  EXPECT_TRUE(merged->IsClientSuppliedByIndex(merged->IndexOf(u"q")));
  EXPECT_FALSE(merged->IsClientSuppliedByIndex(merged->IndexOf(u"s")));

  map->SetValue(u"q", u"rewritten");
  map->GetValueAndMark(u"q", client);
  EXPECT_FALSE(client);
  map->SetClientValue(u"q", u"again");
  map->SetTag(u"q", 1);  // a tag leaves the value's mark alone
  EXPECT_TRUE(map->IsClientSuppliedByIndex(0));
}

TEST(ContextMarks, FollowTheFallBack) {
  Chain ch;
  ch.profile->SetClientValue(u"p", u"client");
  ch.global->SetValue(u"p", u"server");
  ch.global->SetValue(u"g", u"server");
  bool client = false;
  EXPECT_EQ(ch.ctx->GetValueAndMark(u"p", client), u"client");
  EXPECT_TRUE(client);
  EXPECT_EQ(ch.ctx->GetValueAndMark(u"g", client), u"server");
  EXPECT_FALSE(client);
}

// ---- lists and contexts ---------------------------------------------------------------

TEST(ContextLists, StringsToContextAndBack) {
  Chain ch;
  ch.global->SetValue(u"fallback", u"g");
  TWideStrings list;
  list.Add(u"a=1");
  list.Add(u"b=x=y");
  list.Add(u"fallback");  // no name part: the whole text, empty value
  StringsToContext(Dual(ch.ctx).get(), list);
  EXPECT_EQ(ch.ctx->GetValue(u"b"), u"x=y");
  EXPECT_EQ(ch.ctx->IndexOf(u"fallback"), 2);

  ch.ctx->SetValue(u"fallback", u"");
  TWideStrings out;
  out.Add(u"stale");
  ContextToStrings(out, Dual(ch.ctx).get());
  ASSERT_EQ(out.Count(), 3);
  EXPECT_EQ(out[0], u"a=1");
  EXPECT_EQ(out[1], u"b=x=y");
  EXPECT_EQ(out[2], u"fallback=");  // the own empty value hides the parent's
}

}  // namespace

// The host keeps its trace filters and request values in context maps.
TEST(ContextTraceValues, FiltersAndUserColumnFromContextMaps) {
  TComPtr<TXMLHashMap> debug = NewMap();
  debug->SetValue(u"TXMLRequest", u"0");
  debug->SetValue(u"tavrik_stack", u"1");
  TLogSettings settings;
  settings.DefaultOn = true;
  settings.LevelSources[3] = std::make_shared<TContextTraceValues>(Dual(debug).get());
  EXPECT_FALSE(IsTraceEnabled(settings, u"txmlrequest", 4));  // names compare ignoring case
  EXPECT_TRUE(IsTraceEnabled(settings, u"Tavrik_Stack", 4));
  EXPECT_TRUE(IsTraceEnabled(settings, u"Other", 4));
  settings.DefaultOn = false;
  EXPECT_FALSE(IsTraceEnabled(settings, u"Other", 4));
  EXPECT_TRUE(IsTraceEnabled(settings, u"Tavrik_Stack", 4));

  // A request context answers through its fall-back.
  TComPtr<TXMLContext> context = NewContext();
  TComPtr<TXMLHashMap> profile = NewMap();
  profile->SetValue(u"USER_PSN", u"1042");
  context->SetProfile(profile.get());
  EXPECT_EQ(GetRequestUserID(TContextTraceValues(Dual(context).get())), u"1042");
  context->SetValue(u"Tavrik_UserID", u"7");
  EXPECT_EQ(GetRequestUserID(TContextTraceValues(Dual(context).get())), u"7");
  EXPECT_EQ(GetRequestUserID(TContextTraceValues(nullptr)), u"0");
}

// A Merge can make a context its own parent; lookups still end.
TEST(XMLContext, ParentCyclesEndTheLookup) {
  TComPtr<TXMLContext> a = NewContext(), b = NewContext();
  a->SetValue(u"InA", u"1");
  b->SetValue(u"InB", u"2");
  a->SetProfile(b.get());
  b->SetGlobalParams(a.get());
  EXPECT_EQ(a->GetValue(u"InB"), u"2");
  EXPECT_EQ(b->GetValue(u"InA"), u"1");
  EXPECT_EQ(a->GetValue(u"Missing"), u"");
  EXPECT_EQ(a->IndexOf(u"Missing"), -1);
  EXPECT_EQ(b->IndexOf(u"InA"), kParentIndexBase);  // a parent's index

  TComPtr<TXMLContext> c = NewContext();
  TComPtr<TXMLContext> holder = NewContext();
  holder->SetGlobalParams(c.get());
  c->Merge(Dual(holder).get());  // takes over its own self as GlobalParams
  EXPECT_EQ(c->GetGlobalParams().get(), static_cast<IXMLContext2*>(c.get()));
  EXPECT_EQ(c->GetValue(u"Missing"), u"");
  EXPECT_EQ(Dual(c)->Get_Values(u"Missing"), u"");
  bool client = true;
  EXPECT_EQ(c->GetValueAndMark(u"Missing", client), u"");
  EXPECT_FALSE(client);
  // The cycles hold references both ways; break them so the maps go.
  a->SetProfile(nullptr);
  c->SetGlobalParams(nullptr);
}

// ---- names made once ------------------------------------------------------------------

// A name made once for the process is the same item as its text in any
// case: found by either, added by either, keeping the first spelling.
TEST(ContextNames, AreTheItemsOfTheirTextInAnyCase) {
  const TContextKey userName = TContextKey::Known(u"Tavrik_UserName"), accent = TContextKey::Known(u"\u00e9t\u00e9"),
                    longName = TContextKey::Known(WideString(300, u'x'));
  auto map = NewMap();
  map->Set(userName, u"a");
  map->SetValue(u"TAVRIK_USERNAME", u"b");
  map->SetValue(u"\u00c9T\u00c9", u"c");
  map->Set(accent, u"d", true);
  map->SetValue(WideString(300, u'X'), u"e");
  map->Set(longName, u"f");
  EXPECT_EQ(map->GetCount(), 3);
  EXPECT_EQ(map->GetName(0), u"Tavrik_UserName");
  EXPECT_EQ(map->GetName(1), u"\u00c9T\u00c9");
  EXPECT_EQ(map->GetName(2).size(), 256u);
  EXPECT_EQ(map->GetValue(u"tavrik_username"), u"b");
  EXPECT_EQ(map->GetValue(u"\u00e9T\u00e9"), u"d");
  EXPECT_EQ(map->GetValue(WideString(256, u'x') + u"more"), u"f");
  bool client = false;
  EXPECT_EQ(map->Get(accent, client), u"d");
  EXPECT_TRUE(client);
  EXPECT_EQ(map->Get(userName, client), u"b");
  EXPECT_FALSE(client);
  WideString value;
  EXPECT_FALSE(map->Find(TContextKey::Known(u"Tavrik_UserNam"), value, client));
  EXPECT_TRUE(map->Find(TContextKey::Known(u"tavrik_USERNAME"), value, client));
  EXPECT_EQ(value, u"b");
}

// Through a context: the own map first, then the profile, then the global
// parameters, each with its mark, as for the name's text.
TEST(ContextNames, FollowTheFallBack) {
  const TContextKey p = TContextKey::Known(u"P"), g = TContextKey::Known(u"g"), own = TContextKey::Known(u"Own"),
                    none = TContextKey::Known(u"None");
  Chain ch;
  ch.ctx->Set(own, u"o");
  ch.profile->SetClientValue(u"p", u"client");
  ch.global->SetValue(u"P", u"server");
  ch.global->SetValue(u"G", u"server");
  bool client = true;
  EXPECT_EQ(ch.ctx->Get(p, client), u"client");
  EXPECT_TRUE(client);
  EXPECT_EQ(ch.ctx->Get(g, client), u"server");
  EXPECT_FALSE(client);
  EXPECT_EQ(ch.ctx->Get(own), u"o");
  EXPECT_EQ(ch.ctx->GetValue(u"OWN"), u"o");
  EXPECT_EQ(ch.profile->GetCount(), 1);  // the own value went to the own map
  WideString value = u"kept";
  EXPECT_FALSE(ch.ctx->Find(none, value, client));
  ch.ctx->Set(none, u"c", true);
  EXPECT_EQ(ch.ctx->GetValueAndMark(u"none", client), u"c");
  EXPECT_TRUE(client);
}

// A map whose AddItem is its own makes the items of names made once too.
TEST(ContextNames, AddThroughAnOverriddenAddItem) {
  class TCountingMap : public TXMLHashMap {
   public:
    int Added = 0;

   protected:
    TContextItem* AddItem(const WideString& name) override {
      ++Added;
      return TXMLHashMap::AddItem(name);
    }
  };
  TComPtr<TCountingMap> map = MakeCom<TCountingMap>();
  map->Set(TContextKey::Known(u"Named"), u"1");
  map->SetValue(u"Plain", u"2");
  map->Set(TContextKey::Known(u"NAMED"), u"3");
  EXPECT_EQ(map->Added, 2);
  EXPECT_EQ(map->GetValue(u"named"), u"3");
}

// ContextValue of a name made once is GetValue of its text, on either class
// of this unit, through a context's fall-back, and after the value changes.
TEST(ContextNames, ContextValueIsGetValue) {
  const TContextKey x = TContextKey::Known(u"Tavrik_X"), y = TContextKey::Known(u"tavrik_y"),
                    none = TContextKey::Known(u"Tavrik_None");
  Chain ch;
  ch.global->SetValue(u"TAVRIK_X", u"global");
  ch.profile->SetValue(u"Tavrik_Y", u"profile");
  TComPtr<IXMLContext> context = Dual(ch.ctx), map = Dual(ch.global);
  for (const TContextKey* name : {&x, &y, &none}) {
    const WideString text(name->Name());
    EXPECT_EQ(ContextValue(context, *name), context->GetValue(text)) << U8(text);
    EXPECT_EQ(ContextValue(map, *name), map->GetValue(text)) << U8(text);
    const TContextKey key(text);  // a key of a name given at run time reads the same
    EXPECT_EQ(ContextValue(context.get(), key), context->GetValue(text)) << U8(text);
    EXPECT_EQ(ContextValue(map.get(), key), map->GetValue(text)) << U8(text);
  }
  EXPECT_EQ(ContextValue(context, x), u"global");
  EXPECT_EQ(ContextValue(context, y), u"profile");
  context->SetValue(u"tavrik_x", u"own");
  EXPECT_EQ(ContextValue(context, x), u"own");
  context->SetValue(u"TAVRIK_X", u"");
  EXPECT_EQ(ContextValue(context, x), u"");  // an empty own value hides the parents
  map->SetValue(u"Tavrik_None", u"now");
  EXPECT_EQ(ContextValue(map, none), u"now");
  EXPECT_EQ(ContextValue(context, none), u"now");
}
