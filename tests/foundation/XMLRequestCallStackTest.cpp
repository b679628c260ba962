// The call stack of a request read by another thread (the administration's
// dashboard) while the request's own thread pushes and pops its lines.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/XMLRequest.h"

namespace {

TEST(XMLRequestCallStackTest, AnotherThreadReadsWholeLinesWhileTheStackChanges) {
  TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(nullptr, nullptr);
  const WideString line(64, u'x');
  std::atomic<bool> done{false};
  std::thread runner([&] {
    for (int i = 0; i < 200000; ++i) {
      request->PushCallStack(line);
      request->PushCallStack(line);
      request->PopCallStack();
      request->PopCallStack();
    }
    done = true;
  });
  size_t reads = 0, bad = 0;
  while (!done) {
    const WideString text = request->GetCallStackText();
    // Zero, one or two whole lines, each followed by its line break.
    if (text.size() % (line.size() + 2) != 0 || text.find_first_not_of(u"x\r\n") != WideString::npos) ++bad;
    ++reads;
  }
  runner.join();
  EXPECT_EQ(bad, 0u) << reads << " reads";
  EXPECT_EQ(request->GetCallStackText(), u"");
}

}  // namespace
