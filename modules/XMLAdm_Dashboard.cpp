// The dashboard: the application's figures and, per pool, its collections
// with their state and served request, and its waiting requests; and the
// operations on pools, collections, waiting requests and the process-wide
// switches, which then show the dashboard again.
#include "modules/XMLAdm_Dashboard.h"

#include <cmath>

#include "foundation/Cultures.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XSLProc.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"
#include "platform/win/DateTime.h"
#include "platform/win/Paths.h"

namespace XMLAdm {

// Texts of the program that a translation may change.
const char16_t* const kKillRequested = u"(Kill requested)";
// Fills both CLIENT_NAME and PATH when a collection shows no served request.
const char16_t* const kNone = u"None";

// Only a leading slash leads to upper case: "a/b" comes back unchanged, and a lone "/" gives an
// empty text rather than "Default".
WideString DashboardPath(const WideString& Action) {
  if (Action.empty()) return u"Default";
  if (Action[0] == u'/') return UpperW(Action.substr(1));
  return Action;
}

WideString ElapsedTimeText(int64_t Ticks) {
  // The ticks become days, the unit FormatDateTime takes. For example, 12.25 days shows as
  // "06:00:00", since the format prints no day count; exactly ten days is still written as
  // 864000000ms because the comparison below is strict.
  const double days = double(Ticks) / double(TicksPerSecond) / 86400.0;
  if (days > 10.0) return FormatDateTime(u"hh:nn:ss", days);
  return IntToStrW(int64_t(std::trunc(days * 86400000.0))) + u"ms";
}

WideString AffinityMaskToText(int32_t Mask) {
  WideString text;
  const int32_t processors = GetProcessorCount();
  // Bit n - 1 stands for processor n, so mask 5 (binary 101) gives "1,3" on a machine with three
  // or more processors. Bits above the processor count are left out. The limit of 32 keeps the
  // shift within the 32-bit mask, and the unsigned cast lets bit 31 of a negative mask be tested
  // like the others.
  for (int32_t n = 1; n <= processors && n <= 32; ++n) {
    if ((uint32_t(Mask) & (1u << (n - 1))) == 0) continue;
    if (!text.empty()) text += u",";
    text += IntToStrW(n);
  }
  return text;
}

namespace {

// The strict integer conversion of the run time: optional sign and digits
// only, within 32 bits.
int32_t StrictInt(const WideString& Text) {
  // Parsed into 64 bits first, so that 2147483648 is found out of range and refused instead of
  // being wrapped to a negative index by the cast. The operations below convert their index before
  // they touch the application, so a bad one ends them with nothing changed.
  int64_t value = 0;
  if (!TryStrToInt64W(Text, value) || value < INT32_MIN || value > INT32_MAX)
    throw EConvertError(u"'" + Text + u"' is not a valid integer value");
  return int32_t(value);
}

const char16_t* TrueFalse(bool Value) { return Value ? u"True" : u"False"; }

// BuildPool and the operation that kills waiting requests share this test, so an index read from
// the dashboard is looked up in the same kind of queue it was listed from.
bool IsAsync(const WideString& PoolName) { return UpperW(PoolName) == u"ASYNC"; }

// Local date and time of a file's last write, for the dashboard request's culture.
WideString FileDateText(TdmdXMLAdm& Adm, const WideString& FileName) {
  const int64_t age = GetFileAge(FileName);
  // Without a usable file time the date is left empty rather than shown as a day near 1601.
  if (age <= 0) return WideString();
  // The file time counts units of 100 nanoseconds from 1601; 11644473600 is the number of seconds
  // from there to 1970. An age of 116444736000000000 therefore gives 0 Unix seconds. The rest
  // below one second is added back as a fraction of a day.
  const int64_t unixSeconds = age / 10000000 - 11644473600LL;
  const double fraction = double(age % 10000000) / 1e7 / 86400.0;
  return FormatDateTimeByContext(Adm.GetXMLRequest().get(), u"yyyy-mm-dd hh:nn:ss",
                                 UnixToDateTime(unixSeconds, true) + fraction);
}

// The trailing separator is kept so that a file name can be appended directly: "C:\app\main.dll"
// gives "C:\app\". A name without a folder gives an empty text.
WideString FolderOf(const WideString& FileName) {
  const size_t slash = FileName.find_last_of(u"\\/");
  return slash == WideString::npos ? WideString() : FileName.substr(0, slash + 1);
}

// C is a plain pointer taken from the TPoolCollections object in BuildPool, which must stay alive
// until this returns.
void BuildModule(TdmdXMLAdm& Adm, IXMLCursor* PoolNode, TXMLCollection* C, int32_t Index) {
  WithErrorLine(Adm, u"TdmdXMLAdm.BuildDataForDashboard.BuildModule", [&] {
    TComPtr<IXMLCursor> node = AddStats(PoolNode, u"XMLCollection", C->DispatchStats);
    SetChild(node.get(), u"Index", IntToStrW(Index));
    SetChild(node.get(), u"KILL", TrueFalse(C->KillWhenIdle));
    SetChild(node.get(), u"DispatchThread", C->GetDispatchThread() ? u"1" : u"0");
    if (C->ThreadsAffinity) {
      SetChild(node.get(), u"ThreadAffinity", u"1");
      SetChild(node.get(), u"ThreadAffinityMask", AffinityMaskToText(C->AffinityMask));
    } else {
      SetChild(node.get(), u"ThreadAffinity", u"0");
    }
    SetChild(node.get(), u"ENABLED", TrueFalse(C->Enabled));
    SetChild(node.get(), u"SUSPENDED", TrueFalse(C->Suspended));

    // The served request, held by a counted reference: it stays whole while
    // it is read here even when its collection is given back meanwhile.
    TComPtr<IXMLRequest> served = C->Busy ? C->GetXMLRequest() : nullptr;
    // A collection can be marked busy and still yield no request or no context. Testing the
    // context covers both cases, and such a collection is then shown as idle.
    TComPtr<IXMLContext> context = served ? served->GetContext() : nullptr;
    if (context) {
      SetChild(node.get(), u"INUSE", u"1");
      const WideString client = context->GetValue(u"Request.RemoteHost");
      SetChild(node.get(), u"CLIENT", client);
      SetChild(node.get(), u"CLIENT_NAME", client);
      // Written only after a kill was requested; the collection stays listed as in use for as long
      // as it still holds the request.
      if (served->IsKilled()) SetChild(node.get(), u"CLIENT_KILLED", kKillRequested);
      SetChild(node.get(), u"Current", context->GetValue(names::kProgressCurrent));
      SetChild(node.get(), u"Max", context->GetValue(names::kProgressMax));
      WithErrorLine(Adm, u"TdmdXMLAdm.BuildDataForDashboard.GetPath",
                    [&] { SetChild(node.get(), u"PATH", DashboardPath(context->GetValue(u"Action"))); });
      // This switch is read from the served request, not from the one asking for the dashboard as
      // SkipInfos and SkipPlugins are, so a request decides about its own call stack.
      if (context->GetValue(u"SkipCallStack") != u"1")
        ProcessMultiLine(Adm, node.get(), u"CALLSTACK", served->GetCallStackText());
      SetChild(node.get(), u"ACHIEVED_AT", C->AchievedAt);
      SetChild(node.get(), u"ELAPSEDTIME", ElapsedTimeText(NowTicks() - C->AcquireTicks));
    } else {
      SetChild(node.get(), u"INUSE", u"0");
      SetChild(node.get(), u"CLIENT_NAME", kNone);
      SetChild(node.get(), u"ACHIEVED_AT", u"0");
      SetChild(node.get(), u"PATH", kNone);
      SetChild(node.get(), u"ELAPSEDTIME", u"--:--:--");
    }
    // Placed after both branches because the average belongs to the collection and not to the
    // served request, so idle collections show it too.
    SetChild(node.get(), u"WaitAvg", GetAverageTime(C->DispatchStats.Count.load(), C->WaitingTicks));
  });
}

void BuildPool(TdmdXMLAdm& Adm, IXMLCursor* Pools, TXMLCollectionPool& Pool) {
  WithErrorLine(Adm, u"TdmdXMLAdm.BuildDataForDashboard.BuildPool", [&] {
    TComPtr<IXMLCursor> node = AddStats(Pools, u"Pool", Pool.PoolStats);
    {
      // The inner block ends this object's life, and with it the hold on the pool, before the
      // waiting queue is read below.
      TPoolCollections collections(Pool);
      SetChild(node.get(), u"Name", Pool.Name);
      SetChild(node.get(), u"Count", IntToStrW(collections.Count()));
      for (int32_t i = 0; i < collections.Count(); ++i) BuildModule(Adm, node.get(), collections.List()[size_t(i)], i);
    }
    // Without an asynchronous thread the pool named "Async" falls back to its own queue, like any
    // other pool.
    TXMLAsyncThread* async = IsAsync(Pool.Name) ? Application().GetAsyncThread() : nullptr;
    TXMLRequestQueue& queue = async ? async->Queue : Pool.WaitingQueue;
    queue.GetXML(node.get(), u"WAITINGS", 25);
  });
}

}  // namespace

void BuildDataForDashboard(TdmdXMLAdm& Adm, IXMLCursor* OutputDoc) {
  WithErrorLine(Adm, u"TdmdXMLAdm.BuildDataForDashboard", [&] {
    TXMLApplication& app = Application();
    AddStats(OutputDoc, u"XMLApplicationStats", app.Stats);
    SetChild(OutputDoc, u"RemoteHost", RequestValue(Adm, u"Request.RemoteHost"));
    TComPtr<IXMLCursor> pools = OutputDoc->AppendChild(u"Pools", WideString());
    for (int32_t i = 0; i < app.GetPoolCount(); ++i) BuildPool(Adm, pools.get(), *app.GetPool(i));

    // Worked out before the two conditions because it serves both: its date is shown under Infos,
    // and its folder is where the plug-ins are looked for.
    const WideString serverFile = app.ModuleFileName.empty() ? win::ModuleFileName() : app.ModuleFileName;
    if (RequestValue(Adm, u"SkipInfos") != u"1") {
      TComPtr<IXMLCursor> infos = OutputDoc->AppendChild(u"Infos", WideString());
      SetChild(infos.get(), u"DLLDate", FileDateText(Adm, serverFile));
    }
    if (RequestValue(Adm, u"SkipPlugins") != u"1" && !app.PlugInNames.empty()) {
      TComPtr<IXMLCursor> plugins = OutputDoc->AppendChild(u"Plugins", WideString());
      for (const WideString& name : app.PlugInNames) {
        TComPtr<IXMLCursor> plugin = plugins->AppendChild(u"Plugin", WideString());
        SetChild(plugin.get(), u"Name", name);
        const WideString file = FolderOf(serverFile) + name;
        // A plug-in whose file is not found is still listed by name, just without a date.
        if (win::FileExists(file)) SetChild(plugin.get(), u"PluginDate", FileDateText(Adm, file));
      }
    }
  });
}

// ---- the dashboard ----

void Tavrik_DashboardBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  // The two switch operations below take these same request values as input. Here they are
  // overwritten with the state now in force, so the page shows what is really set.
  SetRequestValue(Adm, names::kCheckFileAge, CheckFileAge.load() ? u"1" : u"0");
  SetRequestValue(Adm, names::kStack, StackTraceActive.load() ? u"1" : u"0");
}

// The data is collected after the gram has run, from the live state of the application, so changes
// made before that point are included.
void Tavrik_DashboardAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  BuildDataForDashboard(Adm, OutputDoc);
}

// ---- the operations ----

void Tavrik_KillRequestBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  // The index is handed over as text, without StrictInt, unlike in the operations on modules.
  Application().KillRequest(RequestValue(Adm, names::kPool), RequestValue(Adm, u"MODULE_INDEX"));
}

void Tavrik_KillWaitingRequestBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TXMLApplication& app = Application();
  const WideString poolName = RequestValue(Adm, names::kPool);
  // The queue the dashboard lists for that pool: the asynchronous thread's
  // for "Async" (while there is one), else the pool's own.
  TXMLRequestQueue* queue = nullptr;
  TXMLAsyncThread* async = IsAsync(poolName) ? app.GetAsyncThread() : nullptr;
  if (async) queue = &async->Queue;
  else if (TXMLCollectionPool* pool = app.FindPool(poolName)) queue = &pool->WaitingQueue;
  // An unknown pool is passed over silently, without an error.
  if (!queue) return;
  // Only the exact text "True" empties the whole queue; any other value means the single request
  // named by WAITING_INDEX.
  if (RequestValue(Adm, u"KillAll") == u"True") queue->KillAll();
  else queue->Kill(RequestValue(Adm, u"WAITING_INDEX"));
}

void Tavrik_SetEnabledBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const int32_t index = StrictInt(RequestValue(Adm, u"ModuleIndex"));
  // Only "1" enables; any other text, an empty one included, disables the collection.
  Application().SetModuleStatus(RequestValue(Adm, names::kPool), index, RequestValue(Adm, u"ModuleStatus") == u"1");
}

void Tavrik_AddNewModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TComPtr<IXMLRequest2> request;
  // The application takes the request through its IXMLRequest2 interface, so that interface is
  // asked for here and held by a counted reference during the call.
  Supports(Adm.GetXMLRequest(), request);
  Application().AddNewXMLCollection(request.get(), RequestValue(Adm, names::kPool));
}

void Tavrik_KillModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const int32_t index = StrictInt(RequestValue(Adm, u"MODULE_INDEX"));
  Application().KillModule(RequestValue(Adm, names::kPool), index);
}

void Tavrik_SuspendModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const int32_t index = StrictInt(RequestValue(Adm, u"MODULE_INDEX"));
  const WideString poolName = RequestValue(Adm, names::kPool);
  TXMLApplication& app = Application();
  // The collection serving this request would stop its own dispatch at the
  // next instruction, with no request left to resume it.
  if (TXMLCollectionPool* pool = app.FindPool(poolName)) {
    // The lock covers fetching the collection and comparing it, and is released at the end of this
    // block, before SuspendModule is called.
    TLock lock(pool->Lock);
    // The cast brings both sides to the same interface type, so the comparison tells whether they
    // are one object.
    if (static_cast<IXMLCollection*>(pool->GetXMLCollection(index)) == Adm.GetXMLCollection())
      throw Exception(u"The collection serving this request cannot suspend itself");
  }
  app.SuspendModule(poolName, index);
}

void Tavrik_ResumeModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const int32_t index = StrictInt(RequestValue(Adm, u"MODULE_INDEX"));
  Application().ResumeModule(RequestValue(Adm, names::kPool), index);
}

void Tavrik_SetTavrik_StackBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  // Only "0" switches tracing off; an empty value switches it on. The flag is shared by the whole
  // process, so this affects other requests as well.
  StackTraceActive.store(RequestValue(Adm, names::kStack) != u"0");
}

void Tavrik_SetTavrik_CheckfileAgeBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  // Follows the same rule as the stack switch: anything but "0" turns the check on, for the whole
  // process.
  CheckFileAge.store(RequestValue(Adm, names::kCheckFileAge) != u"0");
}

}  // namespace XMLAdm
