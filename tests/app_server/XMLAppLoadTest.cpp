// Many threads against a small pool: every request runs once, and the pool
// comes back to rest. Hooks added while threads dispatch.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    EXPECT_TRUE(WaitUntil([&] { return finished.load() >= now + kThreads; }));
  }
  const int now = finished.load();
  EXPECT_TRUE(WaitUntil([&] { return finished.load() >= now + kThreads; }));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<std::string>());
  EXPECT_EQ(app.GetHookCount(u"shop.BeforeDispatch"), kHooks);
}

}  // namespace
