/*
 * Sends an HTTP GET or POST described by a script element and hands the answer on.
 * PrepareFromDOMElement reads the settings; DoProcess expands the address, gathers the parameter
 * values and either sends the request itself, storing or appending the answer, or gives copies to
 * a THTTPInvokeThread, whose answer is dropped. Both ways end in DoHttpRequest. FRequestUrl holds
 * the address during a synchronous send, so that the client's log handlers can shorten it in their
 * text.
 */
#include "script_engine/HTTPInvoke.h"

#include <cctype>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "net/XMLHTTP.h"
#include "platform/win/Escape.h"
#include "platform/win/Kernel.h"
#include "script_engine/SoapOperation.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

namespace {

// Longest form line a trace shows whole: 128 characters stay as they are, 129 are cut to 128 and
// "..." is added.
constexpr size_t kTraceLineLimit = 128;

bool LevelOn(int level) {
  return level == 1 ? LogLevelError : level == 2 ? LogLevelWarning : level == 3 ? LogLevelInfo : LogLevelDebug;
}

}  // namespace

// ---- unit functions ----------------------------------------------------------------------

void DoHttpRequest(TXMLHTTP& Client, const WideString& Method, const WideString& URL, WideString& Response,
                   const WideString& Password, const WideString& UserName) {
  // Set on every call, even when empty, so that a reused client does not keep the credentials of
  // an earlier request.
  Client.UserName = UserName;
  Client.Password = Password;
  // The comparison is exact: Method must already be in upper case, as PrepareFromDOMElement makes
  // it.
  if (Method == u"POST") Client.Post(URL, Response);
  else if (Method == u"GET") Client.Get(URL, Response);
}

WideString HTTPInvokeRootDir() {
  WideString root = XMLGramRootDir();
  return root.empty() ? GetModulePath() : root;
}

void WriteHTTPInvokeLog(const WideString& Text) noexcept {
  // Nothing may leave this noexcept function, or the program would terminate; Execute calls it
  // from inside its exception handlers.
  try {
    WideString fileName = PathCombine(PathCombine(HTTPInvokeRootDir(), u"Log"), UniqueFileName(u"yyyymmdd", u".log"));
    SaveXMLToFile(u"<Log><LogItem>" + EscapeXmlText(Text) + u"</LogItem></Log>", fileName);
  } catch (...) {  // the log line is lost; the invocation goes on
    TraceSwallowed(u"HTTPInvoke", u"WriteHTTPInvokeLog");
  }
}

WideString DisplayUrl(const WideString& URL) {
  size_t sep = URL.find(u"://");
  size_t from = sep == WideString::npos ? 0 : sep + 3;
  size_t authorityEnd = URL.find_first_of(u"/?#", from);
  if (authorityEnd == WideString::npos) authorityEnd = URL.size();
  WideString text = URL;
  // Searching backwards from the end of the authority takes the last "@" there, so a password
  // containing "@" goes whole and an "@" in the path is not mistaken for the separator.
  size_t at = sep == WideString::npos ? WideString::npos : URL.rfind(u'@', authorityEnd);
  if (at != WideString::npos && at >= from) {
    text = URL.substr(0, from) + URL.substr(at + 1);
    authorityEnd -= at + 1 - from;
  }
  size_t query = text.find_first_of(u"?#", authorityEnd);
  return query == WideString::npos ? text : text.substr(0, query);
}

// Replaces whole addresses before their parts: were the query removed first, the full address
// would no longer be found in the text.
WideString WithoutUrlSecrets(const WideString& Text, const WideString& URL) {
  WideString result = Text;
  const WideString shown = DisplayUrl(URL);
  for (const WideString& form : {URL, MaskUrlPassword(URL)})
    if (form != shown && !form.empty()) result = WideStringReplace(result, form, shown);
  // Parts of the address met apart from it: the query (with its "?") and the user information.
  size_t query = URL.find_first_of(u"?#");
  // A lone "?" or "#" at the end is no query to hide, and replacing it would strip that character
  // from the whole text.
  if (query != WideString::npos && query + 1 < URL.size()) result = WideStringReplace(result, URL.substr(query), u"");
  size_t sep = URL.find(u"://");
  if (sep != WideString::npos) {
    size_t authorityEnd = URL.find_first_of(u"/?#", sep + 3);
    size_t at = URL.rfind(u'@', authorityEnd == WideString::npos ? URL.size() : authorityEnd);
    if (at != WideString::npos && at > sep + 3) {
      WideString user = URL.substr(sep + 3, at + 1 - (sep + 3));
      result = WideStringReplace(result, user, u"");
      // The same user information as MaskUrlPassword writes it, for text in which the password was
      // already masked.
      result = WideStringReplace(result, MaskUrlPassword(URL.substr(0, at + 1)).substr(sep + 3), u"");
    }
  }
  return MaskSecrets(result);
}

WideString URLEncodeParam(const WideString& Value) {
  // The form encoding, with its escapes in lower case ("%" itself is always escaped).
  AnsiString out = URLEncodeFormValue(WideToAnsi(Value));
  // Lowers the two digits after each "%", so "%E9" becomes "%e9", then steps over them; literal
  // letters of the value keep their case.
  for (size_t i = 0; i + 2 < out.size(); ++i)
    if (out[i] == '%') {
      out[i + 1] = char(std::tolower(static_cast<unsigned char>(out[i + 1])));
      out[i + 2] = char(std::tolower(static_cast<unsigned char>(out[i + 2])));
      i += 2;
    }
  return AnsiToWide(out);
}

// Works on the text before it is parsed, so that a Select with plain names can match. "<a
// xmlns="urn:x">" becomes "<a>" and "<p:b>" becomes "<b>". Only tags lose a prefix: attribute
// names and the prefix declarations themselves stay.
WideString StripResponsePrefixes(const WideString& Text) {
  WideString result = Text;
  size_t at = result.find(u"xmlns=\"");
  if (at != WideString::npos) {
    size_t close = result.find(u'"', at + 7);
    if (close != WideString::npos) {
      size_t from = at > 0 ? at - 1 : 0;
      result.erase(from, close + 1 - from);
    }
  }
  for (const WideString& prefix : DeclaredPrefixes(Text)) {
    if (prefix == u"SOAP-ENV" || prefix.empty()) continue;
    // Closing tags need their own pass, because "<p:" does not occur in "</p:".
    result = WideStringReplace(result, u"</" + prefix + u":", u"</");
    result = WideStringReplace(result, u"<" + prefix + u":", u"<");
  }
  return result;
}

// ---- THTTPInvoke -------------------------------------------------------------------------

THTTPInvoke::THTTPInvoke() : TXMLInstruction(ClassName), FHTTP(std::make_unique<TXMLHTTP>()) { BindLogEvents(); }

// FHTTP is declared first and would be destroyed last, after FRequestUrl. Its log handlers use
// this object, so the client is released while the other members still exist.
THTTPInvoke::~THTTPInvoke() {
  FParams = nullptr;
  FHTTP.reset();
}

// The handlers test the log level at each line, not when they are bound, so a level changed later
// takes effect at once.
void THTTPInvoke::BindLogEvents() {
  auto bind = [this](int level) {
    return [this, level](TXMLHTTP*, const WideString& text) {
      if (!LevelOn(level)) return;
      Trace(LogSettings, gram::TraceRequest(CurrentRequest().get()), level, u"TXMLHTTP",
            WithoutUrlSecrets(text, FRequestUrl));
    };
  };
  FHTTP->OnLogError = bind(1);
  FHTTP->OnLogWarning = bind(2);
  FHTTP->OnLogInfo = bind(3);
  FHTTP->OnLogDebug = bind(4);
}

void THTTPInvoke::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FURL = GetElementValue(Element, u"URL");
        FMethod = UpperW(GetElementValue(Element, u"Method"));
        FParams = Element->Select(u"Params/Param");
        FHTTPUserName = UpperW(GetElementValue(Element, u"HTTPUserName"));
        FHTTPPassword = UpperW(GetElementValue(Element, u"HTTPPassword"));
        FAsync = SameTextW(GetElementValue(Element, u"Async"), u"TRUE");
        int64_t delay = 0;
        // Text that is no number, or one outside 32 bits such as 3000000000, gives 1000. A
        // negative value is kept and counts as no wait in the thread.
        FDelay = TryStrToInt64W(GetElementValue(Element, u"Delay"), delay) && delay >= INT32_MIN && delay <= INT32_MAX
                     ? int32_t(delay)
                     : 1000;
        // On unless the script says FALSE, whereas Async is off unless it says TRUE.
        FAppendResponse = !SameTextW(GetElementValue(Element, u"AppendResponse"), u"FALSE");
        FOutputDestination = UpperW(GetElementValue(Element, u"OutputDestination"));
        FOutputFieldName = GetElementValue(Element, u"OutputFieldName");
        FSelect = GetElementValue(Element, u"Select");
      },
      [&] { gram::LogError(CurrentRequest().get(), u"THTTPInvoke.PrepareFromDOMElement - Name=" + FName); });
}

// Only a POST fills the form fields, so a GET shows no parameters here, and DisplayUrl drops its
// query.
void THTTPInvoke::TraceBefore(const WideString& url) {
  WideString text = u"Before HTTPInvoke - Name=" + FName + u" URL=" + DisplayUrl(url) + u" Params:";
  for (int i = 0; i < FHTTP->FormFields->Count(); ++i) {
    const WideString& line = FHTTP->FormFields->Get(i);
    text += u" " + (line.size() > kTraceLineLimit ? line.substr(0, kTraceLineLimit) + u"..." : line);
  }
  TraceDebug(LogSettings, gram::TraceRequest(CurrentRequest().get()), FOperation, text);
}

void THTTPInvoke::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  ++GetProcessStats()->Fetches;
  TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
  auto expand = [&](const WideString& text) { return collection ? collection->ExpandVariables(text) : text; };

  WideString url = expand(FURL);
  // An empty address sends nothing, but the inherited processing still runs.
  if (url.empty()) {
    TXMLInstruction::DoProcess(Context, Input, Output);
    return;
  }

  // The client is shared by successive runs, so fields of the previous run must go first.
  FHTTP->FormFields->Clear();
  WideString query;
  if (FParams) {
    for (FParams->First(); !FParams->GetEOF(); FParams->Next()) {
      WideString name = FParams->GetValue(u"Name");
      // The input record has precedence; the context is asked when the record is absent or its
      // value is empty.
      WideString value = Input ? Input->GetValue(name) : WideString();
      if (value.empty()) value = Context->GetValue(name);
      if (FMethod == u"POST") {
        FHTTP->FormFields->SetValue(name, URLEncodeParam(value));  // an empty value removes the field
      } else if (FMethod == u"GET") {
        if (!query.empty()) query += u"&";
        // Encoded as a form value: "&", "=" or "#" in a value cannot add parameters.
        query += name + u"=" + URLEncodeParam(value);
      }
    }
  }
  if (FMethod == u"GET" && !query.empty()) url += u"?" + query;

  // The thread gets its own client and copies of the settings, so it does not depend on this
  // instruction or its context afterwards.
  if (FAsync) {
    auto* thread = new THTTPInvokeThread();
    thread->Infos = u"Method[" + FMethod + u"] URL[" + DisplayUrl(url) + u"]";
    thread->UserName = FHTTPUserName;
    thread->Password = FHTTPPassword;
    thread->Delay = FDelay;
    thread->Method = FMethod;
    thread->URL = url;
    // A background POST sends the form the parameters made, from a copy.
    thread->HTTP->FormFields->Assign(*FHTTP->FormFields);
    // Must be set before Start: a quick thread could otherwise end before the flag is there. The
    // pointer is not used after Start, since the thread may already have freed itself.
    thread->FreeOnTerminate = true;
    thread->Start();
  } else {
    if (LogLevelDebug) TraceBefore(url);
    WideString response;
    FRequestUrl = url;
    try {
      DoHttpRequest(*FHTTP, FMethod, url, response, FHTTPPassword, FHTTPUserName);
    } catch (const Exception& e) {
      FRequestUrl.clear();
      // The client's message may quote the full address, so a copy with the shortened one is
      // raised instead.
      e.CloneWithMessage(WithoutUrlSecrets(e.Message(), url))->Raise();
    }
    FRequestUrl.clear();
    if (LogLevelDebug)
      TraceDebug(LogSettings, gram::TraceRequest(CurrentRequest().get()), FOperation,
                 u"After HTTPInvoke - Name=" + FName + u" URL=" + DisplayUrl(url) + u" Response=" + response);
    // Stored untrimmed and before any parsing, so the context has the answer even if it turns out
    // not to be XML.
    if (FOutputDestination == u"CONTEXT") Context->SetValue(FOutputFieldName, response);
    if (FAppendResponse) {
      WideString text = TrimW(response);
      if (!text.empty()) {
        TComPtr<IXMLCursor> doc(new TXMLCursor());
        doc->LoadXML(StripResponsePrefixes(text));
        // Checks the select as written, while its variable names are still there; the next step
        // replaces them with values.
        CheckXPathVariables(FSelect, Context);
        TComPtr<IXMLCursor> nodes = doc->Select(expand(FSelect));
        Output->AppendXMLCursor(nodes.get());
        Output->Last();
      }
    }
  }
  TXMLInstruction::DoProcess(Context, Input, Output);
}

// ---- THTTPInvokeThread -------------------------------------------------------------------

THTTPInvokeThread::THTTPInvokeThread() : TXMLThread(u"THTTPInvokeThread"), HTTP(std::make_unique<TXMLHTTP>()) {}

// Defined here because the header only declares TXMLHTTP, and unique_ptr needs the complete type
// to delete it.
THTTPInvokeThread::~THTTPInvokeThread() = default;

void THTTPInvokeThread::Execute() {
  try {
    // A negative delay must become 0 before the cast: -1 would turn into 4294967295 milliseconds,
    // which Sleep takes as forever.
    Sleep(uint32_t(Delay > 0 ? Delay : 0));
    WideString response;
    DoHttpRequest(*HTTP, Method, URL, response, Password, UserName);
  } catch (const Exception& e) {
    // No password is written: the address goes without its user information and query.
    WriteHTTPInvokeLog(WithoutUrlSecrets(e.Message(), URL) + u"\r\nTHTTPInvokeThread.Execute - " + DisplayUrl(URL) +
                       u" " + UserName);
  } catch (const std::exception& e) {
    WriteHTTPInvokeLog(WithoutUrlSecrets(Utf8ToWide(e.what()), URL) + u"\r\nTHTTPInvokeThread.Execute - " +
                       DisplayUrl(URL) + u" " + UserName);
  }
}
