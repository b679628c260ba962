// A stand-in for the script engine, written to the contracts of
// foundation/ServerServices.h, drives the request object the way the
// interpreter does: the kill test and the suspension gate before each
// instruction. The application server's side is tested with the real
// application (tests/app_server).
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

TEST_F(ServerServicesTest, ASuspendedDispatchWaitsAtItsNextInstruction) {
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(nullptr, nullptr);
  TDispatchGate gate;
  gate.Suspend();
  std::atomic<int> ran{0};
  TTestScript script;
  for (int i = 0; i < 2; ++i) script.instructions.push_back([&](IXMLRequest2*) { ++ran; });
  std::thread runner([&] {
    TDispatchGateScope scope(&gate);
    script.Run(r.get());
  });
  while (!gate.Waiting()) std::this_thread::yield();
  EXPECT_EQ(ran, 0);
  gate.Resume();
  runner.join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(CurrentDispatchGate, nullptr);  // the scope belonged to the runner

  // A request killed while its dispatch is held goes through to its kill test.
  gate.Suspend();
  WideString message;
  std::thread held([&] {
    TDispatchGateScope scope(&gate);
    message = MessageOf([&] { script.Run(r.get()); });
  });
  while (!gate.Waiting()) std::this_thread::yield();
  r->Kill();
  held.join();
  EXPECT_EQ(message, u"REQUEST_KILLED");
  EXPECT_EQ(ran, 2);
}

}  // namespace
