/*
 * Runs IPv4 sockets over POSIX calls while reporting failures by Winsock numbers and names.
 * Allocate creates the handle and, in threaded mode, a reader that is not yet running; Connect or
 * Listen starts it, and its Loop waits in Select and passes events on to Accept, OnRead or
 * OnError. A threaded client taken in by InternalAccept belongs to its reader, which deletes it.
 * Socket and reader share a TSocketReaderState, whose flags and event settle which of the two ends
 * first. Disconnect and Close wake the reader by shutdown before the handle or the object is given
 * up.
 */
#include "net/XMLSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

#include <algorithm>
#include <map>

#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "platform/win/Format.h"

namespace {

// One row a Winsock error: its number, its name and the POSIX errno values
// that report it (0: none). The rows stand in the order of insertion of the
// original name table; WSAErrorName reads them by number, WSAErrorFromErrno
// by errno.
struct TWSAError {
  int code;
  const char16_t* name;
  // A second value folds two errno values into one code: EMFILE and ENFILE both give 10024.
  int errnos[2];
};

constexpr TWSAError kWSAErrors[] = {
    {10004, u"WSAEINTR", {EINTR, 0}},
    {10009, u"WSAEBADF", {EBADF, 0}},
    {10013, u"WSAEACCES", {EACCES, 0}},
    {10014, u"WSAEFAULT", {EFAULT, 0}},
    {10022, u"WSAEINVAL", {EINVAL, 0}},
    {10024, u"WSAEMFILE", {EMFILE, ENFILE}},
    {10035, u"WSAEWOULDBLOCK", {EAGAIN, 0}},
    {10036, u"WSAEINPROGRESS", {EINPROGRESS, 0}},
    {10037, u"WSAEALREADY", {EALREADY, 0}},
    {10038, u"WSAENOTSOCK", {ENOTSOCK, 0}},
    {10039, u"WSAEDESTADDRREQ", {EDESTADDRREQ, 0}},
    {10040, u"WSAEMSGSIZE", {EMSGSIZE, 0}},
    {10041, u"WSAEPROTOTYPE", {EPROTOTYPE, 0}},
    {10042, u"WSAENOPROTOOPT", {ENOPROTOOPT, 0}},
    {10043, u"WSAEPROTONOSUPPORT", {EPROTONOSUPPORT, 0}},
    {10044, u"WSAESOCKTNOSUPPORT", {ESOCKTNOSUPPORT, 0}},
    {10045, u"WSAEOPNOTSUPP", {EOPNOTSUPP, 0}},
    {10046, u"WSAEPFNOSUPPORT", {EPFNOSUPPORT, 0}},
    {10047, u"WSAEAFNOSUPPORT", {EAFNOSUPPORT, 0}},
    {10048, u"WSAEADDRINUSE", {EADDRINUSE, 0}},
    {10049, u"WSAEADDRNOTAVAIL", {EADDRNOTAVAIL, 0}},
    {10050, u"WSAENETDOWN", {ENETDOWN, 0}},
    {10051, u"WSAENETUNREACH", {ENETUNREACH, 0}},
    {10052, u"WSAENETRESET", {ENETRESET, 0}},
    {10053, u"WSAECONNABORTED", {ECONNABORTED, 0}},
    {10054, u"WSAECONNRESET", {ECONNRESET, 0}},
    {10055, u"WSAENOBUFS", {ENOBUFS, ENOMEM}},
    {10056, u"WSAEISCONN", {EISCONN, 0}},
    {10057, u"WSAENOTCONN", {ENOTCONN, 0}},
    {10058, u"WSAESHUTDOWN", {ESHUTDOWN, EPIPE}},
    {10059, u"WSAETOOMANYREFS", {ETOOMANYREFS, 0}},
    {10060, u"WSAETIMEDOUT", {ETIMEDOUT, 0}},
    {10061, u"WSAECONNREFUSED", {ECONNREFUSED, 0}},
    {10062, u"WSAELOOP", {ELOOP, 0}},
    {10063, u"WSAENAMETOOLONG", {ENAMETOOLONG, 0}},
    {10064, u"WSAEHOSTDOWN", {EHOSTDOWN, 0}},
    {10065, u"WSAEHOSTUNREACH", {EHOSTUNREACH, 0}},
    {10066, u"WSAENOTEMPTY", {ENOTEMPTY, 0}},
    {10067, u"WSAEPROCLIM", {0, 0}},
    {10068, u"WSAEUSERS", {EUSERS, 0}},
    {10069, u"WSAEDQUOT", {EDQUOT, 0}},
    {10070, u"WSAESTALE", {ESTALE, 0}},
    {10071, u"WSAEREMOTE", {EREMOTE, 0}},
    {10101, u"WSAEDISCON", {0, 0}},
    {10091, u"WSASYSNOTREADY", {0, 0}},
    {10092, u"WSAVERNOTSUPPORTED", {0, 0}},
    {10093, u"WSANOTINITIALISED", {0, 0}},
    {11001, u"WSAHOST_NOT_FOUND", {0, 0}},
    {11002, u"WSATRY_AGAIN", {0, 0}},
    {11003, u"WSANO_RECOVERY", {0, 0}},
    {11004, u"WSANO_DATA", {0, 0}},
};
// A row added or dropped without changing this count stops the build.
static_assert(sizeof(kWSAErrors) / sizeof(kWSAErrors[0]) == 51);

// Guards the one filling of wsaNames; after that the map is only read, so lookups need no lock.
std::once_flag wsaNamesOnce;
std::map<WideString, WideString>* wsaNames = nullptr;  // decimal code to name

// Indexed by SocketType: 0 is a stream, 1 a datagram socket. Allocate falls back to entry 0 for a
// value of 5 or more.
constexpr int kSocketTypes[5] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET};

// INET_ADDRSTRLEN leaves room for the longest dotted address and its terminating zero.
WideString Ipv4Text(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return W(text);
}

void TraceLine(int level, const WideString& source, const WideString& text) {
  ::Trace(LogSettings, nullptr, level, source, text);
}

void Warn(const WideString& source, const WideString& text) {
  if (LogLevelWarning) TraceLine(2, source, text);
}

void Debug(const WideString& source, const WideString& text) {
  if (LogLevelDebug) TraceLine(4, source, text);
}

// Takes the wide message where the exception is one of the program's own, and converts what() for
// other standard exceptions.
WideString MessageOf(const std::exception& e) {
  if (auto* x = dynamic_cast<const Exception*>(&e)) return x->Message();
  return W(e.what());
}

// Signed, so that a deadline already passed gives a negative remainder in PollUntil and not a huge
// unsigned one.
int64_t NowMs() { return int64_t(GetTickCount64()); }

// poll(2) on one handle until an event or the deadline (milliseconds of
// NowMs); 0 when the time ran out.
int PollUntil(pollfd& p, int64_t deadline) {
  for (;;) {
    // The remainder is worked out again on each pass, so a signal that interrupts poll does not
    // lengthen the total wait. A deadline already reached returns 0 without polling.
    const int64_t left = deadline - NowMs();
    if (left <= 0) return 0;
    // poll takes an int, so a longer wait is cut to INT32_MAX milliseconds.
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left, INT32_MAX)));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// connect(2) that gives up after timeoutMs with ETIMEDOUT (0 or less: the
// system's own limit). The handle's blocking mode is left as it was.
int ConnectWithin(int handle, const sockaddr* address, socklen_t length, int32_t timeoutMs) {
  if (timeoutMs <= 0) return ::connect(handle, address, length);
  const int64_t deadline = NowMs() + timeoutMs;
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return -1;
  const bool blocking = (flags & O_NONBLOCK) == 0;
  // Only a handle in non-blocking mode lets connect return at once, which leaves the waiting to
  // PollUntil.
  if (blocking && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int r = ::connect(handle, address, length);
  // EINPROGRESS means the connection is still being made. An immediate success or any other error
  // skips the wait and is returned as it is.
  if (r < 0 && errno == EINPROGRESS) {
    pollfd p{handle, POLLOUT, 0};
    const int n = PollUntil(p, deadline);
    if (n == 0) {
      errno = ETIMEDOUT;
    } else if (n > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      // The handle turns writable when the attempt ends, whether well or badly, so SO_ERROR
      // decides. A refused connection wakes the poll too, but error is then ECONNREFUSED, which
      // goes to errno while r stays -1.
      if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) r = 0;
      else errno = error ? error : errno;
    }
  }
  // Restoring the flags may overwrite errno, which callers read afterwards through
  // WSAGetLastError.
  const int saved = errno;
  if (blocking) ::fcntl(handle, F_SETFL, flags);
  errno = saved;
  return r;
}

}  // namespace

// Sends all the bytes or returns false, in which case some of them may already be on their way.
// MSG_DONTWAIT keeps each send from blocking whatever the handle's mode, so waiting happens only
// in PollUntil. With timeoutMs of 0 or less the call fails as soon as the system's send buffer is
// full; a size of 0 succeeds without sending.
bool SendAllWithin(int handle, const void* data, size_t size, int32_t timeoutMs) {
  const auto* bytes = static_cast<const char*>(data);
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(handle, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only a full send buffer is worth waiting for; any other error ends the call with errno still
    // set.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{handle, POLLOUT, 0};
    // The deadline was fixed before the first send, so the waits share one time limit and do not
    // get timeoutMs each.
    if (PollUntil(p, deadline) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

// ---- error names --------------------------------------------------------------

void InitWSAErrorNames() {
  // The map is filled before wsaNames points to it. Threads that arrive meanwhile wait in
  // call_once, so none sees a partly filled table.
  std::call_once(wsaNamesOnce, [] {
    auto* names = new std::map<WideString, WideString>();
    for (const TWSAError& e : kWSAErrors) (*names)[IntToStrW(e.code)] = e.name;
    wsaNames = names;
  });
}

// 10061 gives "WSAECONNREFUSED"; a code without a row, such as 99999, gives "Socket error #99999".
WideString WSAErrorName(int code) {
  InitWSAErrorNames();
  auto it = wsaNames->find(IntToStrW(code));
  if (it != wsaNames->end()) return it->second;
  return u"Socket error #" + IntToStrW(code);
}

int WSAErrorFromErrno(int err) {
  // Unused errno slots in the table hold 0, so without this test "no error" would match the first
  // row and come back as 10004.
  if (err == 0) return 0;
  for (const TWSAError& e : kWSAErrors)
    if (e.errnos[0] == err || e.errnos[1] == err) return e.code;
  // An errno without a row is passed on unchanged, and WSAErrorName then shows it by number.
  return err;
}

// Has to be called straight after the failing call, before another library call can change errno.
int WSAGetLastError() { return WSAErrorFromErrno(errno); }

void RaiseSocketError(int wsaCode) { throw ESocketError(WSAErrorName(wsaCode)); }

// Returns a good result unchanged, so a system call can be wrapped in place. The errno is read
// here, so nothing may come between the call and this check.
int CheckSocketResult(int result) {
  if (result == kSocketError) RaiseSocketError(WSAGetLastError());
  return result;
}

// POSIX sockets need no startup call; only the name table is prepared.
void StartupWinsock() { InitWSAErrorNames(); }

// ---- names and addresses --------------------------------------------------------

bool IsIPAddress(const WideString& text) { return inet_addr(WideToAnsi(text).c_str()) != INADDR_NONE; }

// Returns dotted text, or an empty string when the host cannot be resolved. An empty host stands
// for any local address.
WideString ResolveHostAddress(const WideString& host) {
  if (host.empty()) return u"0.0.0.0";
  // A host that begins with a digit is taken as a numeric address and never looked up: a name such
  // as "1host" gives an empty string.
  if (host[0] >= u'0' && host[0] <= u'9') return IsIPAddress(host) ? host : WideString();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(WideToUtf8(host).c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  // The address is turned into text before freeaddrinfo releases the list it sits in. Only the
  // first result is used.
  WideString text = Ipv4Text(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  freeaddrinfo(found);
  return text;
}

// Tries the text as a service name first and as a number second: "http" gives 80 where the
// services database lists it, while "8080" normally falls through to the conversion. Empty text
// gives 0, which lets bind choose a free port.
uint16_t GetPortNumber(const WideString& port) {
  if (port.empty()) return 0;
  servent entry{};
  servent* found = nullptr;
  char work[1024];
  const AnsiString name = WideToAnsi(port);
  if (getservbyname_r(name.c_str(), nullptr, &entry, work, sizeof work, &found) == 0 && found)
    return ntohs(uint16_t(found->s_port));
  int64_t value = 0;
  // The range test comes before the cast, which would otherwise turn 65536 into 0.
  if (!TryStrToInt64W(port, value) || value < 0 || value > 65535)
    throw EConvertError(Format(u"'%s' is not a valid integer value", {port}));
  return uint16_t(value);
}

// Fills an address for both bind and connect. It throws when the host cannot be resolved or the
// port is neither a known service nor a number from 0 to 65535.
void FillSockAddr(const WideString& host, const WideString& port, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  if (host.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    const WideString dotted = ResolveHostAddress(host);
    // 11001 is the table's WSAHOST_NOT_FOUND; resolver failures do not come through errno, so the
    // code is given directly.
    if (dotted.empty()) RaiseSocketError(11001);
    address.sin_addr.s_addr = inet_addr(WideToAnsi(dotted).c_str());
  }
  address.sin_port = htons(GetPortNumber(port));
}

WideString GetLocalHostName() {
  char name[256] = {};
  // The last byte is kept out of the call's reach and stays zero, so a name cut short is still
  // terminated.
  CheckSocketResult(gethostname(name, sizeof name - 1));
  return AnsiToWide(name);
}

// ---- TXMLSocket ------------------------------------------------------------------

TXMLSocket::TXMLSocket() : LogSource(u"TXMLSocket") { InitWSAErrorNames(); }

// Ends the reader before the members it uses are released. Disconnect does this for an allocated
// socket; DetachReader covers a reader still attached after that. Standard exceptions are logged
// and do not leave the destructor.
TXMLSocket::~TXMLSocket() {
  try {
    if (Allocated) Disconnect();
    if (auto reader = DetachReader()) ReleaseReaderAndHandle(reader, false);
    // A reader that stopped itself may still be on its way out of this object.
    std::shared_ptr<TSocketReaderState> last;
    {
      std::lock_guard<std::mutex> lock(FReaderLock);
      last = FLastReader;
    }
    // A reader that called Close itself was detached without anyone waiting for it, so FLastReader
    // is what still finds it. An owning reader is left out because it runs this very destructor
    // and signals stopped only afterwards; a reader deleting its own socket would likewise wait
    // for itself.
    if (last && last->started && !last->ownsSocket && last->threadId != GetCurrentThreadId()) last->stopped.WaitFor();
    // Does nothing if the handle was already closed, since CloseHandle leaves -1 behind.
    CloseHandle();
    Data.Reset();
    CloseClients();
    Clients.reset();
    ClientsLock.reset();
  } catch (const std::exception& e) {
    Warn(LogSource, u"Destroy - Exception while releasing socket field members: " + MessageOf(e));
  }
}

// Does nothing when the socket is already allocated, so Connect and Listen may both call it first.
// The reader is only attached here: it must not run before the handle is connected or listening.
void TXMLSocket::Allocate() {
  if (Allocated) return;
  const int type = kSocketTypes[SocketType < 5 ? SocketType : 0];
  Handle = CheckSocketResult(::socket(AF_INET, type | SOCK_CLOEXEC, Protocol));
  // Set before the mode is changed, so that if ioctl fails and throws, the destructor still finds
  // a handle to close.
  Allocated = true;
  if (Mode == smNonBlocking) {
    int one = 1;
    CheckSocketResult(::ioctl(Handle, FIONBIO, &one));
  }
  if (Mode == smThreaded && !Thread) {
    auto* t = new TXMLSocketThread();
    t->Infos = LogSource + u" " + Host + u":" + Port;
    t->Socket = this;
    AttachReader(t);
  }
}

// The reader is stored twice: FReader is cleared on detaching, while FLastReader stays for the
// destructor's final wait.
void TXMLSocket::AttachReader(TXMLSocketThread* t) {
  std::lock_guard<std::mutex> lock(FReaderLock);
  t->State->thread = t;
  Thread = t;
  FReader = t->State;
  FLastReader = t->State;
}

// Hands the reader to one caller only. A second or concurrent call gets null and so cannot stop
// the same reader again.
std::shared_ptr<TSocketReaderState> TXMLSocket::DetachReader() {
  std::lock_guard<std::mutex> lock(FReaderLock);
  Thread = nullptr;
  return std::exchange(FReader, nullptr);
}

void TXMLSocket::StartReader() {
  std::lock_guard<std::mutex> lock(FReaderLock);
  // The exchange lets a single caller start the thread, even if releasing the reader races with
  // this call.
  if (!FReader || FReader->started.exchange(true)) return;
  // Ownership is copied into the shared state because the thread object frees itself when it ends,
  // while other threads still need to ask who owns the socket.
  FReader->ownsSocket = FReader->thread->OwnsSocket;
  FReader->thread->Start();
}

// Returns true at once if already connected. On failure the handle is closed and the error
// rethrown, so a later call begins with a new handle. ConnectTimeout of 0 or less leaves the limit
// to the system.
bool TXMLSocket::Connect() {
  Allocate();
  if (Allocated && !Connected) {
    try {
      sockaddr_in address{};
      FillSockAddr(Host, Port, address);
      CheckSocketResult(ConnectWithin(Handle, reinterpret_cast<sockaddr*>(&address), sizeof address, ConnectTimeout));
    } catch (...) {
      // A handle whose connect failed (or is still under way) takes no other.
      Close();
      throw;
    }
    Connected = true;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(Handle, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      LocalAddress = Ipv4Text(local.sin_addr);
      LocalPort = IntToStrW(ntohs(local.sin_port));
    }
    // Comes last, so the reader finds Connected and the local address already set.
    StartReader();
  }
  return Connected;
}

// Binds, listens and then starts the reader, which accepts the clients in threaded mode.
void TXMLSocket::Listen(int backlog) {
  Allocate();
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  FillSockAddr(Host, Port, address);
  CheckSocketResult(::bind(Handle, reinterpret_cast<sockaddr*>(&address), sizeof address));
  CheckSocketResult(::listen(Handle, backlog));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Asks for the bound address because the port may have been 0: LocalPort then shows the one the
  // system chose.
  CheckSocketResult(::getsockname(Handle, reinterpret_cast<sockaddr*>(&local), &len));
  LocalAddress = Host.empty() ? WideString() : Ipv4Text(local.sin_addr);
  LocalPort = IntToStrW(ntohs(local.sin_port));
  // Lock and list must exist before the reader starts, since InternalAccept uses both without
  // testing them.
  if (!ClientsLock) ClientsLock = std::make_unique<TCriticalSection>();
  if (!Clients) Clients = std::make_unique<std::vector<TXMLSocket*>>();
  // Has to be set before StartReader: Loop uses it to choose between accepting a client and
  // peeking for data.
  Listening = true;
  StartReader();
}

// Calls OnDisconnect, closes the socket, then calls OnDisconnected. Handlers may call Disconnect
// again, so the depth is counted and an owning reader is told to stop only when the outermost call
// is done. Without that, the reader could delete the object while outer calls still use it.
void TXMLSocket::Disconnect() {
  ++FDisconnectDepth;
  try {
    // The exchange lets one call alone see the connection as open, so repeated calls do not shut
    // it down again.
    const bool wasConnected = Connected.exchange(false);
    if (OnDisconnect) OnDisconnect(this, this);
    const int h = Handle;
    if (wasConnected && h >= 0) {
      std::shared_ptr<TSocketReaderState> reader;
      {
        std::lock_guard<std::mutex> lock(FReaderLock);
        reader = FReader;
      }
      // A reader on another thread is told first; Close then shuts down.
      if (!reader || !reader->started || reader->threadId == GetCurrentThreadId()) ::shutdown(h, SHUT_RDWR);
    }
    Close();
    if (OnDisconnected) OnDisconnected(this, this);
  } catch (const std::exception& e) {
    Allocated = false;
    Warn(LogSource, u"Disconnect - unhandled exception: " + MessageOf(e));
  }
  // An owning reader frees this socket as it ends: nothing may touch the
  // object after it has been told to stop.
  if (--FDisconnectDepth == 0) {
    std::shared_ptr<TSocketReaderState> reader;
    {
      std::lock_guard<std::mutex> lock(FReaderLock);
      reader = std::exchange(FDeferredStop, nullptr);
    }
    if (reader) {
      reader->stop = true;
      if (!reader->started.exchange(true)) reader->thread->Start();
    }
  }
}

// Closing works once: Allocated is exchanged, so a second call finds false and leaves the handle
// alone. OnClose runs before the reader is detached, and for an accepted client it is what takes
// the client off the server's list.
void TXMLSocket::Close() {
  try {
    const bool wasAllocated = Allocated.exchange(false);
    if (LogLevelDebug) TraceLine(4, LogSource, Listening ? u"Closing server socket" : u"Closing socket");
    Listening = false;
    if (OnClose) OnClose(this, this);
    auto reader = DetachReader();
    if (reader && reader->started && reader->ownsSocket) {
      // The reader frees this socket as it ends: releasing it comes last.
      CloseClients();
      ReleaseReaderAndHandle(reader, wasAllocated);
    } else {
      // A listener's reader stops first, so that no client is being
      // accepted while the clients are closed.
      ReleaseReaderAndHandle(reader, wasAllocated);
      CloseClients();
    }
  } catch (const std::exception& e) {
    Connected = false;
    Warn(LogSource, u"Close - unhandled exception: " + MessageOf(e));
  }
}

void TXMLSocket::CloseHandle() {
  // Exchanging first means two callers cannot close the same number twice, which could hit a
  // descriptor the system has since given to something else.
  const int h = Handle.exchange(-1);
  if (h >= 0) ::close(h);
}

// Ends the reader in one of four ways. Without a reader, the handle is simply closed. Called on
// the reader's own thread, it sets stop and does not wait, as the thread would wait for itself. A
// running reader that owns the socket is woken and told to stop, and frees the socket later. Any
// other reader is stopped and waited for before the handle is closed.
void TXMLSocket::ReleaseReaderAndHandle(std::shared_ptr<TSocketReaderState> reader, bool wasAllocated) {
  if (!reader) {
    if (wasAllocated) CloseHandle();
    return;
  }
  if (reader->started && reader->threadId == GetCurrentThreadId()) {
    // The reader itself: its loop sees the request as soon as this returns.
    reader->stop = true;
    if (wasAllocated) CloseHandle();
    return;
  }
  const int h = Handle;
  reader->closing = true;  // what the woken reader sees is the close, not a failure
  if (reader->started && reader->ownsSocket) {
    // The reader frees this socket, and with it the handle, once told to
    // stop: that is the last thing done with the object here.
    const bool defer = FDisconnectDepth > 0;
    if (defer) {
      std::lock_guard<std::mutex> lock(FReaderLock);
      FDeferredStop = reader;
    }
    // Must precede the stop: after it the reader may delete the object and close h.
    if (h >= 0) ::shutdown(h, SHUT_RDWR);  // wakes the reader
    if (!defer) reader->stop = true;
    return;
  }
  if (h >= 0) ::shutdown(h, SHUT_RDWR);  // wakes a reader waiting on the handle
  reader->stop = true;
  if (!reader->started.exchange(true)) {
    // Never started: it ends at once without touching the socket.
    reader->ownsSocket = false;
    reader->thread->OwnsSocket = false;
    reader->thread->Start();
  }
  // Also waits for a handler the reader is running. Closing the handle earlier could leave the
  // reader polling a number that now belongs to another descriptor.
  reader->stopped.WaitFor();
  if (wasAllocated) CloseHandle();
}

// Closes or deletes the listed clients under the list's lock, then waits for their readers outside
// it. The waits hold shared states and not clients, so they stay valid after the clients are
// freed.
void TXMLSocket::CloseClients() {
  if (!Clients || !ClientsLock) return;
  std::vector<std::shared_ptr<TSocketReaderState>> waits;
  {
    TLock lock(*ClientsLock);
    for (auto& slot : *Clients) {
      // The slot is emptied before the client is closed. Closing comes back through DoClientClose,
      // which erases the client from this same vector; with the slot null it finds no match, and
      // the running loop is not upset. That call takes ClientsLock again on this thread.
      TXMLSocket* client = std::exchange(slot, nullptr);
      if (!client) continue;
      std::shared_ptr<TSocketReaderState> reader;
      {
        std::lock_guard<std::mutex> l(client->FReaderLock);
        reader = client->FReader;
      }
      if (reader && reader->started && reader->ownsSocket) {
        // A client's own reader may have led here, and it cannot wait for itself.
        if (reader->threadId != GetCurrentThreadId()) waits.push_back(reader);
        client->Close();  // wakes and stops its reader, which frees the client
      } else {
        delete client;
      }
    }
    Clients->clear();
  }
  // The clients call back into this server as they end; wait for them here.
  for (auto& w : waits) w->stopped.WaitFor();
}

int TXMLSocket::ClientCount() {
  if (!Clients || !ClientsLock) return 0;
  TLock lock(*ClientsLock);
  return int(Clients->size());
}

// The flags work both ways: true on entry asks for a condition, and on return tells whether it
// holds. A wait that runs out returns true with the asked flags cleared, while false means the
// wait failed or the socket was closed and leaves the flags as they were. A negative timeout waits
// without limit.
bool TXMLSocket::Select(bool* read, bool* write, int32_t timeoutMs, bool* except) {
  if (!Allocated) return false;
  try {
    const int h = Handle;
    if (h < 0) return false;
    pollfd p{};
    p.fd = h;
    if (read && *read) p.events |= POLLIN;
    if (write && *write) p.events |= POLLOUT;
    if (except && *except) p.events |= POLLPRI;
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (r < 0 && errno == EINTR);
    // Another thread may have closed the socket during the wait, so the events no longer count.
    if (!Allocated) return false;
    if (r < 0 || (p.revents & POLLNVAL)) return false;
    // A pending error or hang-up reads as readable: the receive then reports it.
    if (read && *read) *read = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (write && *write) *write = (p.revents & (POLLOUT | POLLERR)) != 0;
    if (except && *except) *except = (p.revents & POLLPRI) != 0;
    return true;
  } catch (...) {
    return false;
  }
}

// Copies waiting bytes without taking them, so the next Receive gets them again. 0 means the peer
// closed a stream.
int32_t TXMLSocket::Peek(IBuffer& buffer, int32_t size) {
  if (buffer.GetCapacity() < size) buffer.SetCapacity(size);
  const int32_t n =
      int32_t(CheckSocketResult(int(::recv(Handle, buffer.GetData(), size_t(size), MSG_PEEK | MSG_NOSIGNAL))));
  buffer.SetSize(n);
  return n;
}

// May return fewer bytes than asked for; the buffer's size is set to what came. Errors are thrown.
int32_t TXMLSocket::Receive(IBuffer& buffer, int32_t size, int flags) {
  if (buffer.GetCapacity() < size) buffer.SetCapacity(size);
  const int32_t n =
      int32_t(CheckSocketResult(int(::recv(Handle, buffer.GetData(), size_t(size), flags | MSG_NOSIGNAL))));
  buffer.SetSize(n);
  return n;
}

int32_t TXMLSocket::SendBuffer(IBuffer& buffer, int32_t length, int flags) {
  // 10014 is WSAEFAULT. The limit is the buffer's capacity, not its current size.
  if (length < 0 || length > buffer.GetCapacity()) throw ESocketError(WSAErrorName(10014));
  const auto* data = static_cast<const char*>(buffer.GetData());
  int32_t sent = 0;
  while (sent < length) {  // a stream socket may take the bytes in parts
    // MSG_NOSIGNAL makes a closed connection return EPIPE, raised as WSAESHUTDOWN, where SIGPIPE
    // could end the process. On a non-blocking handle a full send buffer raises WSAEWOULDBLOCK,
    // possibly after part has gone out.
    const ssize_t n = ::send(Handle, data + sent, size_t(length - sent), flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    CheckSocketResult(int(n));
    sent += int32_t(n);
  }
  return sent;
}

// Traces before sending, so the line is in the log even when the send fails. Text and terminator
// go out from one buffer.
void TXMLSocket::SendLine(const WideString& text, bool traceEnabled, int traceLevel) {
  Trace(1, traceEnabled, text, traceLevel);
  const AnsiString bytes = WideToAnsi(text + LineTerminator);
  IBufferPtr buffer = NewBuffer();
  buffer->SetCapacity(int32_t(bytes.size()));
  buffer->SetData(bytes.data(), int32_t(bytes.size()));
  SendBuffer(*buffer, int32_t(bytes.size()), 0);
}

void TXMLSocket::SendLn(const WideString& text) { SendLine(text, LogLevelDebug, 4); }

// Leaves judging the reply to the caller: code comes back empty if the reply does not start with a
// non-zero number.
void TXMLSocket::SendCommand(const WideString& text, WideString& code, WideString& reply) {
  SendLine(text, LogLevelInfo, 3);
  ReadReply(WideString(), false, reply, code);
}

// Reads one line, terminator included. Each pass peeks at up to 511 bytes, looks for the
// terminator and then receives only as far as its end, so the start of the next line stays in the
// socket for the next call.
void TXMLSocket::ReceiveLn2(bool traceEnabled, int traceLevel, WideString& line) {
  AnsiString received;
  int32_t lastCount = 0;
  size_t index = AnsiString::npos;
  AnsiString lastPeek;
  IBufferPtr buffer = NewBuffer();
  int notReady = 0;
  auto work = [&] {
    const AnsiString terminator = WideToAnsi(LineTerminator);
    bool done = false;
    while (!done) {
      bool read = true, except = true;
      // Select returns false here for a failed wait. A wait that merely ran out arrives below with
      // read false.
      if (!Select(&read, nullptr, Timeout, &except)) throw ESocketError(u"ERR_TIMEOUT");
      if (except) throw ESocketError(u"Error occured while waiting for response");
      if (!read) {
        ++notReady;
        if (LogLevelDebug)
          TraceLine(4, LogSource, u"ReceiveLn Not ready to read Retries[" + IntToStrW(notReady) + u"]");
        // Two quiet waits are each followed by a 500 ms pause and the third throws, so silence
        // lasts at most three times Timeout plus one second. Arriving data starts the count again.
        if (notReady >= 3) throw ESocketError(u"ERR_NOT_READY_TO_READ");
        ::Sleep(500);
        continue;
      }
      notReady = 0;
      buffer->SetCapacity(512);
      lastCount = Peek(*buffer, 511);
      if (lastCount == 0) break;  // the peer closed: the line so far
      lastPeek.assign(static_cast<const char*>(buffer->GetData()), size_t(lastCount));
      // Bytes of a terminator split over two peeks are already in the line.
      const size_t carry = terminator.empty() ? 0 : std::min(received.size(), terminator.size() - 1);
      const AnsiString window = received.substr(received.size() - carry) + lastPeek;
      // With an empty terminator nothing is ever found, and the line runs until the peer closes.
      index = terminator.empty() ? AnsiString::npos : window.find(terminator);
      int32_t take = lastCount;
      if (index != AnsiString::npos) {
        // The carried bytes were received before and must not be counted again. With "\r\n" as
        // terminator, "abc\r" received and "\nxyz" peeked, carry is 1, the window is "\r\nxyz" and
        // index is 0, so take is 0 + 2 - 1 = 1: just the "\n".
        take = int32_t(index + terminator.size() - carry);
        done = true;
      }
      const int32_t got = Receive(*buffer, take, 0);
      received.append(static_cast<const char*>(buffer->GetData()), size_t(got));
      if (got < take) done = false;  // fewer than peeked: go on reading
    }
  };
  AddFailureContext(work, [&] {
    // The index is traced counting from 1, with 0 for no terminator found.
    if (LogLevelDebug)
      TraceLine(4, LogSource,
                u"ReceiveLn Exception Len: " + IntToStrW(lastCount) + u" Index: " +
                    IntToStrW(index == AnsiString::npos ? 0 : int64_t(index) + 1) + u" Size: " +
                    IntToStrW(buffer->GetSize()) + u" S: " + AnsiToWide(lastPeek) + u" - " + CurrentExceptionMessage());
    ReRaiseCurrentWithContext(u"TXMLSocket.ReceiveLn2 - ");
  });
  line = AnsiToWide(received);
  Trace(0, traceEnabled, line, traceLevel);
}

// Reads a reply of one or more lines, as SMTP and FTP servers send them. A "-" after the
// three-digit code announces more: after "250-" lines are added until one starts with "250 ". With
// check set, the reply must contain one of the comma-separated expectedCodes, or its text is
// thrown as the error.
void TXMLSocket::ReadReply(const WideString& expectedCodes, bool check, WideString& reply, WideString& code) {
  ReceiveLn2(LogLevelInfo, 3, reply);
  if (reply.size() > 3 && reply[3] == u'-') {
    const WideString prefix = reply.substr(0, 3) + u" ";
    for (;;) {
      WideString next;
      ReceiveLn2(LogLevelInfo, 3, next);
      reply += u"\r\n" + next;
      // A line under four characters also ends the reply; ReceiveLn2 gives an empty one when the
      // peer has closed, and the loop would otherwise go on.
      if (next.size() < 4 || next.compare(0, prefix.size(), prefix) == 0) break;
    }
  }
  int64_t number = 0;
  code = reply.substr(0, std::min<size_t>(3, reply.size()));
  // "abc" and "000" both leave the code empty.
  if (!TryStrToInt64W(code, number) || number == 0) code.clear();
  if (!check) return;
  ExpectedCodes.SetCommaText(expectedCodes);
  const WideString trimmed = TrimW(reply);
  // An empty item ("250,") is no code: it would be found in every reply.
  for (int i = 0; i < ExpectedCodes.Count(); ++i)
    if (!ExpectedCodes[i].empty() && trimmed.find(ExpectedCodes[i]) != WideString::npos) return;
  throw ESocketError(trimmed);
}

WideString TXMLSocket::GetThreadID() const {
  std::lock_guard<std::mutex> lock(FReaderLock);
  return FReader ? IntToStrW(int64_t(FReader->threadId)) : WideString();
}

// Direction 0 is a read, anything else a write. One trailing "\r\n" is dropped so that the log
// line does not break.
void TXMLSocket::Trace(int direction, bool enabled, const WideString& text, int level) {
  if (!enabled) return;
  WideString s;
  const WideString id = GetThreadID();
  if (!id.empty()) s = u"#" + id + u" ";
  s += direction == 0 ? u"Read from: " : u"Write to: ";
  s += Host + u" ";
  if (!TraceLabel.empty()) s += TraceLabel + u" ";
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, u"\r\n") == 0) s += text.substr(0, text.size() - 2);
  else s += text;
  TraceLine(level, LogSource, s);
}

// Runs on the listener's reader. Standard exceptions end here, so one client that fails does not
// stop the accepting of others.
void TXMLSocket::Accept(TObject* sender) {
  try {
    Debug(LogSource, u"Accept - starting");
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int h = ::accept4(Handle, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (h < 0) return;  // nothing was accepted
    const WideString address = Ipv4Text(peer.sin_addr);
    Debug(LogSource, u"Accept - creating ClientSocket for: " + address);
    InternalAccept(sender, h, address, IntToStrW(ntohs(peer.sin_port)));
  } catch (const std::exception& e) {
    Warn(LogSource, u"Accept - " + MessageOf(e));
  }
}

// Sets up the client fully, lists it, calls OnClientAccept and only then starts a reader, so the
// handler sees the client before any data is read. Without a reader the client stays listed until
// it is closed or CloseClients deletes it. On failure the client is disconnected and the error
// goes on to Accept.
void TXMLSocket::InternalAccept(TObject* sender, int handle, const WideString& address, const WideString& port) {
  auto* client = new TXMLSocket();
  try {
    client->Handle = handle;
    // Marks the accepted handle as the client's own, so that Allocate does not create another.
    client->Allocated = true;
    client->Connected = true;
    client->Mode = ClientMode;
    client->SocketType = SocketType;
    client->Protocol = Protocol;
    client->LocalAddress = LocalAddress;
    client->LocalPort = LocalPort;
    client->Timeout = Timeout;
    client->LogSource = LogSource;
    client->Host = address;
    client->Port = port;
    // These callbacks hold a plain pointer to the server, which is why CloseClients waits for the
    // clients' readers before the server goes.
    client->OnClose = [this](TObject* s, TXMLSocket* c) { DoClientClose(s, c); };
    client->OnDisconnect = [this](TObject* s, TXMLSocket* c) { DoClientDisconnect(s, c); };
    client->OnError = OnError;
    {
      // Listed once it is whole: other threads read it under the list's lock.
      TLock lock(*ClientsLock);
      Clients->push_back(client);
    }
    DoClientAccept(sender, client);
    // Read after the accept handler, which may have changed the client's mode.
    if (client->Mode == smThreaded) {
      client->OnRead = OnRead;
      auto* t = new TXMLSocketThread();
      t->Infos = LogSource + u" Client socket " + address + u":" + port + u"->" +
                 (LocalAddress.empty() ? WideString(u"*") : LocalAddress) + u":" + LocalPort;
      // Must be set before StartReader, which copies it into the shared state.
      t->OwnsSocket = true;
      t->Socket = client;
      client->AttachReader(t);
      client->StartReader();
    }
  } catch (const std::exception& e) {
    Warn(LogSource, u"Accept.InternalAccept - Disconnecting ClientSocket\r\n" + MessageOf(e));
    client->Disconnect();
    throw;
  }
}

void TXMLSocket::DoClientAccept(TObject* sender, TXMLSocket* socket) {
  if (OnClientAccept) OnClientAccept(sender, socket);
}

void TXMLSocket::DoClientDisconnect(TObject* sender, TXMLSocket* socket) {
  if (OnClientDisconnect) OnClientDisconnect(sender, socket);
}

void TXMLSocket::DoClientClose(TObject* sender, TXMLSocket* socket) {
  if (Clients && ClientsLock) {
    TLock lock(*ClientsLock);
    // Finds nothing when the call comes from CloseClients, which has already emptied the slot. The
    // lock taken here is released before the handler runs.
    std::erase(*Clients, socket);
  }
  if (OnClientClose) OnClientClose(sender, socket);
}

// ---- TXMLSocketThread ----------------------------------------------------------------

TXMLSocketThread::TXMLSocketThread() : TXMLThread(u"TXMLSocketThread") { FreeOnTerminate = true; }

// Deletes an owned socket first and signals stopped last, so whoever waits in CloseClients knows
// that the client is gone.
TXMLSocketThread::~TXMLSocketThread() {
  if (OwnsSocket && Socket) {
    try {
      delete std::exchange(Socket, nullptr);
    } catch (const std::exception& e) {
      Warn(u"TXMLSocketThread", u"Destroy - Exception while releasing socket: " + MessageOf(e));
    }
  }
  State->stopped.SetEvent();
}

void TXMLSocketThread::Execute() {
  // Set before anything else, as Close, Disconnect and the destructor compare it to tell whether
  // they run on this thread.
  State->threadId = GetCurrentThreadId();
  try {
    Loop();
  } catch (const std::exception& e) {
    Warn(u"TXMLSocketThread", u"Execute - Unhandled exception: " + MessageOf(e));
  }
  if (OwnsSocket && Socket) {
    // Detached by another thread that is still closing the socket: it tells
    // this thread to stop once it is done, and only then may the socket go.
    bool attached;
    {
      // Read under the lock that DetachReader takes, so the reader is seen either as still
      // attached or as already taken over by a closing thread.
      std::lock_guard<std::mutex> lock(Socket->FReaderLock);
      attached = Socket->FReader == State;
    }
    while (!attached && !State->stop) ::Sleep(5);
  }
  if (!OwnsSocket) {
    Socket = nullptr;
    State->stopped.SetEvent();  // the socket may go from here on
  }
}

// Waits, then accepts, reads or reports, until told to stop. Errors from waiting, accepting or
// peeking go to OnError and disconnect the socket; errors from the handlers called further down go
// to OnError and the loop continues. A wait that runs out just begins another pass.
void TXMLSocketThread::Loop() {
  TXMLSocket* socket = Socket;
  IBufferPtr buffer = NewBuffer();
  buffer->SetCapacity(1);
  while (!Stopping()) {
    bool read = true, except = true, ok = false;
    try {
      ok = socket->Select(&read, nullptr, socket->Timeout, &except);
      // Close wakes this wait by shutdown, which looks like a hang-up by the peer. Leaving here
      // keeps it from being reported as an error.
      if (Stopping() || Released() || State->closing) return;
      // A failed wait tells nothing about the handle: the flags are those
      // asked for, not its state, and the pause below runs.
      if (!ok) read = except = false;
      if (read && ok) {
        if (socket->Listening) {
          socket->Accept(this);
          continue;
        }
        // Readable with nothing to peek means the peer has closed the stream. The exception leads
        // to OnError and Disconnect below.
        if (socket->Peek(*buffer, 1) != 1) throw ESocketError(u"ERR_READREADY_BUT_NO_DATA_TO_PEEK");
      }
    } catch (const std::exception& e) {
      if (Stopping() || Released() || State->closing) return;
      // OnError takes an Exception, so any other standard exception is wrapped with its message.
      const Exception error(MessageOf(e));
      const Exception& x = dynamic_cast<const Exception*>(&e) ? static_cast<const Exception&>(e) : error;
      if (socket->OnError) socket->OnError(this, socket, x);
      // The handler may have ended the socket's owner, and the socket with it.
      if (Stopping()) return;
      Warn(socket->LogSource, u"TXMLSocketThread.Execute - Unhandled exception, will disconnect - " + x.Message());
      socket->Disconnect();
      return;
    }
    try {
      // An exceptional condition is reported in place of a read in this pass; data still waiting
      // shows up again in the next.
      if (except) {
        if (socket->OnError) {
          const Exception flag(WideString(u"ExceptFlag"));
          socket->OnError(this, socket, flag);
        }
      } else if (!ok) {
        Debug(socket->LogSource, u"TXMLSocketThread.Execute - Wait failed, pausing");
        ::Sleep(socket->Allocated ? 1000 : 10);  // a released owned socket waits for its stop
      } else if (read) {
        // The handler should take the data: poll reports whatever is left again at once.
        if (socket->OnRead) socket->OnRead(this, socket);
      }
    } catch (const std::exception& e) {
      if (Stopping() || Released() || State->closing) return;
      const Exception error(MessageOf(e));
      const Exception& x = dynamic_cast<const Exception*>(&e) ? static_cast<const Exception&>(e) : error;
      if (socket->OnError) socket->OnError(this, socket, x);
    }
  }
}

// ---- TXMLUDPSocket ----------------------------------------------------------------------

TXMLUDPSocket::TXMLUDPSocket() {
  // Entry 1 of kSocketTypes is SOCK_DGRAM, and 17 is the IP protocol number of UDP.
  SocketType = 1;
  Protocol = 17;
  LogSource = u"TXMLUDPSocket";
}

// Connecting a datagram socket only fixes its peer and sends nothing, so success does not show
// that the host answers. Port has to be set beforehand. With raiseOnFailure false every exception
// is turned into a false result.
bool TXMLUDPSocket::Open(const WideString& host, bool raiseOnFailure) {
  try {
    Host = host;
    Connect();
    if (!Connected) throw ESocketError(u"Cannot connect to DNS " + host);
    return true;
  } catch (...) {
    if (raiseOnFailure) throw;
    return false;
  }
}
