// The dispatch part of the application (XMLAppDispatchPrivate.h): the
// road of one request: handing it in, getting a collection of its pool,
// the dispatch on the collection (events, authentication, the Action and
// NextAction loop), then the commit and close of the data sources, the
// follow-up asynchronous requests and the collection's OnException.
#include <pthread.h>
#include <sched.h>

#include <typeinfo>

#include "app_server/XMLAppDispatchPrivate.h"
#include "app_server/XMLAppText.h"
#include "app_server/XMLCollectionEvents.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLEventChain.h"
#include "app_server/XMLModule.h"
#include "data_access/DacDatabase.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLGramSupport.h"

namespace {

// The context names the dispatch reads at every request, made once.
struct TDispatchNames {
  TContextKey Action = TContextKey::Known(u"Action"), RaiseException = TContextKey::Known(names::kRaiseException),
              NextAction = TContextKey::Known(u"NextAction"), Handled{names::kHandled},
              ExceptionAction = TContextKey::Known(u"ExceptionAction"),
              RemoteAddr = TContextKey::Known(u"Request.RemoteAddr"),
              RemoteHost = TContextKey::Known(u"Request.RemoteHost"),
              SOAPBodyElementName = TContextKey::Known(names::kSOAPBodyElementName);
};

const TDispatchNames& DispatchNames() {
  static const TDispatchNames names;
  return names;
}

// Sets the context's own item of the key: straight into a context of ours
// (told by its exact type, as a cast across the interfaces costs more than
// the write), through the interface into any other.
void SetContextItem(IXMLContext* context, const TContextKey& key, const WideString& value) {
  if (typeid(*context) == typeid(TXMLContext)) static_cast<TXMLContext*>(dynamic_cast<void*>(context))->Set(key, value);
  else context->SetValue(WideString(key.Name()), value);
}

constexpr std::u16string_view kSource = u"TXMLApplication";
constexpr std::u16string_view kDispatchLine = u"TXMLApplication.XMLCollectionDispatchRequest";

const ITraceRequest* TraceOf(IXMLRequest2* request) { return request ? request->GetSelf() : nullptr; }

template <class F>
void Debug(IXMLRequest2* request, F&& text) {
  if (LogLevelDebug) TraceDebug(LogSettings, TraceOf(request), kSource, text());
}

void PinToProcessors(int32_t mask) {
  if (mask == 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; ++cpu)
    if (uint32_t(mask) & (1u << uint32_t(cpu))) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Books a module's statistics from the start of its action, once.
class TModuleBooking {
 public:
  void Start(TXMLModule* module) {
    FModule = module;
    FStart = StatsActive ? GetTicks() : 0;
    FOpen = StatsActive && module;
  }
  void Book() noexcept {
    if (FOpen) UpdateStats(FModule->GetStats(), FStart);
    FOpen = false;
  }

 private:
  TXMLModule* FModule = nullptr;
  int64_t FStart = 0;
  bool FOpen = false;
};

WideString FolderOf(const WideString& path) {
  size_t at = path.find_last_of(u"\\/");
  return at == WideString::npos ? WideString() : path.substr(0, at + 1);
}

}  // namespace

// ---- handing a request in ------------------------------------------------------------------

void TXMLApplicationDispatch::HandIn(IXMLRequest2* Request, const WideString& Action, bool Local) {
  TComPtr<IXMLContext> context = Request->GetContext();
  const TDispatchNames& keys = DispatchNames();
  if (!Action.empty()) {
    const WideString upper = UpperW(Action);
    SetContextItem(context.get(), keys.Action, upper);
    Request->SetAction(upper);
  }
  if (Local) {
    SetContextItem(context.get(), keys.RemoteAddr, u"127.0.0.1");
    SetContextItem(context.get(), keys.RemoteHost, u"localhost");
  }
  MarkInternalRequest(context.get(), Local);
  SetContextItem(context.get(), keys.NextAction, WideString());
  SetContextItem(context.get(), keys.ExceptionAction, WideString());
  Request->SetGlobalParams(FState.InitParams.get());
  if (TComPtr<IXMLContext3> own = context.As<IXMLContext3>())
    own->SetGlobalParams(TComPtr<IXMLContext>(FState.Context).As<IXMLContext2>().get());
  FOwner.LogRequest(Request, u"RequestStart");
}

// An action that belongs to another pool ends the dispatch on this one with
// Handled false (Tavrik_PoolRedirect); the chain goes on on the pool that
// owns it, as often as its actions change pools. The action path is kept
// across the hops, so an action reached again on any pool is a circular
// dispatch; past kMaxPoolRedirects hops the chain is refused as one too.
bool TXMLApplicationDispatch::RunHandedIn(IXMLRequest2* Request) {
  constexpr int kMaxPoolRedirects = 64;
  TComPtr<IXMLContext> context = Request->GetContext();
  Request->GetRequestPath()->Clear();
  bool handled = false;
  TXMLCollectionPool* pool = FOwner.PoolOfAction(ContextValue(context, DispatchNames().Action));
  for (int hops = 0;; ++hops) {
    GetAvailableXMLCollectionAndDispatchRequest(pool, Request, handled);
    if (handled) break;
    // Not handled and no other pool to go on: the collection's OnException
    // took a failure.
    const WideString action = ContextValue(context, DispatchNames().Action);
    TXMLCollectionPool* owner = FOwner.PoolOfAction(action);
    if (!owner || owner == pool) break;
    if (hops + 1 >= kMaxPoolRedirects)
      Request->RaiseError(u"CIRCULAR_DISPATCH_DETECTED", u"Current action:" + action + u" - Previous actions: " +
                                                             Request->GetRequestPath()->GetCommaText());
    pool = owner;
  }
  if (LogLevelInfo) TraceInfo(LogSettings, TraceOf(Request), kSource, u"RequestSuccess");
  return handled;
}

void TXMLApplicationDispatch::DispatchLocalRequest(IXMLRequest2* Request, const WideString& Action) {
  if (!Request) return;
  auto failed = [&](const Exception& e) {
    try {
      TComPtr<IXMLContext> context = Request->GetContext();
      context->SetValue(names::kDisplayFormError, u"0");
      if (ContextValue(context, DispatchNames().RaiseException) != u"1") FState.HandleException(e, Request);
    } catch (...) {  // the error page could not be made; the request ends
      TraceSwallowed(u"TXMLApplication", u"DispatchLocalRequest - HandleException");
    }
  };
  try {
    HandIn(Request, Action, true);
    RunHandedIn(Request);
  } catch (const Exception& e) {
    failed(e);
  } catch (...) {
    failed(Exception(CurrentExceptionMessage()));
  }
}

bool TXMLApplicationDispatch::DispatchRequest(IXMLRequest2* Request) {
  if (!Request) return false;
  auto failed = [&](const Exception& e) {
    try {
      if (Request->GetContext()->GetValue(names::kRaiseException) != u"1") FState.HandleException(e, Request);
    } catch (...) {  // the error page could not be made; the request ends
      TraceSwallowed(u"TXMLApplication", u"DispatchRequest - HandleException");
    }
  };
  try {
    TComPtr<IXMLContext> context = Request->GetContext();
    WideString action = ContextValue(context, DispatchNames().Action);
    if (action.empty()) action = Request->GetAction();
    HandIn(Request, action, false);
    return RunHandedIn(Request);
  } catch (const Exception& e) {
    failed(e);
  } catch (...) {
    failed(Exception(CurrentExceptionMessage()));
  }
  return true;
}

// ---- a collection for the request ---------------------------------------------------------------

void TXMLApplicationDispatch::GetAvailableXMLCollectionAndDispatchRequest(TXMLCollectionPool* Pool,
                                                                          IXMLRequest2* Request, bool& Handled) {
  TXMLCollection* collection = FOwner.GetAvailableXMLCollection(Pool, Request);
  std::unique_ptr<Exception> failure;
  int64_t dispatchStart = 0;
  try {
    if (!collection) throw Exception(u"XMLCollection is nil");
    if (StatsActive) {
      const int64_t wait = collection->AcquireTicks - Request->GetWaitStart();
      collection->WaitingTicks += wait;
      Pool->WaitingTicks.fetch_add(wait);
      UpdateStatsTime(Pool->OverheadStats, int64_t(Request->GetStartTime() * 86400.0 * double(TicksPerSecond)));
      dispatchStart = GetTicks();
    }
    if (collection->GetDispatchThread()) FOwner.DispatchOnThread(collection, Request, Handled);
    else XMLCollectionDispatchRequest(collection, Request, Handled);
  } catch (const Exception& e) {
    failure = e.CloneWithMessage(e.Message());
  } catch (...) {
    failure = std::make_unique<Exception>(CurrentExceptionMessage());
  }

  // Whatever happened: the data sources, the follow-up requests, the statistics.
  std::unique_ptr<Exception> finishing;
  if (collection) {
    try {
      ForceCommitAndCloseNeededDataSources(collection);
    } catch (const Exception& e) {
      finishing = e.CloneWithMessage(e.Message());
    }
  }
  try {
    DispatchAsyncRequests(Request);
  } catch (const Exception& e) {
    if (!finishing) finishing = e.CloneWithMessage(e.Message());
  }
  if (StatsActive && collection) UpdateStats(Pool->PoolStats, dispatchStart);
  if (!failure) failure = std::move(finishing);

  if (failure) {
    bool handled = false;
    try {
      if (LogLevelError)
        TraceError(LogSettings, TraceOf(Request), kSource,
                   u"GetAvailableXMLCollectionAndDispatchRequest - Exception: " + failure->Message());
      if (collection) handled = DoException(collection, Request, *failure);
    } catch (...) {
      FOwner.UnacquireXMLCollection(Pool, collection, Request);
      throw;
    }
    FOwner.UnacquireXMLCollection(Pool, collection, Request);
    if (!handled) failure->Raise();
    return;
  }
  FOwner.UnacquireXMLCollection(Pool, collection, Request);
}

// ---- the dispatch on one collection ---------------------------------------------------------------

void TXMLApplicationDispatch::XMLCollectionDispatchRequest(TXMLCollection* Collection, IXMLRequest2* Request,
                                                           bool& Handled) {
  gram::TCallStackLine line(Request, WideString(kDispatchLine));
  gram::TDebugItem debug(Request, u"TXMLCollection", WideString(), u"XMLCollection");
  if (debug.Active()) debug.Dump(nullptr, u"XMLCollection", nullptr);
  Debug(Request, [] { return WideString(u"begin XMLCollectionDispatchRequest"); });

  // The thread that runs the dispatch, its processors, and the gate a
  // suspended collection's dispatch waits at.
  Collection->ThreadHandle = uintptr_t(GetCurrentThreadId());
  if (Collection->ThreadsAffinity) PinToProcessors(Collection->AffinityMask);
  TDispatchGateScope gateScope(&Collection->DispatchGate);
  Collection->DispatchGate.Pass(Request);

  TModuleBooking moduleBooking;
  const bool scripts = FState.ServerSettings().UseActiveScript.value_or(true);
  bool shared = false;
  const int64_t dispatchStart = StatsActive ? GetTicks() : 0;
  auto releaseShared = [&]() noexcept {
    if (!shared) return;
    shared = false;
    Debug(Request, [] { return WideString(u"XMLCollectionDispatchRequest - ReleaseDispatchShared"); });
    for (const TSharedScriptObject& object : kSharedScriptObjects) {
      try {
        Collection->GetDispatchAdapterShared(WideString(object.Name), nullptr);
      } catch (...) {  // the other shared objects are still released
        TraceSwallowed(u"TXMLApplication", u"XMLCollectionDispatchRequest - ReleaseDispatchShared");
      }
    }
    Debug(Request, [] { return WideString(u"XMLCollectionDispatchRequest - ReleaseDispatchShared done"); });
  };
  auto finish = [&]() noexcept {
    moduleBooking.Book();
    releaseShared();
    if (StatsActive) UpdateStats(Collection->DispatchStats, dispatchStart);
  };

  auto work = [&] {
    if (Collection->GetNeedToInitialize())
      Collection->Initialize(Request, FConfig.DataSourcesConfig.get(), FConfig.ModulesConfig.get());
    Debug(Request, [] { return WideString(u"after NeedToInitialize"); });

    if (scripts) {
      Collection->InitDispatchShared();
      shared = true;
    }
    ConnectDynamicDatabases(Collection, Request);

    ExecuteXMLCollectionBeforeDispatch(Collection, Request, Handled);
    Debug(Request, [] { return WideString(u"after ExecuteXMLCollectionBeforeDispatch"); });
    if (Handled) {
      finish();
      return;
    }

    if (FSecurity.CheckAuthentication) FSecurity.CheckAuthentication(Collection, Request);
    Debug(Request, [] { return WideString(u"after CheckAuthentication"); });
    CheckXMLServicesFile(Collection, Request);
    Debug(Request, [] { return WideString(u"after CheckXMLServicesFile"); });

    TComPtr<IXMLContext> context = Request->GetContext();
    WideString action = ContextValue(context, DispatchNames().Action);
    if (action.empty()) throw ETavrikExit(u"BLANK_ACTION_AT_XMLCOLLECTIONDISPATCHREQUEST");
    // A dispatch that takes over a chain from another pool starts on the
    // action that ended the chain there, the last entry of the path (it did
    // not run): the path goes on. Any other dispatch starts a new path.
    TWideStrings* path = Request->GetRequestPath();
    const int32_t last = path->GetCount() - 1;
    if (last >= 0 && SameTextW(path->Get(last), action)) path->Delete(last);
    else path->Clear();
    WideString previous;
    TXMLModule* module = nullptr;
    TXMLModule* previousModule = nullptr;

    // Names compare without case: an action is found by any spelling, and the
    // handed-in action is upper-cased while a NextAction keeps its own.
    while (!action.empty() && !SameTextW(action, previous)) {
      Debug(Request, [&] { return u"XMLCollectionDispatchRequest - While RequestPath=" + action; });
      if (path->IndexOf(action) >= 0)
        Request->RaiseError(u"CIRCULAR_DISPATCH_DETECTED",
                            u"Current action:" + action + u" - Previous actions: " + path->GetCommaText());
      path->Add(action);
      previous = action;
      Handled = false;

      TComponent* component = Collection->LookupComponent(action);
      if (!component) {
        if (!FState.GetActionPool(action).empty() && FState.ServerSettings().PoolRedirect) {
          context->SetValue(u"Action", action);
          if (LogLevelInfo) TraceInfo(LogSettings, TraceOf(Request), kSource, u"PoolRedirect From to " + action);
          finish();
          return;
        }
        throw ETavrikExit(u"Component \"" + action + u"\" not found.");
      }
      if (auto* actionComponent = dynamic_cast<TCustomXMLComponent*>(component)) {
        if (FSecurity.CheckAuthorization) FSecurity.CheckAuthorization(Collection, actionComponent, action, Request);
      }
      Debug(Request, [] { return WideString(u"after CheckAuthorization"); });

      module = dynamic_cast<TXMLModule*>(component->GetOwner());
      moduleBooking.Start(module);
      if (module && module->NeedToInitialize()) {
        // A module with services serves on with them when its changed file
        // cannot be read; the failure is traced, as the check of the files
        // does. A module without any fails the request.
        if (!module->ServicesDoc) Collection->InitializeExtModules(Request, module);
        else ReadChangedServicesFile(Collection, Request, module);
      }
      if (module != previousModule) {
        ExecuteXMLModuleBeforeDispatch(Collection, Request, module, Handled);
        Debug(Request, [] { return WideString(u"after ExecuteXMLModuleBeforeDispatch"); });
        if (Handled) {
          finish();
          return;
        }
      }
      previousModule = module;
      SetContextItem(context.get(), DispatchNames().SOAPBodyElementName, u"tns:" + component->GetName() + u"Response");

      Debug(Request, [&] { return u"before ExecuteActionComponent " + action; });
      ExecuteActionComponent(Collection, Request, module, Handled, component);
      Debug(Request, [&] { return u"after ExecuteActionComponent " + action; });

      action = ContextValue(context, DispatchNames().NextAction);
      SetContextItem(context.get(), DispatchNames().NextAction, WideString());
      moduleBooking.Book();
      Handled = true;
    }

    bool after = false;
    ExecuteXMLModuleAfterDispatch(Collection, Request, module, after);
    ExecuteXMLCollectionAfterDispatch(Collection, Request);
    finish();
  };
  AddFailureContext(work, [&] {
    finish();
    gram::LogError(Request, WideString(kDispatchLine));
  });
}

// ---- events -------------------------------------------------------------------------------------

void TXMLApplicationDispatch::ExecuteXMLCollectionBeforeDispatch(TXMLCollection* Collection, IXMLRequest2* Request,
                                                                 bool& Handled) {
  static const WideString kLine = u"TXMLApplication.XMLCollectionDispatchRequest.ExecuteXMLCollectionBeforeDispatch";
  const int64_t start = StatsActive ? GetTicks() : 0;
  auto book = [&] {
    if (StatsActive) UpdateStats(*Collection->GetBeforeDispatchStats(), start);
  };
  auto work = [&] {
    TXMLCollectionBeforeDispatchEventArgs args;
    args.Handled = Handled;
    static const WideString kEvent = u"BeforeDispatch";
    RunCollectionEvent(
        FState, Collection, kEvent, ceBeforeDispatch, args,
        [Collection](TCustomXMLCollectionEvents* l, TXMLCollectionBeforeDispatchEventArgs* a) {
          l->BeforeDispatch(Collection, a);
        },
        &args.Handled,
        [&](TGroupEvent& event) {
          event.CallStackPrefix = kLine + u" - Event[";
          event.ErrorContext = kLine;
        });
    Handled = args.Handled;
  };
  AddFailureContext(work, [&] {
    book();
    gram::LogError(Request, kLine);
  });
  book();
}

// No handled state: every member runs.
void TXMLApplicationDispatch::ExecuteXMLCollectionAfterDispatch(TXMLCollection* Collection, IXMLRequest2* Request) {
  static const WideString kLine = u"TXMLApplication.XMLCollectionDispatchRequest.ExecuteXMLCollectionAfterDispatch";
  const int64_t start = StatsActive ? GetTicks() : 0;
  auto book = [&] {
    if (StatsActive) UpdateStats(*Collection->GetAfterDispatchStats(), start);
  };
  auto work = [&] {
    TXMLCollectionAfterDispatchEventArgs args;
    static const WideString kEvent = u"AfterDispatch";
    RunCollectionEvent(
        FState, Collection, kEvent, ceAfterDispatch, args,
        [Collection](TCustomXMLCollectionEvents* l, TXMLCollectionAfterDispatchEventArgs* a) {
          l->AfterDispatch(Collection, a);
        },
        nullptr,
        [&](TGroupEvent& event) {
          event.CallStackPrefix = kLine + u" - Events[";
          event.ErrorContext = kLine;
        });
  };
  AddFailureContext(work, [&] {
    book();
    gram::LogError(Request, kLine);
  });
  book();
}

namespace {

// The texts of one module event of the dispatch, made once.
struct TModuleEventTexts {
  explicit TModuleEventTexts(std::u16string_view event)
      : Event(event),
        Line(u"TXMLApplication.XMLCollectionDispatchRequest.ExecuteXMLModule" + Event),
        Step(u"XMLModule." + Event),
        Suffix(u"." + Event) {}
  WideString Event, Line, Step, Suffix;
};

const WideString& StepKind() {
  static const WideString kind = u"Step";
  return kind;
}

// A module event of the dispatch: the module's handler, then the hooks of
// the module's name + "." + Event, which mark it handled through
// Tavrik_Handled.
void RunModuleEvent(TXMLApplicationState& State, IXMLRequest2* Request, TXMLModule* Module,
                    const TModuleEventTexts& Texts, const TXMLBeforeDispatchEvent& Handler, TObject* Sender,
                    bool& Handled) {
  gram::TDebugItem step(Request, StepKind(), WideString(), Texts.Step);
  gram::TCallStackLine stackLine(Request, Texts.Line);
  auto work = [&] {
    if (Handler) Handler(Sender, Handled);
    const WideString& name = Module->GetName();
    if (State.GetHookCount(name, Texts.Suffix) > 0) {
      const WideString signature = name + Texts.Suffix;
      TComPtr<IXMLContext> context = Request->GetContext();
      context->SetValue(names::kHandled, WideString());
      if (TComPtr<IXMLCollection2> collection =
              TComPtr<IXMLCollection>(Module->GetXMLCollection()).As<IXMLCollection2>())
        collection->ExecuteHooks(signature, nullptr, nullptr);
      if (ContextValue(context, DispatchNames().Handled) == u"1") Handled = true;
    }
  };
  AddFailureContext(work, [&] { gram::LogError(Request, Texts.Line); });
}

}  // namespace

void TXMLApplicationDispatch::ExecuteXMLModuleBeforeDispatch(TXMLCollection* /*Collection*/, IXMLRequest2* Request,
                                                             TXMLModule* Module, bool& Handled) {
  if (!Module) return;
  static const TModuleEventTexts texts(u"BeforeDispatch");
  RunModuleEvent(FState, Request, Module, texts, Module->OnBeforeDispatch, Module, Handled);
}

// The module's AfterDispatch handler gets the application as its sender.
void TXMLApplicationDispatch::ExecuteXMLModuleAfterDispatch(TXMLCollection* /*Collection*/, IXMLRequest2* Request,
                                                            TXMLModule* Module, bool& Handled) {
  if (!Module) return;
  static const TModuleEventTexts texts(u"AfterDispatch");
  RunModuleEvent(FState, Request, Module, texts, Module->OnAfterDispatch, FOwner.EventSender(), Handled);
}

// A listener that marks the exception handled ends the whole event.
bool TXMLApplicationDispatch::DoException(TXMLCollection* Collection, IXMLRequest2* Request, const Exception& E) {
  try {
    TXMLCollectionExceptionEventArgs args;
    args.ExceptionMessage = E.Message();
    args.Handled = false;
    return RunCollectionEvent(
        FState, Collection, u"OnException", ceOnException, args,
        [Collection](TCustomXMLCollectionEvents* l, TXMLCollectionExceptionEventArgs* a) {
          l->OnException(Collection, a);
        },
        &args.Handled,
        [](TGroupEvent& event) {
          event.ListenerMarkEndsEvent = true;
          event.ErrorContext = u"GetAvailableXMLCollectionAndDispatchRequest.DoException";
        });
  } catch (const Exception& e) {
    if (LogLevelError)
      TraceError(LogSettings, TraceOf(Request), kSource,
                 u"GetAvailableXMLCollectionAndDispatchRequest.DoException - Exception: " + e.Message());
    throw;
  }
}

// ---- one action ---------------------------------------------------------------------------------------

void TXMLApplicationDispatch::ExecuteActionComponent(TXMLCollection* /*Collection*/, IXMLRequest2* Request,
                                                     TXMLModule* /*Module*/, bool& /*Handled*/, TComponent* Component) {
  gram::TCallStackLine line(Request, u"XMLApp.ExecuteActionComponent");
  auto work = [&] {
    if (!Component) throw Exception(u"XMLApplication.ExecuteActionComponent: Component = nil (XMLApp)");
    auto* component = dynamic_cast<TCustomXMLComponent*>(Component);
    if (!component) throw Exception(u"Component is not an action component. This should not happen.");
    TStats& stats = component->GetXMLService()->ServiceStats;
    const int64_t before = StatsActive ? stats.Maximum.load() : 0;
    auto checkMax = [&] {
      if (!StatsActive || before <= 0) return;
      const int64_t now = stats.Maximum.load();
      if (now > before && LogLevelInfo)
        TraceInfo(LogSettings, TraceOf(Request), u"MaxCPU",
                  u"NewMaxCPU[" + GetAverageTime(1, now) + u"] OldMaxCPU[" + GetAverageTime(1, before) + u"]");
    };
    try {
      component->Execute();
    } catch (...) {
      checkMax();
      throw;
    }
    checkMax();
  };
  AddFailureContext(work, [&] { gram::LogError(Request, u"XMLApp.ExecuteActionComponent"); });
}

// ---- after the dispatch -------------------------------------------------------------------------------

// Every connected database is committed (or, when its commit fails, rolled
// back) and closed, whatever happened to the ones before it: no transaction
// stays open into the collection's next request. A database whose commit
// failed is closed even when it keeps its connection, which drops what it
// had not committed. The first failure is raised once all are done.
void TXMLApplicationDispatch::ForceCommitAndCloseNeededDataSources(TXMLCollection* Collection) {
  auto traced = [](const Exception& e) {
    if (LogLevelError)
      TraceError(LogSettings, nullptr, kSource,
                 u"GetAvailableXMLCollectionAndDispatchRequest.ForceCommitAndCloseNeededDataSources - Exception: " +
                     e.Message());
  };
  std::unique_ptr<Exception> failure;
  try {
    const int32_t count = Collection->GetDatabaseCount();
    if (count == 0) return;
    const bool commit = FState.ServerSettings().ForceCommit;
    for (int32_t i = 0; i < count; ++i) {
      TDacDatabase* database = nullptr;
      bool committed = true;
      try {
        database = Collection->GetDatabaseNo(i);
        if (!database || !database->Connected()) continue;
        if (commit) database->ForceCommit();
      } catch (const Exception& e) {
        committed = false;
        if (!failure) failure = e.CloneWithMessage(e.Message());
        if (database) {
          try {
            database->Rollback();
          } catch (...) {  // the commit's failure is the one reported
            TraceSwallowed(u"TXMLApplication", u"CommitTransactions - Rollback");
          }
        }
      }
      if (database && (!committed || !database->KeepConnection())) {
        try {
          database->Close();
        } catch (...) {
          if (LogLevelError)
            TraceError(LogSettings, nullptr, kSource, u"ForceCommitAndCloseNeededDataSources - Database.Close");
        }
      }
    }
  } catch (const Exception& e) {
    if (!failure) failure = e.CloneWithMessage(e.Message());
  }
  if (failure) {
    traced(*failure);
    failure->Raise();
  }
}

void TXMLApplicationDispatch::DispatchAsyncRequests(IXMLRequest2* Request) {
  std::vector<TComPtr<IXMLRequest2>>* requests = Request->GetAsyncRequests();
  if (!requests) return;
  // Taken off the request first, so a request dispatched twice queues its follow-ups once.
  std::vector<TComPtr<IXMLRequest2>> followUps = std::move(*requests);
  requests->clear();
  for (TComPtr<IXMLRequest2>& followUp : followUps)
    FState.ExecuteAsync(followUp.get(), followUp->GetContext()->GetValue(u"Action"));
}

// Each database of the collection keeps the source it was last configured
// from (blank: its own definition); it is closed and configured again only
// when a request asks for another one, so a request that names no source
// gets the database's own definition back, not the previous request's.
void TXMLApplicationDispatch::ConnectDynamicDatabases(TXMLCollection* Collection, IXMLRequest2* Request) {
  if (!FState.ServerSettings().DynamicDatabases) return;
  TComPtr<IXMLCursor> databases;
  {
    TLock lock(FDatabasesLock);
    if (FConfig.DatabasesFile.empty())
      FConfig.DatabasesFile = PathCombine(
          FConfig.ModuleFileName.empty() ? GetModulePath() : FolderOf(FConfig.ModuleFileName), u"Databases.xml");
    if (!win::FileExists(FConfig.DatabasesFile)) throw Exception(u"Databases file not found: " + FConfig.DatabasesFile);
    if (CheckFileAge.load() || !FConfig.DatabasesDoc) {
      const int64_t age = GetCheckedFileAge(FConfig.DatabasesFile);
      if (age != FConfig.DatabasesAge || !FConfig.DatabasesDoc) {
        TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
        doc->Load(FConfig.DatabasesFile);
        FConfig.DatabasesDoc = doc;
        FConfig.DatabasesAge = age;
        FDynamicSources.clear();  // the sources may have changed: configure again
      }
    }
    databases = FConfig.DatabasesDoc;
  }
  TComPtr<IXMLContext> context = Request->GetContext();
  const int32_t count = Collection->GetDatabaseCount();
  for (int32_t i = 0; i < count; ++i) {
    TDacDatabase* database = Collection->GetDatabaseNo(i);
    if (!database) continue;
    const WideString name = database->Name();
    const WideString value = context->GetValue(names::kPrefix + name);
    const WideString key = UpperW(name);
    {
      TLock lock(FDatabasesLock);
      std::map<WideString, WideString>& sources = FDynamicSources[Collection];
      auto configured = sources.find(key);
      if (configured != sources.end() && configured->second == value) continue;
    }
    TComPtr<IXMLCursor> node =
        value.empty()
            ? (FConfig.DataSourcesConfig
                   ? FConfig.DataSourcesConfig->Select(u"//DataSource[Name=" + XPathStringLiteral(name) + u"]")
                   : TComPtr<IXMLCursor>())
            : databases->Select(u"/DataSources/DataSource[Name=" + XPathStringLiteral(value) + u"]");
    if (!node || node->GetEOF()) throw Exception(u"Database not found: " + name);
    if (database->Connected()) {
      try {
        database->Close();
      } catch (...) {
        if (LogLevelError)
          TraceError(LogSettings, TraceOf(Request), kSource,
                     u"XMLCollectionDispatchRequest.ConnectDynamicDatabases - Database.Close");
      }
    }
    database->LoadFromXML(node);
    TLock lock(FDatabasesLock);
    FDynamicSources[Collection][key] = value;
  }
}

void TXMLApplicationDispatch::ReadChangedServicesFile(TXMLCollection* Collection, IXMLRequest2* Request,
                                                      TXMLModule* Module) {
  try {
    Collection->InitializeExtModules(Request, Module);
  } catch (const Exception& e) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, TraceOf(Request), kSource,
                   u"XMLCollectionDispatchRequestCheckXMLServicesFile - FileName: " + Module->ServicesFileName +
                       u" - " + e.Message());
  }
}

void TXMLApplicationDispatch::CheckXMLServicesFile(TXMLCollection* Collection, IXMLRequest2* Request) {
  if (!CheckFileAge.load()) return;
  // The list is a published version: the collection finds its modules once,
  // and again after a services file read anew changed them.
  const std::vector<WideString>& names = FState.ServiceFileModules();
  for (size_t i = 0; i < names.size(); ++i) {
    const int index = Collection->ModuleIndexesOf(names)[i];
    TXMLModule* module = index < 0 ? nullptr : static_cast<TXMLModule*>(Collection->Modules().GetObject(index));
    if (!module || module->ServicesFileName.empty()) continue;
    try {
      if (GetCheckedFileAge(module->ServicesFileName) != module->ServicesFileAge)
        Collection->InitializeExtModules(Request, module);
    } catch (const Exception& e) {
      if (LogLevelWarning)
        TraceWarning(LogSettings, TraceOf(Request), kSource,
                     u"XMLCollectionDispatchRequestCheckXMLServicesFile - FileName: " + module->ServicesFileName +
                         u" - " + e.Message());
    }
  }
}

void TXMLApplicationDispatch::ForgetCollection(TXMLCollection* Collection) {
  TLock lock(FDatabasesLock);
  FDynamicSources.erase(Collection);
}
