// The web host's request side: one HTTP request becomes a TXMLRequest with
// its web objects when it has arrived (FillRequest, on the server's
// thread), then runs through the dispatcher and sends its response
// (RunRequest, on a dispatching thread).
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>

#include "foundation/ClientNames.h"
#include "foundation/Files.h"
#include "foundation/PublicMessage.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "host/WebExchange.h"
#include "platform/web/HttpdRequest.h"
#include "platform/win/Escape.h"
#include "platform/win/Paths.h"
#include "platform/xml/Dom.h"

namespace {

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more = c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 0;
    if (!more || i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    unsigned char second = at(i + 1);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second >= 0x90))
      return false;
    i += more + 1;
  }
  return true;
}

// What a NUL becomes: a value never holds one (C interfaces, file names
// and SQL text would end there).
constexpr char16_t kReplacement = u'\uFFFD';

WideString WithoutNul(WideString text) {
  std::replace(text.begin(), text.end(), u'\0', kReplacement);
  return text;
}

// The text of bytes, a NUL replaced: ASCII reads the same in every charset
// a request may have, so it is widened here; other bytes go to Convert.
template <class TConvert>
WideString ClientWide(std::string_view bytes, TConvert convert) {
  WideString text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) return WithoutNul(convert(bytes));
    text[i] = c ? char16_t(c) : kReplacement;
  }
  return text;
}

// Text from the client. One rule for every value of a request: the
// request's charset is the one its Content-Type names, else UTF-8 when all
// of its values are well-formed UTF-8, else the charset of the host's pages
// (the system code page, which a browser uses for the forms and links of a
// page in it). Read as UTF-8, a malformed sequence becomes U+FFFD; in either
// charset a NUL does. A URL's path is always UTF-8.
class TClientText {
 public:
  explicit TClientText(const TWebHost::TIncoming& in) {
    std::string charset;
    for (const auto& [name, value] : in.Headers)
      if (SameHeaderName(name, "Content-Type")) charset = CharsetOf(value);
    if (charset == "utf-8" || charset == "utf8") utf8_ = true;
    else if (charset == "windows-1252" || charset == "cp1252" || charset == "iso-8859-1" || charset == "latin1" ||
             charset == "us-ascii")
      utf8_ = false;
    else utf8_ = AllUtf8(in);
  }
  WideString operator()(std::string_view bytes) const {
    return ClientWide(bytes, [this](std::string_view b) { return utf8_ ? Utf8ToWide(b) : AnsiToWide(b); });
  }
  static WideString Path(std::string_view bytes) {
    return ClientWide(bytes, [](std::string_view b) { return Utf8ToWide(b); });
  }

 private:
  static std::string CharsetOf(const std::string& contentType) {
    for (size_t at = contentType.find(';'); at != std::string::npos; at = contentType.find(';', at + 1)) {
      size_t start = contentType.find_first_not_of(" \t", at + 1);
      if (start == std::string::npos) break;
      std::string parameter = contentType.substr(start, contentType.find(';', start) - start);
      for (char& c : parameter) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (parameter.rfind("charset=", 0) != 0) continue;
      std::string value = parameter.substr(8);
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      return value;
    }
    return {};
  }
  static bool AllUtf8(const TWebHost::TIncoming& in) {
    for (const THeaderList* list : {&in.Cookies, &in.QueryFields, &in.FormFields})
      for (const auto& [name, value] : *list)
        if (!IsValidUtf8(name) || !IsValidUtf8(value)) return false;
    for (const TWebHost::TIncoming::TUpload& upload : in.Uploads)
      if (!IsValidUtf8(upload.Field) || !IsValidUtf8(upload.ClientName)) return false;
    return true;
  }
  bool utf8_ = true;
};

// Puts the client's name and value into the context, unless the name is
// one a client may not set: a reserved one, or a framework name outside the
// list of those a client sends (foundation/ClientNames.h).
void SetClientContextValue(TXMLContext& context, IWebDispatcher& dispatcher, const WideString& name,
                           const WideString& value) {
  if (name.empty() || !IsClientSettableName(name) || IsReservedContextName(name) || dispatcher.IsReservedName(name))
    return;
  context.SetClientValue(name, value);
}

// The first path segment after the script name: the action asked for.
std::string ActionOfPath(const std::string& path, const std::string& scriptName) {
  std::string rest = path;
  if (!scriptName.empty() && rest.compare(0, scriptName.size(), scriptName) == 0) rest = rest.substr(scriptName.size());
  size_t start = rest.find_first_not_of('/');
  if (start == std::string::npos) return {};
  size_t end = rest.find('/', start);
  return rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- raw XML bodies -------------------------------------------------------------

// The XML text of a node of its own: a copy in a new document, so the
// namespaces it uses from its ancestors are declared on it.
WideString StandaloneXml(xmlNodePtr node) {
  xml::DocumentPtr doc = xml::Document::Create();
  xmlNodePtr copy = xmlDocCopyNode(node, doc->Raw(), 1);
  if (!copy) return {};
  xmlDocSetRootElement(doc->Raw(), copy);
  return xml::Node(copy, doc).Xml();
}

xmlNodePtr FirstElement(xmlNodePtr node) {
  for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) return child;
  return nullptr;
}

bool LocalNameIs(xmlNodePtr node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// What a SOAP envelope carries: the operation element and its simple
// children (name, text) in document order.
struct TSoapCall {
  WideString Operation;  // the element's local name
  WideString InputDoc;   // the element as a document
  std::vector<std::pair<WideString, WideString>> Values;
};

// False when the text is no SOAP envelope with an operation in its Body.
bool ReadSoapCall(const std::string& bytes, TSoapCall& call, WideString& reason) {
  xml::DocumentPtr doc = xml::Document::Create();
  xml::ParseError error;
  if (!doc->LoadBody(bytes, u"SOAP request", xml::BodyLimits(), error)) {
    reason = xml::ParseErrorMessage(error);
    return false;
  }
  xmlNodePtr envelope = xmlDocGetRootElement(doc->Raw());
  xmlNodePtr body = nullptr;
  if (LocalNameIs(envelope, "Envelope"))
    for (xmlNodePtr child = envelope->children; child && !body; child = child->next)
      if (LocalNameIs(child, "Body")) body = child;
  xmlNodePtr operation = FirstElement(body);
  if (!operation) {
    reason = u"No operation in the body of a SOAP envelope";
    return false;
  }
  call.Operation = Utf8ToWide(reinterpret_cast<const char*>(operation->name));
  call.InputDoc = StandaloneXml(operation);
  for (xmlNodePtr child = operation->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || FirstElement(child)) continue;
    xmlChar* text = xmlNodeGetContent(child);
    call.Values.emplace_back(Utf8ToWide(reinterpret_cast<const char*>(child->name)),
                             Utf8ToWide(text ? reinterpret_cast<const char*>(text) : ""));
    xmlFree(text);
  }
  return true;
}

// True for the document element of a SOAP 1.1 or 1.2 envelope.
bool IsSoapEnvelope(xmlNodePtr node) {
  if (!LocalNameIs(node, "Envelope") || !node->ns || !node->ns->href) return false;
  const std::string_view ns(reinterpret_cast<const char*>(node->ns->href));
  return ns == "http://schemas.xmlsoap.org/soap/envelope/" || ns == "http://www.w3.org/2003/05/soap-envelope";
}

// A plain XML body as the text of its document element, its declared
// encoding read, so the text is right. False, with the reason, when the
// body does not parse or holds what a client's document may not, or is a
// SOAP envelope: one that came without the header that makes it a SOAP
// call would run as a plain document, its operation never seen.
bool ReadXmlBody(const std::string& bytes, WideString& text, WideString& reason, bool& soap) {
  xml::DocumentPtr doc = xml::Document::Create();
  xml::ParseError error;
  soap = false;
  if (!doc->LoadBody(bytes, u"request body", xml::BodyLimits(), error)) {
    reason = xml::ParseErrorMessage(error);
    return false;
  }
  if (IsSoapEnvelope(xmlDocGetRootElement(doc->Raw()))) {
    soap = true;
    reason =
        u"The SOAP request has no SOAPAction header: a SOAP 1.1 envelope sent as text/xml needs one (an empty "
        u"SOAPAction: \"\" will do), or send it as application/soap+xml";
    return false;
  }
  xml::Node root = doc->DocumentElement();
  text = root ? root.Xml() : WideString();
  return true;
}

WideString SoapFault(const WideString& code, const WideString& text) {
  return u"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
         u"<SOAP-ENV:Fault><faultcode>SOAP-ENV:" +
         code + u"</faultcode><faultstring>" + EscapeXmlText(text) +
         u"</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// An XML body in 8-bit bytes says so in its declaration too, so that it
// reads the same without its Content-Type (saved to a file, say): the
// declaration gets the encoding, or the body one that names it. A body of
// ASCII reads the same in any of them and stays as it is.
void DeclareXmlEncoding(std::string& content, const char* encoding) {
  if (std::none_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return;
  const std::string attribute = std::string("encoding=\"") + encoding + "\"";
  if (content.rfind("<?xml", 0) != 0) {
    if (content.rfind("<", 0) == 0) content.insert(0, "<?xml version=\"1.0\" " + attribute + "?>");
    return;
  }
  size_t end = content.find("?>");
  if (end == std::string::npos) return;
  size_t at = content.find("encoding", 0);
  if (at != std::string::npos && at < end) {
    size_t open = content.find_first_of("\"'", at);
    size_t close = open == std::string::npos ? std::string::npos : content.find(content[open], open + 1);
    if (close == std::string::npos || close > end) return;
    content.replace(at, close + 1 - at, attribute);
    return;
  }
  // After the version: the encoding comes before a standalone declaration.
  size_t version = content.find("version", 0);
  size_t open = version < end ? content.find_first_of("\"'", version) : std::string::npos;
  size_t close = open == std::string::npos ? std::string::npos : content.find(content[open], open + 1);
  if (close == std::string::npos || close > end) return;
  content.insert(close + 1, " " + attribute);
}

// The encoding an XML text's declaration names; empty: none.
std::string DeclaredXmlEncoding(const std::string& content) {
  if (content.rfind("<?xml", 0) != 0) return {};
  const size_t end = content.find("?>");
  const size_t at = content.find("encoding", 0);
  if (end == std::string::npos || at == std::string::npos || at > end) return {};
  const size_t open = content.find_first_of("\"'", at);
  const size_t close = open == std::string::npos ? std::string::npos : content.find(content[open], open + 1);
  if (close == std::string::npos || close > end) return {};
  std::string name = content.substr(open + 1, close - open - 1);
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') return {};
  return name;
}

// True when the bytes of the system code page read the same in the
// encoding named: text of ASCII in any encoding, and Latin-1 text without
// the bytes 80 to 9F, where the two pages differ.
bool ReadsAlike(const std::string& content, const std::string& encoding) {
  std::string e = encoding;
  for (char& c : e) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (e == "WINDOWS-1252" || e == "CP1252") return true;
  const bool latin1 = e == "ISO-8859-1" || e == "ISO_8859-1" || e == "LATIN1" || e == "LATIN-1" || e == "L1";
  return std::none_of(content.begin(), content.end(), [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return latin1 ? b >= 0x80 && b < 0xA0 : b >= 0x80;
  });
}

// A text body goes out as the framework's 8-bit text (the system code
// page): its type says so, so clients read it as it was written. A body
// without a type is HTML, as web responses are by default.
void LabelText(THttpdWebResponse& response) {
  if (response.Sent() || response.ContentStream() || response.Content.empty()) return;
  if (response.ContentType.empty()) response.ContentType = "text/html";
  std::string type = response.ContentType;
  for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
  bool xml = type.find("xml") != std::string::npos;
  bool text = type.rfind("text/", 0) == 0 || xml;
  static_assert(SystemCodePage == CodePage::Windows1252, "the charset below names the system code page");
  if (!text || type.find("charset") != std::string::npos) return;
  if (xml && response.ContentEncoding.empty()) {
    const std::string declared = DeclaredXmlEncoding(response.Content);
    if (!declared.empty() && ReadsAlike(response.Content, declared)) {
      response.ContentType += "; charset=" + declared;
      return;
    }
  }
  response.ContentType += "; charset=windows-1252";
  if (xml && response.ContentEncoding.empty()) DeclareXmlEncoding(response.Content, "windows-1252");
}

// Puts the client's cookies, query and form fields and uploaded files into
// the request's lists and, where a client may set them, into its context.
// A value is held as few times as it can be: a field's bytes go once they
// are text, and its list entry is built in place.
void SetClientValues(TXMLRequest& request, TWebHost::TIncoming& in, const TClientText& clientText,
                     IWebDispatcher& dispatcher) {
  TXMLContext& context = request.ContextObject();
  // Client values: cookies, then the query, then the body's fields.
  for (const auto& [name, value] : in.Cookies) {
    WideString n = clientText(name), v = clientText(value);
    request.GetCookies()->Add(n + u"=" + v);
    SetClientContextValue(context, dispatcher, n, v);
  }
  for (THeaderList* fields : {&in.QueryFields, &in.FormFields})
    for (auto& [name, value] : *fields) {
      WideString n = clientText(name), v = clientText(value);
      std::string().swap(value);
      {
        WideString entry;
        entry.reserve(n.size() + 1 + v.size());
        entry.append(n).append(1, u'=').append(v);
        request.GetHTTPFields()->Add(entry);
      }
      SetClientContextValue(context, dispatcher, n, v);
    }
  for (const TWebHost::TIncoming::TUpload& upload : in.Uploads) {
    if (upload.Path.empty()) continue;
    WideString field = clientText(upload.Field);
    request.GetFiles()->Add(field + u"=" + win::UnmapPath(upload.Path));
    SetClientContextValue(context, dispatcher, field, clientText(upload.ClientName));
  }
}

// Reads a raw XML or SOAP body into the context (a SOAP operation may name
// the action); false when the body cannot be read: then the request holds
// its 400 answer and is not dispatched.
bool ReadRawBody(TXMLRequest& request, const TWebHost::TIncoming& in, IWebDispatcher& dispatcher, WideString& action) {
  TXMLContext& context = request.ContextObject();
  if (in.Body == TWebHost::TIncoming::TBody::Xml) {
    WideString text, reason;
    bool soap = false;
    if (ReadXmlBody(in.RawBody, text, reason, soap)) {
      context.SetClientValue(u"InputDoc", text);
      return true;
    }
    request.SetStatusCode(400);
    request.SetContentType(u"text/xml");
    request.SetContent(soap ? SoapFault(u"Client", reason)
                            : FormatErrorDocument(u"Client", u"The XML request cannot be read: " + reason));
    return false;
  }
  if (in.Body == TWebHost::TIncoming::TBody::Soap) {
    TSoapCall call;
    WideString reason;
    if (ReadSoapCall(in.RawBody, call, reason)) {
      for (const auto& [name, value] : call.Values) SetClientContextValue(context, dispatcher, name, value);
      context.SetClientValue(u"InputDoc", call.InputDoc);
      context.SetValue(names::kOutputFormat, u"SOAP");
      if (action.empty()) action = call.Operation;
      return true;
    }
    request.SetStatusCode(400);
    request.SetContentType(u"text/xml");
    request.SetContent(SoapFault(u"Client", u"The SOAP request cannot be read: " + reason));
    return false;
  }
  return true;
}

// The host's own settings that its values of a request come from, with
// their text made once.
struct THostValues {
  const std::string& ScriptName;
  const WideString& ScriptNameText;
  const WideString& PortText;
  bool Secure;
};

// The names SetHostValues writes, made once for the process.
struct THostValueNames {
  TContextKey RemoteAddr = TContextKey::Known(u"Request.RemoteAddr"),
              RemoteHost = TContextKey::Known(u"Request.RemoteHost"), Method = TContextKey::Known(u"Request.Method"),
              ProtocolVersion = TContextKey::Known(u"Request.ProtocolVersion"),
              ServerPort = TContextKey::Known(u"Request.ServerPort"),
              ScriptName = TContextKey::Known(u"Request.ScriptName"), URL = TContextKey::Known(u"Request.URL"),
              PathInfo = TContextKey::Known(u"Request.PathInfo");
  struct THeader {
    TContextKey Name;
    std::string_view Field;
  };
  THeader Headers[10] = {{TContextKey::Known(u"Request.Host"), "Host"},
                         {TContextKey::Known(u"Request.UserAgent"), "User-Agent"},
                         {TContextKey::Known(u"Request.Referer"), "Referer"},
                         {TContextKey::Known(u"Request.Origin"), "Origin"},
                         {TContextKey::Known(u"Request.SecFetchSite"), "Sec-Fetch-Site"},
                         {TContextKey::Known(u"Request.Accept"), "Accept"},
                         {TContextKey::Known(u"Request.AcceptEncoding"), "Accept-Encoding"},
                         {TContextKey::Known(u"Request.AcceptLanguage"), "Accept-Language"},
                         {TContextKey::Known(u"Request.ContentType"), "Content-Type"},
                         {TContextKey::Known(u"Request.ContentLength"), "Content-Length"}};
  TContextKey Action = TContextKey::Known(u"ACTION"), UserAgent = TContextKey::Known(names::kUserAgent),
              Host = TContextKey::Known(names::kHost), TavrikScriptName = TContextKey::Known(names::kScriptName),
              HTTPS = TContextKey::Known(names::kHTTPS);
};

const THostValueNames& HostValueNames() {
  static const THostValueNames names;
  return names;
}

// Puts the host's own values into the context (the "Request." values,
// ACTION, the framework's host names) and into the request.
void SetHostValues(TXMLRequest& request, const TWebHost::TIncoming& in, const THostValues& host,
                   const WideString& action) {
  const THostValueNames& names = HostValueNames();
  TXMLContext& context = request.ContextObject();
  // A header's value: the first of its name (the request's headers are the
  // client's, as the request's own list holds them), in the system code page.
  auto header = [&](std::string_view name) -> WideString {
    for (const auto& [field, value] : in.Headers)
      if (SameHeaderName(field, name))
        return value.empty() ? WideString() : ClientWide(value, [](std::string_view b) { return AnsiToWide(b); });
    return {};
  };
  const auto ascii = [](std::string_view b) { return AnsiToWide(b); };
  WideString remote = ClientWide(in.RemoteAddr, [](std::string_view b) { return Utf8ToWide(b); });
  context.Set(names.RemoteAddr, remote);
  context.Set(names.RemoteHost, remote);  // no reverse lookup
  context.Set(names.Method, ClientWide(in.Method, ascii));
  context.Set(names.ProtocolVersion, ClientWide(in.Version, ascii));
  context.Set(names.ServerPort, host.PortText);
  context.Set(names.ScriptName, host.ScriptNameText);
  context.Set(names.URL, TClientText::Path(in.Path), true);
  std::string_view pathInfo = in.Path;
  if (!host.ScriptName.empty() && pathInfo.compare(0, host.ScriptName.size(), host.ScriptName) == 0)
    pathInfo = pathInfo.substr(host.ScriptName.size());
  context.Set(names.PathInfo, TClientText::Path(pathInfo), true);
  WideString values[std::size(names.Headers)];  // Host first, then User-Agent
  for (size_t i = 0; i < std::size(names.Headers); ++i) {
    values[i] = header(names.Headers[i].Field);
    context.Set(names.Headers[i].Name, values[i], true);
  }
  context.Set(names.Action, action, true);
  context.Set(names.UserAgent, values[1], true);
  context.Set(names.Host, values[0], true);
  context.Set(names.TavrikScriptName, host.ScriptNameText);
  context.Set(names.HTTPS, host.Secure || in.ForwardedHttps ? u"1" : u"0");
  request.SetRemoteHost(remote);
  request.SetRequestContentLength(int32_t(std::min<uint64_t>(in.BodySize, INT32_MAX)));
  request.SetRequestContentRead(int32_t(std::min<uint64_t>(in.BodySize, INT32_MAX)));
}

// Runs the dispatcher; a failure before anything went out becomes the XML
// error document with status 500 (TWebHost::Fail).
void DispatchOrAnswerFailure(TWebHost& host, TWebHost::TExchange& exchange) {
  TWebHost::TWork& work = *exchange.Work;
  try {
    if (!work.Answered) host.Dispatcher().DispatchWebRequest(work.Request.get());
  } catch (const Exception& e) {
    host.Fail(exchange, host::THostFailure::Fault(host::THostFailure::TStep::Dispatch, WideToUtf8(e.Message())));
  } catch (const std::exception& e) {
    host.Fail(exchange, host::THostFailure::Fault(host::THostFailure::TStep::Dispatch, e.what()));
  }
}

// The user the request was authenticated as (by the framework, not named by
// the client); empty: none.
std::string AuthenticatedUser(TXMLRequest& request) {
  bool client = true;
  TXMLContext& context = request.ContextObject();
  if (context.GetValueAndMark(names::kAuthenticated, client) != u"1" || client) return {};
  return WideToUtf8(context.GetValue(names::kUserName));
}

// Sends the response once, whole (unless the dispatch sent its head
// already); what cannot go out becomes a plain XML error document (500,
// TWebHost::Fail).
void SendOnce(TWebHost& host, TWebHost::TExchange& exchange) {
  TWebHost::TWork& work = *exchange.Work;
  THttpdWebResponse& response = work.Response;
  exchange.Channel->Hold();
  LabelText(response);
  try {
    work.Request->SendResponse();
  } catch (const Exception& e) {
    host.Fail(exchange, host::THostFailure::Fault(host::THostFailure::TStep::Send, WideToUtf8(e.Message())));
  }
  if (!response.Sent()) response.SendResponse();
}

}  // namespace

TWebHost::TWork::TWork(TIncoming& in, TResponseChannel& channel)
    : Web(in.Method, in.Headers, std::shared_ptr<TResponseChannel>(&channel, [](TResponseChannel*) {})),
      Response(&Web),
      Request(MakeCom<TXMLRequest>(&Web, &Response)) {
  // No cache keeps a logged-in user's page, whatever the page set.
  Response.BeforeHead = [this](THttpdWebResponse& response) {
    if (!AuthenticatedUser(*Request).empty()) response.SetCustomHeader("Cache-Control", "no-store");
  };
}

void TWebHost::FillRequest(TExchange& exchange) {
  TIncoming& in = exchange.In;
  exchange.Work = std::make_unique<TWork>(in, *exchange.Channel);
  TWork& work = *exchange.Work;
  TXMLRequest& request = *work.Request;
  // A client that goes away kills its request, and so does the end of the
  // grace time at shutdown; a waiting request is answered, a running one
  // notices at its next check. Until RunRequest ends.
  exchange.Channel->SetOnClose([raw = &request] { raw->Kill(); });
  {
    std::lock_guard own(exchange.Lock);
    exchange.Request = &request;
  }
  request.SetFileRoots(FileRoots());
  if (FSettings.WaitingTime > 0) request.SetMaxWaitingTime(FSettings.WaitingTime);
  const TClientText clientText(in);
  SetClientValues(request, in, clientText, *FDispatcher);
  WideString action = TClientText::Path(ActionOfPath(in.Path, FSettings.ScriptName));
  const bool readable = ReadRawBody(request, in, *FDispatcher, action);
  SetHostValues(request, in, THostValues{FSettings.ScriptName, FScriptNameText, FPortText, FSecure}, action);
  work.Answered = !readable;
}

void TWebHost::RunRequest(TExchange& exchange) {
  TWork& work = *exchange.Work;
  // The request holds itself while it runs.
  TComPtr<TXMLRequest> request = work.Request;
  DispatchOrAnswerFailure(*this, exchange);
  // The access log names the user the request was authenticated as.
  if (AccessLog())
    if (std::string user = AuthenticatedUser(*request); !user.empty()) {
      std::lock_guard own(exchange.Lock);
      exchange.User = std::move(user);
    }
  SendOnce(*this, exchange);
}
