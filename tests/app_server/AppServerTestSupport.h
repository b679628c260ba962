// Doubles shared by the application-server tests: a collection whose
// requests, modules, scripts and hooks the test controls, with every call
// the chain makes written to a log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <type_traits>
#include <vector>

#include "app_server/XMLModule.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequest.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/com/TypeLib.h"

template <class R>
R StubResult() {
  if constexpr (!std::is_void_v<R>) return R{};
}

#define TAVRIK_TEST_STUB(X, R, Name, Params, Args) \
  R Name Params override { return StubResult<R>(); }

// Every method of both interfaces answers an empty value.
class TStubCollection : public TAutoIntfObject<DualImpl<IXMLCollection>, IXMLCollection2> {
 public:
  TStubCollection() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLCollection::IID) {}
  TAVRIK_IXMLCOLLECTION(TAVRIK_TEST_STUB, X)
  TAVRIK_IXMLCOLLECTION2(TAVRIK_TEST_STUB, X)
};

class TTestCollection : public TStubCollection {
 public:
  std::vector<WideString> Log;
  TComPtr<IXMLRequest> Request;
  std::map<WideString, TXMLModule*> Modules;  // by upper-cased name
  // What a script method or a hook does when it runs (by method name / signature).
  std::map<WideString, std::function<void()>> Actions;

  TComPtr<IXMLRequest> GetXMLRequest() override { return Request; }
  TXMLModule* FindModule(const WideString& Name) override {
    auto it = Modules.find(UpperW(Name));
    return it == Modules.end() ? nullptr : it->second;
  }
  void ExecuteHooks(const WideString& EventSignature, IXMLCursor*, IXMLCursor*) override {
    Log.push_back(u"Hooks:" + EventSignature);
    Run(EventSignature);
  }
  int32_t GetDispatchAdapterCount() override { return 0; }
  Variant ExecuteMethod(const WideString&, const WideString&, const Variant&, const WideString&,
                        const WideString& MethodName) override {
    Log.push_back(u"Script:" + MethodName);
    Run(MethodName);
    return Variant();
  }

  IXMLContext* Context() { return Request->GetContext().get(); }

 private:
  void Run(const WideString& key) {
    auto it = Actions.find(key);
    if (it != Actions.end()) it->second();
  }
};

// Trace lines caught in memory; the switches are put back afterwards.
class TraceCapture {
 public:
  TraceCapture() : saved_{LogActive, LogLevelDebug, LogLevelWarning}, savedSettings_(LogSettings) {
    settings_.DefaultOn = true;
    settings_.LogDir = u"C:\\apptest\\log";
    settings_.OnLog = [this](const WideString& line) { Lines.push_back(line); };
    LogSettings = &settings_;
    LogActive = LogLevelDebug = LogLevelWarning = true;
  }
  ~TraceCapture() {
    LogActive = saved_[0];
    LogLevelDebug = saved_[1];
    LogLevelWarning = saved_[2];
    LogSettings = savedSettings_;
  }
  int Count(std::u16string_view text) const {
    int n = 0;
    for (const WideString& l : Lines) n += l.find(text) != WideString::npos;
    return n;
  }
  std::vector<WideString> Lines;

 private:
  bool saved_[3];
  TLogSettings* savedSettings_;
  TLogSettings settings_;
};

inline TComPtr<TXMLRequest> NewRequest() { return MakeCom<TXMLRequest>(nullptr, nullptr); }
