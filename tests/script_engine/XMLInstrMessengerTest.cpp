// The Messenger instruction: delivery through an XMPP server stand-in with
// connected clients, and through the messenger client logged in to
// scripted notification and switchboard servers on loopback.
#include <condition_variable>
#include <future>
#include <mutex>

#include "../net/MsnTestSupport.h"
#include "MailTestSupport.h"
#include "net/XMLMessenger.h"
#include "net/XMLXMPP.h"
#include "script_engine/XMLInstrMessenger.h"
#include "tests/common/Sockets.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

using mailtest::MailGramTest;
using msntest::FieldOf;
using msntest::HttpAnswer;
using msntest::HttpPeer;
using msntest::MsnPeer;

namespace {

using Lines = std::vector<std::string>;

// Sent as the login challenge. The scripted server accepts the second USR whatever the client
// derived from this text.
const char* const kChallenge =
    "lc=1033,id=507,tw=40,fs=1,ru=http%3A%2F%2Fmessenger%2Emsn%2Ecom,ct=1062764229,kpp=1,kv=5,ver=2.1.0173.1,"
    "tpf=43f8a4c8ed940c04e3740be46c4d1619";

// Picks the answer by the command in field 0 and echoes the transaction number from field 1, so
// the client can pair answer and request: "CHG 7 NLN" gives "CHG 7 NLN". A command not listed
// gives an empty string.
std::string NotificationRule(const std::string& line, const std::string& sbPort) {
  const std::string w = FieldOf(line, 0), t = FieldOf(line, 1);
  if (w == "VER") return "VER " + t + " MSNP8 CVR0\r\n";
  if (w == "CVR") return "CVR " + t + " 5.0.0544 5.0.0544 1.0.0000 http://download http://info\r\n";
  // USR comes twice during login. Field 3 tells the steps apart: "I" opens the login and gets the
  // challenge, "S" brings the ticket and gets OK.
  if (w == "USR" && FieldOf(line, 3) == "I") return "USR " + t + " TWN S " + kChallenge + "\r\n";
  if (w == "USR" && FieldOf(line, 3) == "S") return "USR " + t + " OK srv@example.com Server 1 0\r\n";
  if (w == "CHG") return "CHG " + t + " " + FieldOf(line, 2) + "\r\n";
  // This sends the client on to the scripted switchboard, so the number of XFR lines is the number
  // of conversations asked for.
  if (w == "XFR") return "XFR " + t + " SB 127.0.0.1:" + sbPort + " CKI 17262740.1050826919.32308\r\n";
  return "";
}

// Plays both Passport roles on one port. The first request is told to log in at the address of
// this same peer, and any other request is taken as that login and gets a ticket.
std::string PassportRule(const std::string& head, const std::string& port) {
  if (head.find("GET /rdr/pprdr.asp") == 0)
    return HttpAnswer("200 OK", "PassportURLs: DARealm=Passport.Net,DALogin=127.0.0.1:" + port + "/login2.srf\r\n");
  return HttpAnswer("200 OK",
                    "Authentication-Info: Passport1.4 da-status=success,tname=MSPAuth,"
                    "from-PP='t=TICKET&p=PROFILE',ru=http://messenger.example\r\n");
}

// A switchboard where every called contact joins at once (or, without join,
// only rings: the test has the contact join).
std::string SwitchboardRule(const std::string& line, bool join) {
  // USR and CAL are the only commands answered. MSG and OUT get an empty string, and the tests
  // read them from the peer's recorded lines.
  const std::string w = FieldOf(line, 0), t = FieldOf(line, 1);
  if (w == "USR") return "USR " + t + " OK " + FieldOf(line, 2) + " Server\r\n";
  if (w == "CAL") {
    std::string email = FieldOf(line, 2);
    for (char& ch : email) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // With join, RINGING and JOI go out in one answer. Without it the contact stays absent until a
    // test pushes the JOI line itself.
    return "CAL " + t + " RINGING 11752013\r\n" + (join ? "JOI " + email + " Someone\r\n" : std::string());
  }
  return "";
}

// The host's XMPP server as delivery sees it: a listening socket whose
// accepted clients carry connection records.
class TestXMPPServer : public TXMLXMPPServer {
 public:
  // Port 0 lets the system choose a free port, which AddClient reads back from LocalPort. The
  // listener is threaded, so clients are accepted outside the test's own thread.
  TestXMPPServer() {
    DefaultJID = u"server@xmpp.test";
    listener.Host = u"127.0.0.1";
    listener.Port = u"0";
    listener.Mode = smThreaded;
    listener.ClientMode = smBlocking;
    listener.Listen();
  }
  // The client ends are closed before the listener goes, since members are destroyed after this
  // body has run.
  ~TestXMPPServer() override {
    for (int fd : fds) close(fd);
  }
  TXMLSocket* ServerSocket() override { return &listener; }

  // Connects an online client of the user; the client's end.
  int AddClient(const WideString& user) {
    // This is the client's end of the connection. The server's end appears in the listener's list
    // only once it has been accepted, hence the wait before that list is used.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = nettest::Loopback("127.0.0.1", uint16_t(std::stoi(U8(listener.LocalPort))));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int before = int(fds.size());
    WaitUntil([&] { return listener.ClientCount() == before + 1; }, std::chrono::milliseconds(5000));
    // The listener's threads change the list too, so it is locked while the newest entry gets its
    // record. Clients are added one at a time, which makes back() the one just connected.
    TLock lock(*listener.ClientsLock);
    auto* record = new XMPPConnection();
    record->Account = record->UserID = user;
    record->JID = user;
    record->Resource = u"pc";
    record->State = xcsOnline;
    // The connection takes ownership of the record, so nothing here deletes it.
    listener.Clients->back()->Data.Own(record);
    // The destructor closes this descriptor, so a test may read from it but must not close it.
    fds.push_back(fd);
    return fd;
  }

  TXMLSocket listener;
  std::vector<int> fds;
};

// Runs Messenger grams against scripted Passport, notification and switchboard peers on loopback.
// SetUp points the settings there, LogIn creates the process-wide messenger when a test wants one,
// and TearDown removes it and puts the settings back.
class MessengerGramTest : public MailGramTest {
 public:
  void SetUp() override {
    MailGramTest::SetUp();
    // MSNSettings is shared by the whole process. The copy is taken before the first change so
    // that TearDown can restore it for later tests.
    saved_ = MSNSettings();
    // The scripted Passport peer speaks plain HTTP.
    MSNSettings().LoginScheme = u"http://";
    MSNSettings().ProductID = u"TESTPRODUCT00001";
    MSNSettings().ClientKey = u"TESTCLIENTKEY001";
    MSNSettings().ServiceURL = u"http%3A%2F%2Fmessenger%2Eexample%3A80";
    MSNSettings().NexusURL = W("http://127.0.0.1:" + passport_.port() + "/rdr/pprdr.asp");
    SetParam(u"IM_UserName", u"srv@example.com");
    SetParam(u"IM_Password", u"Im-Secret-7");
    SetParam(u"IM_Host", u"127.0.0.1");  // never anywhere else, should a messenger be made here
    SetParam(u"IM_Port", W(ns_.port()));
  }
  void TearDown() override {
    // The global pointer is cleared first, so nobody can pick up the messenger while it is being
    // deleted. For a test that never logged in, the delete acts on null and does nothing.
    MSNMessenger = nullptr;
    delete messenger_;
    MSNSettings() = saved_;
    MailGramTest::TearDown();
  }
  // The process-wide messenger, logged in to the scripted servers.
  void LogIn() {
    messenger_ = new TMSNMessenger();
    messenger_->UserName = u"srv@example.com";
    messenger_->Password = u"Im-Secret-7";
    messenger_->Socket->Host = u"127.0.0.1";
    messenger_->Socket->Port = W(ns_.port());
    // LoggedIn is tested right after the call, so the login has to be complete when Login returns.
    // The messenger is published in MSNMessenger only once that holds.
    messenger_->Login(true);
    ASSERT_TRUE(messenger_->LoggedIn) << trace_.All();
    MSNMessenger = messenger_;
  }
  int Count(MsnPeer& peer, const std::string& prefix) {
    int n = 0;
    // The comparison adds 1 for a line that starts with the prefix and 0 for any other.
    for (const auto& l : peer.Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Lists the addresses called, in the order the switchboard got them. Lines gather over the whole
  // test, so earlier runs are included.
  Lines Calls() {
    Lines calls;
    for (const auto& l : sb_.Lines())
      if (l.rfind("CAL ", 0) == 0) calls.push_back(FieldOf(l, 2));
    return calls;
  }
  // The text of each message the switchboard got.
  Lines Messages() {
    Lines texts;
    // A MSG payload has headers, an empty line and then the text. Skipping the four characters of
    // that separator leaves the text alone.
    for (const auto& l : sb_.Lines())
      if (l.rfind("MSG ", 0) == 0) texts.push_back(l.substr(l.find("\r\n\r\n") + 4));
    return texts;
  }

  // Lives until the messenger (freed in TearDown) has stopped tracing.
  nettest::TraceCapture trace_;
  // The Passport rule has to name the port of the very peer it belongs to. It reaches that peer
  // through this pointer, which the constructor sets once passport_ exists.
  HttpPeer* self_ = nullptr;
  HttpPeer passport_{[this](const std::string& head) { return PassportRule(head, self_->port()); }};
  // Atomic because the test changes it while the switchboard's rule may be reading it.
  std::atomic<bool> joinOnCall_{true};
  MsnPeer sb_{[this](const std::string& line) { return SwitchboardRule(line, joinOnCall_); }};
  // Declared after sb_, whose port its rule hands out. Members are destroyed in reverse order, so
  // the switchboard is still there while this peer shuts down.
  MsnPeer ns_{[this](const std::string& line) { return NotificationRule(line, sb_.port()); }};
  TMSNMessenger* messenger_ = nullptr;
  TMSNSettings saved_;

 protected:
  MessengerGramTest() { self_ = &passport_; }
};

}  // namespace

TEST_F(MessengerGramTest, WithoutAnAccountNothingIsSentAnywhere) {
  // Only the user name is emptied. The recipient is connected over XMPP, so the silence comes from
  // the missing account and not from an unreachable user.
  SetParam(u"IM_UserName", u"");
  TestXMPPServer xmpp;
  const int ann = xmpp.AddClient(u"ann@x.com");
  // The server travels as the integer tag of a context value, a bare pointer without ownership, so
  // xmpp has to outlive each Run that uses it.
  TComPtr<IXMLContext>(Context()).As<IXMLContext2>()->SetValueAndTag(u"XMPPServer", u"", intptr_t(&xmpp));
  Prepare(uR"(<Gram><Messenger Name="IM"><ToAddress>ann@x.com</ToAddress><Body>hi</Body></Messenger></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(testsupport::Drain(ann), "");
  EXPECT_EQ(MSNMessenger, nullptr);
}

TEST_F(MessengerGramTest, XMPPUsersGetTheMessageThereAndOthersThroughTheMessenger) {
  LogIn();
  TestXMPPServer xmpp;
  const int ann = xmpp.AddClient(u"ann@x.com");
  const int joe = xmpp.AddClient(u"joe@x.com");
  TComPtr<IXMLContext>(Context()).As<IXMLContext2>()->SetValueAndTag(u"XMPPServer", u"", intptr_t(&xmpp));
  Prepare(
      uR"(<Gram><Messenger Name="IM"><FromAddress>joe@x.com</FromAddress>
      <ToAddress>ann@x.com</ToAddress><ToList>Bob B &lt;bob@x.com&gt;</ToList>
      <Body>{$Text}</Body><BodyHTML>&lt;b&gt;{$Text}&lt;/b&gt;</BodyHTML></Messenger></Gram>)");
  Context()->SetValue(u"Text", u"Lunch");
  EXPECT_EQ(Run(), "");
  const std::string got = testsupport::Drain(ann);
  // The sender is not in the conversation, so the stanza carries the server's DefaultJID instead
  // of joe's address.
  EXPECT_EQ(got.rfind("<message from='server@xmpp.test' to='ann@x.com/pc' ", 0), 0u) << got;
  EXPECT_NE(got.find("<body>Lunch</body>"), std::string::npos) << got;
  EXPECT_NE(got.find("<b>Lunch</b>"), std::string::npos) << got;
  EXPECT_EQ(testsupport::Drain(joe, 50), "");  // the sender takes no part

  // The switchboard gets the message after Run has returned, so it is waited for.
  ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }, std::chrono::milliseconds(5000)));
  // Only bob is called: ann was already served over XMPP and must not get the message twice.
  EXPECT_EQ(Calls(), Lines{"bob@x.com"});
  EXPECT_EQ(Messages(), Lines{"Lunch"});
  EXPECT_TRUE(trace_.Has("DoProcess.CreateConversation - joe@x.com   "));
  EXPECT_FALSE(trace_.Has("Im-Secret-7"));
}

TEST_F(MessengerGramTest, TheSenderInTheConversationSendsOverXMPPWhenConnected) {
  LogIn();
  struct Row {
    bool senderConnected;
    // With joe connected the stanza comes from his address. Otherwise it falls back to the
    // server's DefaultJID.
    std::string from;
  } rows[] = {{true, "joe@x.com"}, {false, "server@xmpp.test"}};
  for (const Row& r : rows) {
    TestXMPPServer xmpp;
    const int ann = xmpp.AddClient(u"ann@x.com");
    if (r.senderConnected) xmpp.AddClient(u"joe@x.com");
    // Set again for each row, because the server of the previous row is gone by now and its
    // pointer must not be used.
    TComPtr<IXMLContext>(Context()).As<IXMLContext2>()->SetValueAndTag(u"XMPPServer", u"", intptr_t(&xmpp));
    gram->Free();
    gram = new TXMLGram();
    Prepare(
        uR"(<Gram><Messenger Name="IM"><FromAddress>joe@x.com</FromAddress>
        <FromInConversation>1</FromInConversation><ToAddress>ann@x.com</ToAddress><Body>hi</Body>
      </Messenger></Gram>)");
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(testsupport::Drain(ann).rfind("<message from='" + r.from + "' to='ann@x.com/pc' ", 0), 0u) << r.from;
  }
  // Every recipient was reached through XMPP: no conversation at all.
  EXPECT_EQ(Count(ns_, "XFR"), 0);
}

TEST_F(MessengerGramTest, WithQuitSessionZeroASingleRecipientKeepsItsConversation) {
  LogIn();
  SetParam(u"IM_QuitSession", u"0");
  Prepare(uR"(<Gram><Messenger Name="IM"><ToAddress>Bob@X.com</ToAddress><Body>{$Text}</Body></Messenger></Gram>)");
  Context()->SetValue(u"Text", u"one");
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 1; }, std::chrono::milliseconds(5000)));
  TMSNSession* session = messenger_->FindSession(u"bob@x.com");
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->QuitAfterSend);
  Context()->SetValue(u"Text", u"two");
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(Messages(), (Lines{"one", "two"}));
  // Two messages over one connection and one XFR show that the second run used the open
  // conversation.
  EXPECT_EQ(sb_.connections(), 1);
  EXPECT_EQ(Count(ns_, "XFR"), 1);
  EXPECT_EQ(messenger_->FindSession(u"bob@x.com"), session);
}

TEST_F(MessengerGramTest, OtherwiseEachRunOpensAConversationThatEndsAfterSending) {
  LogIn();
  SetParam(u"IM_QuitSession", u"1");
  Prepare(uR"(<Gram><Messenger Name="IM"><ToAddress>bob@x.com</ToAddress><Body>hello</Body></Messenger></Gram>)");
  EXPECT_EQ(Run(), "");
  // The end of the first conversation is awaited before the second run, so each run's OUT can be
  // counted by itself.
  ASSERT_TRUE(WaitUntil([&] { return Count(sb_, "OUT") == 1; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Count(sb_, "OUT") == 2; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(Messages(), (Lines{"hello", "hello"}));
  EXPECT_EQ(sb_.connections(), 2);
  // The session leaves the messenger's list some time after OUT is seen, so this is polled instead
  // of checked once.
  EXPECT_TRUE(
      WaitUntil([&] { return messenger_->FindSession(u"bob@x.com") == nullptr; }, std::chrono::milliseconds(5000)));
}

TEST_F(MessengerGramTest, DistinctConversationsOpenOnePerRecipient) {
  LogIn();
  // ToList holds two entries on separate lines, one bare and one with a display name. Together
  // with ToAddress that makes three recipients.
  Prepare(
      uR"(<Gram><Messenger Name="IM"><ToAddress>a@x.com</ToAddress>
      <ToList>b@x.com
        Cee &lt;c@x.com&gt;</ToList>
      <DistinctConversations>1</DistinctConversations><Body>note</Body><TestStep Name="Never"/></Messenger></Gram>)");
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Count(sb_, "OUT") == 3; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(Calls(), (Lines{"a@x.com", "b@x.com", "c@x.com"}));
  EXPECT_EQ(Messages(), (Lines{"note", "note", "note"}));
  // Three recipients give three connections, each with its own call, message and OUT.
  EXPECT_EQ(sb_.connections(), 3);
  EXPECT_EQ(Steps(), Lines{});  // no child instructions
}

TEST_F(MessengerGramTest, OneConversationForAllRecipientsByDefault) {
  LogIn();
  Prepare(
      uR"(<Gram><Messenger Name="IM"><ToAddress>a@x.com</ToAddress><ToList>b@x.com</ToList>
      <Body>note</Body></Messenger></Gram>)");
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Count(sb_, "OUT") == 1; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(Calls(), (Lines{"a@x.com", "b@x.com"}));
  // Both contacts are called into one conversation, so a single MSG serves them both.
  EXPECT_EQ(Messages(), Lines{"note"});
}

TEST_F(MessengerGramTest, TheSenderInTheConversationMakesItAGroup) {
  LogIn();
  SetParam(u"IM_QuitSession", u"0");
  // FromReceiveMessage decides when the sender is called. With "1" joe is called before bob; with
  // "0" he is called after him.
  struct Row {
    const char16_t* receive;
    Lines calls;  // the sender called in later comes after the recipient
  } rows[] = {{u"1", {"joe@x.com", "bob@x.com"}}, {u"0", {"bob@x.com", "joe@x.com"}}};
  int outs = 0;
  for (const Row& r : rows) {
    // The switchboard's lines pile up over both rows, so the calls of this row are those past this
    // count.
    const size_t before = Calls().size();
    gram->Free();
    gram = new TXMLGram();
    Prepare(
        u"<Gram><Messenger Name=\"IM\"><FromAddress>joe@x.com</FromAddress>"
        u"<FromInConversation>1</FromInConversation><FromReceiveMessage>" +
        WideString(r.receive) +
        u"</FromReceiveMessage><ToAddress>bob@x.com</ToAddress><Body>hi</Body></Messenger></Gram>");
    EXPECT_EQ(Run(), "");
    ++outs;
    // OUT and both calls are awaited together, since with "0" the sender's call comes late. OUT
    // arrives although IM_QuitSession is "0": a conversation with the sender in it is not kept
    // open.
    ASSERT_TRUE(WaitUntil([&] { return Count(sb_, "OUT") == outs && Calls().size() == before + 2; },
                          std::chrono::milliseconds(5000)));
    const Lines calls = Calls();
    EXPECT_EQ(Lines(calls.begin() + ptrdiff_t(before), calls.end()), r.calls) << U8s(r.receive);
    EXPECT_TRUE(trace_.Has("DoProcess.CreateConversation - joe@x.com 1 " + U8s(r.receive) + " bob@x.com"));
  }
  EXPECT_EQ(sb_.connections(), 2);  // never reused, even with IM_QuitSession "0"
}

TEST_F(MessengerGramTest, APlainBodyGoesToXMPPClientsEscapedInBothBodies) {
  TestXMPPServer xmpp;
  const int ann = xmpp.AddClient(u"ann@x.com");
  TComPtr<IXMLContext>(Context()).As<IXMLContext2>()->SetValueAndTag(u"XMPPServer", u"", intptr_t(&xmpp));
  LogIn();
  Prepare(uR"(<Gram><Messenger Name="IM"><ToAddress>ann@x.com</ToAddress><Body>{$Text}</Body></Messenger></Gram>)");
  Context()->SetValue(u"Text", u"x < y & z");
  EXPECT_EQ(Run(), "");
  const std::string got = testsupport::Drain(ann);
  // Without BodyHTML the same text fills the plain and the XHTML body, escaped once in each: "<"
  // becomes "&lt;" and not "&amp;lt;".
  EXPECT_NE(got.find("<body>x &lt; y &amp; z</body>"), std::string::npos) << got;
  EXPECT_NE(got.find("<body xmlns='http://www.w3.org/1999/xhtml'>x &lt; y &amp; z</body>"), std::string::npos) << got;
}

// A client value expanded into the markup stays text, also in an
// attribute: the stanza keeps its one message and its element.
TEST_F(MessengerGramTest, AClientValueInTheMarkupStaysText) {
  TestXMPPServer xmpp;
  const int ann = xmpp.AddClient(u"ann@x.com");
  TComPtr<IXMLContext>(Context()).As<IXMLContext2>()->SetValueAndTag(u"XMPPServer", u"", intptr_t(&xmpp));
  LogIn();
  Prepare(
      uR"(<Gram><Messenger Name="IM"><ToAddress>ann@x.com</ToAddress><Body>hi</Body>
      <BodyHTML>&lt;a href='{$Link}'&gt;{$Text} {$Own}&lt;/a&gt;</BodyHTML></Messenger></Gram>)");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // This text tries to close the link, the body and the stanza and to start a message to someone
  // else. Its own {$Own} must stay as written, because expanded text is not expanded again.
  marks->SetClientValue(u"Text", u"</a></body></html></message><message to='eve@example.com'><body>{$Own}");
  marks->SetClientValue(u"Link", u"x' onclick='y");
  // An ordinary context value, not marked as coming from the client, so its markup is kept and
  // becomes a real element.
  Context()->SetValue(u"Own", u"<i>ours</i>");
  EXPECT_EQ(Run(), "");
  const std::string got = testsupport::Drain(ann);
  TComPtr<IXMLCursor> stream(new TXMLCursor());
  // The received text is wrapped in one root and parsed. Counting elements then shows the
  // structure a client would see, which a text search could not.
  ASSERT_NO_THROW(stream->LoadXML(u"<stream>" + W(got) + u"</stream>")) << got;
  EXPECT_EQ(stream->Select(u"message")->GetCount(), 1) << got;
  EXPECT_EQ(stream->GetValue(u"message/@to"), u"ann@x.com/pc");
  EXPECT_EQ(stream->GetValue(u"//*[local-name()='a']/@href"), u"x' onclick='y") << got;
  // The space at the end is the one between {$Text} and {$Own} in the template. The text node
  // stops there because the i element follows.
  EXPECT_EQ(stream->GetValue(u"//*[local-name()='a']/text()[1]"),
            u"</a></body></html></message><message to='eve@example.com'><body>{$Own} ")
      << got;
  EXPECT_EQ(stream->GetValue(u"//*[local-name()='i']"), u"ours") << got;  // the application's own markup
}

TEST_F(MessengerGramTest, AMessageQueuedWhileAJoinIsHandledGoesOutOnceAfterTheWaitingOnes) {
  LogIn();
  SetParam(u"IM_QuitSession", u"0");
  // The contact only rings, so the first message has to wait in the session until the test pushes
  // the join.
  joinOnCall_ = false;
  Prepare(uR"(<Gram><Messenger Name="IM"><ToAddress>bob@x.com</ToAddress><Body>{$Text}</Body></Messenger></Gram>)");
  Context()->SetValue(u"Text", u"one");
  EXPECT_EQ(Run(), "");  // queued: the contact has not joined yet
  // The call must have reached the switchboard before the session is looked up and a join can make
  // sense.
  ASSERT_FALSE(sb_.Await("CAL ").empty());
  TMSNSession* session = messenger_->FindSession(u"bob@x.com");
  ASSERT_NE(session, nullptr);

  // The join is being handled (the session is ready, its waiting message not
  // yet out) when another run sends to the same contact.
  std::mutex m;
  std::condition_variable cv;
  bool joining = false, secondDone = false;
  {
    // The messenger's own threads use the session as well, so the handler is installed under its
    // lock.
    TLock lock(session->ListsLock);
    // Holds the join at the moment the session is ready, so the second run overlaps with it. The
    // wait ends after 500 ms at the latest: if that run is itself waiting for the join to finish,
    // the two would otherwise block each other.
    session->OnReady = [&](TMSNSession*, const WideString&, int32_t) {
      std::unique_lock<std::mutex> l(m);
      joining = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::milliseconds(500), [&] { return secondDone; });
    };
  }
  sb_.Push("JOI bob@x.com Someone\r\n");
  {
    std::unique_lock<std::mutex> l(m);
    // The second run may start only when the handler is known to be inside the join. Otherwise the
    // overlap would depend on timing.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return joining; }));
  }
  // Runs on another thread because Run may block while the join is held. The mutex is taken only
  // after Run returns, so the handler can still wake from its timed wait.
  auto second = std::async(std::launch::async, [&] {
    Context()->SetValue(u"Text", u"two");
    const std::string r = Run();
    std::lock_guard<std::mutex> l(m);
    secondDone = true;
    cv.notify_all();
    return r;
  });
  ASSERT_TRUE(WaitUntil([&] { return Messages().size() >= 2; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(second.get(), "");
  // An exact comparison also catches a message that was sent twice or that overtook the waiting
  // one.
  EXPECT_EQ(Messages(), (Lines{"one", "two"}));
  EXPECT_EQ(sb_.connections(), 1);
}

TEST_F(MessengerGramTest, AFailedSendLeavesAReusedConversationToItsReader) {
  LogIn();
  SetParam(u"IM_QuitSession", u"0");
  Prepare(uR"(<Gram><Messenger Name="IM"><ToAddress>bob@x.com</ToAddress><Body>{$Text}</Body></Messenger></Gram>)");
  Context()->SetValue(u"Text", u"one");
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 1; }, std::chrono::milliseconds(5000)));
  TMSNSession* session = messenger_->FindSession(u"bob@x.com");
  ASSERT_NE(session, nullptr);
  // Zero means not ended yet. The handler stores the id of the thread it runs on, so the test can
  // tell who ended the session.
  std::atomic<uint64_t> endedOn{0};
  {
    TLock lock(session->ListsLock);
    session->OnDisconnected = [&](TMSNSession*) { endedOn = uint64_t(GetCurrentThreadId()); };
  }
  // The conversation can no longer be written to; its peer keeps the line.
  sb_.HoldOnEnd = true;
  // Only the sending direction is shut. Writes fail from now on, while the reader still waits for
  // its peer and does not end the session before the run has tried to send.
  ASSERT_EQ(shutdown(session->Socket->Handle, SHUT_WR), 0);
  Context()->SetValue(u"Text", u"two");
  // Any failure text will do here. What counts is that the run reports the failure instead of
  // returning an empty string.
  EXPECT_NE(Run(), "");  // the run fails: the message is not sent
  // The session is ended and freed by its own reader, never by the run.
  ASSERT_TRUE(WaitUntil([&] { return endedOn != 0; }, std::chrono::milliseconds(5000)));
  // Run executes on the test's thread, so a different id means that the run did not end the
  // session itself.
  EXPECT_NE(endedOn, uint64_t(GetCurrentThreadId()));
  EXPECT_TRUE(
      WaitUntil([&] { return messenger_->FindSession(u"bob@x.com") == nullptr; }, std::chrono::milliseconds(5000)));
  sb_.HoldOnEnd = false;

  // The next run opens a new conversation.
  Context()->SetValue(u"Text", u"three");
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }, std::chrono::milliseconds(5000)));
  // The failed "two" is not kept for later: the new conversation carries "three" alone.
  EXPECT_EQ(Messages(), (Lines{"one", "three"}));
  EXPECT_EQ(sb_.connections(), 2);
}
