// The SMTP instruction against scripted SMTP servers on loopback: the mail
// built from the element, the server settings, direct delivery, kept
// connections, the error headers and background sending with retries.
#include <atomic>

#include "../net/NetTestSupport.h"
#include "MailTestSupport.h"
#include "foundation/Files.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLInstrSMTP.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

using mailtest::AsyncApplication;
using mailtest::MailGramTest;
using nettest::Replies;
using nettest::SmtpPeer;

namespace {

using Lines = std::vector<std::string>;

// The cast is unchecked: the SMTP element must be the first instruction of the gram, as it is in
// each gram below. A pointer taken here is stale once the gram is freed.
TSMTP* Instruction(TXMLGram* gram) { return static_cast<TSMTP*>(gram->Instructions().Items(0)); }

class SmtpGramTest : public MailGramTest {
 public:
  // Call it before Prepare: a mail sent in the foreground has its client, with these settings
  // already on it, as soon as the gram is prepared.
  void RelayTo(uint16_t port) {
    SetParam(u"SMTP_Host", u"127.0.0.1");
    SetParam(u"SMTP_Port", W(std::to_string(port)));
    SetParam(u"SMTP_HeloName", u"client.test");
    SetParam(u"SMTP_ReceiveTimeOut", u"2000");
  }
};

// An SMTP server whose first connections refuse the sender (temporarily).
class FlakySmtpPeer {
 public:
  explicit FlakySmtpPeer(int failures) : failures_(failures), peer_([this](nettest::PeerConnection& c) { Serve(c); }) {}
  uint16_t port() const { return peer_.port(); }
  int delivered() const { return delivered_; }

 private:
  // Plays one connection from greeting to QUIT or hang-up. A refused sender leaves the dialogue
  // open, so the client decides how to go on after the 451.
  void Serve(nettest::PeerConnection& c) {
    // Decided once, at the start of the connection. The count includes this connection: with
    // failures_ = 1 the first gives 1 <= 1 and refuses, the second gives 2 <= 1 and accepts.
    const bool fail = peer_.connections() <= failures_;
    c.Send("220 flaky.test ready\r\n");
    std::string line;
    // Between the 354 reply and the lone dot, lines are mail text. Without this flag a body line
    // that starts with QUIT or MAIL would be answered as a command.
    bool data = false;
    while (c.ReadLine(line)) {
      if (data) {
        if (line == ".") {
          data = false;
          // Counted before the reply goes out, so a client that has read "250 queued" finds the
          // count already raised.
          ++delivered_;
          c.Send("250 queued\r\n");
        }
        continue;
      }
      const std::string verb = line.substr(0, line.find_first_of(" :"));
      if (verb == "QUIT") {
        c.Send("221 bye\r\n");
        return;
      }
      if (verb == "MAIL" && fail) {
        c.Send("451 4.3.0 try again later\r\n");
      } else if (verb == "DATA") {
        data = true;
        c.Send("354 go ahead\r\n");
      } else {
        // Covers the greeting command, RCPT and an accepted MAIL. The one-line reply to the
        // greeting announces no extensions.
        c.Send("250 ok\r\n");
      }
    }
  }
  int failures_;
  // Raised while a connection is served and polled by the waiting test, hence atomic.
  std::atomic<int> delivered_{0};
  // Declared last on purpose: members are built in order, so failures_ and delivered_ are ready
  // before a connection can reach Serve, and they are destroyed only after the peer.
  nettest::ScriptedPeer peer_;
};

}  // namespace

TEST(SmtpLists, LinesAndEntries) {
  // CRLF, a lone LF and a lone CR each end a line; entries are trimmed and blank lines dropped, so
  // the empty line between the first two addresses yields no entry.
  EXPECT_EQ(MailListLines(u"  a@x.com \r\n\r\nAnn Lee <ann@x.com>\nb@x.com\r"),
            (std::vector<WideString>{u"a@x.com", u"Ann Lee <ann@x.com>", u"b@x.com"}));
  EXPECT_TRUE(MailListLines(u" \r\n ").empty());
  // The address is what stands between the brackets, or the whole line when there are none. An
  // entry such as "Ann <>" keeps its name with an empty address, and it is for the caller to drop
  // it.
  struct Row {
    const char16_t* line;
    const char16_t* address;
    const char16_t* name;
  } rows[] = {
      {u"bob@x.com", u"bob@x.com", u""},
      {u"Ann Lee <ann@x.com>", u"ann@x.com", u"Ann Lee"},
      {u"<ann@x.com>", u"ann@x.com", u""},
      {u"Ann <ann@x.com", u"ann@x.com", u"Ann"},  // no closing bracket: the rest of the line
      {u"Ann <>", u"", u"Ann"},
  };
  for (const Row& r : rows) {
    const TMailListEntry e = ParseMailListLine(r.line);
    EXPECT_EQ(e.Address, r.address) << U8s(r.line);
    EXPECT_EQ(e.Name, r.name) << U8s(r.line);
  }
  // Each CR and each LF becomes one space, so a CRLF leaves two. The value then stays on one
  // header line whatever it contains.
  EXPECT_EQ(HeaderText(u"a\r\nb\rc\nd"), u"a  b c d");
}

// One full mail, checked on the wire. Blank elements, {$...} references, both kinds of recipient
// list and the extra headers are resolved when the gram runs, so the context may be filled after
// Prepare.
TEST_F(SmtpGramTest, SendsTheMailTheElementDescribes) {
  SmtpPeer peer;
  RelayTo(peer.port());
  SetParam(u"SMTP_UserName", u"mailer");
  SetParam(u"SMTP_Password", u"Secret-Pw-9");
  Prepare(
      uR"(<Gram><SMTP Name="Mail">
      <FromAddress/><FromName/>
      <ToAddress>{$To}</ToAddress><ToName>Receiver</ToName>
      <ToList>Ann Lee &lt;ann@x.com&gt;
        bob@x.com
        Nobody &lt;&gt;</ToList>
      <CcList>cc@x.com</CcList>
      <Subject>{$Subject}</Subject>
      <ContentType>text/html</ContentType>
      <Body>&lt;table&gt;&lt;TR&gt;&lt;td&gt;1&lt;/td&gt;&lt;/TR&gt;&lt;tr&gt;&lt;/tr&gt;&lt;/table&gt;</Body>
      <ExtraHeaders>X-Order
        X-Empty</ExtraHeaders>
      <MaxRetries>4</MaxRetries>
      <TestStep Name="After"/>
    </SMTP></Gram>)");
  // FromAddress and FromName are empty in the element, so the sender comes from these two values.
  Context()->SetValue(u"Tavrik_UserName", u"joe@tavrik.test");
  Context()->SetValue(u"Tavrik_UserFullName", u"Joe User");
  Context()->SetValue(u"To", u"rcpt@x.com");
  // Sent as it stands, the line break would start a Bcc header of its own. The checks below expect
  // the text to stay inside the Subject line, and likewise for X-Order.
  Context()->SetValue(u"Subject", u"Hello\r\nBcc: evil@x.com");
  Context()->SetValue(u"X-Order", u"42\r\nX-Evil: 1");
  // Listed in ExtraHeaders but blank: the header is left out altogether rather than sent without a
  // value.
  Context()->SetValue(u"X-Empty", u"");
  nettest::TraceCapture trace;
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Steps(), Lines{"run:After"});  // the children run after the mail
  // The peer records lines while the test goes on. QUIT is the last command, so once it is there
  // the envelope and the data are complete.
  ASSERT_TRUE(WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(5000)));

  EXPECT_TRUE(peer.Received("MAIL FROM:<joe@tavrik.test>"));
  // The envelope order is ToAddress, then ToList, then CcList. "Nobody <>" has no address and gets
  // no RCPT, which leaves four.
  Lines rcpt;
  for (const auto& l : peer.Lines())
    if (l.rfind("RCPT TO:", 0) == 0) rcpt.push_back(l);
  EXPECT_EQ(rcpt, (Lines{"RCPT TO:<rcpt@x.com>", "RCPT TO:<ann@x.com>", "RCPT TO:<bob@x.com>", "RCPT TO:<cc@x.com>"}));
  const Lines data = peer.Data();
  // Stops the test here if the data is too short, because the checks below index up to data[8].
  ASSERT_GE(data.size(), 9u);
  EXPECT_EQ(data[0], "From: \"Joe User\" <joe@tavrik.test>");
  EXPECT_EQ(data[1], "Subject: Hello  Bcc: evil@x.com");
  EXPECT_EQ(data[2], "To: \"Receiver\" <rcpt@x.com>, \"Ann Lee\" <ann@x.com>, bob@x.com");
  EXPECT_EQ(data[3], "Cc: cc@x.com");
  EXPECT_EQ(data[4], "Content-Type: text/html; charset=windows-1252");
  EXPECT_EQ(data[5], "Content-Transfer-Encoding: 7bit");
  EXPECT_EQ(data[6], "MIME-Version: 1.0");
  EXPECT_EQ(data[8], "X-Order: 42  X-Evil: 1");
  const Lines body(std::find(data.begin(), data.end(), "") + 1, data.end());
  // The body was one line. An opening row tag starts a new line and is written in lower case, so
  // <TR> became <tr>, while the closing </TR> keeps its capitals.
  EXPECT_EQ(body, (Lines{"<table>", "<tr><td>1</td></TR>", "<tr></tr></table>"}));
  for (const auto& l : data) {
    EXPECT_EQ(l.find("X-Empty"), std::string::npos);
    EXPECT_EQ(l.find("X-MaxRetries"), std::string::npos);
  }
  // MaxRetries travels as a header on the client, where it can still be read after the send, but
  // the loop above shows it is kept out of the mail itself.
  EXPECT_EQ(Instruction(gram)->Client()->Headers.GetValue(u"X-MaxRetries"), u"4");
  EXPECT_TRUE(peer.ReceivedPrefix("AUTH LOGIN"));
  EXPECT_FALSE(trace.Has("Secret-Pw-9"));
}

// A file an action prepared in the Temp folder goes with the mail and is
// gone after it; the instruction takes no other file, and none a client named.
TEST_F(SmtpGramTest, AFilePreparedInTheTempFolderGoesWithTheMailOnce) {
  // File names are appended to this string directly, so it has to end with a separator.
  const WideString temp = PathCombine(GetModulePath(), u"Temp", true);
  win::ForceDirectories(temp);
  // The first two rows name the same file and differ only in who supplied the name. The last row
  // begins with the Temp path as text but climbs out of it through "..", so comparing prefixes
  // alone would let it pass.
  struct TCase {
    WideString file;
    bool client;
    const char* refusal;  // nullptr: sent with the file
  } cases[] = {
      {temp + u"mail-attachment-test.pdf", false, nullptr},
      {temp + u"mail-attachment-test.pdf", true, "never named by the client"},
      {GetModulePath() + u"mail-attachment-test.pdf", false, "comes from the Temp folder only"},
      {temp + u"..\\mail-attachment-test.pdf", false, "comes from the Temp folder only"},
  };
  for (const TCase& c : cases) {
    // A new peer for each case, so that zero connections and the received data speak for this case
    // only.
    SmtpPeer peer;
    RelayTo(peer.port());
    Prepare(
        uR"(<Gram><SMTP Name="Mail"><FromAddress>me@x.com</FromAddress><ToAddress>rcpt@x.com</ToAddress>
        <Subject>Page</Subject><ContentType>text/html</ContentType><Body>attached</Body></SMTP></Gram>)");
    // Written afresh each time, because the case before has removed it, either by sending it or by
    // the clean-up of a refusal.
    WriteAnsiStringToFile("%PDF-1.4 bytes", c.file);
    // The last argument marks the value as coming from the client. That mark alone turns the
    // accepted first case into the refused second one.
    gram::SetMarkedValue(Context(), u"Tavrik_MailAttachment", c.file, c.client);
    Context()->SetValue(u"Tavrik_MailAttachmentName", u"List.pdf");
    Context()->SetValue(u"Tavrik_MailAttachmentType", u"application/pdf");
    const std::string error = Run();
    if (c.refusal) {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << U8(c.file) << ": " << error;
      // The refusal comes before any connection is opened, so no part of the mail leaves.
      EXPECT_EQ(peer.connections(), 0);
      EXPECT_TRUE(win::FileExists(c.file)) << U8(c.file);  // not the instruction's to delete
      FileDelete(c.file, false);
      continue;
    }
    ASSERT_EQ(error, "");
    ASSERT_TRUE(WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(5000)));
    std::string data;
    // Joined into one text, since the part headers and the base64 line may stand anywhere in the
    // multipart body.
    for (const std::string& line : peer.Data()) data += line + "\n";
    EXPECT_NE(data.find("Content-Type: multipart/mixed; boundary="), std::string::npos) << data;
    EXPECT_NE(data.find("Content-Type: application/pdf; name=\"List.pdf\""), std::string::npos) << data;
    EXPECT_NE(data.find("JVBERi0xLjQgYnl0ZXM="), std::string::npos) << data;  // the file's bytes in base64
    EXPECT_FALSE(win::FileExists(c.file));
    // Sent once: the next mail of the request goes without it.
    EXPECT_EQ(Context()->GetValue(u"Tavrik_MailAttachment"), u"");
  }
}

TEST_F(SmtpGramTest, ServerSettingsAndDirectDelivery) {
  // The element's DirectMail, when present, replaces the setting: "0" over "1" gives false
  // although a DNS server is set. Whichever value counts must be exactly "1", and SMTP_DNS must
  // not be blank.
  struct Row {
    const char16_t* property;  // DirectMail of the element, nullptr: none
    const char16_t* setting;   // SMTP_DirectMail
    const char16_t* dns;       // SMTP_DNS
    bool direct;
  } rows[] = {
      {nullptr, u"TRUE", u"", false},  // the edge case: the relay host serves
      {nullptr, u"1", u"127.0.0.9", true},
      {nullptr, u"TRUE", u"127.0.0.9", false},  // the instruction compares with "1" only
      {u"1", u"", u"127.0.0.9", true},
      {u"0", u"1", u"127.0.0.9", false},
      {u"1", u"1", u"", false},  // no DNS server: never direct
  };
  for (const Row& r : rows) {
    AsyncApplication().Reset();
    SetParam(u"SMTP_DirectMail", r.setting);
    SetParam(u"SMTP_DNS", r.dns);
    // Text that is no number falls back to a default that depends on the setting: "soon" gives a
    // receive timeout of 2000, "later" gives 0 for the recipient timeout. "700" is taken as given.
    SetParam(u"SMTP_ReceiveTimeOut", u"soon");
    SetParam(u"SMTP_MailTimeOut", u"700");
    SetParam(u"SMTP_RcptTimeOut", u"later");
    const WideString attribute = r.property ? WideString(u" DirectMail=\"") + r.property + u"\"" : WideString();
    // A new gram for each row, so an attribute or a client from the row before cannot carry over.
    gram->Free();
    gram = new TXMLGram();
    Prepare(u"<Gram><SMTP Name=\"Mail\"" + attribute + u"/></Gram>");
    TSMTP* smtp = Instruction(gram);
    EXPECT_FALSE(smtp->Threaded());
    // Checked without a run: the client of a foreground mail exists from Prepare on. For a
    // background mail Client() is null, as a later test shows.
    ASSERT_NE(smtp->Client(), nullptr);
    EXPECT_EQ(smtp->DirectMail(), r.direct) << U8s(r.setting) << " " << U8s(r.dns);
    EXPECT_EQ(smtp->Client()->DirectMail, r.direct);
    // No SMTP_Port is set in this test, so this is the default.
    EXPECT_EQ(smtp->Client()->Port, u"25");
    EXPECT_EQ(smtp->Client()->Timeout, 2000);
    EXPECT_EQ(smtp->Client()->MailTimeOut, 700);
    EXPECT_EQ(smtp->Client()->RcptTimeOut, 0);
  }
}

TEST_F(SmtpGramTest, TrueWithoutDNSDeliversThroughTheRelayHost) {
  SmtpPeer peer;
  RelayTo(peer.port());
  // With no SMTP_DNS the recipient's domain is not resolved. The mail reaches the relay on
  // loopback although the address belongs to another host.
  SetParam(u"SMTP_DirectMail", u"TRUE");
  Prepare(
      uR"(<Gram><SMTP Name="Mail"><FromAddress>a@x.com</FromAddress><ToAddress>b@elsewhere.test</ToAddress>
    </SMTP></Gram>)");
  ASSERT_EQ(Run(), "");
  // The lone dot ends the mail data, so seeing it means the whole mail arrived at the relay.
  EXPECT_TRUE(WaitUntil([&] { return peer.Received("."); }, std::chrono::milliseconds(5000)));
}

TEST_F(SmtpGramTest, KeepConnectionHoldsOneConnectionAcrossRuns) {
  SmtpPeer peer;
  RelayTo(peer.port());
  Prepare(
      uR"(<Gram><SMTP Name="Mail"><FromAddress>a@x.com</FromAddress><ToAddress>b@x.com</ToAddress>
    <KeepConnection>1</KeepConnection></SMTP></Gram>)");
  ASSERT_EQ(Run(), "");
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(Instruction(gram)->Client()->Connected);
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The comparison adds 1 for each lone dot, the end of one mail; 2 means that both runs
        // delivered.
        int n = 0;
        for (const auto& l : peer.Lines()) n += l == ".";
        return n == 2;
      },
      std::chrono::milliseconds(5000)));
  // Meaningful only after the wait: both mails are in by now, so a second connection would already
  // have been counted.
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_FALSE(peer.Received("QUIT"));
  gram->Free();  // the client goes with the gram, and its connection with it
  // Cleared so that the freed gram is not reached through it again. It is freed here because the
  // peer is local: left to the fixture, the open connection would outlast the server.
  gram = nullptr;
}

TEST_F(SmtpGramTest, AFailedSendFailsTheRunAndKeepsTheErrorHeaders) {
  // Only RCPT gets a scripted refusal, so the sender is accepted and the failure belongs to the
  // recipient step, as X-ErrorContext reports.
  SmtpPeer peer(Replies{{"RCPT", "550 5.1.1 no such user"}});
  RelayTo(peer.port());
  Prepare(
      uR"(<Gram><SMTP Name="Mail"><FromAddress>a@x.com</FromAddress><ToAddress>nobody@x.com</ToAddress>
    <TestStep Name="After"/></SMTP></Gram>)");
  // The run fails with the server's reply word for word, and the child step is not reached.
  EXPECT_EQ(Run(), "550 5.1.1 no such user");
  EXPECT_EQ(Steps(), Lines{});
  const TWideStrings& h = Instruction(gram)->Client()->Headers;
  EXPECT_EQ(h.GetValue(u"X-ErrorCode"), u"550");
  // The level is the first digit of the code: 550 gives 5.
  EXPECT_EQ(h.GetValue(u"X-ErrorLevel"), u"5");
  EXPECT_EQ(h.GetValue(u"X-ErrorContext"), u"RCPT_REJECTED");
  EXPECT_EQ(h.GetValue(u"X-ErrorMessage"), u"550 5.1.1 no such user");
  const Lines log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].rfind("TXMLInstruction.Process - Operation=SMTP Name=Mail", 0), 0u) << log[0];
}

TEST_F(SmtpGramTest, BlankRecipientsNeverReachTheClient) {
  SmtpPeer peer;
  RelayTo(peer.port());
  Prepare(
      uR"(<Gram><SMTP Name="Mail"><FromAddress>a@x.com</FromAddress><ToList>Nobody &lt;&gt;</ToList>
    </SMTP></Gram>)");
  // Left without a recipient, the mail is refused: the run fails and nothing is sent.
  EXPECT_EQ(Run(), "TXMLSMTP.Send - a@x.com -> no recipient: the mail has no To, Cc or Bcc address");
  // The entry was dropped while the list was filled, since its address is empty, so the client's
  // own list has nothing in it.
  EXPECT_EQ(Instruction(gram)->Client()->ToList.Count(), 0);
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(SmtpGramTest, ABackgroundMailThatKeepsFailingRunsOnFailureOnce) {
  // In place before the run, so that the mail thread is listed in it and WaitUntilEmpty can tell
  // when that thread has ended.
  TThreadRegistryScope threads;
  nettest::RefusedPort refused;
  RelayTo(refused.port());
  Prepare(
      uR"(<Gram><SMTP Name="Mail" Threaded="1"><FromAddress>a@x.com</FromAddress><ToAddress>b@x.com</ToAddress>
    <MaxRetries>3</MaxRetries><OnSuccess>MailSent</OnSuccess><OnFailure>MailFailed</OnFailure>
    <TestStep Name="After"/></SMTP></Gram>)");
  Context()->SetValue(u"Mark", u"from the request");
  // The run succeeds although the mail cannot be delivered. The children do not wait for the
  // thread, whose failure shows only in the follow-up.
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), Lines{"run:After"});
  EXPECT_EQ(Instruction(gram)->Client(), nullptr);
  // Once the mail thread has ended, everything it queues is queued.
  ASSERT_TRUE(threads.WaitUntilEmpty());
  const auto queued = AsyncApplication().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Action, "MailFailed");
  // Each failed attempt takes one off: 3, 2, 1, 0. OnFailure is queued once, when the retries are
  // used up, and not after each attempt.
  EXPECT_EQ(queued[0].Value("MaxRetries"), "0");
  EXPECT_EQ(queued[0].Value("Mark"), "from the request");  // a copy of the sending request
  EXPECT_NE(queued[0].Value("SMTPException").find("Unsuccessfull"), std::string::npos)
      << queued[0].Value("SMTPException");
  EXPECT_EQ(Context()->GetValue(u"SMTPException"), u"");  // the sending request is not touched
}

TEST_F(SmtpGramTest, ABackgroundMailThatSucceedsAtTheSecondAttemptRunsOnSuccessOnly) {
  TThreadRegistryScope threads;
  // The first connection is refused at MAIL with a temporary error, the second is accepted.
  FlakySmtpPeer peer(1);
  RelayTo(peer.port());
  Prepare(
      uR"(<Gram><SMTP Name="Mail" Threaded="1"><FromAddress>a@x.com</FromAddress><ToAddress>b@x.com</ToAddress>
    <MaxRetries>3</MaxRetries><OnSuccess>MailSent</OnSuccess><OnFailure>MailFailed</OnFailure></SMTP></Gram>)");
  nettest::TraceCapture trace;
  EXPECT_EQ(Run(), "");
  ASSERT_TRUE(threads.WaitUntilEmpty());
  const auto queued = AsyncApplication().Queued();
  // One entry rules out an OnFailure queued for the first, failed attempt.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Action, "MailSent");
  // The first failure was booked on the follow-up request.
  EXPECT_EQ(queued[0].Value("MaxRetries"), "2");
  EXPECT_EQ(queued[0].Value("SMTPException"), "TXMLSMTP.Send - a@x.com -> b@x.com Unsuccessfull");
  EXPECT_EQ(peer.delivered(), 1);
  EXPECT_TRUE(trace.Has("TXMLSMTPThread.Execute - Will send MaxRetries[3] Sender[a@x.com]"));
}

TEST_F(SmtpGramTest, ABackgroundMailWithoutFollowUpsStillRetries) {
  // Two refusals against three tries: the third attempt, the last one allowed, has to deliver.
  FlakySmtpPeer peer(2);
  RelayTo(peer.port());
  Prepare(
      uR"(<Gram><SMTP Name="Mail" Threaded="1"><FromAddress>a@x.com</FromAddress><FromName>Ann</FromName>
    <ToAddress>b@x.com</ToAddress><ToName>Bob</ToName><MaxRetries>3</MaxRetries></SMTP></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(WaitUntil([&] { return peer.delivered() == 1; }, std::chrono::milliseconds(5000)));
  // With neither OnSuccess nor OnFailure there is no action to queue, yet the retries went on.
  EXPECT_TRUE(AsyncApplication().Queued().empty());
}

TEST_F(SmtpGramTest, TheMailThreadIsListedWithSenderAndReceiver) {
  // Declared before the peer whose handler holds it by reference, so it outlives that handler.
  std::atomic<bool> release{false};
  nettest::ScriptedPeer slow([&](nettest::PeerConnection& c) {
    // The greeting is held back so that the mail thread stays alive, and listed, while the test
    // reads its text. The limit ends the wait even if release is never set.
    WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(5000));
    c.Send("421 closing\r\n");
  });
  RelayTo(slow.port());
  TThreadRegistry registry;
  // Swapped before the run, because the mail thread enters whichever registry is current when it
  // starts.
  TThreadRegistry* saved = std::exchange(ThreadRegistry, &registry);
  Prepare(
      uR"(<Gram name="Notify"><SMTP Name="Mail" Threaded="1"><FromAddress>a@x.com</FromAddress>
    <FromName>Ann</FromName><ToAddress>b@x.com</ToAddress><ToName>Bob</ToName></SMTP></Gram>)");
  EXPECT_EQ(Run(), "");
  WideString infos;
  {
    // The list is shared with the running thread. The block gives the lock back before the wait
    // below takes it again.
    TLock lock(registry.Lock);
    for (TXMLThread* t : registry.Threads)
      if (t->ThreadClassName() == u"TXMLSMTPThread") infos = t->Infos;
  }
  // The sender is shown by name alone, the receiver as address=name, both behind the names of the
  // gram and the instruction.
  EXPECT_EQ(infos, u"Notify.Mail Sender[Ann] Receiver[b@x.com=Bob]");
  release = true;
  // The 421 makes the attempt fail and the thread end. The registry is a local object, so the
  // thread should have left it before the old one is put back and this one is destroyed.
  EXPECT_TRUE(WaitUntil(
      [&] {
        TLock lock(registry.Lock);
        return registry.Threads.empty();
      },
      std::chrono::milliseconds(5000)));
  ThreadRegistry = saved;
}
