// TXMLRequest: everything that belongs to one request while the
// application server answers it — the host's web objects (none for
// internal and asynchronous requests), the action, the kill flag, the
// requests it queues, and its parts: the request context, the call stack,
// the stack of active XMLServices, cookies, uploaded files, the error code
// and log, the debugger and profiler switches and the timing marks.
//
// Every layer reaches the request through IXMLRequest (dual: failures come
// back as a status, the caller's wrapper raises EOleException) or
// IXMLRequest2 (plain: failures pass as exceptions). A call on the object
// itself is an ordinary call and raises freely.
//
// The request is used by the thread that runs it. Kill may be called from
// any thread; the running thread polls IsKilled.
//
// Each concern is a part with its own state, held by value (the request
// is made per page: the parts cost no allocation of their own), and the
// interfaces' methods forward to them. The parts' headers are private to
// foundation:
//   TRequestContext    XMLRequestContextPrivate.h   the context and the saved ones, cookies,
//                                                   HTTP fields, URL path, global parameters
//   TRequestResponse   XMLRequestResponsePrivate.h  everything sent to the client
//   TRequestIdentity   XMLRequestIdentityPrivate.h  remote host, session and profile documents,
//                                                   the supervisor check
//   TRequestUploads    XMLRequestFilesPrivate.h     the uploaded files and their temporary copies
//   TRequestFileRoots  XMLRequestFilesPrivate.h     the folders files may be sent from and saved to
//   TRequestTiming     XMLRequestTimingPrivate.h    the number, the timing marks, the wait limit
//   TRequestStacks     XMLRequestStacksPrivate.h    the call stack, the XMLService stack, the errors
//   TRequestDebugger   XMLRequestDebugPrivate.h     the step debugger and the profiler
// Each is implemented in the .cpp of its header's name without "Private".
// This header includes them for the members only: nothing outside
// foundation names a part.
// The request itself keeps the web request, the action, the asynchronous
// flag, the kill flag and the requests it queues:
//   XMLRequest.cpp          construction, the forwarders that join parts, copies
//   XMLRequestSnapshot.cpp  the Request element over all parts, its file, the log items
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequestContextPrivate.h"
#include "foundation/XMLRequestDebugPrivate.h"
#include "foundation/XMLRequestFilesPrivate.h"
#include "foundation/XMLRequestIdentityPrivate.h"
#include "foundation/XMLRequestResponsePrivate.h"
#include "foundation/XMLRequestStacksPrivate.h"
#include "foundation/XMLRequestTimingPrivate.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/web/WebObjects.h"
#include "platform/win/DateTime.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// The error document of an error response: Code and Message go into a
// fixed template, "<Error><Code>%s</Code><Message><![CDATA[%s]]></Message></Error>".
// The code is escaped as element text and the message as CDATA content, so
// neither can end its part of the document early.
WideString FormatErrorDocument(const WideString& code, const WideString& message);

// Makes the request's response an XML error document: the code is the
// request's error code ("Server" when it has none), the message the first
// entry of its error log, else E's message, as a client without the full
// error report may see it (PublicErrorMessage: secrets masked, no server
// paths, no statement text). Nothing is sent; the caller sends with
// SendResponse.
void SendErrorResponse(IXMLRequest2* request, const Exception& e);
// The same with the message given, as it is.
void SendErrorResponse(IXMLRequest2* request, const WideString& message);

// The failure of SendFile for a file that is not there; raised as an error
// code by the file-sending action, it answers 404.
inline constexpr char16_t kNoFileToSend[] = u"There is no file to be streamed for this attachment/URL.";

class TXMLRequest : public TAutoIntfObject<DualImpl<IXMLRequest>, IXMLRequest2>, public ITraceRequest {
 public:
  // Either web object may be none (asynchronous queue, internal callers).
  // They belong to the host, which keeps them alive while this request lives.
  TXMLRequest(TWebRequest* webRequest, TWebResponse* webResponse);
  ~TXMLRequest() override;

  // ---- IXMLRequest ----
  void SetCookie(const WideString& Name, const WideString& Value, const WideString& Domain, const WideString& Path,
                 double Expires) override {
    FResponse.SetCookie(Name, Value, Domain, Path, Expires);
  }
  void CheckSupervisor() override;
  WideString GetCallStackText() override { return FStacks.CallStackText(); }
  WideString GetCookie(const WideString& Name) override { return FContext.Cookies().GetValue(Name); }
  WideString GetLogItems() override;
  WideString GetFileContent(int32_t Index) override { return FUploads.GetFileContent(Index); }
  int32_t GetFileCount() override { return FUploads.GetFileCount(); }
  WideString GetFileName(int32_t Index) override { return FUploads.GetFileName(Index); }
  void AddLogItem(const WideString& Text) override { FStacks.AddLogItem(Text); }
  bool IsKilled() override { return FKilled.load(std::memory_order_acquire); }
  void Kill() override { FKilled.store(true, std::memory_order_release); }
  // Takes a kill back; answers whether there was one. The error page of a
  // killed request runs with its kill lifted (and put back afterwards).
  bool Revive() { return FKilled.exchange(false, std::memory_order_acq_rel); }
  void LogError(const WideString& Text) override { FStacks.LogError(Text); }
  void RestoreContext() override;
  void SaveContext() override;
  void Redirect(const WideString& URL) override { FResponse.Redirect(URL); }
  void SetContent(const WideString& Text) override { FResponse.SetContent(Text); }
  void SetContentStream(IUnknown* Stream) override { FResponse.SetContentStream(Stream); }
  void SetContentType(const WideString& Text) override { FResponse.SetContentType(Text); }
  void SetPersistentCookie(const WideString& Name, const WideString& Value) override {
    FResponse.SetPersistentCookie(Name, Value);
  }
  void SetCustomHeader(const WideString& Name, const WideString& Value) override {
    FResponse.SetCustomHeader(Name, Value);
  }
  void SetResponseDate(double Value) override { FResponse.SetResponseDate(Value); }
  void SetResponseExpires(double Value) override { FResponse.SetResponseExpires(Value); }
  void SendResponse() override;
  void PushCallStack(const WideString& Line) override { FStacks.PushCallStack(Line); }
  void PopCallStack() override { FStacks.PopCallStack(); }
  void WriteToClient(const WideString& Text) override { FResponse.WriteToClient(Text); }
  TComPtr<IXMLContext> GetContext() override { return FContext.ContextPtr(); }
  [[noreturn]] void RaiseError(const WideString& Code, const WideString& Text) override {
    FStacks.RaiseError(Code, Text);
  }
  WideString GetErrorCode() override { return FStacks.ErrorCode(); }
  void ClearErrors() override { FStacks.ClearErrors(); }
  TComPtr<IXMLCursor> GetProfileDoc() override { return FIdentity.ProfileDoc(); }
  TComPtr<IXMLCursor> GetSessionDoc() override { return FIdentity.SessionDoc(); }
  void SaveFile(int32_t Index, const WideString& Destination) override;
  // Empties the list; the temporary files it named still go when the
  // request ends.
  void ClearFiles() override { FUploads.ClearFiles(); }
  void SendFile(const WideString& FileName, bool Preload) override;

  // ---- IXMLRequest2 ----
  void Assign(IXMLRequest2* Source) override;
  void DebugDump(IXMLInstruction* Instruction, const WideString& Event, IUnknown* /*Reserved1*/, IXMLCursor* OutputDoc,
                 IUnknown* /*Reserved2*/, IXMLCursor* Node) override {
    FDebugger.DebugDump(Instruction, Event, OutputDoc, Node);
  }
  void DebugStep(const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,
                 IXMLInstruction* Instruction, const WideString& Event, IUnknown* /*Reserved1*/, IXMLCursor* OutputDoc,
                 IUnknown* /*Reserved2*/, IXMLCursor* Node) override {
    FDebugger.DebugStep(ClassName, Operation, Name, Main, Instruction, Event, OutputDoc, Node);
  }
  void DebugException(const WideString& Name, const WideString& Operation, IXMLInstruction* Instruction,
                      IXMLCursor* OutputDoc, IXMLCursor* Node, const WideString& Message) override {
    FDebugger.DebugException(Name, Operation, Instruction, OutputDoc, Node, Message);
  }
  void DebugStepSimple(const WideString& Name, IXMLCursor* OutputDoc, IXMLCursor* Node) override {
    FDebugger.DebugStepSimple(Name, OutputDoc, Node);
  }
  void DebugStack(const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,
                  bool Summary) override {
    FDebugger.DebugStack(ClassName, Operation, Name, Main, Summary);
  }
  void DebugUnstack() override { FDebugger.DebugUnstack(); }
  void AddAsyncRequest(const WideString& Action) override;
  TWideStrings* GetRequestPath() override { return &FContext.RequestPath(); }
  TXMLRequest* GetSelf() override { return this; }
  // The waiting list (a pool's, opaque here) a web request was put in when
  // it arrived, before it was handed in: its wait counts from then. The
  // wait that takes the request over clears it. Written and read by the
  // thread that has the request in hand.
  void* ArrivalQueue = nullptr;
  WideString GetAction() override { return FAction; }
  bool GetAsync() override { return FAsync; }
  WideString GetRequestFileName() override { return FRequestFileName; }
  TWideStrings* GetCallStack() override { return &FStacks.CallStack(); }
  WideString GetContent() override { return FResponse.GetContent(); }
  TStream* GetContentStream() override { return FResponse.ContentStream(); }
  std::vector<TComPtr<IXMLContext>>* GetSavedContexts() override { return FContext.SavedContexts(); }
  TWideStrings* GetCookies() override { return &FContext.Cookies(); }
  double GetCreationTime() override { return FTiming.CreationTime; }
  WideString GetElapsed() override { return FTiming.Elapsed(); }
  bool GetDebug() override { return FDebugger.GetDebug(); }
  int64_t GetWaitStart() override { return FTiming.WaitStart; }
  WideString GetErrorCodeDirect() override { return FStacks.ErrorCode(); }
  std::vector<TComPtr<IXMLRequest2>>* GetAsyncRequests() override { return FAsyncRequests.get(); }
  TWideStrings* GetFiles() override { return &FUploads.Files(); }
  TWideStrings* GetHTTPFields() override { return &FContext.HTTPFields(); }
  TComPtr<IXMLContext> GetGlobalParams() override { return FContext.GlobalParams(); }
  bool GetKilled() override { return IsKilled(); }
  TWideStrings* GetLogErrors() override { return FStacks.LogErrors(); }
  int32_t GetMaxWaitingTime() override { return FTiming.MaxWaitingTime; }
  bool GetProfiler() override { return FDebugger.GetProfiler(); }
  WideString GetReasonString() override { return FResponse.GetReasonString(); }
  WideString GetRemoteHost() override { return FIdentity.RemoteHost(); }
  TWebRequest* GetWebRequest() override { return FWebRequest; }
  int32_t GetRequestContentLength() override { return FRequestContentLength; }
  int32_t GetRequestContentRead() override { return FRequestContentRead; }
  int32_t GetRequestNo() override { return FTiming.RequestNo; }
  TWebResponse* GetWebResponse() override { return FResponse.WebResponse(); }
  int32_t GetResponseContentLength() override { return FResponse.ResponseContentLength(); }
  bool GetIsHead() override { return FResponse.IsHead(); }
  TWideStrings* GetServiceStack() override { return &FStacks.ServiceStack(); }
  int64_t GetStartTicks() override { return FTiming.StartTicks; }
  double GetStartTime() override { return FTiming.StartTime; }
  int32_t GetStatusCode() override { return FResponse.GetStatusCode(); }
  WideString GetRequestField(const WideString& Name) override;
  uintptr_t GetThread() override { return FTiming.Thread; }
  // Reads every item as written.
  void InternalLoadFromXML(IXMLCursor* Cursor) override;
  // The Request element for people to see: secrets masked.
  void InternalSaveToXML(IXMLCursor* Cursor) override;
  void LoadFromFile(const WideString& FileName) override;
  // The request whole, in a file for this user only, written to a temporary
  // file and renamed over the target.
  void SaveToFile(const WideString& FileName) override;
  void SetAction(const WideString& Value) override { FAction = Value; }
  void SetAsync(bool Value) override { FAsync = Value; }
  void SetRequestFileName(const WideString& Value) override { FRequestFileName = Value; }
  void SetCookies(TWideStrings* Value) override {
    if (Value) FContext.Cookies().AddStrings(*Value);
  }
  void SetDebug(bool Value) override { FDebugger.SetDebug(Value); }
  void SetProfiler(bool Value) override { FDebugger.SetProfiler(Value); }
  void SetWaitStart(int64_t Value) override { FTiming.WaitStart = Value; }
  void SetHTTPFields(TWideStrings* Value) override {
    if (Value) FContext.HTTPFields().AddStrings(*Value);
  }
  void SetGlobalParams(IXMLContext* Value) override { FContext.SetGlobalParams(Value); }
  void SetMaxWaitingTime(int32_t Value) override { FTiming.MaxWaitingTime = Value; }
  void SetReasonString(const WideString& Value) override { FResponse.SetReasonString(Value); }
  void SetRemoteHost(const WideString& Value) override { FIdentity.SetRemoteHost(Value); }
  void SetRequestContentLength(int32_t Value) override { FRequestContentLength = Value; }
  void SetRequestContentRead(int32_t Value) override { FRequestContentRead = Value; }
  void SetSessionDoc(IXMLCursor* Value) override { FIdentity.SetSessionDoc(Value); }
  void SetStartTime(double Value) override { FTiming.StartTime = Value; }
  void SetStatusCode(int32_t Value) override { FResponse.SetStatusCode(Value); }
  void SetResponseLastModified(double Value) override { FResponse.SetResponseLastModified(Value); }
  void SetProfileDoc(IXMLCursor* Value) override { FIdentity.SetProfileDoc(Value); }
  void SetThread(uintptr_t Value) override { FTiming.Thread = Value; }
  void StackXMLService(const WideString& Name) override { FStacks.StackXMLService(Name); }
  void UnstackXMLService(const WideString& Name) override { FStacks.UnstackXMLService(Name); }

  // ---- ITraceRequest ----
  int32_t GetRequestNo() const override { return FTiming.RequestNo; }
  const ITraceValues& GetTraceContext() const override { return FContext; }

  // The context object itself (the request always has one).
  TXMLContext& ContextObject() const { return FContext.Context(); }
  // The text kept only through snapshots.
  WideString GetEntryContext() const { return FContext.EntryContext(); }
  void SetEntryContext(const WideString& Value) { FContext.SetEntryContext(Value); }
  // The file SendResponse streams (empty: none).
  WideString GetFileToSend() const { return FResponse.FileToSend(); }
  // Takes the stream as the content stream, as SetContentStream does.
  void SetContentStream(std::unique_ptr<TStream> stream) { FResponse.SetContentStream(std::move(stream)); }
  // SetContent with the text given as UTF-8 bytes, which are taken over:
  // the web response gets their 8-bit text at once, GetContent their
  // UTF-16 text when it is first asked for.
  void SetContentUtf8(std::string Text) { FResponse.SetContentUtf8(std::move(Text)); }
  // Folders that SendFile may send from and SaveFile may write to (set by
  // the host on every request: the application's root, data and temporary
  // folders). Once set, a file outside all of them is refused, and a list
  // without folders refuses every file. Never set (requests built inside the
  // server): the callers confine the names themselves.
  void SetFileRoots(std::vector<WideString> roots) { FFileRoots.Set(std::move(roots)); }
  const std::vector<WideString>& FileRoots() const { return FFileRoots.Roots(); }
  bool FileRootsSet() const { return FFileRoots.IsSet(); }

 private:
  // The Request element of InternalSaveToXML (masked) and of SaveToFile (whole).
  void SaveRequestElement(IXMLCursor* Cursor, bool masked);

  TWebRequest* FWebRequest;
  WideString FAction;
  bool FAsync = false;  // no client: the queue's; lent to FResponse
  WideString FRequestFileName;
  std::atomic<bool> FKilled{false};
  int32_t FRequestContentLength = 0;
  int32_t FRequestContentRead = 0;
  std::unique_ptr<std::vector<TComPtr<IXMLRequest2>>> FAsyncRequests;

  // The parts. The timing and the context come first and go last: every
  // trace line names the request by its number and reads its context.
  TRequestTiming FTiming;
  TRequestContext FContext;
  TRequestIdentity FIdentity;
  TRequestStacks FStacks{this};
  TRequestUploads FUploads;
  TRequestFileRoots FFileRoots;
  TRequestResponse FResponse;
  TRequestDebugger FDebugger{FContext, this};
};
