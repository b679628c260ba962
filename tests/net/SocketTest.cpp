/*
 * Tests TXMLSocket as blocking client, threaded client and server, then TXMLUDPSocket and the
 * functions that turn errno values into Winsock numbers and names. Blocking tests connect with
 * ClientOf to a scripted peer and pull lines with ReceiveLn2 or ReadReply. In threaded mode
 * Connect or Listen starts a reader that calls the handlers on its own thread, so mode and
 * handlers are set first and results are shared through a mutex or atomics. Several tests check
 * that a socket ends without a handle and without a running reader, whether the peer, the caller
 * or an error ended it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "NetTestSupport.h"
#include "net/XMLSocket.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

using namespace nettest;

namespace {

// A blocking client socket connected to a peer on 127.0.0.1.
std::unique_ptr<TXMLSocket> ClientOf(uint16_t port, int32_t timeout = 1000) {
  // Timeout is in milliseconds and limits each wait for data. The connect is checked with EXPECT,
  // so the socket is returned even if Connect reports false.
  auto s = std::make_unique<TXMLSocket>();
  s->Host = u"127.0.0.1";
  s->Port = IntToStrW(port);
  s->Timeout = timeout;
  EXPECT_TRUE(s->Connect());
  return s;
}

// A peer that sends the given chunks with a pause between them, then waits
// for the client to close (or closes at once).
ScriptedPeer::Handler Sends(std::vector<std::string> chunks, bool closeAfter = false) {
  // The chunks are captured by value, because the handler runs on the peer's side after this
  // function has returned.
  return [chunks, closeAfter](PeerConnection& c) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The pause makes the chunks arrive apart, so the client has to cope with data that is not
      // there yet. The first chunk is sent without delay.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      c.Send(chunks[i]);
    }
    if (closeAfter) return;
    // Blocks until the client sends something or closes, which keeps the connection open in the
    // meantime.
    std::string line;
    c.ReadLine(line);
  };
}

}  // namespace

// A number without a name, such as 12345, falls back to a text that contains the number.
TEST(SocketErrors, NamesOfWinsockNumbers) {
  const std::pair<int, const char16_t*> cases[] = {
      {10004, u"WSAEINTR"},   {10035, u"WSAEWOULDBLOCK"},    {10061, u"WSAECONNREFUSED"},
      {10101, u"WSAEDISCON"}, {10093, u"WSANOTINITIALISED"}, {11001, u"WSAHOST_NOT_FOUND"},
      {11004, u"WSANO_DATA"}, {10060, u"WSAETIMEDOUT"},      {12345, u"Socket error #12345"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(WSAErrorName(code), name) << code;
}

TEST(SocketErrors, PosixErrorsMapToWinsockNumbers) {
  const std::pair<int, int> cases[] = {{ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {EAGAIN, 10035},
                                       {ECONNRESET, 10054},   {EPIPE, 10058},     {EADDRINUSE, 10048},
                                       {EHOSTUNREACH, 10065}, {ENOTSOCK, 10038}};
  for (const auto& [err, code] : cases) EXPECT_EQ(WSAErrorFromErrno(err), code) << err;
  // CheckSocketResult takes the cause from errno when it is given -1, so errno is set directly
  // before the call. Another result, like the 7 below, is handed back unchanged.
  errno = ECONNREFUSED;
  try {
    CheckSocketResult(-1);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), u"WSAECONNREFUSED");
  }
  EXPECT_EQ(CheckSocketResult(7), 7);
}

// Every errno that has a Winsock number, with that number and its name;
// every other errno passes through as itself and has no name.
TEST(SocketErrors, EveryMappedErrnoKeepsItsNumberAndName) {
  struct TCase {
    int err;
    int code;
    const char16_t* name;
  };
  // The mapping cannot be reversed: EMFILE and ENFILE share 10024, ENOBUFS and ENOMEM share 10055,
  // ESHUTDOWN and EPIPE share 10058.
  const TCase cases[] = {
      {EINTR, 10004, u"WSAEINTR"},
      {EBADF, 10009, u"WSAEBADF"},
      {EACCES, 10013, u"WSAEACCES"},
      {EFAULT, 10014, u"WSAEFAULT"},
      {EINVAL, 10022, u"WSAEINVAL"},
      {EMFILE, 10024, u"WSAEMFILE"},
      {ENFILE, 10024, u"WSAEMFILE"},
      {EAGAIN, 10035, u"WSAEWOULDBLOCK"},
      {EWOULDBLOCK, 10035, u"WSAEWOULDBLOCK"},
      {EINPROGRESS, 10036, u"WSAEINPROGRESS"},
      {EALREADY, 10037, u"WSAEALREADY"},
      {ENOTSOCK, 10038, u"WSAENOTSOCK"},
      {EDESTADDRREQ, 10039, u"WSAEDESTADDRREQ"},
      {EMSGSIZE, 10040, u"WSAEMSGSIZE"},
      {EPROTOTYPE, 10041, u"WSAEPROTOTYPE"},
      {ENOPROTOOPT, 10042, u"WSAENOPROTOOPT"},
      {EPROTONOSUPPORT, 10043, u"WSAEPROTONOSUPPORT"},
      {ESOCKTNOSUPPORT, 10044, u"WSAESOCKTNOSUPPORT"},
      {EOPNOTSUPP, 10045, u"WSAEOPNOTSUPP"},
      {EPFNOSUPPORT, 10046, u"WSAEPFNOSUPPORT"},
      {EAFNOSUPPORT, 10047, u"WSAEAFNOSUPPORT"},
      {EADDRINUSE, 10048, u"WSAEADDRINUSE"},
      {EADDRNOTAVAIL, 10049, u"WSAEADDRNOTAVAIL"},
      {ENETDOWN, 10050, u"WSAENETDOWN"},
      {ENETUNREACH, 10051, u"WSAENETUNREACH"},
      {ENETRESET, 10052, u"WSAENETRESET"},
      {ECONNABORTED, 10053, u"WSAECONNABORTED"},
      {ECONNRESET, 10054, u"WSAECONNRESET"},
      {ENOBUFS, 10055, u"WSAENOBUFS"},
      {ENOMEM, 10055, u"WSAENOBUFS"},
      {EISCONN, 10056, u"WSAEISCONN"},
      {ENOTCONN, 10057, u"WSAENOTCONN"},
      {ESHUTDOWN, 10058, u"WSAESHUTDOWN"},
      {EPIPE, 10058, u"WSAESHUTDOWN"},
      {ETOOMANYREFS, 10059, u"WSAETOOMANYREFS"},
      {ETIMEDOUT, 10060, u"WSAETIMEDOUT"},
      {ECONNREFUSED, 10061, u"WSAECONNREFUSED"},
      {ELOOP, 10062, u"WSAELOOP"},
      {ENAMETOOLONG, 10063, u"WSAENAMETOOLONG"},
      {EHOSTDOWN, 10064, u"WSAEHOSTDOWN"},
      {EHOSTUNREACH, 10065, u"WSAEHOSTUNREACH"},
      {ENOTEMPTY, 10066, u"WSAENOTEMPTY"},
      {EUSERS, 10068, u"WSAEUSERS"},
      {EDQUOT, 10069, u"WSAEDQUOT"},
      {ESTALE, 10070, u"WSAESTALE"},
      {EREMOTE, 10071, u"WSAEREMOTE"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(WSAErrorFromErrno(c.err), c.code) << c.err;
    EXPECT_EQ(WSAErrorName(WSAErrorFromErrno(c.err)), c.name) << c.err;
    // Set again for each row right before it is read, because the checks above may change errno.
    errno = c.err;
    EXPECT_EQ(WSAGetLastError(), c.code) << c.err;
  }
  // The range includes 0, which also passes through as itself. Unmapped values stay below 10000
  // and so cannot be mistaken for a Winsock number that has a name.
  for (int err = 0; err < 4096; ++err) {
    const bool mapped = std::any_of(std::begin(cases), std::end(cases), [&](const TCase& c) { return c.err == err; });
    if (mapped) continue;
    EXPECT_EQ(WSAErrorFromErrno(err), err);
    EXPECT_EQ(WSAErrorName(WSAErrorFromErrno(err)), u"Socket error #" + IntToStrW(err));
  }
  // The names that no errno reaches.
  const std::pair<int, const char16_t*> unreached[] = {
      {10067, u"WSAEPROCLIM"},       {10091, u"WSASYSNOTREADY"}, {10092, u"WSAVERNOTSUPPORTED"},
      {10093, u"WSANOTINITIALISED"}, {10101, u"WSAEDISCON"},     {11001, u"WSAHOST_NOT_FOUND"},
      {11002, u"WSATRY_AGAIN"},      {11003, u"WSANO_RECOVERY"}, {11004, u"WSANO_DATA"},
  };
  for (const auto& [code, name] : unreached) EXPECT_EQ(WSAErrorName(code), name) << code;
  // 51 names in all, and no number between them has one.
  int named = 0;
  for (int code = 10000; code < 11100; ++code)
    if (WSAErrorName(code) != u"Socket error #" + IntToStrW(code)) ++named;
  // The table above has 42 distinct numbers and the list of unreached names adds 9, which gives
  // 51. A name added to WSAErrorName must be added to one of the two lists, and this count raised.
  EXPECT_EQ(named, 51);
  EXPECT_EQ(WSAErrorName(-1), u"Socket error #-1");
}

TEST(SocketErrors, RefusedConnectionRaisesItsName) {
  TXMLSocket s;
  s.Host = u"127.0.0.1";
  RefusedPort refused;
  s.Port = IntToStrW(refused.port());
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), u"WSAECONNREFUSED");
  }
}

// A connect that gets no answer must end by itself, release its handle and leave the object fit
// for another Connect.
TEST(SocketErrors, ConnectGivesUpAtItsTimeLimitAndCanBeRetried) {
  UnansweredListener silent;
  TXMLSocket s;
  s.Host = u"127.0.0.1";
  s.Port = IntToStrW(silent.port());
  s.ConnectTimeout = 300;
  std::atomic<bool> done{false};
  WideString message;
  // The connect runs on its own thread, so that one that ignores its limit fails the test after
  // five seconds instead of blocking it.
  std::thread t([&] {
    try {
      s.Connect();
    } catch (const ESocketError& e) {
      message = e.Message();
    }
    done = true;
  });
  const bool gaveUp = WaitUntil([&] { return done.load(); }, std::chrono::seconds(5));
  silent.Close();  // a connect still waiting fails now
  // Joined before the assertion, which may leave the test, as destroying a thread that is still
  // joinable ends the program. After the join, message can be read without a lock.
  t.join();
  ASSERT_TRUE(gaveUp) << "the connect ignored its time limit";
  EXPECT_EQ(message, u"WSAETIMEDOUT");
  EXPECT_FALSE(s.Allocated);
  EXPECT_EQ(s.Handle, -1);

  // The socket connects afresh afterwards.
  ScriptedPeer peer(Sends({"hello\r\n"}));
  s.Port = IntToStrW(peer.port());
  ASSERT_TRUE(s.Connect());
  WideString line;
  s.ReceiveLn2(false, 4, line);
  EXPECT_EQ(line, u"hello\r\n");
}

// An empty host means any local address and an empty port means 0. A malformed address gives an
// empty string, while an unknown service or a number above 65535 throws.
TEST(SocketAddresses, HostsAndPorts) {
  EXPECT_EQ(ResolveHostAddress(u""), u"0.0.0.0");
  EXPECT_EQ(ResolveHostAddress(u"127.0.0.1"), u"127.0.0.1");
  EXPECT_EQ(ResolveHostAddress(u"999.1.1.1"), u"");
  EXPECT_EQ(ResolveHostAddress(u"localhost"), u"127.0.0.1");
  EXPECT_TRUE(IsIPAddress(u"10.1.2.3"));
  EXPECT_FALSE(IsIPAddress(u"mail.example"));
  EXPECT_EQ(GetPortNumber(u""), 0);
  EXPECT_EQ(GetPortNumber(u"smtp"), 25);
  EXPECT_EQ(GetPortNumber(u"8080"), 8080);
  EXPECT_THROW(GetPortNumber(u"no-such-service"), EConvertError);
  EXPECT_THROW(GetPortNumber(u"70000"), EConvertError);
}

// The empty result of the address lookup must become an error of its own, before a connection is
// attempted.
TEST(SocketAddresses, UnresolvableHostIsRefusedBeforeConnecting) {
  TXMLSocket s;
  s.Host = u"999.1.1.1";
  s.Port = u"25";
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), u"WSAHOST_NOT_FOUND");
  }
}

TEST(SocketLines, NumberedMultiLineReplyAndTheNextLineStaysUnread) {
  ScriptedPeer peer(Sends({"250-first\r\n250 last\r\nNEXT\r\n"}));
  auto s = ClientOf(peer.port());
  WideString reply, code;
  // A dash after the code announces another line and a space marks the last one, so reading stops
  // after "250 last" and leaves NEXT for the next call.
  s->ReadReply(u"250", true, reply, code);
  EXPECT_EQ(code, u"250");
  // Each line keeps its own CRLF and another one is put between them, which gives the empty line
  // in the middle.
  EXPECT_EQ(reply, u"250-first\r\n\r\n250 last\r\n");
  WideString next;
  s->ReceiveLn2(false, 4, next);
  EXPECT_EQ(next, u"NEXT\r\n");
}

TEST(SocketLines, ReplyChecksAndCodes) {
  struct Case {
    std::string sent;
    // A comma-separated list of texts, one of which must occur somewhere in the reply. Empty items
    // are skipped; as substrings they would match any reply.
    const char16_t* expected;
    bool passes;
    // The number at the start of the reply, independent of whether the reply passes. It is empty
    // if the reply starts with letters or with 000.
    const char16_t* code;
  } cases[] = {
      {"554 no service 220\r\n", u"220", true, u"554"},  // a substring test
      {"250 ok\r\n", u"220,250", true, u"250"},
      {"abc def\r\n", u"220", false, u""},
      {"000 zero\r\n", u"250", false, u""},
      {"421 busy\r\n", u"220", false, u"421"},
      {"421 busy\r\n", u"250,", false, u"421"},  // an empty item matches nothing
      {"421 busy\r\n", u",,", false, u"421"},
      {"250 ok\r\n", u",250", true, u"250"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(Sends({c.sent}));
    auto s = ClientOf(peer.port());
    WideString reply, code;
    if (c.passes) {
      EXPECT_NO_THROW(s->ReadReply(c.expected, true, reply, code)) << c.sent;
    } else {
      try {
        s->ReadReply(c.expected, true, reply, code);
        ADD_FAILURE() << c.sent;
      } catch (const ESocketError& e) {
        // The exception carries the reply without its line end, so the CRLF is added back before
        // the comparison.
        EXPECT_EQ(U8(e.Message()) + "\r\n", c.sent);  // the trimmed reply
      }
    }
    // The code has to be set even when ReadReply throws, since callers use it to classify the
    // failure.
    EXPECT_EQ(code, c.code) << c.sent;
  }
}

TEST(SocketLines, LongLineAndTerminatorSplitOverTwoPeeks) {
  // The first line is long enough to need several reads. The second ends its chunk with the CR,
  // while its LF arrives with the next chunk, so the reader must wait for the LF and still leave
  // NEXT unread.
  const std::string longLine(1200, 'x');
  const std::string first(510, 'y');
  ScriptedPeer peer(Sends({longLine + "\r\n" + first + "\r", "\nNEXT\r\n"}));
  auto s = ClientOf(peer.port());
  WideString line;
  s->ReceiveLn2(false, 4, line);
  EXPECT_EQ(U8(line), longLine + "\r\n");
  s->ReceiveLn2(false, 4, line);
  EXPECT_EQ(U8(line), first + "\r\n");
  s->ReceiveLn2(false, 4, line);
  EXPECT_EQ(line, u"NEXT\r\n");
}

// When the peer closes in the middle of a line, the text received so far is returned without an
// error and without a terminator.
TEST(SocketLines, PeerClosingMidLineGivesThePartialLine) {
  ScriptedPeer peer(Sends({"partial"}, true));
  auto s = ClientOf(peer.port());
  WideString line;
  s->ReceiveLn2(false, 4, line);
  EXPECT_EQ(line, u"partial");
}

// Silence is an error, unlike a close: after three waits without data the read throws.
TEST(SocketLines, SilentPeerIsNotReadyAfterThreeWaits) {
  ScriptedPeer peer(Sends({}));
  auto s = ClientOf(peer.port(), 100);
  TraceCapture trace;
  WideString line;
  const auto start = std::chrono::steady_clock::now();
  try {
    s->ReceiveLn2(false, 4, line);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), u"TXMLSocket.ReceiveLn2 - \r\nERR_NOT_READY_TO_READ");
  }
  // Three waits of 100 ms account for 300 ms, so the bound also covers pauses between the
  // attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1250));
  EXPECT_EQ(trace.Count("ReceiveLn Not ready to read Retries["), 3);
  EXPECT_TRUE(trace.Has("ReceiveLn Exception Len: ")) << trace.All();
}

TEST(SocketLines, SendLineTracesTheTextAndSendsTheTerminator) {
  // Declared before the peer, whose handler refers to both, so they are destroyed after it.
  std::mutex m;
  std::string got;
  ScriptedPeer peer([&](PeerConnection& c) {
    std::string line;
    c.ReadLine(line);
    std::lock_guard<std::mutex> lock(m);
    got = line;
  });
  auto s = ClientOf(peer.port());
  TraceCapture trace;
  s->SendLine(u"QUIT", true, 3);
  s->Disconnect();
  // Copies the text under the lock, because the peer's handler may be writing it at the same time.
  auto received = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got;
  };
  WaitUntil([&] { return !received().empty(); }, std::chrono::milliseconds(1000));
  EXPECT_EQ(received(), "QUIT");
  EXPECT_TRUE(trace.Has("Write to: 127.0.0.1 QUIT")) << trace.All();
}

// The reader calls OnRead for each arriving line. When the peer closes, the socket becomes
// readable without data, which reaches OnError; the reader then disconnects by itself and reports
// that last.
TEST(SocketThread, ReaderFiresOnReadThenPeerCloseEndsInOnError) {
  ScriptedPeer peer(Sends({"one\r\n", "two\r\n"}, true));
  TraceCapture trace;
  std::mutex m;
  std::condition_variable cv;
  std::vector<WideString> lines;
  std::vector<WideString> errors;
  bool disconnected = false;
  auto s = std::make_unique<TXMLSocket>();
  s->Mode = smThreaded;
  s->Host = u"127.0.0.1";
  s->Port = IntToStrW(peer.port());
  s->Timeout = 200;
  // Takes one line per call. The pause between the two chunks lets each of them trigger a call of
  // its own.
  s->OnRead = [&](TObject*, TXMLSocket* socket) {
    WideString line;
    socket->ReceiveLn2(false, 4, line);
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(line);
  };
  s->OnError = [&](TObject* sender, TXMLSocket*, const Exception& e) {
    EXPECT_NE(dynamic_cast<TXMLSocketThread*>(sender), nullptr);
    std::lock_guard<std::mutex> lock(m);
    errors.push_back(e.Message());
  };
  s->OnDisconnected = [&](TObject*, TXMLSocket*) {
    std::lock_guard<std::mutex> lock(m);
    disconnected = true;
    cv.notify_all();
  };
  ASSERT_TRUE(s->Connect());
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return disconnected; }));
  }
  // Read without the lock, which relies on OnDisconnected being the last handler to run.
  EXPECT_EQ(lines, (std::vector<WideString>{u"one\r\n", u"two\r\n"}));
  EXPECT_EQ(errors, std::vector<WideString>{u"ERR_READREADY_BUT_NO_DATA_TO_PEEK"});
  EXPECT_FALSE(s->Allocated);
  EXPECT_TRUE(
      trace.Has("TXMLSocketThread.Execute - Unhandled exception, will disconnect - "
                "ERR_READREADY_BUT_NO_DATA_TO_PEEK"));
  s.reset();
}

// Disconnect has to wake the waiting reader and wait for its end before it returns. The loop
// repeats this to catch an unlucky order of the two threads.
TEST(SocketThread, DisconnectFromAnotherThreadStopsTheReaderFirst) {
  ScriptedPeer peer(Sends({}));
  for (int i = 0; i < 5; ++i) {
    auto s = std::make_unique<TXMLSocket>();
    s->Mode = smThreaded;
    s->Host = u"127.0.0.1";
    s->Port = IntToStrW(peer.port());
    s->Timeout = 5000;  // the wait is cut short by the disconnect
    ASSERT_TRUE(s->Connect());
    const auto start = std::chrono::steady_clock::now();
    s->Disconnect();
    // Two seconds is well below the reader's five-second wait, so passing means that the wait was
    // really interrupted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(s->Handle, -1);
    EXPECT_EQ(s->Thread, nullptr);
  }
}

// Takes the handle away from a running reader. The failed waits must lead to a pause, not to an
// error or a disconnect, and reading must resume once the handle is back.
TEST(SocketThread, AFailedWaitPausesInsteadOfReportingAnError) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  ScriptedPeer peer([&](PeerConnection& c) {
    std::unique_lock<std::mutex> lock(m);
    // The peer holds its data back until the handle is restored. The limit of ten seconds lets it
    // end even if the test never gives the signal.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
    lock.unlock();
    c.Send("ping\r\n");
    std::string line;
    c.ReadLine(line);
  });
  TraceCapture trace;
  std::atomic<int> exceptFlags{0}, reads{0};
  auto s = std::make_unique<TXMLSocket>();
  s->Mode = smThreaded;
  s->Host = u"127.0.0.1";
  s->Port = IntToStrW(peer.port());
  s->Timeout = 50;
  s->OnError = [&](TObject*, TXMLSocket*, const Exception& e) {
    if (e.Message() == u"ExceptFlag") ++exceptFlags;
  };
  s->OnRead = [&](TObject*, TXMLSocket* socket) {
    WideString line;
    socket->ReceiveLn2(false, 4, line);
    ++reads;
  };
  ASSERT_TRUE(s->Connect());
  // The reader's waits fail while the socket has no handle.
  const int handle = s->Handle.exchange(-1);
  const bool paused =
      WaitUntil([&] { return trace.Has("TXMLSocketThread.Execute - Wait failed, pausing"); }, std::chrono::seconds(5));
  // Restored before the result is checked, so that the socket can receive and later close its
  // descriptor even when the wait for the trace has failed.
  s->Handle = handle;
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(paused);
  // Once the handle is back, the reader goes on as before.
  EXPECT_TRUE(WaitUntil([&] { return reads == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(exceptFlags, 0);
  // A reader that retried without pausing would write this line far more often in the same time.
  EXPECT_LE(trace.Count("Wait failed, pausing"), 2);
  s->Disconnect();
}

// Follows two clients of one threaded server from accept to release, with handlers that are set
// once on the server and called for each client.
TEST(SocketServer, TwoClientsAreAcceptedServedAndReleased) {
  std::atomic<int> accepted{0}, closed{0};
  auto server = std::make_unique<TXMLSocket>();
  server->Mode = smThreaded;
  server->Host = u"127.0.0.1";
  // Port 0 lets the system choose a free port, which is known from LocalPort once Listen has
  // returned.
  server->Port = u"0";
  server->Timeout = 200;
  server->OnClientAccept = [&](TObject* sender, TXMLSocket* client) {
    EXPECT_NE(dynamic_cast<TXMLSocketThread*>(sender), nullptr);
    EXPECT_EQ(client->Host, u"127.0.0.1");
    ++accepted;
  };
  server->OnClientClose = [&](TObject*, TXMLSocket*) { ++closed; };
  server->OnRead = [](TObject*, TXMLSocket* client) {  // an echo
    WideString line;
    client->ReceiveLn2(false, 4, line);
    client->SendLine(u"echo " + TrimW(line), false, 4);
  };
  server->Listen();
  ASSERT_TRUE(server->Listening);
  const uint16_t port = uint16_t(std::stoi(U8(server->LocalPort)));

  auto a = ClientOf(port);
  auto b = ClientOf(port);
  WideString line;
  a->SendLn(u"from a");
  b->SendLn(u"from b");
  a->ReceiveLn2(false, 4, line);
  EXPECT_EQ(line, u"echo from a\r\n");
  b->ReceiveLn2(false, 4, line);
  EXPECT_EQ(line, u"echo from b\r\n");
  // Both echoes have arrived by now, so both clients must have been accepted before, and no
  // further wait is needed.
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(server->ClientCount(), 2);

  a->Disconnect();  // the server side sees the close and drops its client
  // The server notices the close on its own thread, so the count drops a little after Disconnect
  // returns.
  WaitUntil([&] { return server->ClientCount() == 1; }, std::chrono::milliseconds(3000));
  EXPECT_EQ(server->ClientCount(), 1);
  EXPECT_EQ(closed, 1);

  server->Close();  // releases the other client and waits for its reader
  EXPECT_EQ(server->ClientCount(), 0);
  EXPECT_FALSE(server->Listening);
  server.reset();
  // b's peer is gone: the next read ends with what it has.
  b->ReceiveLn2(false, 4, line);
  EXPECT_EQ(line, u"");
}

TEST(SocketUDP, OpenBindsThePeerAndSendsDatagrams) {
  std::string got;
  std::mutex m;
  // Port 0 gives the peer a free port. Its answer contains the request, which shows that the
  // datagram arrived whole.
  UdpPeer peer(
      [&](const std::string& q) {
        std::lock_guard<std::mutex> lock(m);
        got = q;
        return "pong:" + q;
      },
      "127.0.0.1", 0);
  TXMLUDPSocket s;
  s.Port = IntToStrW(peer.port());
  ASSERT_TRUE(s.Open(u"127.0.0.1", true));
  IBufferPtr buffer = NewBuffer();
  buffer->SetCapacity(4);
  buffer->SetData("ping", 4);
  EXPECT_EQ(s.SendBuffer(*buffer, 4, 0), 4);
  // Both start as true, so a check that passes on read alone does not prove that Select wrote it;
  // the received data below does.
  bool read = true, except = true;
  ASSERT_TRUE(s.Select(&read, nullptr, 2000, &except));
  ASSERT_TRUE(read);
  const int32_t n = s.Receive(*buffer, 100, 0);
  // The buffer holds no terminating zero, so the length must come from the result of Receive.
  EXPECT_EQ(std::string(static_cast<const char*>(buffer->GetData()), size_t(n)), "pong:ping");
  TXMLUDPSocket bad;
  bad.Port = u"53";
  // The second argument decides how a failure is reported: false makes Open return false, true
  // makes it throw.
  EXPECT_FALSE(bad.Open(u"999.1.1.1", false));
  EXPECT_THROW(bad.Open(u"999.1.1.1", true), ESocketError);
}
