// TXMLRequest: everything that belongs to one request while the
// application server answers it — the host's web objects (none for
// internal and asynchronous requests), the request context, the call stack,
// the stack of active XMLServices, cookies, uploaded files, the error code
// and log, the kill flag, the debugger and profiler switches and the timing
// marks.
//
// Every layer reaches the request through IXMLRequest (dual: failures come
// back as a status, the caller's wrapper raises EOleException) or
// IXMLRequest2 (plain: failures pass as exceptions). A call on the object
// itself is an ordinary call and raises freely.
//
// The request is used by the thread that runs it. Kill may be called from
// any thread; the running thread polls IsKilled.
//
// The implementation is split by subject:
//   XMLRequest.cpp          construction, state, errors, stacks, copies
//   XMLRequestSnapshot.cpp  the Request element, its file, the log items
//   XMLRequestResponse.cpp  everything sent to the client
//   XMLRequestDebug.cpp     the step debugger and the profiler
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/web/WebObjects.h"
#include "platform/win/DateTime.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// A statistics record kept as the object of a list item (the profiler's
// timings per debug item); the list's owner frees it.
class TStatsObject : public TObject {
 public:
  TStats Stats;
};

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
                 double Expires) override;
  void CheckSupervisor() override;
  WideString GetCallStackText() override;
  WideString GetCookie(const WideString& Name) override;
  WideString GetLogItems() override;
  WideString GetFileContent(int32_t Index) override;
  int32_t GetFileCount() override;
  WideString GetFileName(int32_t Index) override;
  void AddLogItem(const WideString& Text) override;
  bool IsKilled() override { return FKilled.load(std::memory_order_acquire); }
  void Kill() override { FKilled.store(true, std::memory_order_release); }
  // Takes a kill back; answers whether there was one. The error page of a
  // killed request runs with its kill lifted (and put back afterwards).
  bool Revive() { return FKilled.exchange(false, std::memory_order_acq_rel); }
  void LogError(const WideString& Text) override;
  void RestoreContext() override;
  void SaveContext() override;
  void Redirect(const WideString& URL) override;
  void SetContent(const WideString& Text) override;
  void SetContentStream(IUnknown* Stream) override;
  void SetContentType(const WideString& Text) override;
  void SetPersistentCookie(const WideString& Name, const WideString& Value) override;
  void SetCustomHeader(const WideString& Name, const WideString& Value) override;
  void SetResponseDate(double Value) override;
  void SetResponseExpires(double Value) override;
  void SendResponse() override;
  void PushCallStack(const WideString& Line) override;
  void PopCallStack() override;
  void WriteToClient(const WideString& Text) override;
  TComPtr<IXMLContext> GetContext() override { return FContext; }
  [[noreturn]] void RaiseError(const WideString& Code, const WideString& Text) override;
  WideString GetErrorCode() override { return FErrorCode; }
  void ClearErrors() override;
  TComPtr<IXMLCursor> GetProfileDoc() override { return FProfileDoc; }
  TComPtr<IXMLCursor> GetSessionDoc() override { return FSessionDoc; }
  void SaveFile(int32_t Index, const WideString& Destination) override;
  // Empties the list; the temporary files it named still go when the
  // request ends.
  void ClearFiles() override;
  void SendFile(const WideString& FileName, bool Preload) override;

  // ---- IXMLRequest2 ----
  void Assign(IXMLRequest2* Source) override;
  void DebugDump(IXMLInstruction* Instruction, const WideString& Event, IUnknown* Reserved1, IXMLCursor* OutputDoc,
                 IUnknown* Reserved2, IXMLCursor* Node) override;
  void DebugStep(const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,
                 IXMLInstruction* Instruction, const WideString& Event, IUnknown* Reserved1, IXMLCursor* OutputDoc,
                 IUnknown* Reserved2, IXMLCursor* Node) override;
  void DebugException(const WideString& Name, const WideString& Operation, IXMLInstruction* Instruction,
                      IXMLCursor* OutputDoc, IXMLCursor* Node, const WideString& Message) override;
  void DebugStepSimple(const WideString& Name, IXMLCursor* OutputDoc, IXMLCursor* Node) override;
  void DebugStack(const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,
                  bool Summary) override;
  void DebugUnstack() override;
  void AddAsyncRequest(const WideString& Action) override;
  TWideStrings* GetRequestPath() override { return &FRequestPath; }
  TXMLRequest* GetSelf() override { return this; }
  // The waiting list (a pool's, opaque here) a web request was put in when
  // it arrived, before it was handed in: its wait counts from then. The
  // wait that takes the request over clears it. Written and read by the
  // thread that has the request in hand.
  void* ArrivalQueue = nullptr;
  WideString GetAction() override { return FAction; }
  bool GetAsync() override { return FAsync; }
  WideString GetRequestFileName() override { return FRequestFileName; }
  TWideStrings* GetCallStack() override { return &FCallStack; }
  WideString GetContent() override;
  TStream* GetContentStream() override { return FContentStream.get(); }
  std::vector<TComPtr<IXMLContext>>* GetSavedContexts() override { return FSavedContexts.get(); }
  TWideStrings* GetCookies() override { return &FCookies; }
  double GetCreationTime() override { return FCreationTime; }
  WideString GetElapsed() override;
  bool GetDebug() override { return FDebug; }
  int64_t GetWaitStart() override { return FWaitStart; }
  WideString GetErrorCodeDirect() override { return FErrorCode; }
  std::vector<TComPtr<IXMLRequest2>>* GetAsyncRequests() override { return FAsyncRequests.get(); }
  TWideStrings* GetFiles() override { return &FFiles; }
  TWideStrings* GetHTTPFields() override { return &FHTTPFields; }
  TComPtr<IXMLContext> GetGlobalParams() override { return FGlobalParams; }
  bool GetKilled() override { return IsKilled(); }
  TWideStrings* GetLogErrors() override { return FLogErrors.get(); }
  int32_t GetMaxWaitingTime() override { return FMaxWaitingTime; }
  bool GetProfiler() override { return FProfiler; }
  WideString GetReasonString() override;
  WideString GetRemoteHost() override { return FRemoteHost; }
  TWebRequest* GetWebRequest() override { return FWebRequest; }
  int32_t GetRequestContentLength() override { return FRequestContentLength; }
  int32_t GetRequestContentRead() override { return FRequestContentRead; }
  int32_t GetRequestNo() override { return FRequestNo; }
  TWebResponse* GetWebResponse() override { return FWebResponse; }
  int32_t GetResponseContentLength() override { return FResponseContentLength; }
  bool GetIsHead() override { return FIsHead; }
  TWideStrings* GetServiceStack() override { return &FServiceStack; }
  int64_t GetStartTicks() override { return FStartTicks; }
  double GetStartTime() override { return FStartTime; }
  int32_t GetStatusCode() override;
  WideString GetRequestField(const WideString& Name) override;
  uintptr_t GetThread() override { return FThread; }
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
  void SetCookies(TWideStrings* Value) override;
  void SetDebug(bool Value) override;
  void SetProfiler(bool Value) override;
  void SetWaitStart(int64_t Value) override { FWaitStart = Value; }
  void SetHTTPFields(TWideStrings* Value) override;
  void SetGlobalParams(IXMLContext* Value) override { FGlobalParams = Value; }
  void SetMaxWaitingTime(int32_t Value) override { FMaxWaitingTime = Value; }
  void SetReasonString(const WideString& Value) override;
  void SetRemoteHost(const WideString& Value) override { FRemoteHost = Value; }
  void SetRequestContentLength(int32_t Value) override { FRequestContentLength = Value; }
  void SetRequestContentRead(int32_t Value) override { FRequestContentRead = Value; }
  void SetSessionDoc(IXMLCursor* Value) override { FSessionDoc = Value; }
  void SetStartTime(double Value) override { FStartTime = Value; }
  void SetStatusCode(int32_t Value) override;
  void SetResponseLastModified(double Value) override;
  void SetProfileDoc(IXMLCursor* Value) override { FProfileDoc = Value; }
  void SetThread(uintptr_t Value) override { FThread = Value; }
  void StackXMLService(const WideString& Name) override;
  void UnstackXMLService(const WideString& Name) override;

  // ---- ITraceRequest ----
  int32_t GetRequestNo() const override { return FRequestNo; }
  const ITraceValues& GetTraceContext() const override { return FTraceValues; }

  // The context object itself (the request always has one).
  TXMLContext& ContextObject() const { return *FContext; }
  // The text kept only through snapshots.
  WideString GetEntryContext() const { return FEntryContext; }
  void SetEntryContext(const WideString& Value) { FEntryContext = Value; }
  // The file SendResponse streams (empty: none).
  WideString GetFileToSend() const { return FFileToSend; }
  // Takes the stream as the content stream, as SetContentStream does.
  void SetContentStream(std::unique_ptr<TStream> stream);
  // SetContent with the text given as UTF-8 bytes, which are taken over:
  // the web response gets their 8-bit text at once, GetContent their
  // UTF-16 text when it is first asked for.
  void SetContentUtf8(std::string Text);
  // Folders that SendFile may send from and SaveFile may write to (set by
  // the host on every request: the application's root, data and temporary
  // folders). Once set, a file outside all of them is refused, and a list
  // without folders refuses every file. Never set (requests built inside the
  // server): the callers confine the names themselves.
  void SetFileRoots(std::vector<WideString> roots) {
    FFileRoots = std::move(roots);
    FFileRootsSet = true;
  }
  const std::vector<WideString>& FileRoots() const { return FFileRoots; }
  bool FileRootsSet() const { return FFileRootsSet; }

 protected:
  // ---- state of the response output ----
  WideString FContent;
  std::string FContentUtf8;                 // the content, when it was set as UTF-8 and not read since
  bool FContentInUtf8 = false;              // FContent is still to be made of FContentUtf8
  std::unique_ptr<TStream> FContentStream;  // owned until handed to the web response
  WideString FFileToSend;
  int32_t FResponseContentLength = 0;
  std::vector<WideString> FFileRoots;
  bool FFileRootsSet = false;
  // The file as the content stream, with its date, type and disposition.
  void StreamFile(const WideString& FileName, bool InMemory);
  // Global Tavrik_GZIP "1", context Tavrik_GZIP not "0", client accepts gzip.
  bool GZipAccepted();
  // Source, gzip-compressed, becomes the response's content stream.
  void CompressContent(TStream& source, TWebResponse& response);
  // Raises unless the path lies inside one of FFileRoots (once they are set).
  void CheckFileRoot(const WideString& operation, const WideString& path) const;

  // ---- state of the debugger and profiler ----
  bool FDebug = false;
  bool FProfiler = false;
  // Item ID to an owned TStatsObject; made by SetProfiler.
  std::unique_ptr<TWideStrings> FProfilerStats;
  // Finishes the profiler document; called by the destructor, never raises there.
  void SaveProfilerDoc(bool reraise);
  // The debugger or profiler document, made on first need (none when not allowed).
  TComPtr<IXMLCursor> CreateDebugDoc();
  // The document of the context (Tavrik_DebugDoc), made when asked and absent.
  TComPtr<IXMLCursor> DebugDoc(bool create);

  // The web response when this request may send (not asynchronous), else none.
  TWebResponse* ClientResponse() const { return FAsync ? nullptr : FWebResponse; }

 private:
  // Reads the context for trace lines.
  class TTraceContext : public ITraceValues {
   public:
    explicit TTraceContext(const TXMLRequest& owner) : FOwner(owner) {}
    WideString GetValue(std::u16string_view name) const override;

   private:
    const TXMLRequest& FOwner;
  };

  void DeleteUploadedFiles();
  // The Request element of InternalSaveToXML (masked) and of SaveToFile (whole).
  void SaveRequestElement(IXMLCursor* Cursor, bool masked);
  WideString ServiceNames() const;  // comma text of the XMLService names

  WideString FAction;
  bool FAsync = false;
  WideString FRequestFileName;
  TWideStrings FCallStack;
  // Guards FCallStack's pushes, pops and reads: the administration reads a
  // running request's stack from another thread.
  std::mutex FCallStackLock;
  TWideStrings FRequestPath;
  TComPtr<TXMLContext> FContext;
  std::unique_ptr<std::vector<TComPtr<IXMLContext>>> FSavedContexts;
  TWideStrings FCookies;
  TDateTime FCreationTime = 0;
  int64_t FWaitStart = 0;
  WideString FEntryContext;
  WideString FErrorCode;
  std::unique_ptr<std::vector<TComPtr<IXMLRequest2>>> FAsyncRequests;
  TWideStrings FFiles;
  // Temporary files this request received through Assign: the request that
  // got them from the host deletes them, never a copy.
  std::set<WideString> FBorrowedFiles;
  // Temporary files that ClearFiles took off the list: deleted with the others.
  std::vector<WideString> FClearedFiles;
  TWideStrings FHTTPFields;
  std::atomic<bool> FKilled{false};
  TComPtr<IXMLContext> FGlobalParams;
  std::unique_ptr<TWideStrings> FLogErrors;
  int32_t FMaxWaitingTime = 2000;
  TComPtr<IXMLCursor> FProfileDoc;
  TWebRequest* FWebRequest;
  int32_t FRequestContentLength = 0;
  int32_t FRequestContentRead = 0;
  int32_t FRequestNo = 0;
  TWebResponse* FWebResponse;
  WideString FRemoteHost;
  TComPtr<IXMLCursor> FSessionDoc;
  bool FIsHead = false;
  TWideStrings FServiceCounts;
  TWideStrings FServiceStack;
  int64_t FStartTicks = 0;
  TDateTime FStartTime = 0;
  uintptr_t FThread = 0;
  TTraceContext FTraceValues{*this};
};
