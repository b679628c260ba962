// Chat delivery to the connections of an XMPP server stand-in on loopback.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <future>

#include "MsnTestSupport.h"
#include "foundation/XMLCursor.h"
#include "net/XMLXMPP.h"
#include "tests/common/Sockets.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

namespace {

// The server as delivery sees it: a listening socket whose accepted clients
// carry connection records.
class TestXMPPServer : public TXMLXMPPServer {
 public:
  // Port "0" lets the system pick a free port, so the real number exists only after Listen;
  // AddClient reads it from LocalPort.
  TestXMPPServer() {
    listener.Host = u"127.0.0.1";
    listener.Port = u"0";
    listener.Mode = smThreaded;
    listener.ClientMode = smBlocking;
  }
  // Null until Listen has succeeded, which gives delivery the case of a server with no client
  // list.
  TXMLSocket* ServerSocket() override { return listening ? &listener : nullptr; }
  WideString ClassName() const override { return u"TTestXMPPServer"; }

  void Listen() {
    listener.Listen();
    listening = true;
  }
  // Connects a client and gives its accepted socket a record; the client's fd.
  // receiveBuffer: the client's socket buffer, when it should take little.
  int AddClient(const WideString& account, const WideString& jid, const WideString& resource,
                TXMPPConnectionState state, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, xcsOffline);
    // Set before connect, because the receive window that TCP offers in the handshake depends on
    // the buffer size.
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = nettest::Loopback("127.0.0.1", uint16_t(std::stoi(U8(listener.LocalPort))));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One fd is kept per client, so the list must grow to exactly one more than this. Adding
    // clients one at a time is what makes back() below the socket accepted for this fd.
    const int before = int(fds.size());
    WaitUntil([&] { return listener.ClientCount() == before + 1; }, std::chrono::milliseconds(5000));
    // Held until the record is attached, so that nothing else taking this lock sees the new client
    // half set up.
    TLock lock(*listener.ClientsLock);
    TXMLSocket* client = listener.Clients->back();
    auto* record = new XMPPConnection();
    record->Account = account;
    record->UserID = account;
    record->JID = jid;
    record->Resource = resource;
    record->State = state;
    client->Data.Own(record);
    fds.push_back(fd);
    return fd;
  }
  // Closes the client ends still listed in fds; a test that closes one itself must take it off the
  // list first.
  ~TestXMPPServer() override {
    for (int fd : fds) close(fd);
  }

  TXMLSocket listener;
  bool listening = false;
  std::vector<int> fds;
};

using testsupport::Drain;

}  // namespace

TEST(XMPPText, JIDs) {
  EXPECT_EQ(BareJID(u"joe@example.com/home"), u"joe@example.com");
  EXPECT_EQ(BareJID(u"joe@example.com"), u"joe@example.com");
  // The given resource replaces one already in the JID, and an empty one leaves the bare JID
  // without a trailing slash.
  EXPECT_EQ(FullJID(u"joe@example.com/home", u"work"), u"joe@example.com/work");
  EXPECT_EQ(FullJID(u"joe@example.com/home", u""), u"joe@example.com");
}

TEST(XMPPText, ReRaiseKeepsTheClass) {
  try {
    // Only a handler for EConvertError follows, so an exception rethrown as a base class would
    // escape and fail the test. The context comes first, then CR LF and the old message.
    ReRaiseXMPPException(EConvertError(u"bad"), u"Context");
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Context\r\nbad");
  }
}

TEST(XMPPDelivery, NoClientListMeansNothingToDeliver) {
  TestXMPPServer server;
  // Listen was not called, so ServerSocket returns null, and delivery and both lookups must cope
  // with that.
  EXPECT_FALSE(server.SendMessageToUser(u"joe", u"srv@example.com", u"hi", u"hi"));
  EXPECT_EQ(server.GetSocketFromUserID(u"joe"), nullptr);
  EXPECT_EQ(server.GetConnection(u"joe"), nullptr);
}

TEST(XMPPDelivery, ChatMessageGoesToEveryOnlineConnection) {
  nettest::TraceCapture trace;
  TestXMPPServer server;
  server.Listen();
  const int home = server.AddClient(u"joe", u"joe@example.com/x", u"home", xcsOnline);
  // The account matches but the state is not xcsOnline, so this connection must get nothing.
  const int away = server.AddClient(u"joe", u"joe@example.com", u"", TXMPPConnectionState(2));
  const int work = server.AddClient(u"joe", u"joe@example.com/x", u"work", xcsOnline);
  const int other = server.AddClient(u"ann", u"ann@example.com", u"pc", xcsOnline);

  // The upper-case name still reaches joe: delivery ignores case, unlike GetConnection below. In
  // the plain text the markup characters are escaped, \xE9 becomes the two UTF-8 bytes C3 A9, and
  // of the literal characters "#13#10" only "#13" is left. In the HTML the br element stays markup
  // while the bare ampersand is escaped.
  ASSERT_TRUE(server.SendMessageToUser(u"JOE", u"srv@example.com", u"x < y & z\xE9#13#10", u"a<br/>b & c"));
  const std::string body =
      "type='chat'><x xmlns='jabber:x:event'><composing/></x><body>x &lt; y &amp; z\xC3\xA9#13</body>"
      "<html xmlns='http://jabber.org/protocol/xhtml-im'><body xmlns='http://www.w3.org/1999/xhtml'>"
      "a<br/>b &amp; c</body></html></message>";
  // The addressee is built for each connection: the stored JID ends in "/x", and the record's
  // Resource takes its place.
  EXPECT_EQ(Drain(home), "<message from='srv@example.com' to='joe@example.com/home' " + body);
  EXPECT_EQ(Drain(work), "<message from='srv@example.com' to='joe@example.com/work' " + body);
  EXPECT_EQ(Drain(away, 100), "");
  EXPECT_EQ(Drain(other, 100), "");

  // Three records belong to joe; the lookup gives the one that was connected first.
  XMPPConnection* record = server.GetConnection(u"joe");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Resource, u"home");
  EXPECT_GT(record->LastWrite, 0);
  // The stanza is longer than this: the record keeps only the first 128 characters of what was
  // written.
  EXPECT_EQ(record->LastWriteText.size(), 128u);
  EXPECT_EQ(server.GetConnection(u"JOE"), nullptr);  // user ids are matched exactly
  EXPECT_TRUE(trace.Has("TTestXMPPServer"));
  EXPECT_TRUE(trace.Has(" 127.0.0.1 Write: <message from='srv@example.com'"));

  EXPECT_FALSE(server.SendMessageToUser(u"nobody", u"srv@example.com", u"hi", u"hi"));
}

TEST(XMPPDelivery, AttributeValuesAreEscaped) {
  TestXMPPServer server;
  server.Listen();
  const int fd = server.AddClient(u"joe", u"joe@example.com", u"r", xcsOnline);
  // The attributes are written in single quotes, so a raw apostrophe in the sender would end the
  // value early. Finding the text at position 0 also shows that nothing precedes the stanza.
  ASSERT_TRUE(server.SendMessageToUser(u"joe", u"o'neil&co@example.com", u"hi", u""));
  EXPECT_EQ(Drain(fd).find("<message from='o&apos;neil&amp;co@example.com' to='joe@example.com/r'"), 0u);
}

TEST(XMPPDelivery, LongTextIsWrittenWhole) {
  TestXMPPServer server;
  server.Listen();
  const int fd = server.AddClient(u"joe", u"joe@example.com", u"r", xcsOnline);
  TXMLSocket* client = server.GetSocketFromUserID(u"joe");
  ASSERT_NE(client, nullptr);
  auto* record = dynamic_cast<XMPPConnection*>(client->Data.Get());
  const WideString text(300, u'a');
  // Calls the writer directly, without a stanza around the text. At 300 characters it exceeds the
  // 128 kept in the record, which shows that the cut affects the record and not what is sent.
  server.WriteText(client, record, text);
  EXPECT_EQ(Drain(fd), std::string(300, 'a'));
  EXPECT_EQ(record->LastWriteText, WideString(128, u'a'));
}

TEST(XMPPDelivery, APlainBodyStandsInForTheMarkupEscapedWhole) {
  TestXMPPServer server;
  server.Listen();
  const int fd = server.AddClient(u"joe", u"joe@example.com", u"r", xcsOnline);
  // With an empty HTML argument the plain text fills both bodies, and there it is escaped like
  // text, so "x < y" cannot turn into markup.
  ASSERT_TRUE(server.SendMessageToUser(u"joe", u"srv@example.com", u"x < y > z & w", u""));
  const std::string got = Drain(fd);
  EXPECT_NE(got.find("<body>x &lt; y &gt; z &amp; w</body>"), std::string::npos) << got;
  EXPECT_NE(got.find("<body xmlns='http://www.w3.org/1999/xhtml'>x &lt; y &gt; z &amp; w</body>"), std::string::npos)
      << got;
}

TEST(XMPPDelivery, AClientThatStopsReadingIsDroppedAtTheTimeLimitWithoutHoldingTheList) {
  TestXMPPServer server;
  server.Listen();
  server.WriteTimeout = 3000;
  const int stuck = server.AddClient(u"joe", u"joe@example.com", u"r", xcsOnline, 4096);  // never reads
  const int other = server.AddClient(u"ann", u"ann@example.com", u"r", xcsOnline);
  // More than the socket buffers take: the write has to wait for the client.
  const WideString body(8 << 20, u'a');
  // Set by the two tasks and polled by this thread, hence atomic.
  std::atomic<bool> sendDone{false}, lookupDone{false};
  auto send = std::async(std::launch::async, [&] {
    // Starts as true so that an exception counts as a failure: send.get() must be false, which
    // only a normal return of false can give.
    bool r = true;
    try {
      r = server.SendMessageToUser(u"joe", u"srv@example.com", body, u"x");
    } catch (const Exception&) {}
    sendDone = true;
    return r;
  });
  auto pending = [&] {
    int n = 0;
    // Counts the bytes waiting in the client's socket without reading them; a read would make room
    // and let the write move on.
    ioctl(stuck, FIONREAD, &n);
    return n > 0;
  };
  ASSERT_TRUE(WaitUntil(pending, std::chrono::milliseconds(60000)));  // the write is under way
  // Meanwhile the list is free: another user's lookup and delivery go through.
  auto lookup = std::async(std::launch::async, [&] {
    const bool r = server.GetSocketFromUserID(u"ann") != nullptr &&
                   server.SendMessageToUser(u"ann", u"srv@example.com", u"hi", u"hi");
    lookupDone = true;
    return r;
  });
  // Either flag ends the wait, and the next check tells which came first. If the lookup had to
  // wait for the list, the send would finish first, at its limit of 3000 ms.
  EXPECT_TRUE(WaitUntil([&] { return lookupDone || sendDone; }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(lookupDone && !sendDone) << "the lookup waited for the stuck write";
  const bool ended = WaitUntil([&] { return bool(sendDone); }, std::chrono::milliseconds(20000));
  if (!ended) {
    // A write without a time limit fails once the client resets the connection.
    close(stuck);
    // Otherwise the destructor would close the same number again, by which time it could belong to
    // another descriptor.
    std::erase(server.fds, stuck);
    // The task uses this test's locals by reference, so it must end before FAIL returns from the
    // test.
    send.wait();
    FAIL() << "the write to a client that does not read never ended";
  }
  EXPECT_FALSE(send.get());  // nothing was written whole
  EXPECT_TRUE(lookup.get());
  EXPECT_NE(Drain(other).find("<body>hi</body>"), std::string::npos);
  // The stuck client's stream was cut off: it ends after what was sent.
  bool closed = false;
  // Data already buffered arrives before the end of the stream, so the loop reads through it. A
  // result of 0 (end) or below (reset) counts as closed, while two seconds of silence leave closed
  // false.
  for (int i = 0; i < 10000 && !closed; ++i) {
    pollfd p{stuck, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buffer[65536];
    closed = recv(stuck, buffer, sizeof buffer, 0) <= 0;
  }
  EXPECT_TRUE(closed);
}

namespace {
// The stanzas a client read, as a stanza reader sees them: the "message"
// elements of the stream, each with its addressee and its XHTML body's text.
struct TStanza {
  std::string To, HTMLText;
};
// A stream of stanzas has no single root, so it is wrapped in one to be parsed as a document. The
// html element is in the XHTML namespace, where a plain name in the path would not match it, hence
// local-name().
std::vector<TStanza> ReadStanzas(const std::string& stream) {
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(u"<stream>" + W(stream) + u"</stream>");
  std::vector<TStanza> stanzas;
  for (TComPtr<IXMLCursor> m = doc->Select(u"message"); !m->GetEOF(); m->Next())
    stanzas.push_back({U8(m->GetValue(u"@to")), U8(m->GetValue(u"*[local-name()='html']"))});
  return stanzas;
}
}  // namespace

// Markup that would close the element it is written in is refused whole;
// markup that parses is written as parsed, so one message stays one stanza.
TEST(XMPPDelivery, BodyHTMLCannotCloseItsElement) {
  TestXMPPServer server;
  server.Listen();
  const int fd = server.AddClient(u"joe", u"joe@example.com", u"r", xcsOnline);
  // In turn: closing the body and adding a second stanza for someone else, an element left open, a
  // closing tag without its opening one, and a document type that declares an entity.
  const WideString forged[] = {
      u"hi</body></html></message><message to='eve@example.com' type='chat'><body>x",
      u"<b>open",
      u"</body>",
      u"<!DOCTYPE x [<!ENTITY e 'a'>]><p>&e;</p>",
  };
  for (const WideString& html : forged) {
    try {
      server.SendMessageToUser(u"joe", u"srv@example.com", u"hi", html);
      ADD_FAILURE() << "sent: " << U8(html);
    } catch (const Exception& e) {
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the parser's own wording open.
      EXPECT_EQ(e.Message().rfind(u"BodyHTML is not well-formed XHTML: ", 0), 0u) << U8(e.Message());
    }
  }
  // The refusal comes before any write: not even the start of a stanza has gone out.
  EXPECT_EQ(Drain(fd, 100), "");

  // The parser turns the character references and the CDATA section into plain text holding
  // "</body>" and "</message>". Writing that text back unescaped would end the stanza early, and
  // ReadStanzas would not find exactly one.
  ASSERT_TRUE(server.SendMessageToUser(u"joe", u"srv@example.com", u"hi",
                                       u"<p>a &#60;/body&#62; &amp; b</p><![CDATA[</html></message><message>]]>"));
  const std::string got = Drain(fd);
  std::vector<TStanza> stanzas = ReadStanzas(got);
  ASSERT_EQ(stanzas.size(), 1u) << got;
  EXPECT_EQ(stanzas[0].To, "joe@example.com/r");
  EXPECT_EQ(stanzas[0].HTMLText, "a </body> &amp; b</html></message><message>") << got;
}
