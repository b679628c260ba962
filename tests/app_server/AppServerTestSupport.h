// What the application-server tests (and the modules' tests) share: a
// collection whose script methods and hooks the test observes, listeners
// that ignore every event, caught trace lines, new requests; and, from
// tests/common, the message of an expected exception, a scratch folder per
// test, files by their Windows path and a bounded wait.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "app_server/XMLCollection.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Files.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequest.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Paths.h"
#include "platform/win/Text.h"
#include "tests/common/Exceptions.h"
#include "tests/common/Files.h"
#include "tests/common/ScratchFolder.h"
#include "tests/common/Wait.h"

using testsupport::MessageOf;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::ScratchFolder;
using testsupport::WaitUntil;

// The file helpers of tests/common; after each, the next check of any
// file's age reads it, so the edit is seen at once.
inline void WriteText(const WideString& file, const std::string& text) {
  testsupport::WriteText(file, text);
  ForgetFileAges();
}
inline void SetFileTime(const WideString& file, time_t seconds) {
  testsupport::SetFileTime(file, seconds);
  ForgetFileAges();
}
inline void ReplaceFile(const WideString& file, const std::string& text, time_t seconds) {
  testsupport::ReplaceFile(file, text, seconds);
  ForgetFileAges();
}

inline bool Contains(const WideString& text, std::u16string_view part) { return text.find(part) != WideString::npos; }
inline bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A real collection whose two points of observation, the script methods
// it runs and the hooks it runs, write to a log instead of reaching script
// files and hook services; everything else (requests, modules, components,
// listeners, adapters) is the collection's own.
class TTestCollection : public TXMLCollection {
 public:
  std::vector<WideString> Log;
  // What a script method or a hook does when it runs (by method name / signature).
  std::map<WideString, std::function<void()>> Actions;

  void ExecuteHooks(const WideString& EventSignature, IXMLCursor*, IXMLCursor*) override {
    Log.push_back(u"Hooks:" + EventSignature);
    Run(EventSignature);
  }
  Variant ExecuteMethod(const WideString&, const WideString&, const Variant&, const WideString&,
                        const WideString& MethodName) override {
    Log.push_back(u"Script:" + MethodName);
    Run(MethodName);
    return Variant();
  }

  IXMLContext* Context() { return GetXMLRequest()->GetContext().get(); }

 protected:
  void Run(const WideString& key) {
    auto it = Actions.find(key);
    if (it != Actions.end()) it->second();
  }
};

// A collection listener that ignores every event; tests override what they watch.
class TQuietCollectionListener : public TCustomXMLCollectionEvents {
 public:
  using TCustomXMLCollectionEvents::TCustomXMLCollectionEvents;
  void AfterDispatch(IXMLCollection*, TXMLCollectionAfterDispatchEventArgs*) override {}
  void BeforeDispatch(IXMLCollection*, TXMLCollectionBeforeDispatchEventArgs*) override {}
  void OnAuthenticate(IXMLCollection*, TAuthenticateEventArgs*) override {}
  void OnAuthorize(IXMLCollection*, TAuthorizeEventArgs*) override {}
  void OnByPass(IXMLCollection*, TByPassEventArgs*) override {}
  void OnException(IXMLCollection*, TXMLCollectionExceptionEventArgs*) override {}
  void OnExecuteXMLService(IXMLCollection*, TExecuteXMLServiceEventArgs*) override {}
  void OnInitialize(IXMLCollection*, TXMLCollectionInitializeEventArgs*) override {}
};

// An application listener that ignores every event; tests override what they watch.
class TQuietApplicationListener : public TCustomXMLApplicationEvents {
 public:
  using TCustomXMLApplicationEvents::TCustomXMLApplicationEvents;
  void AfterDispatch(IDispatch*, TXMLApplicationNotifyEventArgs*) override {}
  void BeforeDispatch(IDispatch*, TXMLApplicationNotifyEventArgs*) override {}
  void OnActionNotFound(IDispatch*, TActionNotFoundEventArgs*) override {}
  void OnCreate(IDispatch*, TXMLApplicationNotifyEventArgs*) override {}
  void OnDestroy(IDispatch*, TXMLApplicationNotifyEventArgs*) override {}
  void OnEnqueueAsyncRequest(IDispatch*, TEnqueueAsyncRequestEventArgs*) override {}
  void OnException(IDispatch*, TXMLApplicationOnExceptionEventArgs*) override {}
  void OnInitialize(IDispatch*, TXMLApplicationNotifyEventArgs*) override {}
};

// Frees a collection as its pool does.
struct TCollectionFree {
  void operator()(TXMLCollection* c) const {
    c->DetachModules();
    c->Free();
  }
};
template <class T = TTestCollection>
using TCollectionPtr = std::unique_ptr<T, TCollectionFree>;
template <class T = TTestCollection>
TCollectionPtr<T> NewTestCollection() {
  return TCollectionPtr<T>(new T());
}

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

// Opens the collection's actions kept for administrators to everyone, as a
// services file that grants them to all does: for tests that run them
// without logging in.
inline void OpenKeptActions(TXMLCollection* collection) {
  for (int32_t m = 0; m < collection->GetModuleCount(); ++m) {
    TXMLModule* module = collection->GetModuleNo(m);
    for (int c = 0; module && c < module->GetComponentCount(); ++c)
      if (auto* action = dynamic_cast<TCustomXMLComponent*>(module->GetComponent(c)))
        if (action->GetXMLService()->KeptForAdministrators) action->GetXMLService()->SecurityList.Clear();
  }
}

inline TComPtr<TXMLRequest> MakeRequest() { return MakeCom<TXMLRequest>(nullptr, nullptr); }
inline IXMLRequest2* R2(const TComPtr<TXMLRequest>& r) { return static_cast<IXMLRequest2*>(r.get()); }
