// The framework's thin socket layer (IPv4, POSIX sockets).
//
// TXMLSocket is one socket driven synchronously by its owner: connect by host
// and port given as text, send lines and buffers, read CR LF lines without
// ever consuming a byte past the terminator, and read numbered replies
// ("250-first" ... "250 last") with a check of the expected codes. In
// threaded mode a TXMLSocketThread waits on the socket and fires OnRead; a
// listening socket's reader accepts connections, each becoming a client
// socket in the server's Clients list.
//
// Every socket failure raises ESocketError whose message is the symbolic
// Winsock-style name of the error ("WSAECONNREFUSED"); POSIX errno values are
// mapped to those names. A socket's handle is closed only once its reader
// thread no longer uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Threads.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Kernel.h"
#include "platform/win/Object.h"
#include "platform/win/Owner.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

struct sockaddr_in;

DECLARE_EXCEPTION(ESocketError, Exception)

enum TXMLSocketMode : uint8_t { smBlocking = 0, smNonBlocking = 1, smThreaded = 2 };

class TXMLSocket;
class TXMLSocketThread;

// What a socket and its reader share. The socket never touches the thread
// object once the thread may have ended: it asks it to stop through this
// state and waits on Stopped.
struct TSocketReaderState {
  std::atomic<bool> stop{false};
  std::atomic<bool> closing{false};  // another thread is closing the socket
  std::atomic<bool> started{false};
  std::atomic<uint64_t> threadId{0};
  bool ownsSocket = false;
  TXMLSocketThread* thread = nullptr;  // to start it; valid until started
  TEvent stopped{true, false};         // set once the thread no longer touches the socket
};

using TSocketNotifyEvent = std::function<void(TObject* sender, TXMLSocket* socket)>;
using TSocketErrorEvent = std::function<void(TObject* sender, TXMLSocket* socket, const Exception& e)>;

// ---- the error names ----------------------------------------------------------
constexpr int kSocketError = -1;
// Fills the process-wide map of the 51 Winsock error names once (thread-safe).
void InitWSAErrorNames();
// The name of a Winsock error number, or "Socket error #<code>" without one.
WideString WSAErrorName(int code);
// The Winsock error number of a POSIX errno value (the errno itself when it has none).
int WSAErrorFromErrno(int err);
// The Winsock error of the calling thread's last socket failure.
int WSAGetLastError();
[[noreturn]] void RaiseSocketError(int wsaCode);
// Passes every result but -1 through; -1 raises the error of WSAGetLastError.
int CheckSocketResult(int result);

// Nothing to start on this platform but the table of Winsock error names.
void StartupWinsock();

// ---- names and addresses -------------------------------------------------------
bool IsIPAddress(const WideString& text);
// "0.0.0.0" for an empty host; a dotted address as given; else the first IPv4
// address of the name, empty when it cannot be resolved.
WideString ResolveHostAddress(const WideString& host);
// 0 for an empty text; a service name through the services database; else the
// decimal number (EConvertError when it is neither, or out of 0..65535).
uint16_t GetPortNumber(const WideString& port);
// A non-empty host that does not resolve raises "WSAHOST_NOT_FOUND" rather
// than leaving the broadcast address in place.
void FillSockAddr(const WideString& host, const WideString& port, sockaddr_in& address);
WideString GetLocalHostName();
// Sends every byte on a stream handle within timeoutMs, whatever the
// handle's blocking mode; false when the time ran out or the send failed.
bool SendAllWithin(int handle, const void* data, size_t size, int32_t timeoutMs);

// ---- the socket -----------------------------------------------------------------
class TXMLSocket : public TObject {
 public:
  TXMLSocket();
  ~TXMLSocket() override;
  TXMLSocket(const TXMLSocket&) = delete;
  TXMLSocket& operator=(const TXMLSocket&) = delete;

  std::atomic<bool> Allocated{false};
  TXMLSocketMode Mode = smBlocking;
  TXMLSocketMode ClientMode = smThreaded;
  std::atomic<bool> Connected{false};
  TMaybeOwned<TObject> Data;
  WideString LineTerminator = u"\r\n";
  std::atomic<bool> Listening{false};
  // Created when the socket becomes a server; take ClientsLock to use Clients.
  std::unique_ptr<std::vector<TXMLSocket*>> Clients;
  std::unique_ptr<TCriticalSection> ClientsLock;
  WideString LocalAddress;
  WideString LocalPort;
  WideString TraceLabel;
  TSocketNotifyEvent OnClientAccept;
  TSocketNotifyEvent OnClientClose;
  TSocketNotifyEvent OnClientDisconnect;
  TSocketNotifyEvent OnClose;
  TSocketNotifyEvent OnDisconnect;
  TSocketNotifyEvent OnDisconnected;
  TSocketErrorEvent OnError;
  TSocketNotifyEvent OnRead;
  uint16_t Protocol = 0;
  int32_t Timeout = 1000;  // milliseconds of every wait the socket does itself
  // Milliseconds a connect may take (WSAETIMEDOUT after them); 0 or less:
  // the system's own limit.
  int32_t ConnectTimeout = 0;
  WideString Host;
  WideString Port;
  TWideStrings ExpectedCodes;
  std::atomic<int> Handle{-1};
  std::atomic<TXMLSocketThread*> Thread{nullptr};
  uint8_t SocketType = 0;  // 0 stream, 1 datagram, 2 raw, 3 rdm, 4 seqpacket
  WideString LogSource;

  void Allocate();
  // A connect that fails closes the handle again, so a later Connect starts
  // afresh.
  bool Connect();
  void Disconnect();
  void Close();
  // Makes the socket a server on Host (empty: every address) and Port
  // ("0": a free port), then starts its reader, which accepts connections.
  void Listen(int backlog = 16);

  // Waits up to timeoutMs (below 0: no limit). False when not allocated or
  // the wait failed; each flag set on entry tells afterwards whether the
  // handle is in that state.
  bool Select(bool* read, bool* write, int32_t timeoutMs, bool* except);
  int32_t Peek(IBuffer& buffer, int32_t size);
  int32_t Receive(IBuffer& buffer, int32_t size, int flags);
  int32_t SendBuffer(IBuffer& buffer, int32_t length, int flags);
  void SendLine(const WideString& text, bool traceEnabled, int traceLevel);
  void SendLn(const WideString& text);
  void SendCommand(const WideString& text, WideString& code, WideString& reply);
  // One line with its terminator as received (without one when the peer closed).
  void ReceiveLn2(bool traceEnabled, int traceLevel, WideString& line);
  void ReadReply(const WideString& expectedCodes, bool check, WideString& reply, WideString& code);
  WideString GetThreadID() const;

  virtual void Trace(int direction, bool enabled, const WideString& text, int level);
  virtual void Accept(TObject* sender);
  virtual void DoClientAccept(TObject* sender, TXMLSocket* socket);
  virtual void DoClientDisconnect(TObject* sender, TXMLSocket* socket);
  virtual void DoClientClose(TObject* sender, TXMLSocket* socket);

  // The number of accepted clients in the list (0 without a list).
  int ClientCount();

 protected:
  void InternalAccept(TObject* sender, int handle, const WideString& address, const WideString& port);

 private:
  friend class TXMLSocketThread;
  void AttachReader(TXMLSocketThread* thread);
  std::shared_ptr<TSocketReaderState> DetachReader();
  void StartReader();
  // Stops the reader thread; closes the handle unless the thread owns the
  // socket and is to close it as it frees the socket.
  void ReleaseReaderAndHandle(std::shared_ptr<TSocketReaderState> reader, bool wasAllocated);
  void CloseHandle();
  void CloseClients();
  mutable std::mutex FReaderLock;
  std::shared_ptr<TSocketReaderState> FReader;
  std::shared_ptr<TSocketReaderState> FLastReader;  // kept after the reader detached itself
  std::atomic<int> FDisconnectDepth{0};             // Disconnect calls under way
  std::shared_ptr<TSocketReaderState>
      FDeferredStop;  // under FReaderLock: an owning reader to stop when Disconnect ends
};

// The reader of a socket in threaded mode.
class TXMLSocketThread : public TXMLThread, public TObject {
 public:
  TXMLSocketThread();
  ~TXMLSocketThread() override;

  bool OwnsSocket = false;
  TXMLSocket* Socket = nullptr;
  std::shared_ptr<TSocketReaderState> State = std::make_shared<TSocketReaderState>();

 protected:
  void Execute() override;

 private:
  bool Stopping() const { return Terminated() || State->stop; }
  // A socket released by its owner; a socket this thread owns is only
  // released by a stop request, as the thread frees it.
  bool Released() const { return !OwnsSocket && !Socket->Allocated; }
  void Loop();
};

class TXMLUDPSocket : public TXMLSocket {
 public:
  TXMLUDPSocket();
  // Host := host, then Connect (binds the peer; nothing is sent). Not
  // connected: "Cannot connect to DNS " + host. Failures raise when asked,
  // else the result is false.
  bool Open(const WideString& host, bool raiseOnFailure);
};
