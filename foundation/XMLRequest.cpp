#include "foundation/XMLRequest.h"

#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/Threads.h"
#include "foundation/XMLUtils.h"
#include "platform/com/TypeLib.h"

// ---- construction and destruction ---------------------------------------------------

TXMLRequest::TXMLRequest(TWebRequest* webRequest, TWebResponse* webResponse)
    : TAutoIntfObject(GetStdXMLTypeLib(), IXMLRequest::IID),
      FWebRequest(webRequest),
      FResponse(webResponse, webRequest && UpperW(AnsiToWide(webRequest->GetMethod())) == u"HEAD", FAsync, FContext,
                this) {
  RegisterRequest(this);
}

TXMLRequest::~TXMLRequest() {
  try {
    FDebugger.SaveProfilerDoc(false);
  } catch (...) {
    TraceSwallowed(u"TXMLRequest", u"Destroy - SaveProfilerDoc");
  }
  UnregisterRequest(this);
  FAsyncRequests.reset();
  FContext.FreeSavedContexts();
  FUploads.DeleteFiles(this);
}

// ---- forwarders that join parts -------------------------------------------------------

WideString TXMLRequest::GetRequestField(const WideString& Name) {
  if (!FWebRequest) return {};
  return AnsiToWide(FWebRequest->GetFieldByName(WideToAnsi(Name)));
}

void TXMLRequest::CheckSupervisor() {
  if (TRequestIdentity::IsSupervisor(FContext.Context().Own(), FContext.GlobalParams().get())) return;
  RaiseError(names::kADM_AUTHENTIFICATION_REQUIRED, u"TXMLRequest.CheckSupervisor");
}

void TXMLRequest::SaveContext() {
  AddFailureContext([&] { FContext.SaveContext(); }, [&] { LogError(u"TXMLRequest.SaveContext"); });
}

void TXMLRequest::RestoreContext() {
  if (!FContext.SavedContexts()) return;
  AddFailureContext([&] { FContext.RestoreContext(); }, [&] { LogError(u"TXMLRequest.RestoreContext"); });
}

void TXMLRequest::SaveFile(int32_t Index, const WideString& Destination) {
  TStatsTimer timer(FileStats);
  FFileRoots.Check(u"SaveFile", Destination);
  FUploads.SaveFile(Index, Destination);
}

void TXMLRequest::SendFile(const WideString& FileName, bool Preload) {
  FFileRoots.Check(u"SendFile", FileName);
  FResponse.SendFile(FileName, Preload);
}

void TXMLRequest::SendResponse() {
  struct TStackEntry {
    TXMLRequest* request = nullptr;
    ~TStackEntry() {
      if (request) request->PopCallStack();
    }
  } entry;
  if (StackTraceActive.load()) {
    PushCallStack(u"TXMLRequest.SendResponse");
    entry.request = this;
  }
  FResponse.SendResponse();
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
  FContext.CopyFrom(src->FContext);
  FStacks.CopyFrom(src->FStacks);
  FUploads.BorrowFrom(src->FUploads);
  FFileRoots = src->FFileRoots;  // a copy is confined as its original
  FKilled.store(src->IsKilled(), std::memory_order_release);
  FIdentity.CopyFrom(src->FIdentity);
  FTiming.MaxWaitingTime = src->FTiming.MaxWaitingTime;
  FTiming.RequestNo = src->FTiming.RequestNo;
  FTiming.StartTime = src->FTiming.StartTime;
}

void TXMLRequest::AddAsyncRequest(const WideString& Action) {
  if (!FAsyncRequests) FAsyncRequests = std::make_unique<std::vector<TComPtr<IXMLRequest2>>>();
  TComPtr<TXMLRequest> copy = MakeCom<TXMLRequest>(nullptr, nullptr);
  copy->Assign(this);
  copy->ContextObject().SetValue(u"Action", Action);
  FAsyncRequests->push_back(TComPtr<IXMLRequest2>(copy.get()));
}
