// The web host's worker side: one HTTP request becomes a TXMLRequest with
// its web objects, runs through the dispatcher and sends its response.
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>

#include "foundation/ClientNames.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "host/WebExchange.h"
#include "platform/web/HttpdRequest.h"
#include "platform/win/Paths.h"
#include "platform/xml/Dom.h"

namespace {

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 4;
    if (more == 4 || i + more >= s.size() + (more ? 0 : 1)) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// Client text: UTF-8 when it is valid UTF-8 (what browsers send for UTF-8
// pages), else 8-bit text of the system code page.
WideString ClientText(std::string_view s) { return IsValidUtf8(s) ? Utf8ToWide(s) : AnsiToWide(std::string(s)); }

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

WideString EscapeText(const WideString& text) {
  WideString out;
  for (char16_t c : text) {
    if (c == u'<') out += u"&lt;";
    else if (c == u'>') out += u"&gt;";
    else if (c == u'&') out += u"&amp;";
    else out += c;
  }
  return out;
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
  if (!doc->LoadBytes(bytes, u"SOAP request", error)) {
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

// A plain XML body as text: its declared encoding read, so the text is
// right; a body that does not parse goes as it came, and the service
// reports why.
WideString XmlBodyText(const std::string& bytes) {
  xml::DocumentPtr doc = xml::Document::Create();
  xml::ParseError error;
  if (doc->LoadBytes(bytes, u"request body", error))
    if (xml::Node root = doc->DocumentElement()) return root.Xml();
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return ClientText(text);
}

WideString SoapFault(const WideString& code, const WideString& text) {
  return u"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
         u"<SOAP-ENV:Fault><faultcode>SOAP-ENV:" +
         code + u"</faultcode><faultstring>" + EscapeText(text) +
         u"</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A text body goes out as the framework's 8-bit text (the system code
// page): its type says so, so clients read it as it was written. A body
// without a type is HTML, as web responses are by default.
void LabelText(THttpdWebResponse& response) {
  if (response.Sent() || response.ContentStream() || response.Content.empty()) return;
  if (response.ContentType.empty()) response.ContentType = "text/html";
  std::string type = response.ContentType;
  for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
  bool text = type.rfind("text/", 0) == 0 || type.find("xml") != std::string::npos;
  static_assert(SystemCodePage == CodePage::Windows1252, "the charset below names the system code page");
  if (text && type.find("charset") == std::string::npos) response.ContentType += "; charset=windows-1252";
}

}  // namespace

void TWebHost::RunRequest(TExchange& exchange) {
  TIncoming& in = exchange.In;
  TResponseChannel& channel = *exchange.Channel;
  THttpdWebRequest web(in.Method, in.Headers, std::shared_ptr<TResponseChannel>(&channel, [](TResponseChannel*) {}));
  THttpdWebResponse response(&web);
  {
    TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(&web, &response);
    // A client that goes away kills its request, and so does the end of
    // the grace time at shutdown; the dispatch notices at its next check.
    struct TKillable {
      TWebHost& host;
      TExchange& exchange;
      TKillable(TWebHost& h, TExchange& e, TXMLRequest* r) : host(h), exchange(e) {
        exchange.Channel->SetOnClose([r] { r->Kill(); });
        std::lock_guard lock(host.FMutex);
        exchange.Request = r;
      }
      ~TKillable() {
        exchange.Channel->SetOnClose(nullptr);
        std::lock_guard lock(host.FMutex);
        exchange.Request = nullptr;
      }
    } killable(*this, exchange, request.get());
    request->SetFileRoots(FileRoots());
    if (FSettings.WaitingTime > 0) request->SetMaxWaitingTime(FSettings.WaitingTime);
    TXMLContext& context = request->ContextObject();
    IWebDispatcher& dispatcher = *FDispatcher;
    // Client values: cookies, then the query, then the body's fields.
    for (const auto& [name, value] : in.Cookies) {
      WideString n = ClientText(name), v = ClientText(value);
      request->GetCookies()->Add(n + u"=" + v);
      SetClientContextValue(context, dispatcher, n, v);
    }
    for (const THeaderList* fields : {&in.QueryFields, &in.FormFields})
      for (const auto& [name, value] : *fields) {
        WideString n = ClientText(name), v = ClientText(value);
        request->GetHTTPFields()->Add(n + u"=" + v);
        SetClientContextValue(context, dispatcher, n, v);
      }
    for (const TIncoming::TUpload& upload : in.Uploads) {
      if (upload.Path.empty()) continue;
      WideString field = ClientText(upload.Field);
      request->GetFiles()->Add(field + u"=" + win::UnmapPath(upload.Path));
      SetClientContextValue(context, dispatcher, field, ClientText(upload.ClientName));
    }
    WideString action = ClientText(ActionOfPath(in.Path, FSettings.ScriptName));
    bool answered = false;
    if (in.Body == TIncoming::TBody::Xml) {
      context.SetClientValue(u"InputDoc", XmlBodyText(in.RawBody));
    } else if (in.Body == TIncoming::TBody::Soap) {
      TSoapCall call;
      WideString reason;
      if (ReadSoapCall(in.RawBody, call, reason)) {
        for (const auto& [name, value] : call.Values) SetClientContextValue(context, dispatcher, name, value);
        context.SetClientValue(u"InputDoc", call.InputDoc);
        context.SetValue(u"Tavrik_OutputFormat", u"SOAP");
        if (action.empty()) action = call.Operation;
      } else {
        request->SetStatusCode(400);
        request->SetContentType(u"text/xml");
        request->SetContent(SoapFault(u"Client", u"The SOAP request cannot be read: " + reason));
        answered = true;
      }
    }
    // The host's own values.
    auto header = [&](const char* name) { return AnsiToWide(web.GetFieldByName(name)); };
    WideString remote = Utf8ToWide(in.RemoteAddr);
    context.SetValue(u"Request.RemoteAddr", remote);
    context.SetValue(u"Request.RemoteHost", remote);  // no reverse lookup
    context.SetValue(u"Request.Method", AnsiToWide(in.Method));
    context.SetValue(u"Request.ProtocolVersion", AnsiToWide(in.Version));
    context.SetValue(u"Request.ServerPort", IntToStrW(FPort));
    context.SetValue(u"Request.ScriptName", AnsiToWide(FSettings.ScriptName));
    context.SetClientValue(u"Request.URL", ClientText(in.Path));
    std::string pathInfo = in.Path;
    if (!FSettings.ScriptName.empty() && pathInfo.compare(0, FSettings.ScriptName.size(), FSettings.ScriptName) == 0)
      pathInfo = pathInfo.substr(FSettings.ScriptName.size());
    context.SetClientValue(u"Request.PathInfo", ClientText(pathInfo));
    static const std::pair<const char16_t*, const char*> kHeaders[] = {{u"Request.Host", "Host"},
                                                                       {u"Request.UserAgent", "User-Agent"},
                                                                       {u"Request.Referer", "Referer"},
                                                                       {u"Request.Origin", "Origin"},
                                                                       {u"Request.SecFetchSite", "Sec-Fetch-Site"},
                                                                       {u"Request.Accept", "Accept"},
                                                                       {u"Request.AcceptEncoding", "Accept-Encoding"},
                                                                       {u"Request.AcceptLanguage", "Accept-Language"},
                                                                       {u"Request.ContentType", "Content-Type"},
                                                                       {u"Request.ContentLength", "Content-Length"}};
    for (const auto& [name, field] : kHeaders) context.SetClientValue(name, header(field));
    context.SetClientValue(u"ACTION", action);
    context.SetClientValue(u"Tavrik_UserAgent", header("User-Agent"));
    context.SetClientValue(u"Tavrik_Host", header("Host"));
    context.SetValue(u"Tavrik_ScriptName", AnsiToWide(FSettings.ScriptName));
    context.SetValue(u"Tavrik_HTTPS", FSecure ? u"1" : u"0");
    request->SetRemoteHost(remote);
    request->SetRequestContentLength(int32_t(std::min<uint64_t>(in.BodySize, INT32_MAX)));
    request->SetRequestContentRead(int32_t(std::min<uint64_t>(in.BodySize, INT32_MAX)));

    try {
      if (!answered) dispatcher.DispatchWebRequest(request.get());
    } catch (const Exception& e) {
      if (!response.Sent()) {
        SendErrorResponse(request.get(), e);
        request->SetStatusCode(500);
      }
    } catch (const std::exception& e) {
      if (!response.Sent()) {
        SendErrorResponse(request.get(), Exception(Utf8ToWide(e.what())));
        request->SetStatusCode(500);
      }
    }
    // What goes out now is the whole response (unless the dispatch sent
    // its head already).
    channel.Hold();
    LabelText(response);
    try {
      request->SendResponse();
    } catch (const Exception& e) {
      if (!response.Sent()) {
        // What the dispatch made cannot go out (a header with a line break,
        // a failed compression): a plain error document instead.
        while (!response.CustomHeaders().empty()) response.SetCustomHeader(response.CustomHeaders()[0].first, "");
        response.Cookies.clear();
        response.SetContentStream(nullptr);
        response.ContentEncoding.clear();
        response.ContentType = "text/xml";
        response.Content = WideToAnsi(FormatErrorDocument(u"Server", e.Message()));
        response.StatusCode = 500;
      }
    }
    if (!response.Sent()) response.SendResponse();
  }
}
