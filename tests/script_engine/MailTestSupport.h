// What the SMTP and Messenger instruction tests share: an application
// whose asynchronous queue records what it is handed, and a fixture that
// gives the gram test its initialization parameters.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "GramTestSupport.h"
#include "foundation/XMLContext.h"

namespace mailtest {

// One queued asynchronous request: its action and the context values asked for.
struct TQueued {
  std::string Action;
  std::vector<std::pair<std::string, std::string>> Values;
  std::string Value(const std::string& name) const {
    for (const auto& v : Values)
      if (v.first == name) return v.second;
    return "<absent>";
  }
};

// Lives for the whole program: mail threads may still report to it after
// the test that started them has ended.
class TAsyncApplication : public TTestApplication {
 public:
  void ExecuteAsync(IXMLRequest2* Request, const WideString& Action) override {
    TQueued q;
    q.Action = U8s(Action);
    if (Request)
      for (const char* name : {"SMTPException", "MaxRetries", "Mark"})
        q.Values.emplace_back(name, U8s(Request->GetContext()->GetValue(Utf8ToWide(name))));
    std::lock_guard<std::mutex> lock(m_);
    queued_.push_back(std::move(q));
  }
  std::vector<TQueued> Queued() {
    std::lock_guard<std::mutex> lock(m_);
    return queued_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    queued_.clear();
    InitParams = TComPtr<IXMLContext>(new TXMLHashMap());
  }

 private:
  std::mutex m_;
  std::vector<TQueued> queued_;
};

inline TAsyncApplication& AsyncApplication() {
  static auto* app = new TAsyncApplication();  // never freed, see above
  return *app;
}

class MailGramTest : public GramTest {
 public:
  void SetUp() override {
    GramTest::SetUp();
    AsyncApplication().Reset();
    SetXMLGramApplication(&AsyncApplication());
  }
  void SetParam(const WideString& name, const WideString& value) {
    AsyncApplication().InitParams->SetValue(name, value);
  }
};

}  // namespace mailtest
