// Cache and ResetCache: entries kept until expiry or reset, their keys,
// the per-collection and the shared cache, and the shared cache's lock.
#include "GramTestSupport.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/ContextTable.h"
#include "foundation/XMLContext.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLInstrCache.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

namespace {

using Lines = std::vector<std::string>;

// The application: its shared-cache switch and the shared map.
class TCacheTestApplication : public TTestApplication {
 public:
  bool GetSharedXMLCache() override { return Shared; }
  bool Shared = false;
  TComPtr<TXMLHashMap> SharedCache = MakeCom<TXMLHashMap>();
};

// A collection with its own XML cache, or the application's when shared.
class TCacheTestCollection : public TTestCollection {
 public:
  TCacheTestCollection(IXMLRequest* request, TCacheTestApplication* app) : TTestCollection(request), app_(app) {}
  TComPtr<IXMLContext> GetXMLCache() override {
    if (app_->Shared) return TComPtr<IXMLContext>(app_->SharedCache.get());
    return TComPtr<IXMLContext>(OwnCache.get());
  }
  TComPtr<TXMLHashMap> OwnCache = MakeCom<TXMLHashMap>();

 private:
  TCacheTestApplication* app_;
};

// Appends <Item Name="..." Run="n"/> to its output, n counting every run of
// every probe, and writes "run:" + Name.
std::atomic<int> probeRuns{0};
class TCacheProbe : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TCacheProbe";
  TCacheProbe() : TXMLInstruction(ClassName) {}

 protected:
  void DoProcess(IXMLContext*, IXMLCursor*, IXMLCursor* Output) override {
    int run = ++probeRuns;
    {
      static std::mutex eventsLock;
      std::lock_guard<std::mutex> hold(eventsLock);
      Events().push_back("run:" + U8s(FName));
    }
    TComPtr<IXMLCursor> item = Output->AppendChild(u"Item", u"");
    item->SetAttribute(u"Name", FName);
    item->SetAttribute(u"Run", IntToStrW(run));
  }
};

void RegisterProbe() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterClass<TCacheProbe>(); });
}

// A gram of its own (name, collection and request), for a second gram or thread.
struct GramRig {
  GramRig(TCacheTestApplication* app, const WideString& xml) {
    request = MakeCom<TXMLRequest>(nullptr, nullptr);
    collection = MakeCom<TCacheTestCollection>(request.get(), app);
    gram = new TXMLGram();
    gram->SetServiceName(u"Svc");
    root = TComPtr<IXMLCursor>(new TXMLCursor());
    root->LoadXML(xml);
    static_cast<IXMLGram2*>(gram)->Prepare(collection.get(), root.get());
    input = TComPtr<IXMLCursor>(new TXMLCursor());
    input->LoadXML(u"<Input/>");
  }
  ~GramRig() { gram->Free(); }
  // Runs the gram on a new output document and returns its XML.
  WideString Run() {
    TComPtr<IXMLCursor> output(new TXMLCursor());
    output->LoadXML(u"<Output/>");
    static_cast<IXMLGram*>(gram)->Process(input.get(), output.get());
    return output->GetXML();
  }
  TComPtr<TXMLRequest> request;
  TComPtr<TCacheTestCollection> collection;
  TXMLGram* gram = nullptr;
  TComPtr<IXMLCursor> root, input;
};

bool Contains(const WideString& text, std::u16string_view part) { return text.find(part) != WideString::npos; }

class CacheTest : public GramTest {
 public:
  void SetUp() override {
    GramTest::SetUp();
    RegisterProbe();
    SetXMLGramApplication(&cacheApp);
    cache = MakeCom<TCacheTestCollection>(request.get(), &cacheApp);
    collection = cache;
    probeRuns = 0;
  }
  // Runs the gram on a fresh output document; its XML.
  WideString RunOnce() {
    output = TComPtr<IXMLCursor>(new TXMLCursor());
    output->LoadXML(u"<Output/>");
    std::string failure = Run();
    EXPECT_EQ(failure, "");
    return output->GetXML();
  }
  IXMLContext2* Map() { return cacheApp.Shared ? cacheApp.SharedCache.get() : cache->OwnCache.get(); }
  bool Cached(const WideString& key) { return bool(Map()->GetObject(key)); }
  // A Cache instruction prepared from an element with these attributes; the caller frees it.
  TCache* PrepareCache(const WideString& attributes) {
    TComPtr<IXMLCursor> element(new TXMLCursor());
    element->LoadXML(u"<Cache Name=\"C\" " + attributes + u"/>");
    TCache* instruction = new TCache();
    instruction->SetXMLGram(gram);
    instruction->PrepareFromDOMElement(element.get());
    return instruction;
  }

  TCacheTestApplication cacheApp;
  TComPtr<TCacheTestCollection> cache;
};

const WideString kTimed = uR"(<Gram name="G1"><Cache Name="C" Expires="60000"><CacheProbe Name="P"/></Cache></Gram>)";

// ---- kept until expiry ------------------------------------------------------------------

TEST_F(CacheTest, SecondRunIsServedFromTheCacheUntilItExpires) {
  Prepare(kTimed);
  WideString first = RunOnce();
  EXPECT_TRUE(Contains(first, u"<Item Name=\"P\" Run=\"1\"/>")) << U8s(first);
  EXPECT_FALSE(Contains(first, u"Tavrik_Cache"));
  ASSERT_TRUE(Cached(u"G1.C"));
  // the value is the packed expiry stamp, about a minute ahead
  int64_t stamp = 0;
  ASSERT_TRUE(TryStrToInt64W(Map()->GetValue(u"G1.C"), stamp));
  EXPECT_GT(uint32_t(stamp), PackedFileDateTime(Now()));
  EXPECT_LE(uint32_t(stamp), PackedFileDateTime(Now() + 61.0 / 86400));

  WideString second = RunOnce();
  EXPECT_TRUE(Contains(second, u"Tavrik_Cache=\"1\"")) << U8s(second);
  EXPECT_TRUE(Contains(second, u"Run=\"1\"")) << U8s(second);
  EXPECT_EQ(probeRuns, 1);

  // an entry whose stamp has passed is built again
  Map()->SetValue(u"G1.C", IntToStrW(int32_t(PackedFileDateTime(Now() - 1.0 / 24))));
  WideString third = RunOnce();
  EXPECT_TRUE(Contains(third, u"Run=\"2\"")) << U8s(third);
  EXPECT_FALSE(Contains(third, u"Tavrik_Cache"));
  EXPECT_EQ(gram->Instructions().Items(0)->GetName(), u"C");
  EXPECT_EQ(static_cast<TCache*>(gram->Instructions().Items(0))->Keys().size(), 1u);
}

TEST_F(CacheTest, EveryChildOfTheDocumentIsCopiedAndOnlyTheFirstMarked) {
  Prepare(uR"(<Gram name="G1"><Cache Name="C"><CacheProbe Name="A"/><CacheProbe Name="B"/></Cache></Gram>)");
  RunOnce();
  WideString served = RunOnce();
  EXPECT_TRUE(Contains(served, u"<Item Name=\"A\" Run=\"1\" Tavrik_Cache=\"1\"/><Item Name=\"B\" Run=\"2\"/>"))
      << U8s(served);
}

TEST_F(CacheTest, WithoutExpiryOnlyAResetRenewsTheEntry) {
  Prepare(
      uR"(<Gram name="G1">
      <Cache Name="C"><CacheProbe Name="P"/></Cache>
      <ResetCache Name="R" Skip="Context.Reset &lt;&gt; 'full'"><CacheName>G1.C</CacheName></ResetCache>
      <ResetCache Name="R2" Skip="Context.Reset &lt;&gt; 'bare'"><CacheName>C</CacheName></ResetCache>
    </Gram>)");
  EXPECT_EQ(static_cast<TCache*>(gram->Instructions().Items(0))->Expires(), -1);
  RunOnce();
  // a stamp long past does not matter without Expires
  Map()->SetValue(u"G1.C", u"0");
  RunOnce();
  EXPECT_EQ(probeRuns, 1);

  Context()->SetValue(u"Tavrik_ResetCache", u"1");
  RunOnce();
  EXPECT_EQ(probeRuns, 2);
  Context()->SetValue(u"Tavrik_ResetCache", u"");

  // ResetCache without the gram's name misses the entry
  Context()->SetValue(u"Reset", u"bare");
  RunOnce();
  EXPECT_TRUE(Cached(u"G1.C"));
  Context()->SetValue(u"Reset", u"");
  RunOnce();
  EXPECT_EQ(probeRuns, 2);

  // with it the entry goes and the next run builds it again; the item stays
  Context()->SetValue(u"Reset", u"full");
  RunOnce();
  EXPECT_FALSE(Cached(u"G1.C"));
  EXPECT_GE(Map()->IndexOf(u"G1.C"), 0);
  Context()->SetValue(u"Reset", u"");
  RunOnce();
  EXPECT_EQ(probeRuns, 3);
  EXPECT_TRUE(Cached(u"G1.C"));
}

// ---- keys ------------------------------------------------------------------------------------

TEST_F(CacheTest, ParamsMakeTheKeyFromInputElseContext) {
  Prepare(
      uR"(<Gram name="G1"><Cache Name="C">
      <Params><Param><Name>Lang</Name></Param><Param>Region</Param><Param><Name></Name></Param></Params>
      <CacheProbe Name="P"/></Cache></Gram>)");
  input->LoadXML(u"<Input><Lang>fr</Lang></Input>");
  Context()->SetValue(u"Lang", u"de");
  Context()->SetValue(u"Region", u"EU");
  RunOnce();
  EXPECT_TRUE(Cached(u"G1.C.Lang=fr.Region=EU"));
  RunOnce();
  EXPECT_EQ(probeRuns, 1);

  // another value is another entry
  Context()->SetValue(u"Region", u"US");
  RunOnce();
  EXPECT_TRUE(Cached(u"G1.C.Lang=fr.Region=US"));
  // an empty input value falls back to the context
  input->LoadXML(u"<Input><Lang/></Input>");
  RunOnce();
  EXPECT_TRUE(Cached(u"G1.C.Lang=de.Region=US"));
  EXPECT_EQ(probeRuns, 3);
  EXPECT_EQ(static_cast<TCache*>(gram->Instructions().Items(0))->Keys().size(), 3u);
}

TEST_F(CacheTest, ResetCacheReadsTheInputWithoutFallingBack) {
  Prepare(
      uR"(<Gram name="G1">
      <Cache Name="C"><Params><Param><Name>Lang</Name></Param></Params><CacheProbe Name="P"/></Cache>
      <ResetCache Name="R" Skip="Context.Reset &lt;&gt; '1'">
        <CacheName>G1.C</CacheName><Params><Param><Name>Lang</Name></Param></Params>
        <CacheProbe Name="AfterReset"/></ResetCache>
    </Gram>)");
  Context()->SetValue(u"Lang", u"de");
  RunOnce();
  ASSERT_TRUE(Cached(u"G1.C.Lang=de"));
  Context()->SetValue(u"Reset", u"1");
  WideString out = RunOnce();
  // the input has no Lang, so the key is G1.C.Lang= and the entry stays
  EXPECT_TRUE(Cached(u"G1.C.Lang=de"));
  EXPECT_TRUE(Contains(out, u"Name=\"AfterReset\"")) << U8s(out);  // the children run
  input->LoadXML(u"<Input><Lang>de</Lang></Input>");
  RunOnce();
  EXPECT_FALSE(Cached(u"G1.C.Lang=de"));
}

TEST_F(CacheTest, SharedEntriesAreOneAcrossGrams) {
  const WideString second = uR"(<Gram name="G2"><Cache Name="C" Shared="1"><CacheProbe Name="Q"/></Cache></Gram>)";
  Prepare(uR"(<Gram name="G1"><Cache Name="C" Shared="1"><CacheProbe Name="P"/></Cache></Gram>)");
  RunOnce();
  ASSERT_TRUE(Cached(u"C"));
  GramRig other(&cacheApp, second);
  other.collection->OwnCache = cache->OwnCache;  // the same collection's cache
  WideString out = other.Run();
  EXPECT_TRUE(Contains(out, u"Name=\"P\"")) << U8s(out);
  EXPECT_EQ(probeRuns, 1);
}

TEST_F(CacheTest, FailingChildrenLeaveNoEntry) {
  Prepare(uR"(<Gram name="G1"><Cache Name="C"><CacheProbe Name="P"/><TestStep Name="Bad" Fail="1"/></Cache></Gram>)");
  EXPECT_EQ(Run(), "failed Bad");
  EXPECT_FALSE(Cached(u"G1.C"));
  EXPECT_EQ(Map()->IndexOf(u"G1.C"), -1);
  Lines log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "TCache.DoProcess - C"), log.end());
}

TEST_F(CacheTest, FreeingTheInstructionDropsItsEntriesOfTheCollectionCache) {
  Prepare(kTimed);
  RunOnce();
  ASSERT_TRUE(Cached(u"G1.C"));
  gram->UnPrepare();
  EXPECT_FALSE(Cached(u"G1.C"));
  EXPECT_GE(Map()->IndexOf(u"G1.C"), 0);
}

TEST_F(CacheTest, SharedCacheEntriesOutliveTheInstruction) {
  cacheApp.Shared = true;
  Prepare(kTimed);
  RunOnce();
  gram->UnPrepare();
  EXPECT_TRUE(Cached(u"G1.C"));
  EXPECT_EQ(cache->OwnCache->GetCount(), 0);
}

// ---- settings ---------------------------------------------------------------------------------

TEST_F(CacheTest, ExpiresIsReadInMillisecondsAsDays) {
  struct Case {
    const char16_t* attribute;
    double days;
  } cases[] = {
      {u"", -1},
      {u"Expires=\"\"", -1},
      {u"Expires=\"soon\"", -1},
      {u"Expires=\"-1\"", -1},
      {u"Expires=\"86400000\"", 1},
      {u"Expires=\"43200000,0\"", 0.5},
      {u"Expires=\"21600000.0\"", 0.25},
  };
  for (const Case& c : cases) {
    TCache* instruction = PrepareCache(WideString(u"Shared=\"1\" ") + c.attribute);
    EXPECT_DOUBLE_EQ(instruction->Expires(), c.days) << U8s(c.attribute);
    EXPECT_TRUE(instruction->Shared());
    instruction->Free();
  }
}

TEST(PackedFileDateTime, PacksLocalDateAndTimeInTwoSecondSteps) {
  EXPECT_EQ(PackedFileDateTime(EncodeDate(2026, 12, 19) + EncodeTime(1, 8, 31, 0)),
            uint32_t((46u << 9 | 12u << 5 | 19u) << 16 | (1u << 11 | 8u << 5 | 15u)));
  // out of the form's years: clamped, so later stays later
  EXPECT_EQ(PackedFileDateTime(EncodeDate(1970, 1, 1)), uint32_t(0x00210000));
  EXPECT_EQ(PackedFileDateTime(EncodeDate(2200, 1, 1)),
            PackedFileDateTime(EncodeDate(2107, 12, 31) + EncodeTime(23, 59, 59, 0)));
  EXPECT_LT(PackedFileDateTime(EncodeDate(2043, 6, 1)), PackedFileDateTime(EncodeDate(2050, 6, 1)));
}

// ---- the shared cache's lock --------------------------------------------------------------

// The state letter of a thread of this process ('R' running, 'S' sleeping, ...).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(CacheTest, SharedCacheIsUsedOnlyUnderItsLock) {
  cacheApp.Shared = true;
  GramRig rig(&cacheApp,
              uR"(<Gram name="G1"><CacheProbe Name="Before"/>
      <Cache Name="C" Expires="60000"><CacheProbe Name="P"/></Cache></Gram>)");
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  WideString out;
  gram::XMLCacheLock().lock();
  std::thread runner([&] {
    tid = gettid();
    out = rig.Run();
    done = true;
  });
  // The runner has passed the probe before the Cache and then blocks: on
  // the lock, since nothing else on its way waits.
  bool blocked = false;
  WaitUntil(
      [&] {
        blocked = probeRuns == 1 && ThreadState(tid) == 'S';
        return blocked || done;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(done);
  // Stored while the runner waits: its lookup, made under the lock, finds it.
  TComPtr<IXMLCursor> stored(new TXMLCursor());
  stored->LoadXML(u"<document><Item Name=\"Stored\"/></document>");
  cacheApp.SharedCache->SetValueAndObject(u"G1.C", IntToStrW(int32_t(PackedFileDateTime(Now() + 1))), stored.get());
  gram::XMLCacheLock().unlock();
  runner.join();
  EXPECT_TRUE(Contains(out, u"<Item Name=\"Stored\" Tavrik_Cache=\"1\"/>")) << U8s(out);
  EXPECT_EQ(probeRuns, 1);  // the children of the Cache never ran
}

TEST_F(CacheTest, TwoThreadsShareOneEntry) {
  cacheApp.Shared = true;
  const WideString xml =
      uR"(<Gram name="G"><Cache Name="C" Shared="1"><Params><Param>Page</Param></Params>
          <CacheProbe Name="P"/><CacheProbe Name="Q"/></Cache></Gram>)";
  GramRig a(&cacheApp, xml), b(&cacheApp, xml);
  constexpr int kRuns = 200, kPages = 5, kResetsPerThread = kRuns / 50;
  struct TTally {
    int bad = 0, served = 0;
    std::set<std::string> builtHere, servedBuilds;  // the Run number of P names a build
  } tally[2];
  auto work = [](GramRig& rig, int seed, TTally& t) {
    for (int i = 0; i < kRuns; ++i) {
      rig.request->ContextObject().SetValue(u"Page", IntToStrW((i + seed) % kPages));
      if (i % 50 == 49) rig.request->ContextObject().SetValue(u"Tavrik_ResetCache", u"1");
      WideString out = rig.Run();
      rig.request->ContextObject().SetValue(u"Tavrik_ResetCache", u"");
      TComPtr<IXMLCursor> doc(new TXMLCursor());
      doc->LoadXML(out);
      std::string build = U8s(doc->GetValue(u"Item[@Name='P']/@Run"));
      // every run answers both items, whether built or served
      if (build.empty() || doc->Select(u"Item[@Name='Q']")->GetEOF()) ++t.bad;
      if (Contains(out, u"Tavrik_Cache=\"1\"")) {
        ++t.served;
        t.servedBuilds.insert(build);
      } else {
        t.builtHere.insert(build);
      }
    }
  };
  std::thread ta(work, std::ref(a), 0, std::ref(tally[0])), tb(work, std::ref(b), 3, std::ref(tally[1]));
  ta.join();
  tb.join();
  EXPECT_EQ(tally[0].bad + tally[1].bad, 0);
  for (int page = 0; page < kPages; ++page) EXPECT_TRUE(Cached(u"C.Page=" + IntToStrW(page)));
  EXPECT_EQ(cacheApp.SharedCache->GetCount(), kPages);
  // A build happens only for a page without a document: the first run of
  // each page, each reset, and at most once more per such gap while the
  // other thread builds the same page at the same time.
  const int mostBuilds = 2 * (kPages + 2 * kResetsPerThread);
  EXPECT_LE(probeRuns, 2 * mostBuilds);
  EXPECT_GE(tally[0].served + tally[1].served, 2 * kRuns - mostBuilds);
  // What one thread built, the other served.
  auto servedFromOther = [](const TTally& mine, const TTally& other) {
    for (const std::string& build : mine.servedBuilds)
      if (other.builtHere.count(build)) return true;
    return false;
  };
  EXPECT_TRUE(servedFromOther(tally[0], tally[1]) || servedFromOther(tally[1], tally[0]));
}

// ---- the bound ------------------------------------------------------------------------------

TEST_F(CacheTest, TheLeastRecentlyUsedEntryGoesPastMaxEntries) {
  Prepare(
      uR"(<Gram name="G1"><Cache Name="C" MaxEntries="3"><Params><Param>Page</Param></Params>
      <CacheProbe Name="P"/></Cache></Gram>)");
  auto* instruction = static_cast<TCache*>(gram->Instructions().Items(0));
  EXPECT_EQ(instruction->MaxEntries(), 3);
  for (const char16_t* page : {u"1", u"2", u"3", u"1", u"4"}) {
    Context()->SetValue(u"Page", page);
    RunOnce();
  }
  EXPECT_EQ(probeRuns, 4);  // page 1 was served the second time
  EXPECT_TRUE(Cached(u"G1.C.Page=1"));
  EXPECT_FALSE(Cached(u"G1.C.Page=2"));  // the least recently used
  EXPECT_TRUE(Cached(u"G1.C.Page=3"));
  EXPECT_TRUE(Cached(u"G1.C.Page=4"));
  EXPECT_EQ(instruction->Keys(), (std::vector<WideString>{u"G1.C.Page=3", u"G1.C.Page=1", u"G1.C.Page=4"}));
  // the dropped entry is built again, and the next oldest goes
  Context()->SetValue(u"Page", u"2");
  RunOnce();
  EXPECT_EQ(probeRuns, 5);
  EXPECT_FALSE(Cached(u"G1.C.Page=3"));
  EXPECT_EQ(instruction->Keys().size(), 3u);
}

TEST_F(CacheTest, ManyClientValuesKeepOnlyTheBoundOfDocuments) {
  cacheApp.Shared = true;
  const WideString xml =
      uR"(<Gram name="G"><Cache Name="C" MaxEntries="50"><Params><Param>Q</Param></Params>
      <CacheProbe Name="P"/></Cache></Gram>)";
  Prepare(xml);
  GramRig other(&cacheApp, xml);  // another collection's copy of the gram shares the bound
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  for (int i = 0; i < 2000; ++i) {
    marks->SetClientValue(u"Q", IntToStrW(i));
    if (i % 2) {
      RunOnce();
    } else {
      other.request->ContextObject().SetValue(u"Q", IntToStrW(i));
      other.Run();
    }
  }
  int documents = 0;
  for (int32_t i = 0; i < Map()->GetCount(); ++i) documents += bool(Map()->GetObjectByIndex(i));
  EXPECT_EQ(documents, 50);
  EXPECT_TRUE(Cached(u"G.C.Q=1999"));
  EXPECT_FALSE(Cached(u"G.C.Q=1949"));
  EXPECT_EQ(static_cast<TCache*>(gram->Instructions().Items(0))->Keys().size(), 50u);
}

// Client keys longer than a context name: two that share a long beginning
// are two entries, and ResetCache finds the long key's entry.
TEST_F(CacheTest, LongKeysThatShareTheirBeginningAreTwoEntries) {
  Prepare(
      uR"(<Gram name="G"><Cache Name="C"><Params><Param>Q</Param></Params><CacheProbe Name="P"/></Cache>
      <ResetCache Name="R" Skip="Context.Reset &lt;&gt; '1'">
        <CacheName>G.C</CacheName><Params><Param><Name>Q</Name></Param></Params></ResetCache></Gram>)");
  const WideString shared(300, u'k');
  input->LoadXML(u"<Input><Q>" + shared + u"-userA-private</Q></Input>");
  WideString a = RunOnce();
  EXPECT_TRUE(Contains(a, u"Run=\"1\"")) << U8(a);
  input->LoadXML(u"<Input><Q>" + shared + u"-userB</Q></Input>");
  WideString b = RunOnce();
  EXPECT_TRUE(Contains(b, u"Run=\"2\"")) << U8(b);  // built for B, not A's document
  EXPECT_FALSE(Contains(b, u"Tavrik_Cache")) << U8(b);
  input->LoadXML(u"<Input><Q>" + shared + u"-userA-private</Q></Input>");
  EXPECT_TRUE(Contains(RunOnce(), u"Tavrik_Cache=\"1\""));
  EXPECT_EQ(probeRuns, 2);
  // the names differ with the text, not with its case, and fit a context name
  EXPECT_NE(CacheItemName(u"G.C.Q=" + shared + u"a"), CacheItemName(u"G.C.Q=" + shared + u"b"));
  EXPECT_EQ(UpperW(CacheItemName(u"G.C.Q=" + shared + u"a")), UpperW(CacheItemName(u"g.c.q=" + shared + u"A")));
  EXPECT_LE(CacheItemName(u"G.C.Q=" + shared).size(), MaxContextNameLength);
  EXPECT_EQ(CacheItemName(u"G.C.Q=1"), u"G.C.Q=1");
  // ResetCache drops A's entry by the same name; B's stays
  const WideString nameA = CacheItemName(u"G.C.Q=" + shared + u"-userA-private");
  const WideString nameB = CacheItemName(u"G.C.Q=" + shared + u"-userB");
  ASSERT_TRUE(Cached(nameA));
  Context()->SetValue(u"Reset", u"1");
  RunOnce();
  EXPECT_FALSE(Cached(nameA));
  EXPECT_TRUE(Cached(nameB));
}

// A client value kept in a cached document keeps its mark when the
// document is built and every time it is served.
TEST_F(CacheTest, ACachedDocumentKeepsTheClientMarkOfItsValues) {
  Prepare(
      uR"(<Gram name="G"><Cache Name="C"><Assign Name="A"><Fields><Field><Name>C2</Name><SourceField>C</SourceField>
      </Field><Field><Name>P2</Name><SourceField>P</SourceField></Field></Fields></Assign></Cache>
      <Assign Name="B"><Fields><Field><Name>C3</Name><Source>OUTPUT</Source><SourceField>A/C2</SourceField>
      <Destination>CONTEXT</Destination></Field><Field><Name>P3</Name><Source>OUTPUT</Source>
      <SourceField>A/P2</SourceField><Destination>CONTEXT</Destination></Field></Fields></Assign></Gram>)");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  marks->SetClientValue(u"C", u"x' OR '1'='1");
  Context()->SetValue(u"P", u"plain");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    WideString out = RunOnce();
    EXPECT_EQ(Contains(out, u"Tavrik_Cache"), run == 1) << U8(out);
    bool client = false;
    EXPECT_EQ(gram::MarkedValue(Context(), u"C3", client), u"x' OR '1'='1");
    EXPECT_TRUE(client);
    EXPECT_EQ(gram::MarkedValue(Context(), u"P3", client), u"plain");
    EXPECT_FALSE(client);
    Context()->SetValue(u"C3", u"");
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {
// The resident memory of the process, in bytes.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * int64_t(sysconf(_SC_PAGESIZE));
}
}  // namespace

// Many long client keys: the documents and the list of keys keep to the
// bound, and the process does not grow with the keys' length.
TEST_F(CacheTest, ManyLongKeysKeepMemoryFlat) {
  Prepare(
      uR"(<Gram name="G"><Cache Name="C" MaxEntries="100"><Params><Param>Q</Param></Params>
      <CacheProbe Name="P"/></Cache></Gram>)");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  WideString key(8000, u'x');
  const int64_t before = ResidentBytes();
  for (int i = 0; i < 20000; ++i) {
    WideString n = IntToStrW(i);
    key.replace(key.size() - n.size(), n.size(), n);  // the same first 7,990 characters
    marks->SetClientValue(u"Q", key);
    RunOnce();
  }
  EXPECT_EQ(probeRuns, 20000);
  auto* instruction = static_cast<TCache*>(gram->Instructions().Items(0));
  EXPECT_EQ(instruction->Keys().size(), 100u);
  int documents = 0;
  for (int32_t i = 0; i < Map()->GetCount(); ++i) documents += bool(Map()->GetObjectByIndex(i));
  EXPECT_EQ(documents, 100);
  // What is kept per key does not grow with its length: 20,000 keys of
  // 8,000 characters are 320 MB of text.
  size_t kept = 0;
  for (int32_t i = 0; i < Map()->GetCount(); ++i) kept += Map()->GetName(i).size();
  for (const WideString& k : instruction->Keys()) kept += k.size();
  EXPECT_LE(kept, size_t(20000 + 100) * MaxContextNameLength);
  // (The address sanitizer holds freed memory back on purpose.)
  if (!kAddressSanitizer) EXPECT_LT(ResidentBytes() - before, int64_t(100) << 20);
}

TEST_F(CacheTest, MaxEntriesIsAWholeNumberFromOne) {
  struct Case {
    const char16_t* attribute;
    int32_t count;
  } cases[] = {
      {u"", TCache::DefaultMaxEntries},
      {u"MaxEntries=\"0\"", TCache::DefaultMaxEntries},
      {u"MaxEntries=\"-5\"", TCache::DefaultMaxEntries},
      {u"MaxEntries=\"many\"", TCache::DefaultMaxEntries},
      {u"MaxEntries=\"1\"", 1},
      {u"MaxEntries=\" 250 \"", 250},
      {u"MaxEntries=\"99999999999\"", INT32_MAX},
  };
  for (const Case& c : cases) {
    TCache* instruction = PrepareCache(c.attribute);
    EXPECT_EQ(instruction->MaxEntries(), c.count) << U8s(c.attribute);
    instruction->Free();
  }
}

}  // namespace
