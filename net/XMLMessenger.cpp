// The notification-server client and its Passport 1.4 login.
#include "net/XMLMessenger.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "foundation/Errors.h"
#include "foundation/MD5.h"
#include "foundation/Secrets.h"
#include "foundation/Trace.h"
#include "net/XMLHTTP.h"

namespace {

const char16_t* const kSource = u"TMSNMessenger";

// The ticket value of a Passport answer's "from-PP" item, masked.
WideString MaskTicket(const WideString& text) {
  // The search resumes at the masked value, so each "from-PP=" item in the text is treated, not
  // just the first. A value runs to the next comma or line end, quotes included:
  // "from-PP='t=1',ru=x" keeps ",ru=x" and loses everything between the equals sign and that
  // comma.
  WideString r = text;
  size_t at = 0;
  while ((at = r.find(u"from-PP=", at)) != WideString::npos) {
    // 8 is the length of "from-PP=", so the name stays readable in the trace and only the value is
    // replaced.
    at += 8;
    size_t end = at;
    while (end < r.size() && r[end] != u',' && r[end] != u'\r' && r[end] != u'\n') ++end;
    r.replace(at, end - at, kSecretMask);
  }
  return r;
}

WideString WithoutFirstWord(const WideString& value) {
  // Drops the scheme word ahead of the parameters: "Passport1.4 da-status=success,from-PP=x" gives
  // "da-status=success,from-PP=x". A value without a space has no parameters and gives an empty
  // string, which Authenticate relies on to tell whether a header carried any.
  const size_t at = value.find(u' ');
  return at == WideString::npos ? WideString() : TrimW(value.substr(at + 1));
}

}  // namespace

// Filled in by CheckMessenger under its creation mutex, and null until then.
TMSNMessenger* MSNMessenger = nullptr;

// ---- life -----------------------------------------------------------------------------------

TMSNMessenger::TMSNMessenger() {
  Socket->Host = MSNSettings().NotificationHost;
  Socket->LogSource = kSource;
  // ListsLock is held for the whole of SocketRead, so the event handlers it reaches run under that
  // lock too. A handler that waits for another thread needing ListsLock would deadlock.
  Socket->OnRead = [this](TObject* s, TXMLSocket* sock) {
    TLock lock(ListsLock);
    SocketRead(s, sock);
  };
  Socket->OnError = [this](TObject* s, TXMLSocket* sock, const Exception&) { SocketError(s, sock); };
}

TMSNMessenger::~TMSNMessenger() {
  // Logout goes first because it still needs the socket, and it calls OnDisconnected even here. An
  // exception must not leave a destructor, so a failure is traced and the teardown goes on.
  try {
    Logout();
  } catch (...) {
    TraceSwallowed(u"TMSNMessenger", u"Destroy - Logout");
  }
  // Both handlers capture this, so they are detached before the socket is destroyed and cannot be
  // called into a half-destroyed messenger.
  Socket->OnRead = nullptr;
  Socket->OnError = nullptr;
  Socket.reset();
  FreeSessions();
}

void TMSNMessenger::FreeSessions() {
  // The deletes work from a copy and outside the lock: each one erases its session from Sessions,
  // which would invalidate a loop over that list itself. Sessions already in ssDestroying are
  // being deleted elsewhere and must not be deleted twice.
  std::vector<TMSNSession*> all;
  {
    TLock lock(SessionsLock);
    all = Sessions;
  }
  for (TMSNSession* s : all)
    if (s->State != ssDestroying) delete s;  // each leaves Sessions and the queue as it goes
}

// ---- traces and errors ----------------------------------------------------------------------

void TMSNMessenger::ReportError(const WideString& text) {
  const WideString message = u"MSN error for " + UserName + u" - " + text;
  // The log level governs only the trace; OnError gets the message in either case.
  if (LogLevelError) TraceError(LogSettings, nullptr, kSource, message);
  if (OnError) OnError(this, message);
}

void TMSNMessenger::SocketError(TObject* thread, TXMLSocket* socket) {
  if (LogLevelError) TraceError(LogSettings, nullptr, kSource, u"Socket error for " + UserName);
  // The handler runs before Logout clears the login flags and resets the input.
  if (OnSocketError) OnSocketError(thread, socket);
  Logout();
}

// ---- login -----------------------------------------------------------------------------------

void TMSNMessenger::Login(bool wait) {
  // The deadline is taken before the connect. With LoginWait 5000 and a connect of 3000 ms, the
  // loop below polls for at most about 2000 ms. A negative LoginWait counts as 0. Running out of
  // time is not reported: the caller has to look at LoggedIn afterwards.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(LoginWait, 0));
  StartLogin();  // its connect counts against the wait
  if (!wait) return;
  while (!LoggedIn && !Rejected && std::chrono::steady_clock::now() < end) ::Sleep(10);
}

void TMSNMessenger::StartLogin() {
  // Set before the connect: a caller that comes meanwhile sees the login under way.
  LoggingIn = true;
  // A rejection left from an earlier login would otherwise end the wait in Login at once.
  Rejected = false;
  try {
    Socket->TraceLabel = UserName;
    Socket->ConnectTimeout = LoginWait;
    // Input left over from a previous connection must not be joined to the first line of the new
    // one.
    ResetInput();
    Socket->Connect();
    // Only the first step is sent here. ProcessCommand carries the login on from the answers: VER
    // is answered with CVR, CVR with USR TWN I, the USR challenge with a ticket, and USR OK ends
    // in LoginAccepted.
    SendCommand(u"VER", u" MSNP8 CVRO");
  } catch (...) {
    // LoggingIn stays set after a successful start until the login is accepted, rejected or logged
    // out. After a failed start it has to be released here, or CheckMessenger would never start
    // another login.
    LoggingIn = false;
    throw;
  }
}

void TMSNMessenger::Logout() {
  // The destructor, SocketError, a refused ticket and a server transfer all come through here, so
  // it has to work in any state of the login. Rejected is left as it is, so that a waiting Login
  // still sees the refusal, and SwitchboardQueue is kept for the next LoginAccepted.
  if (Socket) Socket->Disconnect();
  ResetInput();
  ResetTrIDs();
  LoggedIn = false;
  LoggingIn = false;
  if (OnDisconnected) OnDisconnected(this);
}

void TMSNMessenger::LoginAccepted() {
  if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"Login accepted: " + UserName);
  // Logged in and the queue looked at in one step under the sessions'
  // lock, as OpenSession queues and looks at LoggedIn: a session opened
  // meanwhile asks for its switchboard once, here or there.
  bool queued;
  {
    TLock lock(SessionsLock);
    LoggedIn = true;
    queued = !SwitchboardQueue.empty();
  }
  // LoggedIn is already true at this point, so the flags are not both false between the two steps;
  // CheckMessenger takes both being false as leave to start a login.
  LoggingIn = false;
  SetStatus(msNLN);
  if (SendSyn) SendCommand(u"SYN", u" 0");
  if (OnLoginAccepted) OnLoginAccepted(this);
  // One request is enough however many sessions wait: DoSwitchboard asks for the next switchboard
  // each time it starts a session and finds more in the queue.
  if (queued) RequestSwitchboard();
}

void TMSNMessenger::LoginRejected() {
  if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"Login rejected: " + UserName);
  LoggingIn = false;
  // Ends the polling loop in Login. The connection is not closed here; the USR branch of
  // ProcessCommand calls Logout itself afterwards.
  Rejected = true;
  if (OnLoginRejected) OnLoginRejected(this);
}

void TMSNMessenger::SetStatus(TMSNStatus status) {
  // This only asks the server. Status changes when the CHG answer arrives in ProcessCommand, and
  // without a connection the request is dropped silently.
  if (Socket && Socket->Connected) SendCommand(u"CHG", u" " + MSNStatusCode(status));
}

// Gets a login ticket in two stages: the nexus page names the login server, then that server is
// asked with the user's credentials and the challenge from the USR line. An Exception thrown on
// the way is reported and turned into false, so the caller has just one failure path.
bool TMSNMessenger::Authenticate(const WideString& challenge, WideString& ticket) {
  ticket.clear();
  const TMSNSettings& settings = MSNSettings();
  try {
    TXMLHTTP http;
    http.HttpVersion = u"HTTP/1.0";
    http.ConnectTimeout = 10000;
    // Passport answers redirections itself (da-status=redir): never follow them blindly.
    http.RequestFlags |= inet::INTERNET_FLAG_NO_AUTO_REDIRECT;
    WideString response;
    TraceText(1, u"HTTP GET: " + settings.NexusURL);
    http.Get(settings.NexusURL, response);
    TraceText(0, http.ResponseHeaders->GetText() + u"\r\n" + response);

    const WideString urls = HeaderLineValue(http.ResponseHeaders->GetText(), u"PassportURLs");
    if (urls.empty()) {
      ReportError(u"Could not process Authenticate, PassportURLs field is blank");
      return false;
    }
    const WideString authorization = u"Authorization: Passport1.4 OrgVerb=GET,OrgURL=" + settings.ServiceURL +
                                     u",sign-in=" + UserName + u",pwd=" + Password + u"," + challenge;
    // The same header with the password masked, built for the trace only. A change to the real
    // header has to be repeated here, or the trace will no longer show what was sent.
    const WideString maskedAuthorization = u"Authorization: Passport1.4 OrgVerb=GET,OrgURL=" + settings.ServiceURL +
                                           u",sign-in=" + UserName + u",pwd=" + WideString(kSecretMask) + u"," +
                                           challenge;
    // A DALogin set on the messenger takes precedence over the server's entry in PassportURLs.
    // Either one is appended to the login scheme, so it has to be given without a scheme.
    WideString url = settings.LoginScheme + (DALogin.empty() ? CommaValue(urls, u"DALogin") : DALogin);
    // Four redirections are followed at most: one on the fifth attempt leaves the loop and is
    // reported as too many.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      http.HttpVersion = u"HTTP/1.1";
      // The same http object serves every attempt, so the headers of the last one are removed
      // first; Host in particular has to match the current url.
      http.RequestHeaders->Clear();
      http.RequestHeaders->Add(authorization);
      http.RequestHeaders->Add(u"Host: " + UrlHost(url));
      TraceText(1, u"HTTP GET: " + url + u"\r\n" + maskedAuthorization + u"\r\nHost: " + UrlHost(url) + u"\r\n");
      http.Get(url, response);
      const WideString headers = http.ResponseHeaders->GetText();
      TraceText(0, MaskTicket(headers + u"\r\n" + response));

      const WideString info = WithoutFirstWord(HeaderLineValue(headers, u"Authentication-Info"));
      // The status is read from Authentication-Info first, but parameters in WWW-Authenticate
      // override it when there are any. The error text cbtxt is taken from that second header as
      // well.
      WideString status = CommaValue(info, u"da-status");
      const WideString challengeInfo = WithoutFirstWord(HeaderLineValue(headers, u"WWW-Authenticate"));
      if (!challengeInfo.empty()) status = CommaValue(challengeInfo, u"da-status");

      if (status == u"failed") {
        ReportError(u"Authenticate failed: " + CommaValue(challengeInfo, u"cbtxt"));
        return false;
      }
      if (status == u"success") {
        ticket = CommaValue(info, u"from-PP");
        // The ticket comes in single quotes, which are not part of it: 't=abc&p=' becomes
        // t=abc&p=. Each end is checked separately, so an unquoted value passes unchanged.
        if (!ticket.empty() && ticket.front() == u'\'') ticket.erase(0, 1);
        if (!ticket.empty() && ticket.back() == u'\'') ticket.pop_back();
        return true;
      }
      if (status == u"redir") {
        if (attempt == 5) break;
        url = HeaderLineValue(headers, u"Location");
        // The password travels with every attempt: only to a server of the login scheme.
        if (url.compare(0, settings.LoginScheme.size(), settings.LoginScheme) != 0) {
          ReportError(u"Authenticate - Invalid redirection: " + url);
          return false;
        }
        continue;
      }
      ReportError(u"Authenticate - Unknown status: " + status);
      return false;
    }
    ReportError(u"Maximum login redirections reached");
    return false;
  } catch (const Exception& e) {
    // The message goes to the trace and to OnError, so secrets in the exception text are masked
    // first.
    ReportError(u"Authenticate - " + MaskSecrets(e.Message()));
    return false;
  }
}

// ---- received lines ---------------------------------------------------------------------------

void TMSNMessenger::Received(const AnsiString& text) {
  if (OnReceive) OnReceive(this, AnsiToWide(text));
}

// Splits the line at spaces and acts on its first word. In most answers f[1] is the transaction
// id, which CheckTrID compares before the answer is acted on. Each branch checks n before it
// indexes f, so a new field needs a higher minimum.
void TMSNMessenger::ProcessCommand(const WideString& line) {
  const WideString word = MSNFirstWord(line);
  TWideStrings f;
  SplitText(TrimW(line), u' ', f);
  const int n = f.Count();
  auto trid = [&]() { return n > 1 ? f[1] : WideString(); };
  auto usrTwnI = [&]() { SendCommand(u"USR", u" TWN I " + UserName); };

  if (word == u"VER") {
    // A short line is reported here, while a transaction id that does not match ends the branch
    // without a report from it.
    if (n < 3 || !CheckTrID(word, trid())) {
      if (n < 3) ReportError(u"Could not process VER command.");
      return;
    }
    if (f[2] != u"MSNP8") {
      ReportError(u"Could not process VER command.");
      return;
    }
    SendCommand(u"CVR", u" 0x0409 win 4.10 i386 MSNMSGR 5.0.0544 MSMSGS " + UserName);
  } else if (word == u"CVR") {
    if (CheckTrID(word, trid())) usrTwnI();
  } else if (word == u"INF") {
    if (n < 3) return ReportError(u"Could not process INF command.");
    if (!CheckTrID(word, trid())) return;
    if (f[2] != u"TWN") return ReportError(u"Could not process INF command.");
    usrTwnI();
  } else if (word == u"USR") {
    if (n < 5) return ReportError(u"Could not process USR command, Count");
    if (!CheckTrID(word, trid())) return;
    if (f[2] == u"OK") {
      DisplayName = MSNDecode(f[4]);
      LoginAccepted();
    } else if (f[2] == u"TWN" && f[3] == u"S") {
      const WideString& challenge = f[4];
      if (CommaValue(challenge, u"tpf").empty())
        return ReportError(u"Could not process USR command, tpf field is blank");
      WideString ticket;
      if (Authenticate(challenge, ticket)) {
        // The login is not finished yet: the server answers the ticket with USR OK, which leads to
        // LoginAccepted.
        SendCommand(u"USR", u" TWN S " + ticket);
      } else {
        LoginRejected();
        Logout();
      }
    } else {
      ReportError(u"Could not process USR command, Sec");
    }
  } else if (word == u"XFR") {
    if (n < 4 || (f[2] != u"NS" && f[2] != u"SB")) return ReportError(u"Could not process XFR command.");
    WideString host, port;
    SplitHostPort(f[3], host, port);
    if (f[2] == u"NS") {
      // The old connection and its transaction ids have to go before the new address is set and
      // connected.
      Logout();
      Socket->Host = host;
      Socket->Port = port;
      // Does not wait: the new login is completed by later lines that come through ProcessCommand,
      // not by this call.
      Login(false);
    } else {
      // Only four fields are guaranteed by the check above, so the last two are read through Field
      // instead of being indexed.
      DoSwitchboard(host, port, Field(f, 4), Field(f, 5));
    }
  } else if (word == u"CHL") {
    if (n < 3) return ReportError(u"Could not process CHL command, Invalid parameter count");
    const TMSNSettings& settings = MSNSettings();
    // The answer is the MD5 of the challenge followed by the client key. 32 is the length of that
    // digest in hex digits and must agree with what follows the line break.
    SendCommand(u"QRY", u" " + settings.ProductID + u" 32\r\n" + MD5Hex(f[2] + settings.ClientKey), true);
  } else if (word == u"QRY") {
    CheckTrID(word, trid());
  } else if (word == u"SYN") {
    if (n < 3) return ReportError(u"Could not process SYN command.");
    CheckTrID(word, trid());
  } else if (word == u"CHG") {
    if (n < 3) return ReportError(u"Could not process CHG command.");
    if (!CheckTrID(word, trid())) return;
    const TMSNStatus newStatus = MSNStatusFromCode(f[2]);
    // The handler runs before Status is stored, so it gets both values as arguments and still
    // finds the old one in Status.
    if (OnStatusChanged) OnStatusChanged(this, Status.load(), newStatus);
    Status = newStatus;
  } else if (word == u"BLP") {
    if (n < 4) return ReportError(u"Could not process BLP command.");
    const bool old = AllowOthers;
    // Anything other than "BL" counts as allowing others. Unlike with CHG, the new value is
    // already stored when the handler runs.
    AllowOthers = f[3] != u"BL";
    if (OnPrivacyChanged) OnPrivacyChanged(this, old, AllowOthers);
  } else if (word == u"LST") {
    if (n < 6) return ReportError(u"Could not process LST command, Count");
    // An empty list is announced by a line with two zeros, as in "LST 5 FL 12 0 0", and must not
    // create a user. A missing or non-numeric f[3] yields -1 and is skipped as well.
    if (MSNToInt(f[3], -1) < 0 || (MSNToInt(f[4], 0) == 0 && MSNToInt(f[5], 0) == 0)) return;
    TMSNUsers* list = nullptr;
    // The kind tells OnUserChanged which list is meant: 0 forward, 1 reverse, 2 allow, 3 block.
    // The ADD, REM and presence branches use the same numbers.
    uint8_t kind = 0;
    if (f[2] == u"FL") list = &ForwardList, kind = 0;
    else if (f[2] == u"AL") list = &AllowList, kind = 2;
    else if (f[2] == u"BL") list = &BlockList, kind = 3;
    else if (f[2] == u"RL") list = &ReverseList, kind = 1;
    if (!list) return;
    // A listed user starts as offline; NLN and ILN lines set the real status later.
    auto* user = new TMSNUser(Field(f, 6), MSNDecode(Field(f, 7)), msFLN);
    list->Add(user);
    if (OnUserChanged) OnUserChanged(this, kind, user);
  } else if (word == u"ADD") {
    if (n < 6) return ReportError(u"Could not process ADD command.");
    // Additions to the reverse list are handled like those to the forward list: the user goes into
    // ForwardList and is then put on the server's allow list.
    if (f[2] == u"FL" || f[2] == u"RL") {
      auto* user = new TMSNUser(f[4], MSNDecode(f[5]), msFLN);
      ForwardList.Add(user);
      if (OnUserChanged) OnUserChanged(this, 0, user);
      // The name was decoded for display, so it is encoded again before it goes into a line whose
      // fields are separated by spaces.
      SendCommand(u"ADD", u" AL " + user->Email + u" " + MSNEncode(user->DisplayName));
    } else if (f[2] == u"BL") {
      auto* user = new TMSNUser(f[4], MSNDecode(f[5]), msFLN);
      BlockList.Add(user);
      if (OnUserChanged) OnUserChanged(this, 3, user);
    }
  } else if (word == u"REM") {
    if (n < 5) return ReportError(u"Could not process REM command.");
    if (f[2] != u"FL" && f[2] != u"BL") return;
    TMSNUsers& list = f[2] == u"FL" ? ForwardList : BlockList;
    TMSNUser* user = list.Find(f[4]);
    if (!user) return ReportError(u"Could not process REM command.");
    // The handler is called before the removal, while the user object is still in the list.
    if (OnUserChanged) OnUserChanged(this, f[2] == u"FL" ? 0 : 3, user);
    list.Remove(user);
  } else if (word == u"NLN" || word == u"ILN") {
    const bool initial = word == u"ILN";
    if (n < (initial ? 5 : 4))
      return ReportError(initial ? u"Could not process ILN command." : u"Could not process NLN command, Count");
    const int at = initial ? 2 : 1;
    if (TMSNUser* user = ForwardList.Find(f[at + 1])) {
      user->DisplayName = MSNDecode(f[at + 2]);
      user->Status = MSNStatusFromCode(f[at]);
      if (OnUserChanged) OnUserChanged(this, 0, user);
    }
  } else if (word == u"FLN") {
    if (n < 2) return ReportError(u"Could not process FLN command, Count");
    if (TMSNUser* user = ForwardList.Find(f[1])) {
      user->Status = msFLN;
      if (OnUserChanged) OnUserChanged(this, 0, user);
    }
  } else if (word == u"RNG") {
    if (n < 7) return ReportError(u"Could not process RNG command.");
    WideString host, port;
    SplitHostPort(f[2], host, port);
    // An invitation is only passed on; joining the switchboard is up to the OnRing handler. A
    // session id that is no number arrives as -1.
    if (OnRing) OnRing(this, MSNToInt(f[1], -1), host, port, f[3], f[4], f[5], MSNDecode(f[6]));
  } else if (word == u"ACK" || word == u"ANS" || word == u"BPR" || word == u"BYE" || word == u"CAL" || word == u"IRO" ||
             word == u"JOI" || word == u"LSG" || word == u"NAK" || word == u"OUT" || word == u"PRP") {
    // nothing to do
  } else if (IsMSNErrorCode(word)) {
    HandleError(f);
  } else {
    ReportError(u"Could not process command - " + TrimW(line));
  }
}

void TMSNMessenger::HandleError(const TWideStrings& f) {
  // A two-word line such as "201 7" carries a number that goes into the report. With three words
  // the third is used as the text and the number is reported as 0; otherwise the text is looked up
  // from the code.
  const int32_t number = f.Count() == 2 ? MSNToInt(f[1], -1) : 0;
  WideString text = f.Count() == 3 ? f[2] : WideString();
  if (text.empty()) text = MSNErrorText(f[0]);
  // These two codes count as a refused login: they go to OnLoginRejected and are not passed to
  // ReportError.
  if (f[0] == u"911" || f[0] == u"928") {
    LoginRejected();
    return;
  }
  ReportError(IntToStrW(number) + u" " + text);
}

void TMSNMessenger::CommandMSG(const WideString& line, const WideString& payload) {
  TWideStrings f;
  SplitText(TrimW(line), u' ', f);
  if (f.Count() < 4) return ReportError(u"Could not process MSG command.");
  if (f[1] == u"Hotmail" && f[2] == u"Hotmail") HandleMailNotification(payload);
}

void TMSNMessenger::HandleMailNotification(const WideString& payload) {
  TraceText(0, u"MIME: " + payload);
  // The comparisons are exact, so a payload with another version, charset or content type is
  // ignored without an error.
  if (MimeVersion(payload) != u"1.0" || MimeCharset(payload) != u"UTF-8") return;
  if (MimeContentType(payload) != u"text/x-msmsgsinitialemailnotification") return;
  // The counts are themselves header lines inside the body, so the body is searched like a header
  // block. A count that cannot be read becomes 0.
  const WideString body = MimeBodyPart(payload);
  const int32_t inbox = MSNToInt(MimeHeaderValue(body, u"Inbox-Unread"), 0);
  const int32_t folders = MSNToInt(MimeHeaderValue(body, u"Folders-Unread"), 0);
  if (OnMailNotification) OnMailNotification(this, inbox, folders);
}

// ---- switchboards ------------------------------------------------------------------------------

void TMSNMessenger::AddSession(TMSNSession* session) {
  TLock lock(SessionsLock);
  if (std::find(Sessions.begin(), Sessions.end(), session) == Sessions.end()) Sessions.push_back(session);
}

void TMSNMessenger::RemoveSession(TMSNSession* session) {
  TLock lock(SessionsLock);
  std::erase(Sessions, session);
}

void TMSNMessenger::ForgetSession(TMSNSession* session) {
  TLock lock(SessionsLock);
  std::erase(Sessions, session);
  // The queue is cleaned as well, which RemoveSession does not do; otherwise DoSwitchboard could
  // take a session that no longer exists and start it.
  std::erase(SwitchboardQueue, session);
}

void TMSNMessenger::QueueSession(TMSNSession* session) {
  // OpenSession calls this with SessionsLock already held, so that lock has to be one the same
  // thread can take again.
  TLock lock(SessionsLock);
  session->State = ssQueued;
  SwitchboardQueue.push_back(session);
}

void TMSNMessenger::RequestSwitchboard() { SendCommand(u"XFR", u" SB"); }

void TMSNMessenger::OpenSession(TMSNSession* session) {
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, kSource, u"OpenSession " + session->Peer);
  // Set before the session is queued, since from then on another thread may take it from the queue
  // and start it.
  session->SetMessenger(this);
  bool loggedIn;
  {
    TLock lock(SessionsLock);
    QueueSession(session);
    loggedIn = LoggedIn;
  }
  if (loggedIn) RequestSwitchboard();
  else if (LogLevelDebug) TraceDebug(LogSettings, nullptr, kSource, u"OpenSession - Not logged in");
}

TMSNSession* TMSNMessenger::FindSession(const WideString& email) {
  // Only the argument is lowered, so the match depends on Peer being kept in lower case.
  const WideString peer = LowerW(email);
  TLock lock(SessionsLock);
  for (TMSNSession* s : Sessions) {
    // Locks are taken in the order SessionsLock, then the session's ListsLock. Code that takes
    // both the other way round can deadlock with this loop.
    TLock sessionLock(s->ListsLock);
    // Exactly one invitee is required, so a conversation with several people is not returned for
    // one of them.
    if (s->Peer == peer && s->Invitees.Count() == 1 && !s->Closing()) return s;
  }
  return nullptr;
}

void TMSNMessenger::DoSwitchboard(const WideString& host, const WideString& port, const WideString& authType,
                                  const WideString& cookie) {
  if (OnSwitchboard) OnSwitchboard(this, host, port, authType, cookie);
  TMSNSession* session = nullptr;
  int32_t id = 0;
  bool more = false;
  {
    TLock lock(SessionsLock);
    // An answer can find the queue empty. With two sessions opened while logged in, OpenSession
    // sends two requests and the first answer, seeing one session left, sends a third; the third
    // answer then has nothing to start.
    if (SwitchboardQueue.empty()) return;
    session = SwitchboardQueue.front();
    SwitchboardQueue.erase(SwitchboardQueue.begin());
    id = ++SwitchboardCounter;
    more = !SwitchboardQueue.empty();
  }
  // Started outside the lock, so other threads can open or remove sessions meanwhile. Sessions are
  // served in the order they were queued.
  session->Start(host, port, authType, cookie, true, id);
  if (more) RequestSwitchboard();
}

// ---- the process-wide messenger ----------------------------------------------------------------

bool CheckMessenger(const WideString& host, const WideString& port, const WideString& daLogin, const WideString& login,
                    const WideString& password, bool wait) {
  // False means only that the login or password is empty. True does not mean logged in: another
  // caller may still be connecting, or the wait may have run out.
  if (login.empty() || password.empty()) return false;
  static std::mutex creation;
  auto work = [&] {
    TMSNMessenger* messenger;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(creation);
      if (!MSNMessenger) {
        // Host, port and credentials are used only when the messenger is created; later calls with
        // other values get the existing one unchanged. The global is assigned last, once all of
        // this is set.
        auto* m = new TMSNMessenger();
        m->UserName = login;
        m->Password = password;
        if (!host.empty()) m->Socket->Host = host;
        if (!port.empty()) m->Socket->Port = port;
        if (!daLogin.empty()) m->DALogin = daLogin;
        MSNMessenger = m;
      }
      messenger = MSNMessenger;
      // Claimed here, so exactly one caller connects and writes the socket.
      start = !messenger->LoggedIn && !messenger->LoggingIn.exchange(true);
    }
    // Runs outside the creation mutex, so a slow connect does not hold up other callers. Those who
    // did not get the claim return at once, even when they asked to wait.
    if (start) messenger->Login(wait);
    return true;
  };
  return AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLMessenger.CheckMessenger"); });
}
