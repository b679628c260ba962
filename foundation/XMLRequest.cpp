#include "foundation/XMLRequest.h"

#include <cmath>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/Threads.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Kernel.h"
#include "platform/win/Paths.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequest";

}  // namespace

// ---- construction and destruction ---------------------------------------------------

TXMLRequest::TXMLRequest(TWebRequest* webRequest, TWebResponse* webResponse)
    : TAutoIntfObject(GetStdXMLTypeLib(), IXMLRequest::IID), FWebRequest(webRequest), FWebResponse(webResponse) {
  FCreationTime = Now();
  FContext = MakeCom<TXMLContext>();
  FMaxWaitingTime = 2000;
  FProfileDoc = MakeCom<TXMLCursor>();
  FRequestNo = NewRequestNumber();
  FStartTicks = GetTicks();
  FStartTime = TicksPerSecond > 0 ? double(NowTicks()) / double(TicksPerSecond) / 3600 / 24 : Now();
  FIsHead = FWebRequest && UpperW(AnsiToWide(FWebRequest->GetMethod())) == u"HEAD";
  FThread = uintptr_t(GetCurrentThreadId());
  RegisterRequest(this);
}

TXMLRequest::~TXMLRequest() {
  try {
    SaveProfilerDoc(false);
  } catch (...) {
    TraceSwallowed(u"TXMLRequest", u"Destroy - SaveProfilerDoc");
  }
  UnregisterRequest(this);
  FAsyncRequests.reset();
  FSavedContexts.reset();
  DeleteUploadedFiles();
  try {
    FreeStringsObjects(FProfilerStats.get());
  } catch (...) {
    TraceSwallowed(u"TXMLRequest", u"Destroy - FreeStringsObjects");
  }
}

void TXMLRequest::ClearFiles() {
  for (int i = 0; i < FFiles.GetCount(); ++i) FClearedFiles.push_back(FFiles.GetValueFromIndex(i));
  FFiles.Clear();
}

void TXMLRequest::DeleteUploadedFiles() {
  std::vector<WideString> paths = std::move(FClearedFiles);
  for (int i = 0; i < FFiles.GetCount(); ++i) paths.push_back(FFiles.GetValueFromIndex(i));
  for (const WideString& path : paths) {
    if (path.empty() || FBorrowedFiles.count(path) || !win::FileExists(path)) continue;
    try {
      FileDelete(path, false);
    } catch (...) {  // a file left behind does not fail the request
      TraceSwallowed(u"TXMLRequest", u"DeleteUploadedFiles - FileDelete");
    }
    if (LogLevelInfo) TraceInfo(LogSettings, this, kSource, u"Remainging file [" + path + u"] deleted");
  }
}

WideString TXMLRequest::TTraceContext::GetValue(std::u16string_view name) const {
  try {
    return FOwner.FContext->GetValue(WideString(name));
  } catch (...) {
    return {};
  }
}

// ---- cookies, files, the call stack -------------------------------------------------

WideString TXMLRequest::GetCallStackText() {
  std::lock_guard<std::mutex> lock(FCallStackLock);
  return FCallStack.GetText();
}

WideString TXMLRequest::GetCookie(const WideString& Name) { return FCookies.GetValue(Name); }

WideString TXMLRequest::GetFileContent(int32_t Index) {
  FFiles.Get(Index);  // the list's index error for an index outside it
  WideString path = FFiles.GetValueFromIndex(Index);
  WideString text;
  ReadStringFromFile(text, path);  // booked into FileStats by the reader
  return text;
}

int32_t TXMLRequest::GetFileCount() { return FFiles.GetCount(); }

WideString TXMLRequest::GetFileName(int32_t Index) { return FFiles.GetName(Index); }

void TXMLRequest::SetCookies(TWideStrings* Value) {
  if (Value) FCookies.AddStrings(*Value);
}

void TXMLRequest::SetHTTPFields(TWideStrings* Value) {
  if (Value) FHTTPFields.AddStrings(*Value);
}

void TXMLRequest::PushCallStack(const WideString& Line) {
  if (LogLevelDebug) TraceDebug(LogSettings, this, names::kStack, Line);
  std::lock_guard<std::mutex> lock(FCallStackLock);
  FCallStack.Add(Line);
}

void TXMLRequest::PopCallStack() {
  WideString last;
  const bool debug = LogLevelDebug;
  {
    std::lock_guard<std::mutex> lock(FCallStackLock);
    const int n = FCallStack.GetCount();
    if (n == 0) return;
    // The line is kept only for the debug trace.
    if (debug) last = FCallStack.Get(n - 1);
    FCallStack.Delete(n - 1);
  }
  if (debug) TraceDebug(LogSettings, this, names::kStack, u"Unstack " + last);
}

WideString TXMLRequest::GetElapsed() {
  if (TicksPerSecond <= 0) return u"0ms";
  double nowDays = double(NowTicks()) / double(TicksPerSecond) / 86400;
  double elapsedDays = nowDays - FStartTime;
  // Long times in the time format, after the whole days (the time of day
  // alone would drop them).
  if (elapsedDays > 10) {
    double days = std::floor(elapsedDays);
    return IntToStrW(int64_t(days)) + u"d " + TimeToStr(elapsedDays - days);
  }
  int64_t ms = int64_t(elapsedDays * double(MSecsPerDay));
  return IntToStrW(ms) + u"ms";
}

WideString TXMLRequest::GetRequestField(const WideString& Name) {
  if (!FWebRequest) return {};
  return AnsiToWide(FWebRequest->GetFieldByName(WideToAnsi(Name)));
}

// ---- errors ------------------------------------------------------------------------

void TXMLRequest::AddLogItem(const WideString& Text) {
  if (!FLogErrors) FLogErrors = std::make_unique<TWideStrings>();
  FLogErrors->Insert(0, Text);
}

void TXMLRequest::LogError(const WideString& Text) {
  if (LogLevelDebug) TraceDebug(LogSettings, this, kSource, u"LogError: " + Text);
  if (!FLogErrors) FLogErrors = std::make_unique<TWideStrings>();
  FLogErrors->Add(Text);
}

void TXMLRequest::RaiseError(const WideString& Code, const WideString& Text) {
  if (LogLevelDebug) TraceDebug(LogSettings, this, kSource, u"RaiseError: " + Code + u" " + Text);
  LogError(Text);
  FErrorCode = Code;
  throw Exception(Code);
}

void TXMLRequest::ClearErrors() {
  FErrorCode.clear();
  if (FLogErrors) FLogErrors->Clear();
}

// The supervisor pair must come with this request itself (the context's own
// values: a name the client left out must not fall back to the global
// parameters it is compared with), the configured pair must not be empty,
// and the comparison takes the same time wherever the texts differ.
void TXMLRequest::CheckSupervisor() {
  static const WideString kEmail = names::kSupervisorEmail;
  static const WideString kPassword = names::kSupervisorPassword;
  TXMLHashMap& own = FContext->Own();
  WideString email = own.GetValue(kEmail);
  WideString password = own.GetValue(kPassword);
  WideString configuredEmail, configuredPassword;
  if (FGlobalParams) {
    configuredEmail = FGlobalParams->GetValue(kEmail);
    configuredPassword = FGlobalParams->GetValue(kPassword);
  }
  bool emailOk = ConstantTimeEquals(email, configuredEmail);
  bool passwordOk = ConstantTimeEquals(password, configuredPassword);
  bool configured = !configuredEmail.empty() && !configuredPassword.empty();
  if (configured && emailOk && passwordOk) return;
  RaiseError(names::kADM_AUTHENTIFICATION_REQUIRED, u"TXMLRequest.CheckSupervisor");
}

// ---- saved contexts -----------------------------------------------------------------

void TXMLRequest::SaveContext() {
  AddFailureContext(
      [&] {
        TComPtr<TXMLHashMap> copy = MakeCom<TXMLHashMap>();
        copy->Assign(FContext.get());
        if (!FSavedContexts) FSavedContexts = std::make_unique<std::vector<TComPtr<IXMLContext>>>();
        FSavedContexts->push_back(TComPtr<IXMLContext>(copy.get()));
      },
      [&] { LogError(u"TXMLRequest.SaveContext"); });
}

void TXMLRequest::RestoreContext() {
  if (!FSavedContexts) return;
  AddFailureContext(
      [&] {
        if (FSavedContexts->empty()) throw EListError(u"List index out of bounds (" + IntToStrW(-1) + u")");
        TComPtr<IXMLContext> saved = FSavedContexts->back();
        FContext->Assign(saved.get());
        FSavedContexts->pop_back();
      },
      [&] { LogError(u"TXMLRequest.RestoreContext"); });
}

// ---- the XMLService stack -------------------------------------------------------------

WideString TXMLRequest::ServiceNames() const { return FServiceCounts.GetCommaText(); }

void TXMLRequest::StackXMLService(const WideString& Name) {
  FServiceStack.Add(Name);
  int i = FServiceCounts.IndexOf(Name);
  if (i < 0) {
    FServiceCounts.AddWithValue(Name, 1);
    return;
  }
  int64_t n = FServiceCounts.GetItemValue(i);
  if (n >= MaxServiceReentry)
    RaiseError(u"STACK_OVERFLOW", u"XMLService Stack overflow: " + Name + u" " + ServiceNames());
  FServiceCounts.SetItemValue(i, n + 1);
}

void TXMLRequest::UnstackXMLService(const WideString& Name) {
  if (int n = FServiceStack.GetCount(); n > 0) FServiceStack.Delete(n - 1);
  int i = FServiceCounts.IndexOf(Name);
  if (i < 0) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, this, kSource, u"UnstackXMLService - XMLService not found in stack: " + Name);
    return;
  }
  int64_t n = FServiceCounts.GetItemValue(i);
  if (n == 0) RaiseError(u"UNSTACK", u"Negative unstack operation: " + Name + u" " + ServiceNames());
  if (n == 1) FServiceCounts.Delete(i);
  else FServiceCounts.SetItemValue(i, n - 1);
}

// ---- copies ---------------------------------------------------------------------------

// A copy answers for the original later and elsewhere (an asynchronous
// request, a mail result), so it takes nothing that belongs to the
// original's client: no web request or response, and no content stream,
// which the original sends or frees. Uploaded files are listed in the copy
// but stay the original's to delete.
void TXMLRequest::Assign(IXMLRequest2* Source) {
  if (!Source) return;
  TXMLRequest* src = Source->GetSelf();
  if (!src || src == this) return;
  FAction = src->FAction;
  FAsync = src->FAsync;
  FCallStack.Assign(src->FCallStack);
  FContext->Assign(src->FContext.get());
  if (src->FSavedContexts) {
    if (!FSavedContexts) FSavedContexts = std::make_unique<std::vector<TComPtr<IXMLContext>>>();
    *FSavedContexts = *src->FSavedContexts;
  }
  FCookies.Assign(src->FCookies);
  FErrorCode = src->FErrorCode;
  FFiles.Assign(src->FFiles);
  FBorrowedFiles = src->FBorrowedFiles;
  for (int i = 0; i < src->FFiles.GetCount(); ++i) FBorrowedFiles.insert(src->FFiles.GetValueFromIndex(i));
  FHTTPFields.Assign(src->FHTTPFields);
  FFileRoots = src->FFileRoots;  // a copy is confined as its original
  FFileRootsSet = src->FFileRootsSet;
  FGlobalParams = src->FGlobalParams;
  FKilled.store(src->IsKilled(), std::memory_order_release);
  if (src->FLogErrors) {
    if (!FLogErrors) FLogErrors = std::make_unique<TWideStrings>();
    FLogErrors->Assign(*src->FLogErrors);
  } else if (FLogErrors) {
    FLogErrors->Clear();
  }
  FMaxWaitingTime = src->FMaxWaitingTime;
  FProfileDoc = src->FProfileDoc;
  FRequestNo = src->FRequestNo;
  FRemoteHost = src->FRemoteHost;
  FSessionDoc = src->FSessionDoc;
  FStartTime = src->FStartTime;
}

void TXMLRequest::AddAsyncRequest(const WideString& Action) {
  if (!FAsyncRequests) FAsyncRequests = std::make_unique<std::vector<TComPtr<IXMLRequest2>>>();
  TComPtr<TXMLRequest> copy = MakeCom<TXMLRequest>(nullptr, nullptr);
  copy->Assign(this);
  copy->FContext->SetValue(u"Action", Action);
  FAsyncRequests->push_back(TComPtr<IXMLRequest2>(copy.get()));
}
