// Chat delivery to users connected to the framework's in-process XMPP
// server. The server itself (listener, stream negotiation, authentication,
// roster, presence) lives elsewhere; TXMLXMPPServer declares what delivery
// needs of it: its listening socket, whose accepted client sockets carry an
// XMPPConnection record in Data, and the default sender JID.
#pragma once

#include <cstdint>
#include <string>

#include "net/XMLSocket.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"

// The state byte of a client connection: only an online one receives chat
// messages; every other value is some state that does not.
enum TXMPPConnectionState : uint8_t {
  xcsOffline = 0,
  xcsOnline = 1,
};

// The record of one client connection (the Data of its socket).
class XMPPConnection : public TObject {
 public:
  WideString JID;
  WideString Account;  // lower case
  TDateTime LastWrite = 0;
  WideString LastWriteText;  // at most 128 characters
  TXMPPConnectionState State = xcsOffline;
  WideString Resource;
  WideString UserID;
};

WideString BareJID(const WideString& jid);
WideString FullJID(const WideString& jid, const WideString& resource);
// Raises an exception of E's class whose message is Context, CR LF, E's message.
[[noreturn]] void ReRaiseXMPPException(const Exception& e, const WideString& context);

// The XHTML body element of a chat message holding the markup BodyHTML:
// every "&" that opens no character reference is text ("&amp;"), and the
// markup is parsed and written again, so nothing in it can close the
// element it stands in. Markup that does not parse is refused (an
// exception "BodyHTML is not well-formed XHTML: ...").
WideString XHTMLBody(const WideString& bodyHTML);

class TXMLXMPPServer : public TObject {
 public:
  WideString DefaultJID;
  // Milliseconds one chat message may take to be written to a client; a
  // client that does not take it in time is disconnected (its stream would
  // be left with half a stanza).
  int32_t WriteTimeout = 10000;

  // The listening socket whose Clients are the connections; none before the
  // server listens.
  virtual TXMLSocket* ServerSocket() = 0;
  virtual WideString ClassName() const { return u"TXMLXMPPServer"; }

  // The first client socket whose record has exactly this UserID; none
  // without clients or a match.
  TXMLSocket* GetSocketFromUserID(const WideString& userID);
  XMPPConnection* GetConnection(const WideString& userID);
  // Writes the text (UTF-8) as it is, with the record's bookkeeping, within
  // WriteTimeout; false (and the client shut down) when it could not.
  bool WriteText(TXMLSocket* client, XMPPConnection* connection, const WideString& text);
  // A chat message to every online connection of the user; true when at
  // least one was written. The body is plain text and is escaped; BodyHTML
  // is markup (see XHTMLBody), and an empty one is the escaped body.
  // The clients are looked up under the list lock, but written outside it.
  bool SendMessageToUser(const WideString& userID, const WideString& from, const WideString& body,
                         const WideString& bodyHTML);
  // Body as prepared by SendMessageToUser, BodyHTML as XHTMLBody made it.
  bool SendChatMessage(TXMLSocket* client, XMPPConnection* connection, const WideString& from, const WideString& body,
                       const WideString& bodyHTML);

 private:
  // The clients with their lock, or none.
  bool HasClients();
  // The stanza of a chat message, with the record's bookkeeping and the trace.
  std::string ChatStanza(TXMLSocket* client, XMPPConnection* connection, const WideString& from, const WideString& body,
                         const WideString& bodyHTML);
  std::string Written(TXMLSocket* client, XMPPConnection* connection, const WideString& text);
};
