// One conversation on a switchboard server.
#include <sys/socket.h>

#include <algorithm>

#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "net/XMLMessenger.h"

namespace {

// Runs one chat session over its own socket: it connects as the caller or as the one called,
// handles the server's lines, passes messages to callbacks and sends queued text once the invitees
// are in. Start stores the parameters and Connect sends USR or ANS; the replies reach
// ProcessCommand, which invites people, tracks who is present and calls DoReady. ListsLock guards
// the state shared with the socket's callbacks. A session may end inside its own callback, so
// FreeSelf, ReaderDone and the destructor settle between them when the object is deleted.
const char16_t* const kSource = u"TMSNSession";

int IndexOfIgnoringCase(const TWideStrings& list, const WideString& text) {
  for (int i = 0; i < list.Count(); ++i)
    if (SameTextW(list[i], text)) return i;
  return -1;
}

}  // namespace

TMSNSession::TMSNSession() {
  Source = kSource;
  Socket->LogSource = kSource;
  // The reader's callbacks run under the session's lock and count their
  // depth, so a session that ends itself on its reader thread is freed only
  // once the callback is over.
  Socket->OnRead = [this](TObject* s, TXMLSocket* sock) {
    ++FReaderDepth;
    try {
      // The lock ends with the try block, also when SocketRead throws, so it is already released
      // when ReaderDone takes it again and perhaps deletes the session.
      TLock lock(ListsLock);
      SocketRead(s, sock);
    } catch (...) {
      ReaderDone();
      throw;
    }
    ReaderDone();
  };
  Socket->OnError = [this](TObject* s, TXMLSocket* sock, const Exception&) {
    ++FReaderDepth;
    {
      TLock lock(ListsLock);
      SocketError(s, sock);
    }
    ReaderDone();
  };
}

TMSNSession::~TMSNSession() {
  {
    // Whoever holds the lock sees the session closing from here on.
    TLock lock(ListsLock);
    // FreeSelf and ReaderDone test this state, so a handler that runs during the Disconnect below
    // cannot delete the object a second time.
    State = ssDestroying;
  }
  try {
    Disconnect();  // another thread's call waits here until the reader has stopped
  } catch (...) {
    TraceSwallowed(u"TMSNSession", u"Destroy - Disconnect");
  }
  // Both callbacks capture this, so they are detached before the messenger forgets the session and
  // the socket goes.
  Socket->OnRead = nullptr;
  Socket->OnError = nullptr;
  if (Messenger) Messenger->ForgetSession(this);
  Socket.reset();
}

// Inside a callback this only sets FFreePending, which ReaderDone acts on; otherwise the object is
// gone when the call returns. No member may be touched afterwards, so it stands last wherever it
// is called here.
void TMSNSession::FreeSelf() {
  if (State == ssDestroying) return;
  if (FReaderDepth > 0) FFreePending = true;
  else delete this;
}

void TMSNSession::ReaderDone() {
  bool free;
  {
    TLock lock(ListsLock);
    // Only the outermost callback may free: with two under way the depth goes 2, 1, 0 and the
    // result can be true at 0 alone. The decision is made under the lock, the delete follows after
    // its release.
    free = --FReaderDepth == 0 && FFreePending && State != ssDestroying;
  }
  if (free) delete this;
}

void TMSNSession::Abandon() {
  TLock lock(ListsLock);
  if (Closing()) return;
  // Nothing is deleted here. The flag is set before the shutdown, so the callback that the
  // shutdown sets off finds it in ReaderDone. shutdown ends the traffic but leaves the descriptor
  // open for the socket object to close.
  FFreePending = true;
  // The reader wakes to a closed connection and ends the session itself.
  const int h = Socket->Handle;
  if (h >= 0 && Socket->Connected) ::shutdown(h, SHUT_RDWR);
}

// ---- traces and errors ----------------------------------------------------------------------

void TMSNSession::ReportError(const WideString& text) {
  // Reporting does not end the session. ProcessCommand and CommandMSG return through this call to
  // drop the line at hand.
  const WideString message = u"MSN error in session with " + Peer + u" - " + text;
  if (LogLevelError) TraceError(LogSettings, nullptr, kSource, message);
  if (OnError) OnError(this, message);
}

void TMSNSession::SocketError(TObject* thread, TXMLSocket* socket) {
  if (LogLevelError) TraceError(LogSettings, nullptr, kSource, u"Socket error in session with " + Peer);
  if (OnSocketError) OnSocketError(thread, socket);
  // This runs at a callback depth of at least 1, so FreeSelf only marks the session and ReaderDone
  // deletes it after the lock is released.
  Disconnect();
  FreeSelf();
}

// ---- invitees and messenger ----------------------------------------------------------------

void TMSNSession::AddInvitee(const WideString& email) {
  if (email.empty()) return;
  TLock lock(ListsLock);
  // The first invitee becomes Peer, in lower case because the JOI branch compares Peer with a
  // lowered address. The list itself keeps the address as written.
  if (Invitees.Count() == 0) Peer = LowerW(email);
  if (IndexOfExact(Invitees, email) < 0) Invitees.Add(email);
}

void TMSNSession::AddLaterInvitee(const WideString& email) {
  TLock lock(ListsLock);
  // An address already in either list is dropped, whatever its case, so nobody is called twice.
  // The rest wait until DoUserJoined finds NotJoined empty.
  if (email.empty() || IndexOfIgnoringCase(Invitees, email) >= 0 || IndexOfIgnoringCase(LaterInvitees, email) >= 0)
    return;
  LaterInvitees.Add(email);
}

void TMSNSession::SetMessenger(TMSNMessenger* messenger) {
  if (Messenger == messenger) {
    if (messenger) messenger->AddSession(this);
    return;
  }
  // The old messenger forgets the session before the new one learns of it, so the two never list
  // it together.
  if (Messenger) Messenger->ForgetSession(this);
  Messenger = messenger;
  if (messenger) messenger->AddSession(this);
}

// ---- connecting ----------------------------------------------------------------------------

void TMSNSession::Start(const WideString& host, const WideString& port, const WideString&, const WideString& cookie,
                        bool asCaller, int32_t sessionId) {
  TLock lock(ListsLock);
  try {
    State = ssConnecting;
    if (Socket->Connected) Disconnect();
    Socket->Host = host;
    Socket->Port = port;
    Cookie = cookie;
    SessionId = sessionId;
    AsCaller = asCaller;
    if (asCaller) {
      NotJoined.Clear();
      // NotJoined starts as a copy of the invitees; DoUserJoined strikes out each one who joins
      // and sends the queued messages when none is left.
      NotJoined.AddStrings(Invitees);
    }
    if (!Socket->Connected) Connect();
  } catch (...) {
    // A failure does not reach the caller as an exception; the state is the only sign of it.
    State = ssConnectFailed;
  }
}

void TMSNSession::Connect() {
  if (!Messenger) return;
  Socket->TraceLabel = Peer;
  Socket->ConnectTimeout = Messenger->LoginWait;
  ResetInput();
  Socket->Connect();
  if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"Connected - " + Peer);
  // The caller opens with USR and the cookie. The one called answers with ANS, which also needs
  // the session id passed to Start.
  if (AsCaller) SendCommand(u"USR", u" " + Messenger->UserName + u" " + Cookie);
  else SendCommand(u"ANS", u" " + Messenger->UserName + u" " + Cookie + u" " + IntToStrW(SessionId));
}

void TMSNSession::Disconnect() {
  if (!Messenger) return;
  if (Socket->Connected) {
    if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"Disconnecting " + Peer);
    try {
      Socket->SendLn(u"OUT");
      TraceText(1, u"OUT");
    } catch (...) {  // the socket is closed below either way
      TraceSwallowed(u"TMSNSession", u"Disconnect - OUT");
    }
    Socket->Disconnect();
  }
  // This part also runs when the socket was already closed, so OnDisconnected may be called more
  // than once for a session.
  ResetTrIDs();
  DoDisconnected();
}

// ---- received lines -------------------------------------------------------------------------------

void TMSNSession::ProcessCommand(const WideString& line) {
  const WideString word = MSNFirstWord(line);
  TWideStrings f;
  SplitText(TrimW(line), u' ', f);
  const int n = f.Count();
  auto trid = [&]() { return n > 1 ? f[1] : WideString(); };

  if (word == u"USR") {
    if (n < 5) return ReportError(u"Could not process Session USR command. Invalid ParamCount");
    if (!CheckTrID(word, trid())) return;
    if (f[2] != u"OK") return ReportError(u"Could not process Session USR command. not OK.");
    if (!Messenger || f[3] != Messenger->UserName)
      return ReportError(u"Could not process Session USR command. Invalid UserName.");
    if (MSNDecode(f[4]) != Messenger->DisplayName)
      return ReportError(u"Could not process Session USR command. Invalid DisplayName.");
    if (AsCaller) {
      // Without an explicit invitee, Peer is the one to call. It goes into NotJoined too, so its
      // JOI is counted like that of other invitees.
      if (Invitees.Count() == 0) {
        Invitees.Add(Peer);
        NotJoined.Add(Peer);
      }
      for (int i = 0; i < Invitees.Count(); ++i) SendCommand(u"CAL", u" " + Invitees[i]);
    }
  } else if (word == u"CAL") {
    if (n < 4) return ReportError(u"Could not process Session CAL command.");
    if (!CheckTrID(word, trid())) return;
    SessionId = MSNToInt(f[3], -1);
  } else if (word == u"ANS") {
    if (n < 2) return ReportError(u"Could not process Session ANS command.");
    if (!CheckTrID(word, trid())) return;
    // The id is checked before the OK, so a refusal that answers our ANS is reported after its id
    // has been matched.
    if (n < 3 || f[2] != u"OK") return ReportError(u"Could not process Session ANS command.");
    DoReady();
  } else if (word == u"IRO") {
    if (n < 6) return ReportError(u"Could not process Session IRO command.");
    // The participant lines carry the id of the ANS they answer, which stays
    // pending until its own OK.
    if (!HasPendingTrID(u"ANS", trid())) return ReportError(u"Could not process IRO command.");
    const int32_t index = MSNToInt(f[2], 0);
    const int32_t total = MSNToInt(f[3], -1);
    if (index == 1 && total != -1) Participants.Clear();
    Participants.Add(new TMSNUser(f[4], MSNDecode(f[5]), msNLN));
  } else if (word == u"JOI") {
    if (n < 3) return ReportError(u"Could not process Session JOI command.");
    const WideString email = LowerW(MSNDecode(f[1]));
    const WideString displayName = f[2];
    // DoReady comes first, so the state is ssReady before DoUserJoined sends the queued messages.
    if (email == Peer) DoReady();
    Participants.Add(new TMSNUser(email, displayName, msNLN));
    DoUserJoined(email, displayName);
  } else if (word == u"BYE") {
    if (n < 2) return ReportError(u"Could not process Session BYE command.");
    // Addresses are compared ignoring case: JOI keeps them in lower case.
    if (TMSNUser* user = Participants.Find(f[1], true)) {
      // The handler is called before the removal, so it still finds the user among the
      // participants.
      if (OnUserLeft) OnUserLeft(this, f[1]);
      Participants.Remove(user);
      if (Participants.Count() == 0) FreeSelf();
    }
  } else if (word == u"NAK") {
    if (OnNak) OnNak(this, f);
  } else if (word == u"XFR") {
    if (LogLevelDebug) TraceDebug(LogSettings, nullptr, kSource, u"CommandXFR - " + f.GetCommaText());
  } else if (IsMSNCommand(word)) {
    ReportError(u"Could not process Session command.");
  } else if (IsMSNErrorCode(word)) {
    if (LogLevelDebug) TraceDebug(LogSettings, nullptr, kSource, u"CommandERR - " + f.GetCommaText());
    // An error code ends the session, whereas a known but unhandled command above is only
    // reported.
    Disconnect();
    FreeSelf();
  } else {
    ReportError(u"Could not process Session command: " + TrimW(word));
  }
}

void TMSNSession::CommandMSG(const WideString& line, const WideString& payload) {
  TWideStrings f;
  SplitText(TrimW(line), u' ', f);
  if (f.Count() < 4) return ReportError(u"Could not process Session MSG command.");
  const WideString email = f[1];
  const WideString displayName = MSNDecode(f[2]);
  // Control and text messages are passed on; a payload of another content type is ignored without
  // a report.
  if (MimeVersion(payload) != u"1.0") return ReportError(u"Could not process Session MSG command, Version");
  const WideString type = MimeContentType(payload);
  if (type == u"text/x-msmsgscontrol") {
    if (OnTyping) OnTyping(this, email, displayName);
  } else if (type == u"text/plain") {
    if (MimeCharset(payload) != u"UTF-8") return ReportError(u"Could not process Session MSG command, UTF");
    if (OnRawMessage) OnRawMessage(this, email, displayName, payload);
    // The payload was read as 8-bit text; its body is UTF-8.
    if (OnMessage) OnMessage(this, email, displayName, Utf8ToWide(WideToAnsi(MimeBodyPart(payload))));
  }
}

// ---- joining and sending -----------------------------------------------------------------------

void TMSNSession::DoReady() {
  State = ssReady;
  if (OnReady) OnReady(this, Peer, 0);
}

void TMSNSession::EnterState4() {
  State = ssSecondReady;
  if (OnState4) OnState4(this, Peer, 0);
}

void TMSNSession::DoDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TMSNSession::DoUserJoined(const WideString& email, const WideString& displayName) {
  if (OnUserJoined) OnUserJoined(this, email, displayName);
  // JOI gives the address in lower case; invitees keep the case they were written in.
  const int i = IndexOfIgnoringCase(NotJoined, email);
  if (i >= 0) NotJoined.Delete(i);
  // With two invitees the first JOI leaves one name and returns here; the second empties the list
  // and lets the messages go.
  if (NotJoined.Count() != 0) return;
  // Sent and called once: a later invitee joining must not repeat them.
  for (int k = 0; k < PendingMessages.Count(); ++k) SendText(PendingMessages[k]);
  PendingMessages.Clear();
  if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"Message sent to " + Peer);
  for (int k = 0; k < LaterInvitees.Count(); ++k) SendCommand(u"CAL", u" " + LaterInvitees[k]);
  LaterInvitees.Clear();
  // Leaving comes after the sending, so the messages are written before the OUT.
  if (QuitAfterSend) {
    Disconnect();
    FreeSelf();
  }
}

void TMSNSession::SendText(const WideString& text) {
  if (!Messenger || !Socket->Allocated) return;
  const std::string payload = std::string("MIME-Version: 1.0\r\n") + "Content-Type: text/plain; charset=UTF-8\r\n" +
                              "X-MMS-IM-Format: FN=Microsoft%20Sans%20Serif; EF=; CO=0; CS=0; PF=22\r\n" + "\r\n" +
                              WideToUtf8(text);
  // The length counts the bytes of headers and UTF-8 body together, not characters: "é" adds 2. A
  // wrong count would make the receiver cut the payload in the wrong place.
  SendRaw(u"MSG", " N " + std::to_string(payload.size()) + "\r\n" + payload);
}
