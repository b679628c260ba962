// Chat messages to the connections of the in-process XMPP server.
#include "net/XMLXMPP.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Escape.h"
#include "platform/win/Kernel.h"

namespace {

// An attribute value in single quotes.
WideString QuotedAttr(const WideString& value) { return u"'" + EscapeXmlSingleQuotedAttribute(value) + u"'"; }

// At i an "&" that opens a character reference ("&#60;", "&#x3C;").
bool IsCharacterReference(const WideString& text, size_t i) {
  // For "&#x3C;" with i at 0, the x at 2 sets hex, digits becomes 3 and k stops at 5 on the ";",
  // so it counts. "&#;" fails because no digit was passed, and "&lt;" fails at once on its second
  // character.
  size_t k = i + 1;
  if (k >= text.size() || text[k] != u'#') return false;
  bool hex = ++k < text.size() && (text[k] == u'x' || text[k] == u'X');
  if (hex) ++k;
  size_t digits = k;
  while (k < text.size() && ((text[k] >= u'0' && text[k] <= u'9') ||
                             (hex && ((text[k] >= u'a' && text[k] <= u'f') || (text[k] >= u'A' && text[k] <= u'F')))))
    ++k;
  return k > digits && k < text.size() && text[k] == u';';
}

}  // namespace

WideString XHTMLBody(const WideString& bodyHTML) {
  WideString markup;
  markup.reserve(bodyHTML.size());
  for (size_t i = 0; i < bodyHTML.size(); ++i) {
    // Named entities are not kept as such: "&lt;" becomes "&amp;lt;" and shows up as the typed
    // characters, while "&#60;" reaches the parser unchanged.
    if (bodyHTML[i] == u'&' && !IsCharacterReference(bodyHTML, i)) markup += u"&amp;";
    else markup += bodyHTML[i];
  }
  TComPtr<IXMLCursor> body(new TXMLCursor());
  AddFailureContext([&] { body->LoadXML(u"<body xmlns='http://www.w3.org/1999/xhtml'>" + markup + u"</body>"); },
                    [] { RaiseCurrentAs(u"BodyHTML is not well-formed XHTML: "); });
  // The parsed content, written again inside the element as the stanza spells it.
  const WideString written = body->GetNodeXML();
  // The first ">" ends the opening tag and the last "</" begins the closing one. An element
  // without content may be written as "<body .../>"; the "/" before its ">" then leaves content
  // empty.
  const size_t open = written.find(u'>');
  const size_t close = written.rfind(u"</");
  WideString content;
  if (open != WideString::npos && close != WideString::npos && close > open && written[open - 1] != u'/')
    content = written.substr(open + 1, close - open - 1);
  return u"<body xmlns='http://www.w3.org/1999/xhtml'>" + content + u"</body>";
}

// Without a "/" find returns npos, and substr then yields the whole text.
WideString BareJID(const WideString& jid) { return jid.substr(0, jid.find(u'/')); }

// A resource already present in jid is replaced, not added to: "a@b/old" with "new" gives
// "a@b/new".
WideString FullJID(const WideString& jid, const WideString& resource) {
  return resource.empty() ? BareJID(jid) : BareJID(jid) + u"/" + resource;
}

// Raising e again makes it the current exception, which the failure handler needs in order to add
// the context to it.
void ReRaiseXMPPException(const Exception& e, const WideString& context) {
  AddFailureContext([&] { e.Raise(); }, [&] { ReRaiseCurrentWithContext(context); });
  std::terminate();  // not reached: the work always raises
}

// Callers dereference the server, its list and its lock without further tests, so all three must
// exist for a true result.
bool TXMLXMPPServer::HasClients() {
  TXMLSocket* server = ServerSocket();
  return server && server->Clients && server->ClientsLock;
}

TXMLSocket* TXMLXMPPServer::GetSocketFromUserID(const WideString& userID) {
  auto work = [&]() -> TXMLSocket* {
    if (!HasClients()) return nullptr;
    TXMLSocket* server = ServerSocket();
    TLock lock(*server->ClientsLock);
    for (TXMLSocket* client : *server->Clients) {
      auto* connection = client ? dynamic_cast<XMPPConnection*>(client->Data.Get()) : nullptr;
      // The comparison is exact, case included, unlike the lower-cased Account match in
      // SendMessageToUser.
      if (connection && connection->UserID == userID) return client;
    }
    return nullptr;
  };
  return AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(u"TXMLXMPPServer.GetSocketFromUserID - UserID[" + userID + u"]"); });
}

XMPPConnection* TXMLXMPPServer::GetConnection(const WideString& userID) {
  TXMLSocket* client = GetSocketFromUserID(userID);
  return client ? dynamic_cast<XMPPConnection*>(client->Data.Get()) : nullptr;
}

// Runs before the bytes are sent, so the record tells of the last attempted write, even one that
// fails. Only the record's copy is cut to 128 characters; the trace and the result carry the full
// text.
std::string TXMLXMPPServer::Written(TXMLSocket* client, XMPPConnection* connection, const WideString& text) {
  connection->LastWrite = Now();
  connection->LastWriteText = text.substr(0, 128);
  if (LogLevelDebug)
    TraceDebug(LogSettings, nullptr, ClassName(),
               u"#" + IntToStrW(int64_t(GetCurrentThreadId())) + u" " + client->Host + u" Write: " + text);
  // The stream is UTF-8: every character goes as its UTF-8 bytes.
  return WideToUtf8(text);
}

namespace {

// Writes the bytes within the time limit; a client that does not take them
// is shut down, since its stream now ends inside a stanza.
bool WriteWithin(int handle, const std::string& bytes, int32_t timeoutMs, const WideString& source) {
  if (handle >= 0 && SendAllWithin(handle, bytes.data(), bytes.size(), timeoutMs)) return true;
  // The descriptor stays open here because it belongs to the caller. Shutdown acts on the
  // connection itself, so it also takes effect when handle is a duplicate of the client's own.
  if (handle >= 0) ::shutdown(handle, SHUT_RDWR);
  if (LogLevelWarning)
    TraceWarning(LogSettings, nullptr, source,
                 u"Write failed or timed out after " + IntToStrW(timeoutMs) + u" ms: the client is disconnected");
  return false;
}

}  // namespace

bool TXMLXMPPServer::WriteText(TXMLSocket* client, XMPPConnection* connection, const WideString& text) {
  // Uses the client's own handle, without a duplicate and without the list lock, so the caller
  // must keep that handle open until the write returns.
  return WriteWithin(client->Handle, Written(client, connection, text), WriteTimeout, ClassName());
}

bool TXMLXMPPServer::SendMessageToUser(const WideString& userID, const WideString& from, const WideString& body,
                                       const WideString& bodyHTML) {
  if (!HasClients()) return false;
  const WideString plain = WideStringReplace(EscapeXmlText(body), u"#13#10", u"#13");
  // Plain text standing in for the markup is escaped whole.
  const WideString html =
      bodyHTML.empty() ? u"<body xmlns='http://www.w3.org/1999/xhtml'>" + plain + u"</body>" : XHTMLBody(bodyHTML);
  // Account is held in lower case, so a userID given as "Anna" has to become "anna" to match.
  const WideString account = LowerW(userID);
  // One pending write: a duplicate handle that this call must close, and bytes already encoded, so
  // neither the client nor its record is touched after the lock is released.
  struct TWrite {
    int Handle;
    std::string Bytes;
  };
  std::vector<TWrite> writes;
  {
    TXMLSocket* server = ServerSocket();
    TLock lock(*server->ClientsLock);
    for (TXMLSocket* client : *server->Clients) {
      auto* connection = client ? dynamic_cast<XMPPConnection*>(client->Data.Get()) : nullptr;
      if (!connection || connection->Account != account || connection->State != xcsOnline) continue;
      // A listed client's handle is open (it leaves the list before it
      // closes); the copy stays valid however the client ends meanwhile.
      const int handle = client->Handle;
      // A failed dup gives -1, which WriteWithin turns into a failed write. The stanza is built
      // here because it reads and updates the connection's record.
      writes.push_back({handle >= 0 ? ::dup(handle) : -1, ChatStanza(client, connection, from, plain, html)});
    }
  }
  bool written = false;
  // Clients are served one after another, each with its own time limit: at 10000 ms, three clients
  // that take nothing can hold the caller for about 30 seconds. One success makes the result true,
  // whatever happens to the others.
  for (TWrite& w : writes) {
    if (WriteWithin(w.Handle, w.Bytes, WriteTimeout, ClassName())) written = true;
    if (w.Handle >= 0) ::close(w.Handle);
  }
  return written;
}

std::string TXMLXMPPServer::ChatStanza(TXMLSocket* client, XMPPConnection* connection, const WideString& from,
                                       const WideString& body, const WideString& bodyHTML) {
  // Only the addresses are escaped here; body and bodyHTML go in as they are and must already be
  // valid XML content.
  const WideString stanza =
      u"<message from=" + QuotedAttr(from) + u" to=" + QuotedAttr(FullJID(connection->JID, connection->Resource)) +
      u" type='chat'><x xmlns='jabber:x:event'><composing/></x><body>" + body +
      u"</body><html xmlns='http://jabber.org/protocol/xhtml-im'>" + bodyHTML + u"</html></message>";
  return Written(client, connection, stanza);
}

bool TXMLXMPPServer::SendChatMessage(TXMLSocket* client, XMPPConnection* connection, const WideString& from,
                                     const WideString& body, const WideString& bodyHTML) {
  return WriteWithin(client->Handle, ChatStanza(client, connection, from, body, bodyHTML), WriteTimeout, ClassName());
}
