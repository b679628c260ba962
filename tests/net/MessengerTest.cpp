// The messenger against scripted notification and switchboard servers and a
// Passport endpoint, all on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "MsnTestSupport.h"
#include "foundation/MD5.h"
#include "net/XMLMessenger.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

using msntest::FieldOf;
using msntest::HttpAnswer;
using msntest::HttpPeer;
using msntest::MsnPeer;

namespace {

// NotificationRule sends this text to the messenger, and the login test expects it back unchanged
// at the end of the Authorization header. It must not contain a blank, since the line that carries
// it is split at blanks.
const char* const kChallenge =
    "lc=1033,id=507,tw=40,fs=1,ru=http%3A%2F%2Fmessenger%2Emsn%2Ecom,ct=1062764229,kpp=1,kv=5,ver=2.1.0173.1,"
    "tpf=43f8a4c8ed940c04e3740be46c4d1619";

// Thread-safe record of texts the events report.
struct Events {
  // Guards items, because events can be raised on another thread while the test reads.
  std::mutex m;
  std::vector<std::string> items;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    items.push_back(s);
  }
  // Returns a copy, so callers can walk it without holding the lock while new events come in.
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(m);
    return items;
  }
  bool Has(const std::string& s) {
    for (const auto& i : All())
      if (i == s) return true;
    return false;
  }
  // Also succeeds at once for a text recorded earlier. To prove that something new happened, a
  // test needs a text that no earlier step has produced.
  bool Await(const std::string& s) {
    return WaitUntil([&] { return Has(s); }, std::chrono::milliseconds(5000));
  }
};

struct ErrorCase {
  std::string line, error;
};

// Each line sent by the peer is reported with its error text.
void ExpectErrors(MsnPeer& peer, Events& errors, const std::string& prefix, const std::vector<ErrorCase>& cases) {
  // Lines go out one at a time, so a failure names the line that caused it. Each case needs its
  // own error text: a repeated one would be found in the record of the earlier case and prove
  // nothing.
  for (const auto& c : cases) {
    peer.Push(c.line);
    EXPECT_TRUE(errors.Await(prefix + c.error)) << c.line;
  }
}

// The answers of a notification server that accepts every login.
std::string NotificationRule(const std::string& line, const std::string& sbPort) {
  // t is the transaction id of the command. The answers repeat it, since the messenger matches an
  // answer to its pending command by that id.
  const std::string w = FieldOf(line, 0), t = FieldOf(line, 1);
  if (w == "VER") return "VER " + t + " MSNP8 CVR0\r\n";
  if (w == "CVR") return "CVR " + t + " 5.0.0544 5.0.0544 1.0.0000 http://download http://info\r\n";
  // The login takes two USR rounds, told apart by the fourth word: "I" names the user and gets the
  // challenge, "S" brings the ticket and gets the acceptance.
  if (w == "USR" && FieldOf(line, 3) == "I") return "USR " + t + " TWN S " + kChallenge + "\r\n";
  if (w == "USR" && FieldOf(line, 3) == "S") return "USR " + t + " OK joe@example.com Joe%20Example 1 0\r\n";
  if (w == "CHG") return "CHG " + t + " " + FieldOf(line, 2) + "\r\n";
  // The cookie returned here is what the session must present to the switchboard, and what the
  // traces must not show.
  if (w == "XFR") return "XFR " + t + " SB 127.0.0.1:" + sbPort + " CKI 17262740.1050826919.32308\r\n";
  if (w == "QRY") return "QRY " + t + "\r\n";
  // An empty string means that the peer stays silent.
  return "";
}

// Plays both steps of a Passport login on one port. The first request is answered with a login
// address that points back to the same peer; a request for another path gets the ticket.
std::string PassportRule(const std::string& head, const std::string& port) {
  if (head.find("GET /rdr/pprdr.asp") == 0)
    return HttpAnswer("200 OK", "PassportURLs: DARealm=Passport.Net,DALogin=127.0.0.1:" + port +
                                    "/login2.srf,DAReg=http://reg.example\r\n");
  return HttpAnswer("200 OK",
                    "Authentication-Info: Passport1.4 da-status=success,tname=MSPAuth,"
                    "from-PP='t=SECRETTICKET&p=SECRETPROFILE',ru=http://messenger.example\r\n");
}

class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global to the process, so a test that changed them without restoring them
    // would affect the tests after it.
    saved_ = MSNSettings();
    // The DALogin value handed out by the peer has no scheme of its own, and the loopback peer
    // speaks plain HTTP.
    MSNSettings().LoginScheme = u"http://";
    MSNSettings().ProductID = u"TESTPRODUCT00001";
    MSNSettings().ClientKey = u"TESTCLIENTKEY001";
    MSNSettings().ServiceURL = u"http%3A%2F%2Fmessenger%2Eexample%3A80";
  }
  void TearDown() override { MSNSettings() = saved_; }

  void UsePassport(HttpPeer& passport) {
    MSNSettings().NexusURL = W("http://127.0.0.1:" + passport.port() + "/rdr/pprdr.asp");
  }
  // Only fills in fields and connects nothing, so a test can still attach its handlers before
  // Login.
  static void Prepare(TMSNMessenger& m, const std::string& port) {
    m.UserName = u"joe@example.com";
    m.Password = u"Sesame-42";
    m.Socket->Host = u"127.0.0.1";
    m.Socket->Port = W(port);
  }

  // Belongs to the fixture and not to a test body, so it outlives the messengers that are locals
  // of a test and still catches what they trace while being destroyed.
  nettest::TraceCapture trace_;
  TMSNSettings saved_;
};

}  // namespace

TEST_F(MessengerTest, LogsInWithPassportAndKeepsSecretsOutOfTraces) {
  // The handler needs the port of the very peer it is passed to, which is known only after
  // construction. The pointer is filled in before Login, and so before the first request can
  // arrive.
  HttpPeer* self = nullptr;
  HttpPeer passport([&](const std::string& head) { return PassportRule(head, self->port()); });
  self = &passport;
  UsePassport(passport);
  // No session is opened in this test, so the switchboard port is a dummy.
  MsnPeer ns([](const std::string& line) { return NotificationRule(line, "1"); });

  // Everything the handlers capture is declared before the messenger and so destroyed after it.
  // The lock is needed because the log can be written from another thread.
  std::vector<std::string> logged;
  std::mutex logLock;
  Events events;
  TMSNMessenger m;
  Prepare(m, ns.port());
  m.OnLog = [&](TObject*, int, const WideString& text) {
    std::lock_guard<std::mutex> lock(logLock);
    logged.push_back(U8(text));
  };
  m.OnLoginAccepted = [&](TMSNMessenger*) { events.Add("accepted"); };
  m.OnStatusChanged = [&](TMSNMessenger*, TMSNStatus o, TMSNStatus n) {
    events.Add("status " + U8(MSNStatusCode(o)) + ">" + U8(MSNStatusCode(n)));
  };
  // With true the call waits for the outcome, so LoggedIn can be checked at once. After
  // Login(false) the tests have to poll.
  m.Login(true);
  ASSERT_TRUE(m.LoggedIn);
  EXPECT_FALSE(m.LoggingIn);
  EXPECT_EQ(m.DisplayName, u"Joe Example");
  EXPECT_TRUE(events.Await("accepted"));
  EXPECT_TRUE(events.Await("status FLN>NLN"));
  EXPECT_TRUE(WaitUntil([&] { return m.Status == msNLN; }, std::chrono::milliseconds(5000)));

  // CHG is the last of the five lines and may still be on its way when Login returns. Without this
  // wait the exact comparison below could see only four.
  ns.Await("CHG");
  // The ids count up by one per command, from VER 1 to CHG 5. The ticket in the second USR is the
  // from-PP value of the Passport answer without its quotes.
  const std::vector<std::string> expected = {
      "VER 1 MSNP8 CVRO",
      "CVR 2 0x0409 win 4.10 i386 MSNMSGR 5.0.0544 MSMSGS joe@example.com",
      "USR 3 TWN I joe@example.com",
      "USR 4 TWN S t=SECRETTICKET&p=SECRETPROFILE",
      "CHG 5 NLN",
  };
  EXPECT_EQ(ns.Lines(), expected);

  const auto requests = passport.Requests();
  // One request asks for the login address, the second one logs in there.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("GET /login2.srf"), std::string::npos);
  // The header is built from three sources: the service address set in SetUp, the user name and
  // password, and the server's challenge.
  EXPECT_NE(requests[1].find("Authorization: Passport1.4 OrgVerb=GET,OrgURL=http%3A%2F%2Fmessenger%2Eexample%3A80,"
                             "sign-in=joe@example.com,pwd=Sesame-42," +
                             std::string(kChallenge) + "\r\n"),
            std::string::npos)
      << requests[1];
  EXPECT_NE(requests[1].find("Host: 127.0.0.1:" + passport.port()), std::string::npos);

  EXPECT_TRUE(trace_.Has("Login accepted: joe@example.com"));
  EXPECT_TRUE(trace_.Has("Write - USR 4 TWN S ********"));
  // Traces and log events are joined so that one search covers both.
  std::string all = trace_.All();
  {
    std::lock_guard<std::mutex> lock(logLock);
    for (const auto& l : logged) all += l + "\n";
  }
  EXPECT_EQ(all.find("Sesame-42"), std::string::npos);
  EXPECT_EQ(all.find("SECRETTICKET"), std::string::npos);
  // The masked password has to be present. Otherwise the searches above would also pass if the
  // request had never been logged.
  EXPECT_NE(all.find("pwd=********"), std::string::npos);

  m.Logout();
  EXPECT_FALSE(m.LoggedIn);
  // Logout resets the ids and forgets unanswered commands, so a later login starts at 1 again.
  EXPECT_EQ(m.TrIDCounter, 0);
  EXPECT_EQ(m.PendingTrIDs.Count(), 0);
}

TEST_F(MessengerTest, ServerNotificationsUpdateListsAndAnswerChallenges) {
  // This server never answers by itself: VER stays pending with id 1, and what the messenger reads
  // is what the test pushes. The notifications are therefore handled before any login has been
  // accepted.
  MsnPeer ns(nullptr);
  Events events;
  TMSNMessenger m;
  Prepare(m, ns.port());
  // The first number is the kind passed with the event. It does not identify the list by itself:
  // the forward list and the ADD for RL both report 0, the allow list 2.
  m.OnUserChanged = [&](TMSNMessenger*, uint8_t kind, TMSNUser* u) {
    events.Add(std::to_string(kind) + " " + U8(u->Email) + " " + U8(u->DisplayName) + " " +
               U8(MSNStatusCode(u->Status)));
  };
  m.OnPrivacyChanged = [&](TMSNMessenger*, bool o, bool n) {
    events.Add("privacy " + std::to_string(o) + std::to_string(n));
  };
  m.OnMailNotification = [&](TMSNMessenger*, int32_t inbox, int32_t folders) {
    events.Add("mail " + std::to_string(inbox) + " " + std::to_string(folders));
  };
  m.OnRing = [&](TMSNMessenger*, int32_t id, const WideString& host, const WideString& port, const WideString& auth,
                 const WideString& cookie, const WideString& email, const WideString& name) {
    events.Add("ring " + std::to_string(id) + " " + U8(host) + " " + U8(port) + " " + U8(auth) + " " + U8(cookie) +
               " " + U8(email) + " " + U8(name));
  };
  m.Login(false);
  ASSERT_TRUE(WaitUntil([&] { return ns.Connected(); }, std::chrono::milliseconds(5000)));
  ns.Await("VER");

  ns.Push("CHL 0 123\r\n");
  // The peer records a command with a payload as the line, a "|" and the payload. The id is 2
  // because VER took 1, and 32 is the length of the hex digest.
  const std::string qry = ns.Await("QRY ");
  ASSERT_FALSE(qry.empty());
  EXPECT_EQ(qry.substr(0, qry.find('|')), "QRY 2 TESTPRODUCT00001 32");
  const std::string digest = qry.substr(qry.find('|') + 1);
  // The digest is taken over the challenge followed by the client key, in that order: "123" and
  // then "TESTCLIENTKEY001". The hex digits must be lower case.
  EXPECT_EQ(digest, U8(MD5Hex(u"123TESTCLIENTKEY001")));
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The third line has 0 0 in place of 1 2 and adds no contact. That is why the forward list is
  // later expected to hold one user, although two addresses were sent for it.
  ns.Push("LST 7 FL 12 1 2 bob@x.com Bob%20B\r\nLST 7 AL 12 1 2 bob@x.com Bob\r\nLST 7 FL 12 0 0 nil@x.com N\r\n");
  EXPECT_TRUE(events.Await("0 bob@x.com Bob B FLN"));
  EXPECT_TRUE(events.Await("2 bob@x.com Bob FLN"));
  ns.Push("NLN AWY bob@x.com Bobby%20Away\r\n");
  EXPECT_TRUE(events.Await("0 bob@x.com Bobby Away AWY"));
  ns.Push("ILN 9 BSY bob@x.com Bobby\r\n");
  EXPECT_TRUE(events.Await("0 bob@x.com Bobby BSY"));
  // FLN carries just the address, so the name in the event is the one remembered from the ILN line
  // before.
  ns.Push("FLN bob@x.com\r\n");
  EXPECT_TRUE(events.Await("0 bob@x.com Bobby FLN"));
  EXPECT_EQ(m.ForwardList.Count(), 1);
  EXPECT_EQ(m.AllowList.Count(), 1);

  ns.Push("BLP 8 1 AL\r\n");
  // The two digits are the old and the new value.
  EXPECT_TRUE(events.Await("privacy 01"));
  ns.Push("ADD 0 RL 2 carol@x.com Carol%20C\r\n");
  EXPECT_TRUE(events.Await("0 carol@x.com Carol C FLN"));
  // The messenger answers the server's ADD, which had id 0, with an ADD of its own for the allow
  // list. Its id is 3, after VER and QRY, and the name is escaped again.
  EXPECT_FALSE(ns.Await("ADD 3 AL carol@x.com Carol%20C").empty());
  ns.Push("REM 0 FL 3 carol@x.com\r\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Lists change as server lines are handled, outside the test's thread, so the count is
        // read under the lock.
        TLock lock(m.ListsLock);
        return m.ForwardList.Count() == 1;
      },
      std::chrono::milliseconds(5000)));

  const std::string mail =
      "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgsinitialemailnotification; charset=UTF-8\r\n\r\n"
      "Inbox-Unread: 3\r\nInbox-URL: /cgi-bin/HoTMaiL\r\n\r\n";
  // The length counts the bytes of the payload without the command line. A wrong number would make
  // the reader take payload for commands or commands for payload.
  ns.Push("MSG Hotmail Hotmail " + std::to_string(mail.size()) + "\r\n" + mail);
  // The payload has no line for the other folders, so their count is reported as 0.
  EXPECT_TRUE(events.Await("mail 3 0"));

  ns.Push("RNG 11752013 127.0.0.1 CKI 849102291.520491113 alice@x.com Alice%20A\r\n");
  // The address came without a port, so 1863 is filled in. The event receives the cookie in full,
  // since it is needed to answer the call; the trace below shows the masked form.
  EXPECT_TRUE(events.Await("ring 11752013 127.0.0.1 1863 CKI 849102291.520491113 alice@x.com Alice A"));
  EXPECT_TRUE(WaitUntil([&] { return trace_.Has("Read - RNG 11752013 127.0.0.1 CKI ******** alice@x.com"); },
                        std::chrono::milliseconds(5000)));
  EXPECT_FALSE(trace_.Has("849102291"));
}

TEST_F(MessengerTest, ProtocolErrorsReportTableTexts) {
  MsnPeer ns(nullptr);
  Events errors;
  TMSNMessenger m;
  Prepare(m, ns.port());
  m.OnError = [&](TMSNMessenger*, const WideString& t) { errors.Add(U8(t)); };
  m.Login(false);
  ASSERT_TRUE(WaitUntil([&] { return ns.Connected(); }, std::chrono::milliseconds(5000)));
  ns.Await("VER");

  // The connection has to survive each of these lines, or the next would go unreported. "500 12"
  // combines the id with the table text. The blank line counts as an error code without digits,
  // hence id 0. Code 201 reports the text of its own line, still escaped. VER 99 and CHG 98 are
  // well formed but answer no pending command, as only VER 1 is open. The others have too few
  // words, a wrong kind or, for REM, an unknown address.
  ExpectErrors(ns, errors, "MSN error for joe@example.com - ",
               {
                   {"500 12\r\n", "12 Internal Server Error."},
                   {"\r\n", "0 Unknown error code"},
                   {"201 7 Bad%20param\r\n", "0 Bad%20param"},
                   {"715 8 x y\r\n", "0 Unexpected Error."},
                   {"GTC 9 A\r\n", "Could not process command - GTC 9 A"},
                   {"CHG\r\n", "Could not process command - CHG"},
                   {"LST 1 FL\r\n", "Could not process LST command, Count"},
                   {"VER 99 MSNP8\r\n", "Could not process VER command."},
                   {"CHG 98 NLN\r\n", "Could not process CHG command."},
                   {"REM 0 FL 1 nobody@x.com\r\n", "Could not process REM command."},
                   {"XFR 5 XX 10.0.0.1 0\r\n", "Could not process XFR command."},
                   {"CHL 0\r\n", "Could not process CHL command, Invalid parameter count"},
                   {"USR 1 OK\r\n", "Could not process USR command, Count"},
                   {"RNG 1 2 3\r\n", "Could not process RNG command."},
               });
  // 911 rejects the login without a report.
  ns.Push("911 4\r\n");
  // The two checks that follow do not wait, so they rely on the login having ended and the trace
  // having been written by the time Rejected is seen.
  EXPECT_TRUE(WaitUntil([&] { return bool(m.Rejected); }, std::chrono::milliseconds(5000)));
  EXPECT_FALSE(m.LoggingIn);
  EXPECT_TRUE(trace_.Has("Login rejected: joe@example.com"));
}

TEST_F(MessengerTest, PassportFailuresRejectTheLogin) {
  // loginRequests leaves out the request for the login address. The redirect points back to the
  // same peer, so it repeats until the limit of 5 logins; the ftp target is refused without being
  // followed. The cbtxt value is reported with its escapes.
  struct Case {
    std::string loginAnswer, error;
    int loginRequests;
  } cases[] = {
      {HttpAnswer("401 Unauthorized",
                  "WWW-Authenticate: Passport1.4 da-status=failed,srealm=Passport.NET,ts=-3,prompt,"
                  "cbtxt=The%20password%20is%20incorrect\r\n"),
       "Authenticate failed: The%20password%20is%20incorrect", 1},
      {HttpAnswer("302 Found",
                  "Authentication-Info: Passport1.4 da-status=redir\r\nLocation: http://127.0.0.1:PORT/login2.srf\r\n"),
       "Maximum login redirections reached", 5},
      {HttpAnswer("302 Found", "Authentication-Info: Passport1.4 da-status=redir\r\nLocation: ftp://127.0.0.1/x\r\n"),
       "Authenticate - Invalid redirection: ftp://127.0.0.1/x", 1},
      {HttpAnswer("200 OK", "Authentication-Info: Passport1.4 da-status=odd\r\n"), "Authenticate - Unknown status: odd",
       1},
  };
  for (const auto& c : cases) {
    // Each case gets fresh peers and a fresh messenger, so the request counts and recorded errors
    // start from nothing.
    HttpPeer* self = nullptr;
    HttpPeer passport([&](const std::string& head) {
      if (head.find("GET /rdr/pprdr.asp") == 0) return PassportRule(head, self->port());
      std::string a = c.loginAnswer;
      // PORT in the redirect is replaced when the request arrives, because the peer's port is not
      // known when the table is written.
      const size_t at = a.find("PORT");
      if (at != std::string::npos) a.replace(at, 4, self->port());
      return a;
    });
    self = &passport;
    UsePassport(passport);
    MsnPeer ns([](const std::string& line) { return NotificationRule(line, "1"); });
    Events errors;
    TMSNMessenger m;
    Prepare(m, ns.port());
    m.OnError = [&](TMSNMessenger*, const WideString& t) { errors.Add(U8(t)); };
    m.Login(true);
    EXPECT_TRUE(m.Rejected) << c.error;
    EXPECT_FALSE(m.LoggedIn);
    EXPECT_TRUE(errors.Has("MSN error for joe@example.com - " + c.error)) << c.error;
    // The request for the login address comes on top, so the redirect case makes 1 + 5 = 6
    // requests.
    EXPECT_EQ(int(passport.Requests().size()), 1 + c.loginRequests) << c.error;
    EXPECT_TRUE(WaitUntil([&] { return !m.Socket->Connected; },
                          std::chrono::milliseconds(5000)));  // a failed Passport login is logged out
  }
}

TEST_F(MessengerTest, BlankPassportUrlsAndUnreachableNexus) {
  // Answers 200 without the PassportURLs header, so the failure is the missing login address and
  // not the HTTP status.
  HttpPeer passport([](const std::string&) { return HttpAnswer("200 OK", ""); });
  UsePassport(passport);
  MsnPeer ns([](const std::string& line) { return NotificationRule(line, "1"); });
  Events errors;
  TMSNMessenger m;
  Prepare(m, ns.port());
  m.OnError = [&](TMSNMessenger*, const WideString& t) { errors.Add(U8(t)); };
  m.Login(true);
  EXPECT_TRUE(m.Rejected);
  EXPECT_TRUE(
      errors.Has("MSN error for joe@example.com - Could not process Authenticate, PassportURLs field is blank"));
  // The same messenger logs in again below, so the first connection has to be gone before that
  // starts.
  ASSERT_TRUE(WaitUntil([&] { return !m.Socket->Connected; }, std::chrono::milliseconds(5000)));

  nettest::RefusedPort nexus;
  MSNSettings().NexusURL = W("http://127.0.0.1:" + nexus.text() + "/rdr/pprdr.asp");
  m.Login(true);
  EXPECT_TRUE(m.Rejected);
  // What follows the prefix depends on the socket error, so the test asks only that the last error
  // begins with it.
  EXPECT_EQ(errors.All().back().find("MSN error for joe@example.com - Authenticate - "), 0u);
}

TEST_F(MessengerTest, RedirectToAnotherNotificationServer) {
  HttpPeer* self = nullptr;
  HttpPeer passport([&](const std::string& head) { return PassportRule(head, self->port()); });
  self = &passport;
  UsePassport(passport);
  // The server redirected to is created first, because the rule of the other one needs its port.
  MsnPeer second([](const std::string& line) { return NotificationRule(line, "1"); });
  const std::string to = second.port();
  MsnPeer first([to](const std::string& line) {
    // XFR arrives in place of an answer to VER and repeats its id. The messenger has to drop this
    // connection and start the whole login again at the new address.
    return FieldOf(line, 0) == "VER" ? "XFR " + FieldOf(line, 1) + " NS 127.0.0.1:" + to + " 0 127.0.0.1:1863\r\n"
                                     : std::string();
  });
  TMSNMessenger m;
  Prepare(m, first.port());
  m.Login(false);
  EXPECT_TRUE(WaitUntil([&] { return bool(m.LoggedIn); }, std::chrono::milliseconds(5000)));
  // The redirect is written into the messenger's own socket, so the configured port is replaced.
  EXPECT_EQ(m.Socket->Port, W(to));
  EXPECT_EQ(second.Lines().front(), "VER 1 MSNP8 CVRO");  // ids restart on the new server
}

TEST_F(MessengerTest, WaitingLoginAgainstASilentServerTimesOut) {
  MsnPeer ns(nullptr);
  TMSNMessenger m;
  // The default is checked before it is shortened for the test.
  EXPECT_EQ(m.LoginWait, 10000);
  Prepare(m, ns.port());
  m.LoginWait = 400;
  const auto start = std::chrono::steady_clock::now();
  m.Login(true);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the call really waited. The upper one shows that it used the 400 ms
  // set here and not the default of 10 seconds.
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 2000);
  EXPECT_FALSE(m.LoggedIn);
  EXPECT_FALSE(m.Rejected);
  // Running out of time ends only the wait. The login is neither accepted nor rejected, so it
  // still counts as in progress.
  EXPECT_TRUE(m.LoggingIn);
}

TEST_F(MessengerTest, ADroppedConnectionLogsOut) {
  MsnPeer ns(nullptr);
  // The handlers can run on another thread, hence the atomic counters.
  std::atomic<int> socketErrors{0}, disconnects{0};
  TMSNMessenger m;
  Prepare(m, ns.port());
  m.OnSocketError = [&](TObject*, TXMLSocket*) { ++socketErrors; };
  m.OnDisconnected = [&](TMSNMessenger*) { ++disconnects; };
  m.Login(false);
  // The VER line proves that the connection stands; dropping it earlier might test a failed
  // connect instead.
  ns.Await("VER");
  ns.Drop();
  EXPECT_TRUE(WaitUntil([&] { return socketErrors == 1 && disconnects == 1; }, std::chrono::milliseconds(5000)));
  EXPECT_FALSE(m.LoggingIn);
  EXPECT_TRUE(trace_.Has("Socket error for joe@example.com"));
}

namespace {

// The process-wide messenger is freed around each test that makes one.
struct TProcessMessenger {
  // The exchange clears the global pointer before the delete starts, so nothing can find a
  // messenger through it that is already being destroyed.
  TProcessMessenger() { delete std::exchange(MSNMessenger, nullptr); }
  ~TProcessMessenger() { delete std::exchange(MSNMessenger, nullptr); }
};

}  // namespace

TEST_F(MessengerTest, CheckMessengerCreatesOneMessengerOnce) {
  MsnPeer ns(nullptr);  // outlives the messenger
  TProcessMessenger scope;
  nettest::RefusedPort refused;
  const std::string closed = refused.text();
  // Without a password or a user name the call returns false before it connects; with this closed
  // port an attempt would raise an exception.
  EXPECT_FALSE(CheckMessenger(u"127.0.0.1", W(closed), u"", u"joe@example.com", u"", false));
  EXPECT_FALSE(CheckMessenger(u"127.0.0.1", W(closed), u"", u"", u"pw", false));
  EXPECT_EQ(MSNMessenger, nullptr);

  // Eight callers at once: one messenger, one connection, one login, no failure.
  constexpr int kCallers = 8;
  // ready is a starting gate: each thread counts itself and spins until all eight are there, which
  // makes the calls overlap as far as possible.
  std::atomic<int> ready{0}, succeeded{0};
  // Sized before the threads start, and each thread writes just its own element, so no lock is
  // needed.
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      try {
        if (CheckMessenger(u"127.0.0.1", W(ns.port()), u"login.example/l.srf", u"joe@example.com", u"pw", false))
          ++succeeded;
      } catch (const Exception& e) {
        // An exception that left the thread function would end the whole program, so it is kept as
        // text and checked after the join.
        failures[size_t(i)] = U8(e.Message());
      }
    });
  for (auto& t : callers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(succeeded, kCallers);
  ASSERT_NE(MSNMessenger, nullptr);
  TMSNMessenger* first = MSNMessenger;
  EXPECT_TRUE(first->LoggingIn);
  // One pending command with id 1. A second login on the same messenger would show up here or in
  // the number of connections.
  EXPECT_EQ(first->PendingTrIDs.GetCommaText(), u"1=VER");  // the login was started once
  EXPECT_EQ(ns.Await("VER"), "VER 1 MSNP8 CVRO");
  EXPECT_EQ(first->DALogin, u"login.example/l.srf");

  // Later callers find it, whatever they ask for.
  EXPECT_TRUE(CheckMessenger(u"127.0.0.2", u"1", u"", u"other@example.com", u"pw2", false));
  // The second address and account are ignored: the call returns true for the messenger that
  // already exists and neither changes nor reconnects it.
  EXPECT_EQ(MSNMessenger, first);
  EXPECT_EQ(first->UserName, u"joe@example.com");
  EXPECT_EQ(first->Password, u"pw");
  EXPECT_EQ(first->Socket->Host, u"127.0.0.1");
  EXPECT_EQ(ns.connections(), 1);
}

TEST_F(MessengerTest, AFailedLoginConnectRaisesWithItsContextAndIsTriedAgain) {
  MsnPeer ns(nullptr);
  TProcessMessenger scope;
  nettest::RefusedPort refused;
  const std::string closed = refused.text();
  try {
    CheckMessenger(u"127.0.0.1", W(closed), u"", u"joe@example.com", u"pw", false);
    FAIL() << "no connection error";
  } catch (const Exception& e) {
    // The message has two lines: the place where the login was started and the socket error.
    EXPECT_EQ(e.Message(), u"XMLMessenger.CheckMessenger\r\nWSAECONNREFUSED");
  }
  // The messenger is created before the connect and stays after the failure, so the retry below
  // reuses it. LoggingIn must be cleared, or later callers would take the login for one still
  // running.
  ASSERT_NE(MSNMessenger, nullptr);
  EXPECT_FALSE(MSNMessenger->LoggingIn);
  // Nothing is left claimed: the next caller logs in.
  MSNMessenger->Socket->Port = W(ns.port());
  // The empty host and port are not used, since the messenger exists already; it connects to the
  // port just set on its socket.
  EXPECT_TRUE(CheckMessenger(u"", u"", u"", u"joe@example.com", u"pw", false));
  EXPECT_EQ(ns.Await("VER"), "VER 1 MSNP8 CVRO");
}

TEST_F(MessengerTest, TheLoginWaitBoundsItsConnect) {
  // Unlike the silent server, which accepts the connection and then says nothing, this listener
  // leaves the connect itself unanswered.
  nettest::UnansweredListener silent;
  TMSNMessenger m;
  Prepare(m, std::to_string(silent.port()));
  m.LoginWait = 300;
  std::atomic<bool> done{false};
  std::string error;
  // Runs on its own thread so that a connect that ignores the limit cannot hang the test.
  std::thread login([&] {
    try {
      m.Login(true);
    } catch (const Exception& e) {
      error = U8(e.Message());
    }
    done = true;
  });
  // Ten times the login wait is allowed before the call counts as stuck. The result is checked
  // only after the join, because returning early would destroy a running thread object.
  const bool returned = WaitUntil([&] { return bool(done); }, std::chrono::milliseconds(3000));
  silent.Close();  // a connect still waiting fails now
  login.join();
  EXPECT_TRUE(returned) << "the connect outlasted the login wait";
  // Here the wait ends in an exception and clears LoggingIn. In the silent-server test, where the
  // connection stood, Login returned normally and LoggingIn stayed set.
  EXPECT_EQ(error, "WSAETIMEDOUT");
  EXPECT_FALSE(m.LoggingIn);
  EXPECT_FALSE(m.LoggedIn);
}

TEST_F(MessengerTest, LinesAndPayloadsAcrossReceivesAreReadWhole) {
  MsnPeer ns(nullptr);
  Events events;
  TMSNMessenger m;
  Prepare(m, ns.port());
  std::atomic<int> contacts{0};
  m.OnUserChanged = [&](TMSNMessenger*, uint8_t, TMSNUser*) { ++contacts; };
  m.OnMailNotification = [&](TMSNMessenger*, int32_t inbox, int32_t) { events.Add("mail " + std::to_string(inbox)); };
  m.Login(false);
  ns.Await("VER");
  // 300 contact lines in one burst: several receives, lines cut anywhere.
  std::string burst;
  // The addresses run from user1000 to user1299 and are all different, so the events and the list
  // must both reach 300. The lines are 56 to 58 bytes long, 17290 in all, well above three
  // receives of 4096.
  for (int i = 0; i < 300; ++i)
    burst += "LST 7 FL 12 1 2 user" + std::to_string(1000 + i) + "@example.com User%20Number%20" + std::to_string(i) +
             "\r\n";
  ASSERT_GT(burst.size(), 3u * 4096);
  // And a payload longer than one receive whose body holds a command line.
  const std::string mail =
      "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgsinitialemailnotification; charset=UTF-8\r\n\r\n"
      "Inbox-Unread: 4\r\nX-Padding: " +
      std::string(5000, 'x') + "\r\n\r\nCHG 1 NLN\r\n";
  // Everything goes out in one push, so the MSG line and its payload follow directly on the last
  // contact line and can share a receive with it.
  ns.Push(burst + "MSG Hotmail Hotmail " + std::to_string(mail.size()) + "\r\n" + mail);
  EXPECT_TRUE(events.Await("mail 4"));
  EXPECT_TRUE(WaitUntil([&] { return contacts == 300; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(m.ForwardList.Count(), 300);
  // If the CHG line inside the payload were taken for a command, it would answer nothing pending
  // and leave this trace.
  EXPECT_FALSE(trace_.Has("Could not process"));
  EXPECT_TRUE(m.Socket->Connected);

  // A line that never ends is not kept without limit.
  std::atomic<int> socketErrors{0};
  m.OnSocketError = [&](TObject*, TXMLSocket*) { ++socketErrors; };
  // No line end is sent, so the pending input passes its limit. The messenger must treat that as a
  // socket error and close the connection.
  ns.Push(std::string(kMaxPendingInput + 10000, 'y'));
  EXPECT_TRUE(WaitUntil([&] { return socketErrors == 1; }, std::chrono::milliseconds(10000)));
  EXPECT_TRUE(WaitUntil([&] { return !m.Socket->Connected; }, std::chrono::milliseconds(5000)));
}

// ---- switchboards -------------------------------------------------------------------------------

namespace {

// A switchboard that accepts the login and has every called contact join.
std::string SwitchboardRule(const std::string& line) {
  // Like the notification rule, this one repeats the id. CAL and ANS are answered with two lines
  // at once, so the session has to handle both from one receive.
  const std::string w = FieldOf(line, 0), t = FieldOf(line, 1);
  if (w == "USR") return "USR " + t + " OK " + FieldOf(line, 2) + " Joe%20Example\r\n";
  if (w == "CAL") {
    std::string email = FieldOf(line, 2);
    // The cast matters because tolower is undefined for negative char values. Lower case in JOI
    // means that the contact joins under a different spelling than the one called.
    for (char& ch : email) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return "CAL " + t + " RINGING 11752013\r\nJOI " + email + " Bob%20B\r\n";
  }
  if (w == "ANS") return "IRO " + t + " 1 1 bob@x.com Bob%20B\r\nANS " + t + " OK\r\n";
  return "";
}

// A passport, that switchboard and a notification server that gives out
// its address: what a messenger needs to log in and open sessions.
struct TSwitchboardServers {
  // The handler captures this and asks for the port when a request arrives, by which time the peer
  // is fully constructed.
  HttpPeer passport{[this](const std::string& head) { return PassportRule(head, passport.port()); }};
  MsnPeer sb{SwitchboardRule};
  // The port is copied while ns is being constructed, so sb must stay declared above it: members
  // are initialised in the order of their declaration.
  MsnPeer ns{[port = sb.port()](const std::string& line) { return NotificationRule(line, port); }};
};

// A session that sends "hi" to Bob and quits; its end is recorded as
// "disconnected".
TMSNSession* NewHiToBob(Events& events) {
  // The caller passes the session to a messenger and does not delete it. The handler keeps a
  // reference to events, which therefore has to be declared before that messenger.
  auto* session = new TMSNSession();
  session->AddInvitee(u"Bob@X.com");
  session->PendingMessages.Add(u"hi");
  session->QuitAfterSend = true;
  session->OnDisconnected = [&events](TMSNSession*) { events.Add("disconnected"); };
  return session;
}

}  // namespace

TEST_F(MessengerTest, QueuedSessionGetsASwitchboardAndDeliversItsMessage) {
  TSwitchboardServers servers;
  UsePassport(servers.passport);
  MsnPeer& sb = servers.sb;
  MsnPeer& ns = servers.ns;

  Events events;
  TMSNMessenger m;
  Prepare(m, ns.port());
  TMSNSession* session = NewHiToBob(events);
  session->OnReady = [&](TMSNSession*, const WideString& peer, int32_t) { events.Add("ready " + U8(peer)); };
  m.OpenSession(session);  // not logged in yet: waits in the queue
  // State 1 is a session waiting for its switchboard; before OpenSession it was 0.
  EXPECT_EQ(session->State, 1);
  EXPECT_TRUE(trace_.Has("OpenSession bob@x.com"));
  EXPECT_TRUE(trace_.Has("OpenSession - Not logged in"));
  // The peer is kept in lower case, and the search ignores the case of the address it is given.
  EXPECT_EQ(m.FindSession(u"BOB@x.com"), session);

  m.Login(true);
  ASSERT_TRUE(m.LoggedIn);
  EXPECT_TRUE(events.Await("ready bob@x.com"));
  const std::string msg = sb.Await("MSG ");
  ASSERT_FALSE(msg.empty());
  const std::string payload =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "X-MMS-IM-Format: FN=Microsoft%20Sans%20Serif; EF=; CO=0; CS=0; PF=22\r\n\r\nhi";
  // 19 bytes for the version line, 41 for the content type, 72 for the format line with the empty
  // line after it, and 2 for "hi" make the 134 that the MSG line announces.
  EXPECT_EQ(payload.size(), 134u);
  // The session counts its own ids: USR 1, CAL 2, MSG 3.
  EXPECT_EQ(msg, "MSG 3 N 134|" + payload);
  EXPECT_FALSE(sb.Await("OUT").empty());
  EXPECT_TRUE(events.Await("disconnected"));
  // The session leaves the messenger's list on its own after it has disconnected, which may be
  // slightly later than the event. The pointer must not be used from here on.
  EXPECT_TRUE(WaitUntil([&] { return m.FindSession(u"bob@x.com") == nullptr; }, std::chrono::milliseconds(5000)));

  const auto lines = sb.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "USR 1 joe@example.com 17262740.1050826919.32308");
  EXPECT_EQ(lines[1], "CAL 2 Bob@X.com");
  // The login used ids 1 to 5, so the queued request for a switchboard is the sixth command on
  // this connection.
  EXPECT_FALSE(ns.Await("XFR 6 SB").empty());
  EXPECT_EQ(m.SwitchboardCounter, 1);
  EXPECT_TRUE(trace_.Has("Message sent to bob@x.com"));
  EXPECT_TRUE(trace_.Has("Disconnecting bob@x.com"));
  EXPECT_FALSE(trace_.Has("17262740.1050826919"));
}

// A session opened while the login is being accepted (here from the
// accepted event, after LoggedIn is set) asks for one switchboard, not one
// from OpenSession and another from the login's look at the queue.
TEST_F(MessengerTest, ASessionOpenedAsTheLoginIsAcceptedAsksForOneSwitchboard) {
  TSwitchboardServers servers;
  UsePassport(servers.passport);
  MsnPeer& sb = servers.sb;
  MsnPeer& ns = servers.ns;

  Events events;
  TMSNMessenger m;
  Prepare(m, ns.port());
  TMSNSession* session = NewHiToBob(events);
  // Runs inside the login, at the point where both OpenSession and the login itself could send the
  // request for the queued session.
  m.OnLoginAccepted = [&](TMSNMessenger* messenger) { messenger->OpenSession(session); };
  m.Login(true);
  ASSERT_TRUE(m.LoggedIn);
  ASSERT_FALSE(sb.Await("MSG ").empty());
  EXPECT_TRUE(events.Await("disconnected"));
  // Counted after the session has ended, which gives a second request time to arrive. The
  // comparison adds 1 for a line that starts with "XFR ".
  int requests = 0;
  for (const std::string& line : ns.Lines()) requests += line.rfind("XFR ", 0) == 0;
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(m.SwitchboardCounter, 1);
}

namespace {

// A switchboard that accepts the login and does nothing else unasked.
std::string AcceptingSwitchboardRule(const std::string& line) {
  // The address and the decoded name must be those of the fixture's messenger, because the session
  // compares them. CAL gets no answer, so the test decides when somebody joins.
  return FieldOf(line, 0) == "USR" ? "USR " + FieldOf(line, 1) + " OK joe@example.com Joe%20Example\r\n"
                                   : std::string();
}

}  // namespace

// Runs sessions directly against a switchboard, without a notification server or Passport. The
// messenger never logs in; it supplies the user's address and name and keeps the list of sessions.
class SessionTest : public MessengerTest {
 protected:
  void SetUp() override {
    MessengerTest::SetUp();
    messenger_.UserName = u"joe@example.com";
    messenger_.DisplayName = u"Joe Example";
  }
  // A session attached to the (offline) messenger, started on the peer.
  TMSNSession* StartOn(MsnPeer& peer, const WideString& invitee, bool asCaller = true) {
    // The handlers are set before Start, which can already raise events. The messenger must be
    // attached before it as well, since a session without one does not connect. The cookie and the
    // number 7 come back in the ANS line of an answering session.
    auto* s = new TMSNSession();
    if (!invitee.empty()) s->AddInvitee(invitee);
    s->OnError = [this](TMSNSession*, const WideString& t) { errors_.Add(U8(t)); };
    s->OnDisconnected = [this](TMSNSession*) { errors_.Add("disconnected"); };
    s->SetMessenger(&messenger_);
    s->Start(u"127.0.0.1", W(peer.port()), u"CKI", u"cookie-1", asCaller, 7);
    return s;
  }
  Events errors_;  // outlives the messenger, whose sessions report to it
  TMSNMessenger messenger_;
};

TEST_F(SessionTest, CallerWithoutInviteeCallsItsPeer) {
  MsnPeer sb(SwitchboardRule);
  auto* s = new TMSNSession();
  s->Peer = u"bob@x.com";
  s->SetMessenger(&messenger_);
  s->Start(u"127.0.0.1", W(sb.port()), u"CKI", u"cookie-1", true, 1);
  EXPECT_FALSE(sb.Await("CAL 2 bob@x.com").empty());
  // State 3 means that somebody has joined; here it follows the JOI line that the switchboard
  // sends after CAL.
  EXPECT_TRUE(WaitUntil([&] { return s->State == 3; }, std::chrono::milliseconds(5000)));
  // The number comes from the RINGING answer and replaces the 1 given to Start.
  EXPECT_EQ(s->SessionId, 11752013);
  delete s;
  // A session takes itself off the messenger's list when it is deleted.
  EXPECT_TRUE(messenger_.Sessions.empty());
}

TEST_F(SessionTest, AnswererLogsInWithTheInvitationAndReadsParticipants) {
  MsnPeer sb(SwitchboardRule);
  TMSNSession* s = StartOn(sb, u"", false);
  EXPECT_FALSE(sb.Await("ANS 1 joe@example.com cookie-1 7").empty());
  // The answering session gets here through the IRO line, which lists who is present, and the OK
  // to its ANS.
  EXPECT_TRUE(WaitUntil([&] { return s->State == 3; }, std::chrono::milliseconds(5000)));
  ASSERT_EQ(s->Participants.Count(), 1);
  EXPECT_EQ(s->Participants.GetItem(0)->DisplayName, u"Bob B");  // IRO decodes
  EXPECT_TRUE(trace_.Has("Write - "));
  EXPECT_TRUE(trace_.Has("ANS 1 joe@example.com ******** 7"));
  EXPECT_FALSE(trace_.Has("cookie-1"));
  delete s;
}

TEST_F(SessionTest, MessagesJoinsAndErrors) {
  MsnPeer sb(AcceptingSwitchboardRule);
  TMSNSession* s = StartOn(sb, u"bob@x.com");
  Events got;
  // Setting these after Start is possible because this switchboard sends no participant or message
  // until the test pushes one.
  s->OnUserJoined = [&](TMSNSession*, const WideString& e, const WideString& d) {
    got.Add("joined " + U8(e) + " " + U8(d));
  };
  s->OnMessage = [&](TMSNSession*, const WideString& e, const WideString& d, const WideString& t) {
    got.Add("message " + U8(e) + " " + U8(d) + " [" + U8(t) + "]");
  };
  s->OnTyping = [&](TMSNSession*, const WideString& e, const WideString&) { got.Add("typing " + U8(e)); };
  s->OnNak = [&](TMSNSession*, const TWideStrings& f) { got.Add("nak " + U8(f[1])); };
  s->OnUserLeft = [&](TMSNSession*, const WideString& e) { got.Add("left " + U8(e)); };
  ASSERT_FALSE(sb.Await("CAL 2 bob@x.com").empty());

  sb.Push("JOI Bob@X.com Bob%20B\r\n");
  EXPECT_TRUE(got.Await("joined bob@x.com Bob%20B"));  // JOI keeps the name undecoded
  EXPECT_TRUE(WaitUntil([&] { return s->State == 3; }, std::chrono::milliseconds(5000)));

  // size() counts bytes, as the protocol does: the accented letter below counts as 2.
  auto msg = [](const std::string& sender, const std::string& payload) {
    return "MSG " + sender + " Bob%20B " + std::to_string(payload.size()) + "\r\n" + payload;
  };
  sb.Push(msg("bob@x.com", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\ncaf\xC3\xA9"));
  EXPECT_TRUE(got.Await("message bob@x.com Bob B [caf\xC3\xA9\r\n]"));
  sb.Push(
      msg("bob@x.com", "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\nTypingUser: bob@x.com\r\n\r\n\r\n"));
  EXPECT_TRUE(got.Await("typing bob@x.com"));

  // VER is a known command that means nothing to a session, while HELO is no command at all, so
  // the two get different texts. CAL 77 answers no pending call. The first two cases are complete
  // messages refused for their charset and MIME version, and their payloads still have to be
  // consumed for the next line to be read correctly.
  ExpectErrors(sb, errors_, "MSN error in session with bob@x.com - ",
               {
                   {msg("bob@x.com", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\nhi"),
                    "Could not process Session MSG command, UTF"},
                   {msg("bob@x.com", "MIME-Version: 2.0\r\nContent-Type: text/plain\r\n\r\nhi"),
                    "Could not process Session MSG command, Version"},
                   {"USR 1 OK\r\n", "Could not process Session USR command. Invalid ParamCount"},
                   {"CAL 77 RINGING 1\r\n", "Could not process CAL command."},
                   {"VER 1 x\r\n", "Could not process Session command."},
                   {"HELO x\r\n", "Could not process Session command: HELO"},
                   {"JOI x\r\n", "Could not process Session JOI command."},
                   {"BYE\r\n", "Could not process Session command."},
               });
  sb.Push("NAK 5\r\n");
  EXPECT_TRUE(got.Await("nak 5"));
  EXPECT_EQ(int(s->State), 3);  // protocol errors leave the session as it is

  // The last participant leaving ends the session.
  sb.Push("BYE bob@x.com\r\n");
  EXPECT_TRUE(got.Await("left bob@x.com"));
  EXPECT_TRUE(errors_.Await("disconnected"));
  EXPECT_TRUE(
      WaitUntil([&] { return messenger_.FindSession(u"bob@x.com") == nullptr; }, std::chrono::milliseconds(5000)));
}

TEST_F(SessionTest, AMessageLongerThanOneReceiveIsOneMessage) {
  MsnPeer sb(AcceptingSwitchboardRule);
  TMSNSession* s = StartOn(sb, u"bob@x.com");
  Events got;
  s->OnMessage = [&](TMSNSession*, const WideString&, const WideString&, const WideString& t) {
    // Records the length and the last 20 characters, enough to show that nothing was lost or added
    // at the end.
    got.Add("message " + std::to_string(t.size()) + " " + U8(t.substr(t.size() - 20)));
  };
  s->OnUserLeft = [&](TMSNSession*, const WideString& e) { got.Add("left " + U8(e)); };
  ASSERT_FALSE(sb.Await("CAL 2 bob@x.com").empty());
  sb.Push("JOI bob@x.com Bob\r\n");
  ASSERT_TRUE(WaitUntil([&] { return s->State == 3; }, std::chrono::milliseconds(5000)));
  // The text crosses the 4096 bytes of a receive; a line of it reads like a command.
  const std::string text = std::string(5000, 't') + "\r\nBYE bob@x.com\r\nend of text";
  const std::string payload = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + text;
  // Two equal messages without a gap: if the first payload were cut a byte too early or too late,
  // the second would not be recognised.
  sb.Push("MSG bob@x.com Bob " + std::to_string(payload.size()) + "\r\n" + payload + "MSG bob@x.com Bob " +
          std::to_string(payload.size()) + "\r\n" + payload);
  EXPECT_TRUE(WaitUntil([&] { return got.All().size() == 2; }, std::chrono::milliseconds(5000)));
  // The text has 5028 characters and gains a line end, which makes 5030. Its last 20 begin with
  // "x.com", from the line that looks like a command.
  const std::string expected = "message " + std::to_string(text.size() + 2) + " x.com\r\nend of text\r\n";
  EXPECT_EQ(got.All(), (std::vector<std::string>{expected, expected}));
  // Had the BYE line in the text been obeyed, the only participant would have left and the session
  // would have ended.
  EXPECT_EQ(int(s->State), 3);
  delete s;
}

TEST_F(SessionTest, USRAnswerIsChecked) {
  struct Case {
    std::string answer, error;
  } cases[] = {
      {"NO joe@example.com Joe%20Example", "Could not process Session USR command. not OK."},
      {"OK someone@example.com Joe%20Example", "Could not process Session USR command. Invalid UserName."},
      {"OK joe@example.com Joseph", "Could not process Session USR command. Invalid DisplayName."},
  };
  for (const auto& c : cases) {
    // A copy for the lambda to own, as the peer calls it from elsewhere while the loop goes on.
    const std::string answer = c.answer;
    MsnPeer sb([answer](const std::string& line) {
      return FieldOf(line, 0) == "USR" ? "USR " + FieldOf(line, 1) + " " + answer + "\r\n" : std::string();
    });
    TMSNSession* s = StartOn(sb, u"bob@x.com");
    EXPECT_TRUE(errors_.Await("MSN error in session with bob@x.com - " + c.error));
    // An answer that fails a check must keep the session from inviting anybody. Proving that
    // nothing is sent costs the full 200 ms in each round.
    EXPECT_TRUE(sb.Await("CAL", 200).empty());
    delete s;
  }
}

TEST_F(SessionTest, NumericErrorAndUnreachableHostEndTheSession) {
  MsnPeer sb([](const std::string& line) { return FieldOf(line, 0) == "USR" ? "911 1\r\n" : std::string(); });
  // The returned pointer is dropped on purpose: the session ends and leaves the list by itself, so
  // it must not be touched afterwards.
  StartOn(sb, u"bob@x.com");
  EXPECT_TRUE(errors_.Await("disconnected"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The list is changed outside this thread as the session ends, so it is read under its
        // lock.
        TLock lock(messenger_.SessionsLock);
        return messenger_.Sessions.empty();
      },
      std::chrono::milliseconds(5000)));
  EXPECT_TRUE(trace_.Has("CommandERR - 911,1"));

  auto* unreachable = new TMSNSession();
  unreachable->AddInvitee(u"bob@x.com");
  unreachable->SetMessenger(&messenger_);
  nettest::RefusedPort refused;
  unreachable->Start(u"127.0.0.1", W(refused.text()), u"CKI", u"c", true, 1);
  // A refused connection does not raise here, unlike a messenger's login. The failure shows in the
  // state as soon as Start returns.
  EXPECT_EQ(unreachable->State, 5);
  delete unreachable;

  // A session without a messenger neither connects nor sends.
  TMSNSession alone;
  // The port belongs to a peer that is listening, so the missing messenger is the reason for not
  // connecting, not an unreachable host.
  alone.Start(u"127.0.0.1", W(sb.port()), u"CKI", u"c", true, 1);
  alone.SendText(u"hi");
  EXPECT_FALSE(alone.Socket->Connected);
}
