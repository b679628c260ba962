// The exception handler: what a failed request leaves behind (the request
// log, the error record file, the system-log entry) and what it answers
// (the error page, the exception document, a SOAP fault, the XML error
// document or a minimal HTML page).
//
// Secrets stay out of everything written here: every item whose name is
// hidden (the HiddenParams, and every password or session name) is masked
// in the dumps, and the exception document, which a client may see, never
// carries the init parameters at all; only the error record file does,
// masked the same way. A client that may not see the full report (no
// administrator, no server in development) gets the message without server
// paths and statement text (PublicErrorMessage) and no exception class.
#include <syslog.h>

#include <mutex>
#include <string>

#include "app_server/ErrorRecords.h"
#include "app_server/ErrorReportPage.h"
#include "app_server/XMLApp.h"
#include "app_server/XMLAppEvents.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/OutputFormats.h"
#include "foundation/PublicMessage.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLHelpers.h"
#include "foundation/XMLRequest.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Escape.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLGramSupport.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLApplication";
constexpr std::u16string_view kCRLF = u"\r\n";

const ITraceRequest* TraceOf(IXMLRequest2* request) { return request ? request->GetSelf() : nullptr; }

// The field whose value a check of the script refused
// (Tavrik_ExceptionField, set where the check fails); empty: none.
WideString RefusedField(IXMLRequest2* Request) {
  TComPtr<IXMLContext> context = Request->GetContext();
  return context ? context->GetValue(names::kExceptionField) : WideString();
}

// The HTTP status of a failed request, so that clients, monitors and
// caches tell a failure from a page: an action nobody serves or a file the
// file-sending action does not have 404, a refused access (a file or folder
// the utility module does not hand out or write to) or a login that is
// needed 403, a login the throttle holds back 429 (its Retry-After set where
// it was held back), a method the action does not take 405, a value the
// script's checks refused or a generator step out of range 400, the endings
// of the pool's wait and what the server cannot do now (the request's error
// code kServiceUnavailableCode) 503 (to be tried again), any other failure
// 500. Other ends of processing (ETavrikExit) keep the status the request
// has.
void SetFailureStatus(const Exception& E, IXMLRequest2* Request) {
  const WideString& message = E.Message();
  if (Request->GetErrorCode() == kServiceUnavailableCode) {
    Request->SetStatusCode(503);
    Request->SetCustomHeader(u"Retry-After", IntToStrW(kRetryAfterSeconds));
    return;
  }
  if (dynamic_cast<const ETavrikExit*>(&E)) {
    if (message == u"WAIT_TIMEOUT" || message == u"WAIT_ABANDONED" || message == u"Timeout" ||
        message == u"RequestKilled") {
      Request->SetStatusCode(503);
      Request->SetCustomHeader(u"Retry-After", IntToStrW(kRetryAfterSeconds));
    } else if (message.starts_with(u"Component \"") && message.ends_with(u"\" not found.")) {
      Request->SetStatusCode(404);
    }
    return;
  }
  const WideString code = Request->GetErrorCode();
  // An action asked for with a method it does not take (its Allow header
  // is set), and a value the script's checks refused (the field is named):
  // the client's mistakes.
  if (code == names::kMETHOD_NOT_ALLOWED) {
    Request->SetStatusCode(405);
    return;
  }
  if (!RefusedField(Request).empty()) {
    Request->SetStatusCode(400);
    return;
  }
  if (code == names::kACCESS_DENIED || code == names::kAUTHENTICATION_REQUIRED || code == names::kUNKNOWN_USER ||
      code == u"ERR_SEND_FILE_NOT_ALLOWED" || code == u"ERR_SEND_FOLDER_NOT_ALLOWED" ||
      code == u"ERR_RELATIVE_PATH_NOT_ALLOWED")
    Request->SetStatusCode(403);
  else if (code == kLoginThrottled) Request->SetStatusCode(429);
  else if (code == u"ERR_INVALID_GENERATOR_STEP" || code == u"ERR_GENERATOR_STEP_TOO_LARGE")
    Request->SetStatusCode(400);
  else if (code == kNoFileToSend) Request->SetStatusCode(404);
  else Request->SetStatusCode(500);
}

WideString Element(const WideString& name, const WideString& text) {
  return u"<" + name + u">" + EscapeHtmlText(CutDumpedValue(text)) + u"</" + name + u">";
}

WideString CDataElement(const WideString& name, const WideString& text) {
  return u"<" + name + u"><![CDATA[" + EscapeCDATA(CutDumpedValue(text)) + u"]]></" + name + u">";
}

// A log file name that stays inside the log folder: no drive, no root, no "..".
bool SafeLogFileName(const WideString& name) {
  if (name.empty() || !IsRelativePath(name)) return false;
  if (name[0] == u'\\' || name[0] == u'/') return false;
  if (name.find(u':') != WideString::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of(u"\\/", start);
    if (name.substr(start, end == WideString::npos ? WideString::npos : end - start) == u"..") return false;
    if (end == WideString::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// ---- the system log ------------------------------------------------------------------------------

void WriteSystemLog(const WideString& Ident, const WideString& Message) {
  static std::mutex lock;
  static std::string ident;  // openlog keeps the pointer
  std::lock_guard<std::mutex> guard(lock);
  const std::string wanted = Ident.empty() ? std::string("tavrik") : WideToUtf8(Ident);
  if (ident != wanted) {
    ident = wanted;
    ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  }
  ::syslog(LOG_ERR, "%s", WideToUtf8(MaskSecrets(Message, CurrentHiddenNames())).c_str());
}

// ---- the dumps -----------------------------------------------------------------------------------

namespace {

struct TRequestDumps {
  WideString InitParams, Cookies, HTTPParams, CurrentContext;
};

// Every item of a hidden name keeps its name and loses its value.
void MaskHiddenItems(TWideStrings& list, const std::vector<WideString>& hidden) {
  for (int i = 0; i < list.Count(); ++i) {
    const WideString name = list.GetName(i);
    if (!name.empty() && IsSecretName(name, hidden)) list.SetValueFromIndex(i, WideString(kSecretMask));
  }
}

WideString Dump(TWideStrings& list, const std::vector<WideString>& hidden, const WideString& root) {
  MaskHiddenItems(list, hidden);
  CutDumpedValues(list);
  return StringsToXML(list, root, u"ContextItem");
}

WideString DumpContext(IXMLContext* context, const std::vector<WideString>& hidden, const WideString& root) {
  TWideStrings list;
  if (context) ContextToStrings(list, context);
  return Dump(list, hidden, root);
}

WideString DumpList(const TWideStrings* source, const std::vector<WideString>& hidden, const WideString& root) {
  TWideStrings list;
  if (source) list.Assign(*source);
  return Dump(list, hidden, root);
}

}  // namespace

// ---- the handler ----------------------------------------------------------------------------------

namespace {

// One run of HandleException.
struct TExceptionReport {
  TXMLApplication& App;
  const Exception& E;
  IXMLRequest2* Request;
  TComPtr<IXMLContext> Context;
  std::vector<WideString> Hidden;
  TRequestDumps Dumps;
  WideString LogFile;
  WideString Message;     // E's message as this client may see it: secrets masked, and without the full
                          // report no server paths and no statement text either
  WideString LogMessage;  // E's message with every secret masked, for the system log

  const TOutputFormat& Format() const { return OutputFormatOf(Context->GetValue(names::kOutputFormat)); }

  WideString Addresses() const {
    return CDataElement(u"URL", Context->GetValue(u"Request.URL")) + WideString(kCRLF) +
           CDataElement(u"Referer", Context->GetValue(u"Request.Referer")) + WideString(kCRLF) +
           CDataElement(u"RemoteHost", Context->GetValue(u"Request.RemoteHost"));
  }

  void DumpRequestState() {
    Dumps.InitParams = DumpContext(App.InitParams.get(), Hidden, u"InitParams");
    Dumps.Cookies = DumpList(Request->GetCookies(), Hidden, u"Cookies");
    Dumps.HTTPParams = DumpList(Request->GetHTTPFields(), Hidden, u"HTTPParams");
    Dumps.CurrentContext = DumpContext(Context.get(), Hidden, u"CurrentContext");
  }

  // Only an administrator, or anyone on a server in development, sees the
  // request's log, values and the server's paths; everybody else gets the
  // error code and the first log line (the exception's own message).
  bool FullDisclosure = false;

  // The document a client may see: no init parameters.
  WideString ExceptionDocument() const {
    const WideString crlf(kCRLF);
    if (!FullDisclosure) {
      const WideString code = Request->GetErrorCode();
      return u"<document>" + crlf + Element(u"ContactEmail", App.InitParam(names::kContactEMail)) + crlf +
             Element(u"ErrorCode", code.empty() ? Message : code) + crlf + FieldElement() + u"<LogItems>" +
             CDataElement(u"LogItem", Message) + u"</LogItems>" + crlf + u"</document>";
    }
    return u"<document>" + crlf + Element(u"ContactEmail", App.InitParam(names::kContactEMail)) + crlf +
           Element(u"LogFile", LogFile) + crlf + FieldElement() + Request->GetLogItems() + crlf + Dumps.Cookies + crlf +
           Dumps.HTTPParams + crlf + Dumps.CurrentContext + crlf + Addresses() + crlf + u"</document>";
  }

  // The field a check refused (Tavrik_ExceptionField), as an element and a
  // line break; empty for other failures.
  WideString Field() const { return RefusedField(Request); }
  WideString FieldElement() const {
    const WideString field = Field();
    return field.empty() ? WideString() : Element(u"Field", field) + WideString(kCRLF);
  }

  WideString ErrorRecord() const {
    const WideString crlf(kCRLF);
    WideString record = u"<Log>" + Request->GetLogItems() + u"<ExtraData>" + Dumps.InitParams + crlf + Dumps.Cookies +
                        crlf + Dumps.HTTPParams + crlf + Dumps.CurrentContext + crlf;
    const WideString addresses = Addresses();
    if (!addresses.empty()) record += addresses + crlf;
    return record + u"</ExtraData></Log>";
  }

  void SendExceptionXML(const WideString& document) {
    Request->SetContentType(u"text/xml");
    Request->SetContent(document);
  }

  void SendMinimalHTML() {
    Request->SetCustomHeader(u"Cache-control", u"no-cache");
    const WideString field = Field();
    Request->SetContent(u"<html><body>" + EscapeHtmlText(Message) +
                        (field.empty() ? WideString() : u"<p>Field: " + EscapeHtmlText(field) + u"</p>") +
                        u"</body></html>");
  }

  // SOAP 1.1 (4.4, 6.2): the fault's children are unqualified, and a fault
  // goes with status 500, so that SOAP clients read its code and text.
  void SendSOAPFault() {
    Request->SetStatusCode(500);
    Request->SetContentType(u"text/xml");
    Request->SetContent(
        u"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        u"SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
        u"<faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
        EscapeHtmlText(Message) + u"</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  }

  void ShowFormError(const WideString& document) {
    if (Context->GetValue(names::kDisplayFormError) == u"0") {
      SendExceptionXML(document);
      return;
    }
    TXMLCollectionPool* admin = App.FindPool(u"TavrikAdm");
    if (admin && SameTextW(admin->Name, u"TavrikAdm") && admin->Count() > 0) {
      Context->SetValue(u"ExceptionMessage", Message);
      // The error page is the administration module's, through the
      // stylesheet its services file gives: not the one the failed
      // request (or its client) chose for its own page.
      Context->SetValue(names::kXSLFile, WideString());
      Context->SetValue(names::kFormatter, WideString());
      // A killed request's own work is over; its error page is work of its
      // own, which neither the pool's wait nor the script's checks may end
      // for that kill. The kill is put back afterwards.
      TXMLRequest* self = Request->GetSelf();
      const bool killed = self && self->Revive();
      try {
        App.DispatchLocalRequest(Request, u"FormError");
      } catch (...) {
        if (killed) self->Kill();
        throw;
      }
      if (killed) self->Kill();
      return;
    }
    Request->SetContentType(u"text/html");
    if (FullDisclosure) {
      // The server's own page of the report, whatever the pools are called.
      Request->SetCustomHeader(u"Cache-control", u"no-cache");
      Request->SetContent(BuiltInErrorReportPage(document, Message));
      return;
    }
    SendMinimalHTML();
  }

  void BuildExceptionDocument() {
    if (Format().Errors == TOutputErrors::SOAPFault) {
      SendSOAPFault();
      return;
    }
    Context->SetValue(names::kException, Message);
    const WideString document = ExceptionDocument();
    Context->SetValue(names::kExceptionXML, document);
    try {
      ShowFormError(document);
    } catch (...) {
      SendExceptionXML(document);
    }
    Context->SetValue(names::kExceptionXML, WideString());
  }

  void SaveEventLog() {
    if (App.ServerSettings().SaveEventLogNT) App.ReportNTEvent(LogMessage);
    if (Context->GetValue(names::kSaveEventLog) == u"1") App.SaveRequestError(Request, ErrorRecord(), LogFile);
  }

  void FullReport() {
    if (FullDisclosure) Request->SetCustomHeader(u"ExceptionClass", E.ClassNameW());
    Context->SetValue(names::kSaveEventLog, App.ServerSettings().SaveEventLog ? u"1" : u"0");
    LogFile = Context->GetValue(names::kExceptionLogFileName);
    if (!SafeLogFileName(LogFile)) LogFile = UniqueFileName(u"yyyymmdd", u".log");
    DumpRequestState();
    try {
      BuildExceptionDocument();
    } catch (...) {
      SaveEventLog();
      throw;
    }
    SaveEventLog();
  }

  void ShortResponse() {
    switch (Format().Errors) {
      case TOutputErrors::SOAPFault:
        SendSOAPFault();
        break;
      case TOutputErrors::XMLResponse:
        SendErrorResponse(Request, Message);
        break;
      case TOutputErrors::HTMLPage:
        SendMinimalHTML();
        break;
    }
  }
};

}  // namespace

void TXMLApplication::HandleException(const Exception& E, IXMLRequest2* Request) noexcept {
  if (!Request) return;
  try {
    Request->AddLogItem(E.Message());
    if (ServerSettings().LogRequest && LogLevelError)
      TraceError(LogSettings, TraceOf(Request), kSource,
                 u"TXMLApplication.HandleException for exception: " + CutDumpedValue(E.Message()));
    if (DoApplicationException(E, Request)) return;
    SetFailureStatus(E, Request);
    TExceptionReport report{*this, E, Request, Request->GetContext(), {}, {}, {}, {}, {}};
    for (int i = 0; i < HiddenParams.Count(); ++i) report.Hidden.push_back(HiddenParams[i]);
    report.FullDisclosure = MayShowFullErrorReport(Request);
    report.LogMessage = CutDumpedValue(MaskSecrets(E.Message(), report.Hidden));
    report.Message =
        report.FullDisclosure ? report.LogMessage : CutDumpedValue(PublicErrorMessage(E.Message(), report.Hidden));
    const bool quiet = dynamic_cast<const ETavrikExit*>(&E) != nullptr;
    if (!quiet && report.Context->GetValue(names::kFormError) != u"0") report.FullReport();
    else report.ShortResponse();
  } catch (const Exception& e) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, TraceOf(Request), kSource,
                   u"TXMLApplication.HandleException - Unhandled error: " + e.Message());
  } catch (...) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, TraceOf(Request), kSource,
                   u"TXMLApplication.HandleException - Unhandled error: " + CurrentExceptionMessage());
  }
}

// Listeners and code handlers get the message and the decision so far.
bool TXMLApplication::DoApplicationException(const Exception& E, IXMLRequest2* Request) {
  TXMLApplicationOnExceptionEventArgs args;
  return FireApplicationEvent<TXMLApplicationOnExceptionEventArgs>(
      *this, Request, aeOnException, args,
      [](TCustomXMLApplicationEvents* l, IDispatch* sender, TXMLApplicationOnExceptionEventArgs* a) {
        l->OnException(sender, a);
      },
      [&] { args.ExceptionMessage = E.Message(); }, [&] { return args.Handled; }, {u"OnException", WideString()});
}

void TXMLApplication::ReportNTEvent(const WideString& Message) {
  std::function<void(const WideString&, const WideString&)> report;
  {
    TLock lock(FEventSourceLock);
    report = ReportSystemLog;
  }
  if (report) report(InitParam(names::kInstanceName), Message);
}

void TXMLApplication::SaveRequestError(IXMLRequest2* Request, const WideString& Text, const WideString& FileName) {
  const WideString path = ExpandPath(PathCombine(InitParam(names::kLogDir), FileName), RootDir);
  if (LogLevelError) TraceError(LogSettings, TraceOf(Request), u"RequestError", path);
  SaveXMLToFile(Text, path);
  // The folder is bounded: Tavrik_MaxLogDirSize bytes (64 MB by default), oldest records removed first.
  errorrecords::Written(win::MapPath(ExpandPath(InitParam(names::kLogDir), RootDir)), win::MapPath(path),
                        uint64_t(ServerSettings().MaxLogDirSize));
}
