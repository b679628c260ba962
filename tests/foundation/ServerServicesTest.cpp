// Stand-ins for the script engine and the application server, written to
// the contracts of foundation/ServerServices.h, drive the request object
// the way those subsystems will.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "RequestTestSupport.h"
#include "foundation/ServerServices.h"
#include "foundation/Threads.h"

namespace {

// A script: instructions run in turn, the kill flag tested before each.
struct TTestScript {
  std::vector<std::function<void(IXMLRequest2*)>> instructions;
  void Run(IXMLRequest2* request) {
    for (auto& instruction : instructions) {
      CheckRequestKilled(request, u"TXMLGram.ExecuteXMLInstruction");
      instruction(request);
    }
  }
};

class TTestQueue : public IXMLRequestQueue {
 public:
  explicit TTestQueue(WideString folder) : folder_(std::move(folder)) {}
  void Enqueue(IXMLRequest2* request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    WideString name = PathCombine(PathCombine(folder_, FormatDateTime(u"yyyymmdd", Now())),
                                  FormatDateTime(u"hhnnsszzz", Now()) + u"." +
                                      IntToStrW(request->GetRequestNo()) + u".log");
    request->SetRequestFileName(name);
    request->SaveToFile(name);
    queued.push_back(request);
    ready_.notify_all();
  }
  TComPtr<IXMLRequest2> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !queued.empty(); });
    TComPtr<IXMLRequest2> r = queued.front();
    queued.erase(queued.begin());
    return r;
  }
  std::vector<TComPtr<IXMLRequest2>> queued;

 private:
  WideString folder_;
  std::mutex mutex_;
  std::condition_variable ready_;
};

class TTestApplication : public IXMLApplicationServices {
 public:
  using THandler = std::function<void(IXMLRequest2*)>;
  TTestApplication(int collections, TTestQueue* queue) : free_(collections), queue_(queue) {}

  std::map<WideString, THandler> actions;  // by upper-cased name

  void XMLCollectionDispatchRequest(IXMLRequest2* request) override {
    WideString action = request->GetContext()->GetValue(u"Action");
    while (!action.empty()) {
      WideString key = UpperW(action);
      TWideStrings* path = request->GetRequestPath();
      if (path->IndexOf(key) >= 0)
        request->RaiseError(u"CIRCULAR_DISPATCH_DETECTED", u"Circular dispatch: " + path->GetCommaText());
      path->Add(key);
      request->GetContext()->SetValue(u"NextAction", u"");
      if (auto it = actions.find(key); it != actions.end()) it->second(request);
      action = request->GetContext()->GetValue(u"NextAction");
    }
  }

  TComPtr<IXMLCollection2> WaitForAvailableXMLCollection(IXMLRequest2* request) override {
    int64_t deadline = request->GetWaitStart() +
                       int64_t(request->GetMaxWaitingTime()) * TicksPerSecond / 1000;
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_ == 0) {
      if (request->GetKilled()) throw ETavrikExit(u"RequestKilled");
      if (GetTicks() >= deadline) throw ETavrikExit(u"Timeout");
      released_.wait_for(lock, std::chrono::milliseconds(5));
    }
    --free_;
    return nullptr;  // the tests need the slot, not a collection object
  }

  void GetAvailableXMLCollectionAndDispatchRequest(IXMLRequest2* request) override {
    request->SetWaitStart(GetTicks());
    WaitForAvailableXMLCollection(request);
    struct Release {
      TTestApplication* app;
      ~Release() {
        std::lock_guard<std::mutex> lock(app->mutex_);
        ++app->free_;
        app->released_.notify_all();
      }
    } release{this};
    XMLCollectionDispatchRequest(request);
    if (auto* async = request->GetAsyncRequests())
      for (auto& copy : *async) ExecuteAsync(copy.get());
  }

  void ExecuteAsync(IXMLRequest2* request) override {
    if (!queue_) throw Exception(u"No Async thread");
    request->GetContext()->SetValue(u"Tavrik_Async", u"1");
    request->SetAsync(true);
    request->SetAction(UpperW(request->GetAction()));
    request->GetContext()->SetValue(u"Request.RemoteAddr", u"127.0.0.1");
    request->GetContext()->SetValue(u"Request.RemoteHost", u"localhost");
    queue_->Enqueue(request);
  }

  void DispatchLocalRequest(IXMLRequest2* request) override {
    request->GetContext()->SetValue(u"Request.RemoteAddr", u"127.0.0.1");
    request->GetContext()->SetValue(u"Request.RemoteHost", u"localhost");
    GetAvailableXMLCollectionAndDispatchRequest(request);
  }

  void HandleException(IXMLRequest2* request, const Exception& e) override {
    if (dynamic_cast<const ETavrikExit*>(&e)) return;
    WideString code = request->GetErrorCodeDirect();
    TWideStrings* log = request->GetLogErrors();
    request->SetContentType(u"text/xml");
    request->SetContent(FormatErrorDocument(code.empty() ? u"Server" : code,
                                            log && log->GetCount() ? log->Get(0) : e.Message()));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int free_;
  TTestQueue* queue_;
};

using ServerServicesTest = RequestTest;

TEST_F(ServerServicesTest, KillStopsTheScriptAtItsNextInstruction) {
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  std::atomic<int> done{0};
  std::atomic<bool> firstRan{false};
  TTestScript script;
  script.instructions.push_back([&](IXMLRequest2*) {
    firstRan = true;
    while (!r->IsKilled()) std::this_thread::yield();  // a long instruction
    ++done;
  });
  script.instructions.push_back([&](IXMLRequest2*) { ++done; });
  WideString message;
  std::thread runner([&] { message = MessageOf([&] { script.Run(r.get()); }); });
  while (!firstRan) std::this_thread::yield();
  std::thread([&] { r->Kill(); }).join();
  runner.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(message, u"REQUEST_KILLED");
  EXPECT_EQ(r->GetErrorCode(), u"REQUEST_KILLED");
  // A row loop ends quietly instead.
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { ExitIfRequestKilled(r.get()); }), u"REQUEST_KILLED");
}

TEST_F(ServerServicesTest, CircularDispatchIsDetected) {
  TTestApplication app(1, nullptr);
  app.actions[u"A"] = [](IXMLRequest2* r) { r->GetContext()->SetValue(u"NextAction", u"b"); };
  app.actions[u"B"] = [](IXMLRequest2* r) { r->GetContext()->SetValue(u"NextAction", u"A"); };
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  r->GetContext()->SetValue(u"Action", u"A");
  EXPECT_EQ(MessageOf([&] { app.DispatchLocalRequest(r.get()); }), u"CIRCULAR_DISPATCH_DETECTED");
  EXPECT_EQ(r->GetRequestPath()->GetCommaText(), u"A,B");
  // The collection was released: the next request gets it at once.
  TComPtr<TXMLRequest> next = MakeCom<TXMLRequest>(nullptr, nullptr);
  next->GetContext()->SetValue(u"Action", u"none");
  app.DispatchLocalRequest(next.get());
}

TEST_F(ServerServicesTest, WaitingForACollectionEndsOnTimeoutOrKill) {
  TTestApplication app(1, nullptr);
  TComPtr<TXMLRequest> holder = MakeCom<TXMLRequest>(nullptr, nullptr);
  holder->SetWaitStart(GetTicks());
  app.WaitForAvailableXMLCollection(holder.get());  // the pool is now empty

  TComPtr<TXMLRequest> waiting = MakeCom<TXMLRequest>(nullptr, nullptr);
  waiting->SetMaxWaitingTime(30);
  waiting->SetWaitStart(GetTicks());
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.WaitForAvailableXMLCollection(waiting.get()); }), u"Timeout");

  waiting->SetMaxWaitingTime(60000);
  waiting->SetWaitStart(GetTicks());
  std::thread killer([&] {
    Sleep(20);
    waiting->Kill();
  });
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.WaitForAvailableXMLCollection(waiting.get()); }),
            u"RequestKilled");
  killer.join();
}

TEST_F(ServerServicesTest, AsynchronousRequestsAreQueuedAsSnapshotsAndRunElsewhere) {
  TTestQueue queue(F(u"queue"));
  TTestApplication app(2, &queue);
  app.actions[u"ORDER"] = [](IXMLRequest2* r) {
    r->GetContext()->SetValue(u"Item", u"caf\u00E9 \u20AC");
    r->AddAsyncRequest(u"mail_order");
  };
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  r->GetContext()->SetValue(u"Action", u"Order");
  r->SetAction(u"Order");
  app.DispatchLocalRequest(r.get());
  ASSERT_EQ(queue.queued.size(), 1u);
  WideString file = queue.queued.front()->GetRequestFileName();
  ASSERT_FALSE(file.empty());
  EXPECT_NE(file.find(u"." + IntToStrW(r->GetRequestNo()) + u".log"), WideString::npos);
  EXPECT_TRUE(win::FileExists(file));
  r.reset();  // the original goes before the queued work runs

  // Another thread reads the queued request back from its file.
  WideString action, item, async, addr;
  bool asyncFlag = false;
  std::thread worker([&] {
    queue.Take();
    TComPtr<TXMLRequest> loaded = MakeCom<TXMLRequest>(nullptr, nullptr);
    loaded->LoadFromFile(file);
    action = loaded->GetContext()->GetValue(u"Action");
    item = loaded->GetContext()->GetValue(u"Item");
    async = loaded->GetContext()->GetValue(u"Tavrik_Async");
    addr = loaded->GetContext()->GetValue(u"Request.RemoteAddr");
    asyncFlag = loaded->GetAsync();
  });
  worker.join();
  EXPECT_EQ(action, u"mail_order");
  EXPECT_EQ(item, u"caf\u00E9 \u20AC");
  EXPECT_EQ(async, u"1");
  EXPECT_EQ(addr, u"127.0.0.1");
  EXPECT_TRUE(asyncFlag);
}

TEST_F(ServerServicesTest, WithoutAnAsyncThread) {
  TTestApplication app(1, nullptr);
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  EXPECT_EQ(MessageOf([&] { app.ExecuteAsync(r.get()); }), u"No Async thread");
}

TEST_F(ServerServicesTest, ExceptionsBecomeTheResponse) {
  TTestApplication app(1, nullptr);
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  app.HandleException(r.get(), ETavrikExit(u"REQUEST_KILLED"));
  EXPECT_EQ(r->GetContent(), u"");  // quietly
  app.HandleException(r.get(), Exception(u"boom"));
  EXPECT_EQ(r->GetContent(), u"<Error><Code>Server</Code><Message><![CDATA[boom]]></Message></Error>");
  r->LogError(u"described");
  try {
    r->RaiseError(u"E1", u"more");
  } catch (const Exception& e) {
    app.HandleException(r.get(), e);
  }
  EXPECT_EQ(r->GetContent(), u"<Error><Code>E1</Code><Message><![CDATA[described]]></Message></Error>");
}

}  // namespace
