// The instant-messaging client: the notification-server connection with its
// Passport 1.4 login (TMSNMessenger), the switchboard conversations
// (TMSNSession), the contact records, and the protocol vocabulary and text
// functions both share (protocol version 8, "MSNP8").
//
// The service's endpoints and the client's identification are settings
// (MSNSettings), never built-in values. Passwords, Passport tickets and
// switchboard cookies never reach a trace or OnLog in the clear.
//
// Each connection's handlers run on its socket's reader thread; commands
// may be sent from any thread (sending and the transaction-id bookkeeping of
// one connection are serialised by its own lock). A session's lists, its
// state changes and its sends are guarded by the session's ListsLock on the
// reader thread and on every other; a thread that also takes the
// messenger's SessionsLock takes that one first.
//
// The line reader carries an incomplete line, or a payload not yet whole,
// over to the next receive (up to kMaxPendingInput bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/XMLSocket.h"
#include "platform/win/Kernel.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// ---- settings ------------------------------------------------------------------------
struct TMSNSettings {
  WideString NotificationHost;           // default notification-server host
  WideString NexusURL;                   // answers with the "PassportURLs" header
  WideString ServiceURL;                 // URL-encoded, sent as OrgURL
  WideString ProductID;                  // 16 printable characters
  WideString ClientKey;                  // 16 printable characters
  WideString LoginScheme = u"https://";  // of the login server URL; redirections must keep it
};
// The process-wide settings; set them before the first messenger is created.
TMSNSettings& MSNSettings();

// ---- vocabulary -------------------------------------------------------------------------
enum TMSNStatus : uint8_t {
  msNLN = 0,
  msFLN = 1,
  msHDN = 2,
  msBSY = 3,
  msIDL = 4,
  msBRB = 5,
  msAWY = 6,
  msPHN = 7,
  msLUN = 8
};
// Where a session is in its life.
enum TMSNSessionState : uint8_t {
  ssNew = 0,
  ssQueued = 1,         // waiting for a switchboard (TMSNMessenger::QueueSession)
  ssConnecting = 2,     // TMSNSession::Start
  ssReady = 3,          // the peer has joined (caller) or the answer was accepted (answerer)
  ssSecondReady = 4,    // TMSNSession::EnterState4
  ssConnectFailed = 5,  // Start failed
  ssDestroying = 6,     // the destructor runs
};

// The 30 command words, in protocol order.
const std::vector<WideString>& MSNCommands();
bool IsMSNCommand(const WideString& word);
// Every character of the word, as many as its trimmed length, is a digit
// (an empty word counts as a number).
bool IsMSNErrorCode(const WideString& word);
// The table text of an error code, "Unknown error code" for any other.
WideString MSNErrorText(const WideString& code);
TMSNStatus MSNStatusFromCode(const WideString& code);
WideString MSNStatusCode(TMSNStatus status);

// ---- text functions ---------------------------------------------------------------------
// Clears the list, then adds every piece between separators (the last included).
void SplitText(const WideString& text, WideChar separator, TWideStrings& list);
// The text before the first space, or the whole line.
WideString MSNFirstWord(const WideString& line);
// Field 3 of the trimmed MSG line; EConvertError when missing, non-numeric or negative.
int32_t MSNPayloadLength(const WideString& line);
WideString MimeHeaderPart(const WideString& payload);
WideString MimeBodyPart(const WideString& payload);
WideString MimeHeaderValue(const WideString& text, const WideString& name);
WideString MimeVersion(const WideString& payload);
WideString MimeContentType(const WideString& payload);
WideString MimeCharset(const WideString& payload);
WideString MSNEncode(const WideString& text);
WideString MSNDecode(const WideString& text);
// The value of "Name: value" in a block of header lines (name compared
// ignoring case); empty when absent.
WideString HeaderLineValue(const WideString& headers, const WideString& name);
// The value of name=value in a comma list; empty when absent.
WideString CommaValue(const WideString& text, const WideString& name);
// The host (and port) of an absolute URL: the text after "://" up to the next "/".
WideString UrlHost(const WideString& url);
// The line with its secret field (ticket or cookie) masked; direction 0 read, 1 write.
WideString MaskMSNLine(const WideString& line, int direction);
// The index of the item equal to text (case-sensitive), -1 when absent.
int IndexOfExact(const TWideStrings& list, const WideString& text);
// The text as a 32-bit integer, fallback when it is not one.
int32_t MSNToInt(const WideString& text, int32_t fallback);
// Splits "host:port" at the first colon; an empty or missing port is "1863".
void SplitHostPort(const WideString& text, WideString& host, WideString& port);

// ---- contacts -------------------------------------------------------------------------------
class TMSNUser : public TObject {
 public:
  TMSNUser(const WideString& email, const WideString& displayName, TMSNStatus status)
      : Email(email), DisplayName(displayName), Status(status) {}
  WideString Email;
  WideString DisplayName;
  TMSNStatus Status;
};

// Owns its users.
class TMSNUsers {
 public:
  TMSNUsers() = default;
  TMSNUsers(const TMSNUsers&) = delete;
  TMSNUsers& operator=(const TMSNUsers&) = delete;
  ~TMSNUsers() { Clear(); }
  int Add(TMSNUser* user);
  void Clear();
  void Delete(int index);
  void Remove(TMSNUser* user);
  int IndexOf(const TMSNUser* user) const;
  TMSNUser* GetItem(int index) const;
  int Count() const { return int(FItems.size()); }
  // The first user whose Email equals email (exactly, or ignoring case).
  TMSNUser* Find(const WideString& email, bool ignoreCase = false) const;

 private:
  std::vector<TMSNUser*> FItems;
};

class TMSNMessenger;
class TMSNSession;

// The most a connection keeps of a line or payload that has not ended.
constexpr size_t kMaxPendingInput = 1 << 20;

// A socket whose own write trace masks the secrets of the lines it carries.
class TMSNSocket : public TXMLSocket {
 public:
  void Trace(int direction, bool enabled, const WideString& text, int level) override;
};

// What the notification connection and a switchboard share: the socket,
// the line reader, transaction ids and traces.
class TMSNConnection : public TObject {
 public:
  using TLogEvent = std::function<void(TObject* sender, int direction, const WideString& text)>;
  TMSNConnection();
  ~TMSNConnection() override;

  std::unique_ptr<TMSNSocket> Socket;
  TWideStrings PendingTrIDs;  // TrID "=" command word
  int32_t TrIDCounter = 0;
  TLogEvent OnLog;

  // Sends word + " " + a new TrID + rest, as a line or raw (8-bit bytes of
  // rest appended as they are), booking the TrID as pending.
  void SendCommand(const WideString& word, const WideString& rest, bool raw = false);
  void SendRaw(const WideString& word, const AnsiString& rest);
  bool CheckTrID(const WideString& word, const WideString& trid);
  // Whether the TrID is pending for the command word, leaving it pending.
  bool HasPendingTrID(const WideString& word, const WideString& trid);
  // Clears the pending list and restarts the ids at 1.
  void ResetTrIDs();
  virtual void ReportError(const WideString& text) = 0;

 protected:
  // The reader bound to the socket's OnRead.
  void SocketRead(TObject* sender, TXMLSocket* socket);
  // Drops what the reader kept of an earlier receive (a new connection starts).
  void ResetInput();
  virtual void Received(const AnsiString&) {}
  virtual void ProcessCommand(const WideString& line) = 0;
  virtual void CommandMSG(const WideString& line, const WideString& payload) = 0;
  // True when the rest of a receive is to be dropped (the owner is ending).
  virtual bool Ending() const { return false; }
  // Debug trace "Read - " / "Write - " (after the label) and OnLog, secrets masked.
  void TraceText(int direction, const WideString& text);
  // What the debug trace names before the text (empty, or the peer and " - ").
  virtual WideString TraceLabel() const { return WideString(); }
  const char16_t* Source = u"TMSNMessenger";
  // A field of a split line; EStringListError beyond the end.
  static const WideString& Field(const TWideStrings& fields, int index);
  WideString NextTrID();
  TCriticalSection SendLock;

 private:
  std::mutex FInputLock;
  AnsiString FInput;              // received, not yet a whole line or payload
  uint64_t FInputGeneration = 0;  // counts ResetInput
};

// ---- the notification client ---------------------------------------------------------------
class TMSNMessenger : public TMSNConnection {
 public:
  using TNotify = std::function<void(TMSNMessenger* sender)>;
  using TMailEvent = std::function<void(TMSNMessenger* sender, int32_t inboxUnread, int32_t foldersUnread)>;
  using TUserEvent = std::function<void(TMSNMessenger* sender, uint8_t listKind, TMSNUser* user)>;
  using TTextEvent = std::function<void(TMSNMessenger* sender, const WideString& text)>;
  using TSocketEvent = std::function<void(TObject* thread, TXMLSocket* socket)>;
  using TPrivacyEvent = std::function<void(TMSNMessenger* sender, bool oldValue, bool newValue)>;
  using TRingEvent = std::function<void(TMSNMessenger* sender, int32_t sessionId, const WideString& host,
                                        const WideString& port, const WideString& authType, const WideString& cookie,
                                        const WideString& email, const WideString& displayName)>;
  using TStatusEvent = std::function<void(TMSNMessenger* sender, TMSNStatus oldStatus, TMSNStatus newStatus)>;
  using TSwitchboardEvent = std::function<void(TMSNMessenger* sender, const WideString& host, const WideString& port,
                                               const WideString& authType, const WideString& cookie)>;

  TMSNMessenger();
  ~TMSNMessenger() override;

  // Held by the reader while it handles what it received: whoever reads the
  // contact lists (or AllowOthers, DisplayName) on another thread takes it.
  // Taken before SessionsLock, never while holding it or a session's lock.
  TCriticalSection ListsLock;
  TMSNUsers AllowList;
  TMSNUsers BlockList;
  TMSNUsers ForwardList;
  TMSNUsers ReverseList;
  WideString DALogin;
  WideString DisplayName;
  std::atomic<bool> LoggedIn{false};
  std::atomic<bool> LoggingIn{false};
  std::atomic<bool> Rejected{false};
  int32_t LoginWait = 10000;
  WideString Password;
  bool AllowOthers = false;
  std::vector<TMSNSession*> SwitchboardQueue;  // not owned
  int32_t SwitchboardCounter = 0;
  std::vector<TMSNSession*> Sessions;  // not owned
  TCriticalSection SessionsLock;
  std::atomic<TMSNStatus> Status{msFLN};
  bool SendSyn = false;
  WideString UserName;

  TNotify OnDisconnected;
  TMailEvent OnMailNotification;
  TUserEvent OnUserChanged;
  TNotify OnLoginAccepted;
  TNotify OnLoginRejected;
  TTextEvent OnError;
  TTextEvent OnReceive;
  TSocketEvent OnSocketError;
  TPrivacyEvent OnPrivacyChanged;
  TRingEvent OnRing;
  TStatusEvent OnStatusChanged;
  TSwitchboardEvent OnSwitchboard;

  void Login(bool wait);
  void Logout();
  void SetStatus(TMSNStatus status);
  void OpenSession(TMSNSession* session);
  TMSNSession* FindSession(const WideString& email);
  void AddSession(TMSNSession* session);
  void RemoveSession(TMSNSession* session);
  bool Authenticate(const WideString& challenge, WideString& ticket);
  virtual void DoSwitchboard(const WideString& host, const WideString& port, const WideString& authType,
                             const WideString& cookie);
  void ReportError(const WideString& text) override;
  void FreeSessions();

 protected:
  void Received(const AnsiString& text) override;
  void ProcessCommand(const WideString& line) override;
  void CommandMSG(const WideString& line, const WideString& payload) override;

 private:
  friend class TMSNSession;
  void StartLogin();
  void LoginAccepted();
  void LoginRejected();
  void HandleMailNotification(const WideString& payload);
  void HandleError(const TWideStrings& fields);
  void QueueSession(TMSNSession* session);
  void RequestSwitchboard();
  void SocketError(TObject* thread, TXMLSocket* socket);
  // Leaves this messenger's lists (the session is being detached or destroyed).
  void ForgetSession(TMSNSession* session);
};

// ---- a switchboard conversation -------------------------------------------------------------
class TMSNSession : public TMSNConnection {
 public:
  using TNotify = std::function<void(TMSNSession* sender)>;
  using TTextEvent = std::function<void(TMSNSession* sender, const WideString& text)>;
  using TReadyEvent = std::function<void(TMSNSession* sender, const WideString& peer, int32_t value)>;
  using TUserEvent = std::function<void(TMSNSession* sender, const WideString& email, const WideString& displayName)>;
  using TSocketEvent = std::function<void(TObject* thread, TXMLSocket* socket)>;
  using TMessageEvent = std::function<void(TMSNSession* sender, const WideString& email, const WideString& displayName,
                                           const WideString& text)>;
  using TNakEvent = std::function<void(TMSNSession* sender, const TWideStrings& fields)>;

  TMSNSession();
  ~TMSNSession() override;

  // Guards the lists, Peer, QuitAfterSend and the state changes (see above).
  TCriticalSection ListsLock;
  bool QuitAfterSend = false;
  WideString Cookie;
  TWideStrings Invitees;
  TWideStrings NotJoined;
  int32_t SessionId = 0;
  bool AsCaller = true;
  TWideStrings PendingMessages;
  TMSNMessenger* Messenger = nullptr;  // not owned
  TWideStrings LaterInvitees;
  std::atomic<TMSNSessionState> State{ssNew};
  WideString Peer;
  TMSNUsers Participants;

  TNotify OnDisconnected;
  TTextEvent OnError;
  TReadyEvent OnReady;
  TUserEvent OnUserJoined;
  TTextEvent OnUserLeft;
  TReadyEvent OnState4;
  TSocketEvent OnSocketError;
  TMessageEvent OnMessage;
  TNakEvent OnNak;
  TMessageEvent OnRawMessage;
  TUserEvent OnTyping;

  void AddInvitee(const WideString& email);
  void AddLaterInvitee(const WideString& email);
  void Start(const WideString& host, const WideString& port, const WideString& authType, const WideString& cookie,
             bool asCaller, int32_t sessionId);
  void SendText(const WideString& text);
  void Disconnect();
  void SetMessenger(TMSNMessenger* messenger);
  void ReportError(const WideString& text) override;
  // Being freed, or about to be by its reader: no new message may join it.
  // Read under ListsLock.
  bool Closing() const { return State == ssDestroying || FFreePending; }
  // Ends a connected conversation through its reader, which frees it: the
  // connection is shut down and the session counts as closing at once. For
  // a thread that is not the reader, holding ListsLock.
  void Abandon();

  virtual void DoDisconnected();
  virtual void DoUserJoined(const WideString& email, const WideString& displayName);
  virtual void DoReady();
  virtual void EnterState4();

 protected:
  void ProcessCommand(const WideString& line) override;
  void CommandMSG(const WideString& line, const WideString& payload) override;
  bool Ending() const override { return FFreePending; }
  WideString TraceLabel() const override { return Peer + u" - "; }

 private:
  void Connect();
  void SocketError(TObject* thread, TXMLSocket* socket);
  // Frees the session once its reader callback has ended (unless it is being destroyed).
  void FreeSelf();
  void ReaderDone();
  bool FFreePending = false;  // under ListsLock
  int FReaderDepth = 0;       // the reader thread's own
};

// ---- the process-wide messenger -----------------------------------------------------------------
// Created by CheckMessenger under its creation lock; the one caller that finds
// it neither logged in nor logging in starts the login (LoggingIn is set
// under that lock, before the connect), the others leave it to that one.
// The connect of a login waits at most LoginWait.
extern TMSNMessenger* MSNMessenger;
bool CheckMessenger(const WideString& host, const WideString& port, const WideString& daLogin, const WideString& login,
                    const WideString& password, bool wait);
