// Requests dispatched through a pool of N collections on an empty service
// (an action component without script or stylesheet: its output is the
// XML document), against the same service run directly on one collection,
// without the pool. The pool benchmarks run one thread per collection.
// BM_PoolAcquireRelease measures the pool alone: lending and giving back.
// The BM_Busy* benchmarks count requests over a fixed stretch of time on
// threads that all stay busy to its end (see BusyRequestsPerSecond).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app_server/XMLApp.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Stats.h"
#include "foundation/XMLRequest.h"

namespace {

class TBenchWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TBenchWM"; }

 protected:
  bool ReadStoredForm() override {
    (new TXMLComponent(this))->SetName(u"Empty");
    return true;
  }
};

int Cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

// One application with the pools P1, P4 and PN (N = the core count).
struct TBenchApp {
  TXMLApplication App;
  TXMLCollectionPool* Pools[3] = {};
  TXMLCollection* Direct = nullptr;

  TBenchApp() {
    TicksPerSecond = QueryPerformanceFrequency();
    StartTicks = GetTicks();
    StartDateTime = Now();
    AddModuleClass<TBenchWM>(u"TBenchWM");
    TXMLApplication::Install(&App);
    const int sizes[3] = {1, 4, Cores()};
    for (int i = 0; i < 3; ++i) {
      Pools[i] = App.AddPool(u"P" + IntToStrW(sizes[i]) + u"_" + IntToStrW(i));
      for (int c = 0; c < sizes[i]; ++c)
        App.AddXMLCollection(Pools[i], App.CreateNewXMLCollection(nullptr, Pools[i]->Name, Pools[i]));
    }
    Direct = App.CreateNewXMLCollection(nullptr, u"Direct", nullptr);
  }
};

TBenchApp& Bench() {
  static TBenchApp* bench = new TBenchApp();  // lives to the end of the program
  return *bench;
}

TComPtr<TXMLRequest> NewRequest(TXMLApplication& app) {
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  IXMLContext* context = r->GetContext().get();
  context->SetValue(u"Action", u"EMPTY");
  r->SetAction(u"EMPTY");
  r->SetGlobalParams(app.InitParams.get());
  r->SetMaxWaitingTime(60000);
  return r;
}

void BM_DirectOnOneCollection(benchmark::State& state) {
  TBenchApp& bench = Bench();
  for (auto _ : state) {
    TComPtr<TXMLRequest> r = NewRequest(bench.App);
    IXMLRequest2* request = static_cast<IXMLRequest2*>(r.get());
    bool handled = false;
    bench.Direct->SetXMLRequest(request);
    bench.App.XMLCollectionDispatchRequest(bench.Direct, request, handled);
    bench.Direct->SetXMLRequest(nullptr);
    benchmark::DoNotOptimize(r->GetContent());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with one collection of its own per thread and no pool: what the
// request itself costs on many threads at once, the pool's reference.
void BM_DirectOnOwnCollections(benchmark::State& state) {
  TBenchApp& bench = Bench();
  TXMLCollection* own = nullptr;
  {
    static std::mutex creating;
    static std::vector<TXMLCollection*> made;  // one per thread index, kept for the next runs
    std::lock_guard<std::mutex> lock(creating);
    const size_t index = size_t(state.thread_index());
    if (made.size() <= index) made.resize(index + 1);
    if (!made[index]) made[index] = bench.App.CreateNewXMLCollection(nullptr, u"Own" + IntToStrW(int(index)), nullptr);
    own = made[index];
  }
  for (auto _ : state) {
    TComPtr<TXMLRequest> r = NewRequest(bench.App);
    IXMLRequest2* request = static_cast<IXMLRequest2*>(r.get());
    bool handled = false;
    own->SetXMLRequest(request);
    bench.App.XMLCollectionDispatchRequest(own, request, handled);
    own->SetXMLRequest(nullptr);
    benchmark::DoNotOptimize(r->GetContent());
  }
  state.SetItemsProcessed(state.iterations());
}

void PoolBenchmark(benchmark::State& state, int poolIndex) {
  TBenchApp& bench = Bench();
  TXMLCollectionPool* pool = bench.Pools[poolIndex];
  for (auto _ : state) {
    TComPtr<TXMLRequest> r = NewRequest(bench.App);
    bool handled = false;
    bench.App.GetAvailableXMLCollectionAndDispatchRequest(pool, static_cast<IXMLRequest2*>(r.get()), handled);
    benchmark::DoNotOptimize(r->GetContent());
  }
  state.SetItemsProcessed(state.iterations());
}

// The pool alone: a collection taken and given back by each thread with
// its own request, no dispatch.
void BM_PoolAcquireRelease(benchmark::State& state) {
  TBenchApp& bench = Bench();
  TXMLCollectionPool* pool = bench.Pools[2];
  TComPtr<TXMLRequest> r = NewRequest(bench.App);
  IXMLRequest2* request = static_cast<IXMLRequest2*>(r.get());
  for (auto _ : state) {
    TXMLCollection* collection = bench.App.GetAvailableXMLCollection(pool, request);
    bench.App.UnacquireXMLCollection(pool, collection, request);
  }
  state.SetItemsProcessed(state.iterations());
}

// Requests per second of Threads threads started once and all dispatching
// for the same stretch of wall time (after a warm-up), counting every
// request any of them finished in it. Google Benchmark's own threads each
// run the same number of iterations, so on processors of uneven speed its
// figure is set by the slowest thread while the others stand idle at the
// end; a server's workers never wait for each other like that. Dispatch
// is called with the thread's index for each request.
template <class Dispatch>
double BusyRequestsPerSecond(int Threads, Dispatch&& dispatch) {
  constexpr auto kWarmUp = std::chrono::milliseconds(500);
  constexpr auto kWindow = std::chrono::milliseconds(2000);
  enum { kWarming, kCounting, kStopping };
  std::atomic<int> phase{kWarming};
  std::atomic<int> started{0};
  struct alignas(64) TCount {
    int64_t Value = 0;
  };
  std::vector<TCount> counts(static_cast<size_t>(Threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      ++started;
      int64_t done = 0;
      for (int now = phase.load(std::memory_order_relaxed); now != kStopping;
           now = phase.load(std::memory_order_relaxed)) {
        dispatch(t);
        if (now == kCounting && phase.load(std::memory_order_relaxed) == kCounting) ++done;
      }
      counts[size_t(t)].Value = done;
    });
  while (started.load() < Threads) std::this_thread::yield();
  std::this_thread::sleep_for(kWarmUp);
  const auto begin = std::chrono::steady_clock::now();
  phase = kCounting;
  std::this_thread::sleep_for(kWindow);
  phase = kStopping;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (std::thread& thread : threads) thread.join();
  int64_t total = 0;
  for (const TCount& count : counts) total += count.Value;
  return double(total) / seconds;
}

void BusyPool(benchmark::State& state, int poolIndex, int threads) {
  TBenchApp& bench = Bench();
  TXMLCollectionPool* pool = bench.Pools[poolIndex];
  for (auto _ : state) {
    state.counters["requests_per_second"] = BusyRequestsPerSecond(threads, [&](int) {
      TComPtr<TXMLRequest> r = NewRequest(bench.App);
      bool handled = false;
      bench.App.GetAvailableXMLCollectionAndDispatchRequest(pool, static_cast<IXMLRequest2*>(r.get()), handled);
      benchmark::DoNotOptimize(r->GetContent());
    });
  }
}

void BM_BusyPoolOf1(benchmark::State& state) { BusyPool(state, 0, 1); }
void BM_BusyPoolOf4(benchmark::State& state) { BusyPool(state, 1, 4); }
void BM_BusyPoolOfCores(benchmark::State& state) { BusyPool(state, 2, Cores()); }

// One collection of its own per thread, no pool.
void BM_BusyDirectOnOwnCollections(benchmark::State& state) {
  TBenchApp& bench = Bench();
  static std::vector<TXMLCollection*> own;  // kept for the next runs
  while (int(own.size()) < Cores())
    own.push_back(bench.App.CreateNewXMLCollection(nullptr, u"BusyOwn" + IntToStrW(int(own.size())), nullptr));
  for (auto _ : state) {
    state.counters["requests_per_second"] = BusyRequestsPerSecond(Cores(), [&](int t) {
      TComPtr<TXMLRequest> r = NewRequest(bench.App);
      IXMLRequest2* request = static_cast<IXMLRequest2*>(r.get());
      bool handled = false;
      TXMLCollection* collection = own[size_t(t)];
      collection->SetXMLRequest(request);
      bench.App.XMLCollectionDispatchRequest(collection, request, handled);
      collection->SetXMLRequest(nullptr);
      benchmark::DoNotOptimize(r->GetContent());
    });
  }
}

void BM_PoolOf1(benchmark::State& state) { PoolBenchmark(state, 0); }
void BM_PoolOf4(benchmark::State& state) { PoolBenchmark(state, 1); }
void BM_PoolOfCores(benchmark::State& state) { PoolBenchmark(state, 2); }

BENCHMARK(BM_DirectOnOneCollection)->UseRealTime();
BENCHMARK(BM_DirectOnOwnCollections)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_PoolOf1)->Threads(1)->UseRealTime();
BENCHMARK(BM_PoolOf4)->Threads(4)->UseRealTime();
BENCHMARK(BM_PoolOfCores)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(4)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_BusyPoolOf1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BusyPoolOf4)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BusyPoolOfCores)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BusyDirectOnOwnCollections)->Iterations(1)->UseRealTime();

}  // namespace
