// Many threads against a small pool: every request runs once, and the pool
// comes back to rest. Hooks added while threads dispatch.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Files.h"
#include "foundation/XSLProc.h"
#include "tests/app_server/AppFixture.h"

namespace {

using XMLAppLoadTest = AppFixture;

TEST_F(XMLAppLoadTest, SixtyFourThreadsShareFourCollections) {
  constexpr int kThreads = 64;
  constexpr int kRequests = 20000;
  TXMLCollectionPool* pool = Pool(u"User", 4);

  std::mutex lock;
  std::vector<int> seen(kRequests, 0);
  std::atomic<int> failures{0};
  RecordHook() = [&](IXMLContext* context) {
    int64_t id = -1;
    if (!TryStrToInt64W(context->GetValue(u"ID"), id) || id < 0 || id >= kRequests) {
      ++failures;
      return;
    }
    std::lock_guard<std::mutex> guard(lock);
    ++seen[size_t(id)];
  };

  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int id = next++; id < kRequests; id = next++) {
        TComPtr<TXMLRequest> r = Request(u"Record");
        r->GetContext()->SetValue(u"ID", IntToStrW(id));
        r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
        app.DispatchLocalRequest(R2(r), WideString());
        if (!r->GetErrorCode().empty() || r->GetLogErrors()) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  int lost = 0, doubled = 0;
  for (int count : seen) {
    lost += count == 0;
    doubled += count > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  // At rest: four idle collections, one unit each, nobody waiting.
  EXPECT_EQ(pool->Count(), 4);
  EXPECT_EQ(pool->GetIdleCount(), 4);
  EXPECT_EQ(pool->GetUnits(), 4);
  EXPECT_EQ(pool->WaitingQueue.Count(), 0);
  for (int i = 0; i < 4; ++i) {
    TXMLCollection* c = pool->GetXMLCollection(i);
    EXPECT_FALSE(c->Busy);
    EXPECT_FALSE(c->GetXMLRequest());
  }
  EXPECT_EQ(pool->PoolStats.Count.load(), kRequests);
}

// Hooks are added to the module's BeforeDispatch while 16 threads dispatch:
// no request fails, each runs a prefix of the hooks in the order they were
// added, and a request started after a hook was added runs it.
TEST_F(XMLAppLoadTest, HooksAddedWhileSixteenThreadsDispatchAreSeenInOrderOnceAdded) {
  constexpr int kThreads = 16;
  constexpr int kHooks = 40;
  Pool(u"User", kThreads);
  const WideString services[] = {u"A", u"B", u"C", u"Page"};
  auto serviceOf = [&](int hook) { return services[hook % 4]; };
  // The trail of a request that ran the first n hooks, then Record.
  std::vector<WideString> trails;
  WideString trail;
  for (int n = 0; n <= kHooks; ++n) {
    trails.push_back(trail + u"Record;");
    if (n < kHooks) trail += serviceOf(n) + u";";
  }

  std::atomic<int> added{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> faults;
  auto fault = [&](std::string text) {
    std::lock_guard<std::mutex> guard(lock);
    if (faults.size() < 10) faults.push_back(std::move(text));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        const int before = added.load();
        TComPtr<TXMLRequest> r = Request(u"Record");
        r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
        app.DispatchLocalRequest(R2(r), WideString());
        const WideString seen = Value(r, u"Trail");
        const auto at = std::find(trails.begin(), trails.end(), seen);
        if (!r->GetErrorCode().empty() || r->GetLogErrors()) fault("failed: " + WideToUtf8(r->GetErrorCode()));
        else if (at == trails.end()) fault("hooks out of order: " + WideToUtf8(seen));
        else if (at - trails.begin() < before)
          fault(std::to_string(before) + " hooks added before the request, it ran: " + WideToUtf8(seen));
        ++finished;
      }
    });
  for (int n = 0; n < kHooks; ++n) {
    app.AddHook(n % 2 ? u"Shop.BeforeDispatch" : u"SHOP.beforedispatch", {serviceOf(n), false, u"", u"", u"h"});
    added.store(n + 1);
    const int now = finished.load();
    EXPECT_TRUE(WaitUntil([&] { return finished.load() >= now + kThreads; }, std::chrono::milliseconds(20000)));
  }
  const int now = finished.load();
  EXPECT_TRUE(WaitUntil([&] { return finished.load() >= now + kThreads; }, std::chrono::milliseconds(20000)));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<std::string>());
  EXPECT_EQ(app.GetHookCount(u"shop.BeforeDispatch"), kHooks);
}

}  // namespace

namespace {

// Shop's services come from a file: A's NextAction is read there.
class XMLAppServicesFileLoadTest : public AppFixture {
 protected:
  void SetUp() override {
    savedCheckFileAge_ = CheckFileAge.load();
    CheckFileAge = true;
    services = dir(u"ShopServices.xml");
    // Ages of their own on every run: a version found broken is known to the process.
    static time_t next = time(nullptr);
    age_ = next += 1000;
    ReplaceFile(services, Services("B"), age_);
    AppFixture::SetUp();
    settings_.DefaultOn = true;
    settings_.LogDir = u"C:\\apptest\\log";
    settings_.OnLog = [this](const WideString& line) {
      std::lock_guard<std::mutex> guard(linesLock_);
      if (line.find(u"ShopServices.xml") != WideString::npos) lines_.push_back(line);
    };
    savedSettings_ = LogSettings;
    savedWarning_ = LogLevelWarning;
    savedActive_ = LogActive;
    LogSettings = &settings_;
    LogActive = LogLevelWarning = true;
  }
  void TearDown() override {
    AppFixture::TearDown();
    LogSettings = savedSettings_;
    LogLevelWarning = savedWarning_;
    LogActive = savedActive_;
    CheckFileAge = savedCheckFileAge_;
  }
  WideString ModulesXML() const override {
    return u"<XMLModules><XMLModule><Name>Shop</Name><Import><NodePath>/XMLServices</NodePath><HRef>" +
           dir(u"ShopServices.xml") +
           u"</HRef></Import></XMLModule><XMLModule><Name>Admin</Name><Pools><Pool><Name>TavrikAdm</Name></Pool>"
           u"</Pools></XMLModule></XMLModules>";
  }
  static std::string Services(const std::string& next) {
    return "<XMLServices><XMLService><Name>A</Name><NextAction>" + next +
           "</NextAction></XMLService><XMLService><Name>C</Name></XMLService></XMLServices>";
  }
  std::vector<WideString> Lines() {
    std::lock_guard<std::mutex> guard(linesLock_);
    return lines_;
  }

  WideString services;
  time_t age_ = 0;

 private:
  bool savedCheckFileAge_ = false, savedWarning_ = false, savedActive_ = false;
  TLogSettings* savedSettings_ = nullptr;
  TLogSettings settings_;
  std::mutex linesLock_;
  std::vector<WideString> lines_;
};

// A services file replaced by a truncated one while eight threads dispatch:
// every request is still served with the services read before, the broken
// version is read and traced once, and the next good version is read by
// every collection.
TEST_F(XMLAppServicesFileLoadTest, ABrokenServicesFileKeepsTheLastGoodServicesUnderLoad) {
  constexpr int kThreads = 8;
  constexpr int kCollections = 4;
  TXMLCollectionPool* pool = Pool(u"User", kCollections);

  std::mutex lock;
  std::map<WideString, int> trails;
  std::vector<WideString> failures;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The threads end however the test ends.
  auto joinAll = [&] {
    stop = true;
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  };
  struct TJoin {
    std::function<void()> Join;
    ~TJoin() { Join(); }
  } joiner{joinAll};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        TComPtr<TXMLRequest> r = Request(u"A");
        r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
        app.DispatchLocalRequest(R2(r), WideString());
        std::lock_guard<std::mutex> guard(lock);
        ++trails[Value(r, u"Trail")];
        if (!r->GetErrorCode().empty() || r->GetLogErrors())
          failures.push_back(r->GetLogErrors() ? r->GetLogErrors()->GetText() : r->GetErrorCode());
        ++done;
      }
    });
  auto runMore = [&](int count) {
    const int until = done.load() + count;
    return WaitUntil([&] { return done.load() >= until; }, std::chrono::milliseconds(20000));
  };
  auto agesAre = [&](int64_t age) {
    for (int i = 0; i < kCollections; ++i)
      if (pool->GetXMLCollection(i)->FindModule(u"Shop")->ServicesFileAge != age) return false;
    return true;
  };

  EXPECT_TRUE(runMore(200));
  const std::string good = Services("C");
  ReplaceFile(services, good.substr(0, good.size() / 2), age_ + 100);
  const int64_t brokenAge = GetFileAge(services);
  EXPECT_TRUE(WaitUntil([&] { return agesAre(brokenAge); }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(runMore(2000));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(trails, (std::map<WideString, int>{{u"A;B;", done.load()}}));
  }
  const std::vector<WideString> traced = Lines();
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_TRUE(Contains(traced[0], u"XMLCollectionDispatchRequestCheckXMLServicesFile - FileName: " + services))
      << U8(traced[0]);

  ReplaceFile(services, good, age_ + 200);
  const int64_t goodAge = GetFileAge(services);
  EXPECT_TRUE(WaitUntil([&] { return agesAre(goodAge); }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(runMore(200));
  joinAll();

  std::lock_guard<std::mutex> guard(lock);
  EXPECT_TRUE(failures.empty()) << U8(failures.front());
  EXPECT_GT(trails[u"A;C;"], 0);
  EXPECT_EQ(trails[u"A;B;"] + trails[u"A;C;"], done.load());
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
