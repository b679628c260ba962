#include "script_engine/XMLInstrMessenger.h"

#include <memory>
#include <mutex>

#include "foundation/Errors.h"
#include "foundation/SettingsTable.h"
#include "net/XMLMessenger.h"
#include "net/XMLXMPP.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLInstrSMTP.h"

using namespace gram;

namespace {
const char16_t* const kSource = u"Messenger";
}  // namespace

void TMessenger::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FElement = Element->Select(u".");
      },
      [&] { LogError(CurrentRequest().get(), u"TMessenger.PrepareFromDOMElement - Name=" + FName); });
}

WideString TMessenger::Expanded(const WideString& name) const { return ExpandedChildText(*this, FElement.get(), name); }

bool TMessenger::SendXMPP(const TMessage& message, const WideString& address) {
  TXMLXMPPServer* server = message.XMPPServer;
  if (!server) return false;
  const WideString from = message.FromInConversation == u"1" && server->GetConnection(message.FromAddress)
                              ? message.FromAddress
                              : server->DefaultJID;
  return server->SendMessageToUser(address, from, message.Body, message.BodyHTML);
}

void TMessenger::Conversation(const TMessage& message, WideString To, std::vector<WideString> List) {
  if (!To.empty() && SendXMPP(message, To)) To.clear();
  for (size_t i = List.size(); i-- > 0;)
    if (SendXMPP(message, ParseMailListLine(List[i]).Address)) List.erase(List.begin() + ptrdiff_t(i));
  if (To.empty() && List.empty()) return;

  TComPtr<IXMLRequest> request = CurrentRequest();
  TraceAt(4, request.get(), kSource, [&] {
    return u"DoProcess.CreateConversation - " + message.FromAddress + u" " + message.FromInConversation + u" " +
           message.FromReceiveMessage + u" " + To;
  });

  const bool fromIn = message.FromInConversation == u"1";
  std::vector<WideString> participants;
  if (fromIn) participants.push_back(message.FromAddress);
  if (!To.empty()) participants.push_back(To);
  for (const WideString& line : List) participants.push_back(ParseMailListLine(line).Address);
  const bool single = participants.size() == 1;
  const WideString first = LowerW(participants.front());
  const bool reuse = single && message.QuitSession == u"0";

  TMSNMessenger* messenger = MSNMessenger;
  if (!messenger) return;
  // Held from the lookup to the queueing: the session cannot leave the
  // messenger's lists (nor be freed by its reader) in between.
  TLock lock(messenger->SessionsLock);
  TMSNSession* session = reuse ? messenger->FindSession(first) : nullptr;
  std::unique_ptr<TMSNSession> fresh;
  // The session's own lock keeps its reader out until the message is sent
  // or queued: a join handled meanwhile cannot miss it.
  std::unique_lock<TCriticalSection> sessionLock;
  if (session) {
    sessionLock = std::unique_lock<TCriticalSection>(session->ListsLock);
    if (session->Closing()) {  // its reader ended it since the lookup
      sessionLock.unlock();
      session = nullptr;
    }
  }
  if (!session) {
    fresh = std::make_unique<TMSNSession>();
    session = fresh.get();
    sessionLock = std::unique_lock<TCriticalSection>(session->ListsLock);
  }
  bool queued = false;
  try {
    if (fromIn) {
      if (message.FromReceiveMessage == u"1") session->AddInvitee(message.FromAddress);
      else session->AddLaterInvitee(message.FromAddress);
    }
    if (!To.empty()) session->AddInvitee(To);
    for (const WideString& line : List) session->AddInvitee(ParseMailListLine(line).Address);
    session->QuitAfterSend = !reuse;
    const TMSNSessionState state = session->State;
    if (state == ssReady) {
      // Sent now or the run fails: a closed conversation would drop it silently.
      if (!session->Socket->Allocated)
        throw ESocketError(u"TMessenger - The conversation with " + session->Peer + u" is closed");
      session->SendText(message.Body);
    } else {
      session->PendingMessages.Add(message.Body);
      queued = true;
      if (state != ssQueued && state != ssConnecting) messenger->OpenSession(session);
    }
  } catch (...) {
    if (fresh) {
      // Never connected, so it has no reader: it goes here, with the
      // messenger's lock still held so that no switchboard can take it.
      sessionLock.unlock();
      fresh.reset();
    } else if (queued) {
      // The message is not sent: it must not be later either.
      session->PendingMessages.Delete(session->PendingMessages.Count() - 1);
    } else {
      // A conversation that cannot be written to ends through its reader;
      // a later run to the same recipient opens a new one.
      session->Abandon();
    }
    throw;
  }
  static_cast<void>(fresh.release());  // the messenger's lists hold it now
}

void TMessenger::DoProcess(IXMLContext* Context, IXMLCursor* /*Input*/, IXMLCursor* /*Output*/) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  TraceAt(4, request.get(), kSource, [] { return WideString(u"DoProcess"); });
  const TServerSettings& settings = CurrentSettings();
  if (!CheckMessenger(settings.IMHost, settings.IMPort ? IntToStrW(*settings.IMPort) : WideString(), settings.IMDALogin,
                      settings.IMUserName, settings.IMPassword, false))
    return;

  TMessage message;
  if (Context)
    if (TComPtr<IXMLContext2> context2 = TComPtr<IXMLContext>(Context).As<IXMLContext2>())
      message.XMPPServer = reinterpret_cast<TXMLXMPPServer*>(context2->GetTag(u"XMPPServer"));
  message.FromAddress = Expanded(u"FromAddress");
  message.FromInConversation = Expanded(u"FromInConversation");
  message.FromReceiveMessage = Expanded(u"FromReceiveMessage");
  message.Body = Expanded(u"Body");
  // Without one, the delivery uses the plain body, escaped, as BodyHTML.
  // A client value expanded into the markup stays text: its characters
  // go as character references.
  message.BodyHTML = ExpandEscapingClientValues(
      *this, Context, FElement ? FElement->GetValue(u"BodyHTML") : WideString(), [](const WideString& value) {
        WideString text;
        for (char16_t c : value) {
          if (c == u'&' || c == u'<' || c == u'>' || c == u'\'' || c == u'"') text += u"&#" + IntToStrW(int(c)) + u";";
          else text += c;
        }
        return text;
      });
  message.QuitSession = settings.IMQuitSession ? u"1" : u"0";
  const WideString to = Expanded(u"ToAddress");
  std::vector<WideString> list;
  for (const WideString& line : MailListLines(Expanded(u"ToList")))
    if (!TrimW(ParseMailListLine(line).Address).empty()) list.push_back(line);

  if (Expanded(u"DistinctConversations") != u"1") {
    Conversation(message, to, list);
    return;
  }
  if (!to.empty()) Conversation(message, to, {});
  for (const WideString& line : list) Conversation(message, ParseMailListLine(line).Address, {});
}
