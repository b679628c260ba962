// Many threads against a small pool: every request runs once, and the pool
// comes back to rest.
#include <atomic>
#include <mutex>
#include <thread>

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

}  // namespace
