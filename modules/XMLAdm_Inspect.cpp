// Inspection and utility actions: the error page, format settings, threads,
// requests, request dumps, uploads, the menu, queued files and ping.
#include "app_server/XMLAppSecurity.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"
#include "platform/win/Escape.h"
#include "platform/win/Locale.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLInstrProgress.h"

namespace XMLAdm {

namespace {

// Callers use the result without a null test: no current request, and a request without the
// IXMLRequest2 interface, both end in the exception.
TComPtr<IXMLRequest2> CurrentRequest(TdmdXMLAdm& Adm) {
  TComPtr<IXMLRequest> request = Adm.GetXMLRequest();
  TComPtr<IXMLRequest2> request2 = request ? request.As<IXMLRequest2>() : nullptr;
  if (!request2) throw Exception(u"No request is being served");
  return request2;
}

// A value of the error page: only what the server's own dispatch of the
// page set. A client that asks for the page directly gets nothing of what
// it sent shown back as an error.
WideString ErrorPageValue(TdmdXMLAdm& Adm, const WideString& Name) {
  TComPtr<IXMLRequest2> request = CurrentRequest(Adm);
  // The empty string stands both for a request that is not internal and for a value that was not
  // set. FormErrorBeforeXMLService relies on this and treats empty as nothing to do.
  if (!IsInternalRequest(request.get())) return WideString();
  return ServerContextValue(request->GetContext().get(), Name);
}

// The Name=Value items of a comma text as Element children (Name, Value) of
// a new Plural element of Parent.
void AddNameValueList(IXMLCursor* Parent, const WideString& CommaText, const WideString& Plural,
                      const WideString& Element) {
  // The comma text "a=1,b=2" gives two Element children, one with Name a and Value 1, the other
  // with Name b and Value 2. The Plural element is appended before the loop, so it is present even
  // when there are no items.
  TWideStrings items;
  items.SetCommaText(CommaText);
  TComPtr<IXMLCursor> list = Parent->AppendChild(Plural, WideString());
  for (int i = 0; i < items.GetCount(); ++i) {
    TComPtr<IXMLCursor> item = list->AppendChild(Element, WideString());
    item->AppendChild(u"Name", items.GetName(i));
    item->AppendChild(u"Value", items.GetValueFromIndex(i));
  }
}

// Answers the full path to queue, or throws. The folder test runs on the combined path, so
// relative and absolute names pass the same check: with the folder C:\Q, "a.xml" becomes
// C:\Q\a.xml, while D:\a.xml is refused.
WideString QueueFileName(const WideString& QueueFolder, const WideString& FileName) {
  if (QueueFolder.empty()) throw Exception(u"The asynchronous queue keeps no files");
  if (FileName.empty()) throw Exception(u"No file to queue");
  WideString path = IsRelativePath(FileName) ? PathCombine(QueueFolder, FileName) : FileName;
  if (!win::InsideFolder(path, QueueFolder)) throw Exception(u"File is outside the queue folder: " + FileName);
  return path;
}

// The number is the object's address in decimal, so two live events never share one. The parameter
// must stay a reference: a copy would give the address of the copy.
WideString EventNumber(const TEvent& Event) { return IntToStrW(int64_t(reinterpret_cast<uintptr_t>(&Event))); }

}  // namespace

// ---- the error page ----

void FormErrorBeforeXMLService(TdmdXMLAdm& Adm, IXMLService*, bool& Handled) {
  // Takes over only when the failed page was already sending progress output. Otherwise Handled
  // keeps its value and the error document is left to FormErrorAfterXMLGram.
  if (ErrorPageValue(Adm, names::kProgressCurrent).empty()) return;
  TComPtr<IXMLRequest2> request = CurrentRequest(Adm);
  // The message goes into a quoted script argument of a page already
  // streaming: quotes, backslashes, line breaks and markup are escaped.
  const WideString message = EscapeScriptStringText(ErrorPageValue(Adm, u"ExceptionMessage"));
  // The script call is written before the footer, so it still lands inside the page being
  // streamed.
  request->WriteToClient(u"<script>SEL('" + message + u"');</script>");
  const WideString footer = FindTemplateFile(Adm.GetXMLPath(), names::kProgressFooterHtml);
  SendProgressTemplate(request.get(), request->GetContext().get(), footer);
  // Set last, so an exception while the message or the footer is being sent leaves Handled as it
  // was.
  Handled = true;
}

void FormErrorAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  if (!IsInternalRequest(CurrentRequest(Adm).get())) return;
  TComPtr<TXMLCursor> document = MakeCom<TXMLCursor>();
  // The stored exception is XML text and is parsed into a document of its own first. Selecting "*"
  // then copies its root element, rather than the document around it, into the output.
  document->LoadXML(ErrorPageValue(Adm, names::kExceptionXML));
  OutputDoc->AppendXMLCursor(document->Select(u"*").get());
  // No script escaping here, unlike in FormErrorBeforeXMLService: the message becomes the value of
  // an element, not a script argument.
  SetChild(OutputDoc, u"ExceptionMessage", ErrorPageValue(Adm, u"ExceptionMessage"));
}

// ---- format settings, ping, queued files ----

void Tavrik_FormatSettingsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  const TFormatSettings& fs = FormatSettings();
  SetChild(OutputDoc, u"ShortDateFormat", fs.ShortDateFormat);
  SetChild(OutputDoc, u"LongDateFormat", fs.LongDateFormat);
  SetChild(OutputDoc, u"ShortTimeFormat", fs.ShortTimeFormat);
  SetChild(OutputDoc, u"LongTimeFormat", fs.LongTimeFormat);
  // The separator is a single character, so a string of length one is built from it.
  SetChild(OutputDoc, u"DecimalSeparator", WideString(1, fs.DecimalSeparator));
  SetChild(OutputDoc, u"UserAgent", RequestValue(Adm, names::kUserAgent));
}

void Tavrik_PingBeforeXMLService(TdmdXMLAdm& Adm, IXMLService*, bool& Handled) {
  CurrentRequest(Adm)->SetContent(names::kPONG);
  Handled = true;
}

void Tavrik_EnqueueFileBeforeXMLService(TdmdXMLAdm& Adm, IXMLService*, bool& Handled) {
  TXMLAsyncThread* async = Application().GetAsyncThread();
  if (!async) throw Exception(u"No Async thread");
  // Only a request file of the queue's own folder is queued: anything else
  // would run a request the server never saved.
  async->Queue.EnqueueFile(QueueFileName(async->Queue.Directory(), RequestValue(Adm, u"FileName")));
  // Reached only once EnqueueFile has returned. A missing thread, an empty name or a path outside
  // the folder has already left by exception, so the client sees "1" only for a file that was
  // handed over.
  TComPtr<IXMLRequest2> request = CurrentRequest(Adm);
  request->SetContentType(u"text/html");
  request->SetContent(u"1");
  Handled = true;
}

// ---- threads and requests ----

void Tavrik_ListThreadsAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  // Two locks, taken in this order: the outer one keeps the registry itself in place, the inner
  // one its thread list. Code that needs both must take them in the same order, or the two can
  // deadlock.
  TLock registryLock(ThreadRegistryLock);
  TThreadRegistry* registry = ThreadRegistry.get();
  if (!registry) return;
  TLock lock(registry->Lock);
  TComPtr<IXMLCursor> threads = OutputDoc->AppendChild(u"Threads", WideString());
  // The count is read under the same lock as the rows, so the two agree. Without a registry there
  // is no Threads element at all; with an empty one there is a Threads element with Count 0.
  threads->SetAttribute(u"Count", IntToStrW(int32_t(registry->Threads.size())));
  for (TXMLThread* thread : registry->Threads) {
    TComPtr<IXMLCursor> node = threads->AppendChild(u"Thread", WideString());
    SetChild(node.get(), u"ID", IntToStrW(thread->ID));
    SetChild(node.get(), u"DateCreated", DateToStr(thread->StartTime));
    SetChild(node.get(), u"TimeCreated", TimeToStr(thread->StartTime));
    SetChild(node.get(), u"Name", thread->ThreadClassName());
    SetChild(node.get(), u"Infos", thread->Infos);
    bool suspended = false;
    // Only collection threads can be suspended; other kinds report 0. Collection is loaded once
    // into a local, so the null test and the use see the same pointer even if the thread changes
    // it in between.
    if (auto* dispatch = dynamic_cast<TCustomXMLCollectionThread*>(thread))
      if (TXMLCollection* collection = dispatch->Collection.load()) suspended = collection->Suspended;
    SetChild(node.get(), u"Suspended", suspended ? u"1" : u"0");
  }
}

void Tavrik_ListRequestsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  const bool skipCallStack = RequestValue(Adm, u"SkipCallStack") == u"1";
  // The list holds plain pointers, so the lock stays held until the last row is written.
  TLock lock(RequestListLock);
  TComPtr<IXMLCursor> requests = OutputDoc->AppendChild(u"Requests", WideString());
  requests->SetAttribute(u"Count", IntToStrW(int32_t(RequestList.size())));
  for (TXMLRequest* r : RequestList) {
    TComPtr<IXMLCursor> node = requests->AppendChild(u"Request", WideString());
    TComPtr<IXMLContext> context = r->GetContext();
    SetChild(node.get(), u"ID", IntToStrW(r->GetRequestNo()));
    SetChild(node.get(), u"Async", r->GetAsync() ? u"1" : u"0");
    SetChild(node.get(), u"DateCreated", DateToStr(r->GetCreationTime()));
    SetChild(node.get(), u"TimeCreated", TimeToStr(r->GetCreationTime()));
    SetChild(node.get(), u"RequestContentLength", IntToStrW(r->GetRequestContentLength()));
    SetChild(node.get(), u"RequestContentReadClient", IntToStrW(r->GetRequestContentRead()));
    SetChild(node.get(), u"Action", context->GetValue(u"Action"));
    SetChild(node.get(), u"RemoteHost", context->GetValue(u"Request.RemoteHost"));
    SetChild(node.get(), names::kUserID, GetRequestUserID(r->GetTraceContext()));
    SetChild(node.get(), u"ResponseContentLength", IntToStrW(r->GetResponseContentLength()));
    SetChild(node.get(), u"ResponseContentWriteClient", u"0");
    if (!skipCallStack) ProcessMultiLine(Adm, node.get(), u"CALLSTACK", r->GetCallStackText());
  }
}

// The events of the dispatch threads have no system handles here: each is
// shown by the number that identifies it inside the process.
void Tavrik_ThreadsEventsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  // The pool's collections are reached through this object, which lives until the handler returns
  // and so covers the whole loop.
  TPoolCollections collections(RequestPool(Adm));
  TComPtr<IXMLCursor> threads = OutputDoc->AppendChild(u"Threads", WideString());
  for (TXMLCollection* collection : collections.List()) {
    TComPtr<IXMLCursor> node = threads->AppendChild(u"Thread", WideString());
    TCustomXMLCollectionThread* thread = collection->GetDispatchThread();
    if (!thread) continue;  // a collection without a dispatch thread: an empty row
    SetChild(node.get(), u"StartEventName", thread->StartEventName);
    SetChild(node.get(), u"FinishEventName", thread->FinishEventName);
    SetChild(node.get(), u"StartEventHandle", EventNumber(thread->StartEvent));
    SetChild(node.get(), u"FinishEventHandle", EventNumber(thread->FinishEvent));
  }
}

void Tavrik_DumpRequestBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  int64_t index = 0;
  // Missing text, text that is not a number and values beyond 32 bits all select collection 0:
  // 4294967296 parses, but its 32-bit cast is 0, which differs. A value such as -1 survives this
  // line and is refused by the range check below.
  if (!TryStrToInt64W(RequestValue(Adm, u"XMLCollectionNo"), index) || index != int32_t(index)) index = 0;
  // Declared outside the block so that this counted reference keeps the request alive after the
  // collections object is gone. The slower dump then runs without holding that object.
  TComPtr<IXMLRequest2> served;
  {
    TPoolCollections collections(RequestPool(Adm));
    if (index < 0 || index >= collections.Count()) throw Exception(u"Bad index for XMLCollection");
    TComPtr<IXMLRequest> request = collections.List()[size_t(index)]->GetXMLRequest();
    if (request) served = request.As<IXMLRequest2>();
  }
  // A collection that is serving nothing gives no output and no error.
  if (!served) return;
  // The request's state as people may see it: secrets are masked.
  TComPtr<TXMLCursor> dump = MakeCom<TXMLCursor>();
  dump->LoadXML(u"<Dump/>");
  served->InternalSaveToXML(dump.get());
  TComPtr<IXMLCursor> request = dump->Select(u"Request");
  if (request->GetEOF()) return;
  static const std::pair<const char16_t*, const char16_t*> lists[] = {
      {u"HTTPFields", u"HTTPField"}, {u"Cookies", u"Cookie"}, {u"Context", u"Context"}};
  // Each of these children holds its whole list as one comma text and is replaced by a structured
  // list. The text is read before the old child is deleted. The deletion matters for HTTPFields
  // and Cookies, whose new list has the same name as the old child.
  for (const auto& [child, element] : lists) {
    const WideString text = request->GetValue(child);
    TComPtr<IXMLCursor> old = request->Select(child);
    if (!old->GetEOF()) old->Delete();
    AddNameValueList(request.get(), text, WideString(element) + u"s", element);
  }
  TWideStrings stack;
  // The call stack is a comma text of plain lines without names, so it gets a loop of its own. The
  // CallStack child stays beside the new CallStacks element.
  stack.SetCommaText(request->GetValue(u"CallStack"));
  TComPtr<IXMLCursor> stacks = request->AppendChild(u"CallStacks", WideString());
  for (int i = 0; i < stack.GetCount(); ++i) stacks->AppendChild(u"CallStack", stack.Get(i));
  OutputDoc->AppendXMLCursor(request.get());
}

void Tavrik_KillUploadBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const WideString id = RequestValue(Adm, names::kRequestID);
  // An empty id must stop here, since it would equal the empty id of a request that has none.
  if (id.empty()) return;
  TLock lock(RequestListLock);
  for (TXMLRequest* r : RequestList) {
    TComPtr<IXMLContext> context = r->GetContext();
    if (!context || context->GetValue(names::kRequestID) != id) continue;
    // Only a mark in the other request's context: nothing is interrupted here. The first request
    // with the id is marked and the search ends; an unknown id changes nothing.
    context->SetValue(names::kUploadKilled, u"1");
    return;
  }
}

void Tavrik_DumpProfileUserBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  TXMLApplication& app = Application();
  TComPtr<IXMLCursor> profile;
  {
    TLock lock(app.ProfileCacheLock);
    // The key is put in upper case before the lookup, so the letter case of the UserID sent does
    // not matter.
    auto it = app.ProfileCache.find(UpperW(RequestValue(Adm, u"UserID")));
    // Only the document reference is taken under the lock. It keeps the document alive if the
    // cache entry goes away, and the masking below does not hold up other users of the cache.
    if (it != app.ProfileCache.end()) profile = it->second.Document;
  }
  if (!profile) return;
  TComPtr<IXMLCursor> root = profile->Select(u"/*");
  if (root->GetEOF()) return;
  // A profile shown to people keeps no secret in the clear.
  TComPtr<TXMLCursor> masked = MakeCom<TXMLCursor>();
  // Masking works on the XML text and the result is parsed into a new document, so the cached
  // profile keeps its real values.
  masked->LoadXML(MaskSecrets(root->GetNodeXML(), CurrentHiddenNames()));
  OutputDoc->AppendChild(u"User", WideString())->AppendXMLCursor(masked->Select(u"/*").get());
}

// ---- the menu ----

void Tavrik_AdmMenuBeforeInstruction(TdmdXMLAdm& Adm, IXMLInstruction* XMLInstruction, IXMLCursor*, IXMLCursor*,
                                     IXMLCursor*, IXMLCursor*, bool& Skip) {
  // Every instruction other than Traces passes through with Skip untouched.
  if (!XMLInstruction || XMLInstruction->GetName() != u"Traces") return;
  TXMLComponent* menu = Adm.Action(names::kAdmMenu);
  // The menu action's own XML path wins when it has one; otherwise the module's path is used.
  const WideString folder = menu && !menu->GetXMLPath().empty() ? menu->GetXMLPath() : Adm.GetXMLPath();
  if (!win::FileExists(PathCombine(folder, u"Traces.xml"))) Skip = true;
}

void Tavrik_AdmMenuAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  TXMLApplication& app = Application();
  // The Pools element is appended even when the application has no pools.
  TComPtr<IXMLCursor> pools = OutputDoc->AppendChild(u"Pools", WideString());
  for (int32_t i = 0; i < app.GetPoolCount(); ++i) pools->AppendChild(u"Pool", app.GetPool(i)->Name);
}

}  // namespace XMLAdm
