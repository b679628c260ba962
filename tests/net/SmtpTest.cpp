/*
 * Runs TXMLSMTP and TXMLSMTPThread against scripted SMTP and DNS peers on loopback addresses, and
 * one case against a real mail server. A test builds a mail with RelayTo or DirectTo, changes the
 * fields it is about and sends it, through SendError where the outcome is compared as text. It
 * then looks at three places: the lines the peer received, the X- headers that Send wrote back
 * into the mail, and the trace. The peer's record can lag behind the return of Send, so tests
 * often wait for QUIT, the last command of a session, before they read it. The thread tests hand a
 * mail to a thread that frees itself, and RunToEnd is their way to learn that it is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "NetTestSupport.h"
#include "net/XMLSMTP.h"
#include "platform/win/DateTime.h"
#include "tests/common/Missing.h"
#include "tests/common/Wait.h"
#include "tests/net/MailReader.h"

using testsupport::WaitUntil;

using namespace nettest;

namespace {

// Builds a complete mail for a relay on the given local port, which a test then alters before
// Send. Expected errors and traces elsewhere repeat the sender and receiver given here word for
// word, so a change to these values breaks those texts too.
std::unique_ptr<TXMLSMTP> RelayTo(uint16_t port) {
  auto smtp = std::make_unique<TXMLSMTP>();
  smtp->Host = u"127.0.0.1";
  smtp->Port = IntToStrW(port);
  smtp->HeloName = u"client.test";
  smtp->FromAddress = u"sender@tavrik.test";
  smtp->FromName = u"Sender";
  smtp->AddTo(u"rcpt@example.org", u"Receiver");
  smtp->Subject = u"Hello";
  smtp->Body = "line one\r\nline two";
  return smtp;
}

// Turns the outcome of Send into a text that can be compared: the exception's message, or an empty
// string when Send returned normally. An exception that does not derive from Exception passes
// through and fails the test.
std::string SendError(TXMLSMTP& smtp) {
  try {
    smtp.Send();
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "";
}

// Direct mail to the address, resolved through the DNS peer on 127.0.0.1.
std::unique_ptr<TXMLSMTP> DirectTo(const WideString& address) {
  // Port and Host stay unset, because the exchangers found for the domain take the place of a
  // relay. A test that gets as far as connecting must set Port, and also AllowLocalMX, since
  // loopback exchangers are refused without it.
  auto smtp = std::make_unique<TXMLSMTP>();
  smtp->DirectMail = true;
  smtp->DNS = u"127.0.0.1";
  smtp->FromAddress = u"s@tavrik.test";
  smtp->AddTo(address, u"");
  return smtp;
}

// Data whose release tells that the mail thread has freed everything.
struct EndSignal : TObject {
  // Shared, because the mail thread destroys this object while the test may still be waiting on
  // the event. The waiter's own copy keeps the event alive past that moment.
  std::shared_ptr<TEvent> ended = std::make_shared<TEvent>(true, false);
  ~EndSignal() override { ended->SetEvent(); }
};

// Starts a self-freeing mail thread and waits until it has freed its message.
bool RunToEnd(TXMLSMTPThread* thread) {
  // The thread must be fully set up, callbacks and mail included, before it comes here. Afterwards
  // the caller may not touch it, as it frees itself. The result is false if the signal has not
  // come within ten seconds.
  auto* signal = new EndSignal();
  // Copied before Start, since the thread may run to its end and delete the signal before the next
  // line here executes.
  auto ended = signal->ended;
  thread->Data.Own(signal);
  thread->Start();
  return ended->WaitFor(10000) == TWaitResult::wrSignaled;
}

}  // namespace

// Zone offsets go in as minutes and come out as a sign, two digits of hours and two of minutes:
// 330 is 5 * 60 + 30 and gives +0530, -300 gives -0500.
TEST(SmtpFormat, DatesZonesDomainsAndAddressLists) {
  EXPECT_EQ(FormatZoneOffset(60), u"+0100");
  EXPECT_EQ(FormatZoneOffset(-300), u"-0500");
  EXPECT_EQ(FormatZoneOffset(0), u"+0000");
  EXPECT_EQ(FormatZoneOffset(330), u"+0530");
  const WideString date = FormatRFC822Date(EncodeDate(2024, 3, 5) + EncodeTime(14, 3, 7, 0));
  // The day of the month has no leading zero, which makes the part up to and including the space
  // before the zone 25 characters long. The zone depends on the machine, so the rest is compared
  // with the local offset.
  EXPECT_EQ(date.substr(0, 25), u"Tue, 5 Mar 2024 14:03:07 ");
  EXPECT_EQ(date.substr(25), FormatZoneOffset(LocalTimeZoneOffset()));
  EXPECT_EQ(DomainOfAddress(u"Someone@Mail.EXAMPLE.org"), u"mail.example.org");
  // Without an @ there is no domain, and the result is empty instead of an error.
  EXPECT_EQ(DomainOfAddress(u"nobody"), u"");
  TWideStrings list;
  // Entries have the form address=name. With nothing after the equals sign the address is written
  // bare, without quotes and angle brackets.
  list.Add(u"a@x.test=Anne");
  list.Add(u"b@x.test=");
  EXPECT_EQ(FormatAddressList(list), u"\"Anne\" <a@x.test>, b@x.test");
  TXMLSMTP smtp;
  EXPECT_THROW(smtp.AddTo(u"", u"x"), ESMTPError);
  EXPECT_THROW(smtp.AddCc(u"", u"x"), ESMTPError);
}

// A display name never names another address, and never ends early.
TEST(SmtpFormat, DisplayNamesHoldNoAddress) {
  // Quotes, backslashes, angle brackets, @, commas and semicolons are dropped, a tab becomes a
  // space and the ends are trimmed. The fullwidth forms of <, @ and > go the same way as the ASCII
  // ones. A name made up of such characters ends up empty.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"Anne Example", u"Anne Example"},
      {u"Boss\" <boss@evil.test>, \"Bob", u"Boss bossevil.test Bob"},
      {u"a\\\"b;c", u"abc"},
      {u"  Tab\there ", u"Tab here"},
      {u"\uFF1Cx\uFF20y\uFF1E", u"xy"},
      {u"<@>", u""},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(SafeDisplayName(name), safe) << U8(name);
  TWideStrings list;
  list.Add(u"a@x.test=Evil\" <e@evil.test>, \"x");
  list.Add(u"b@x.test=<>");
  EXPECT_EQ(FormatAddressList(list), u"\"Evil eevil.test x\" <a@x.test>, b@x.test");
}

// Header words in base64 with each padding, both digits past "z" and the
// cut at 45 bytes (cross-checked against python3's base64 module).
TEST(SmtpFormat, HeaderWordsInBase64) {
  // Plain ASCII passes unchanged. The padding follows from the UTF-8 length: two bytes for U+00E9
  // give one =, three for U+20AC none, four for U+20AC plus a letter two. In the last case 23
  // letters make 46 bytes; a cut at 45 would split the last letter, so the first word takes 22
  // letters (44 bytes) and the second takes the remaining one.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"", u""},
      {u"plain text", u"plain text"},
      {u"\u00e9", u"=?UTF-8?B?w6k=?="},
      {u"\u20ac", u"=?UTF-8?B?4oKs?="},
      {u"\u00e9a", u"=?UTF-8?B?w6lh?="},
      {u"\u20aca", u"=?UTF-8?B?4oKsYQ==?="},
      {u"\U0001F600", u"=?UTF-8?B?8J+YgA==?="},
      {u"a\u00ff\u00fe\u00fd", u"=?UTF-8?B?YcO/w77DvQ==?="},
      {u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       u"\u00e9"
       u"\u00e9\u00e9\u00e9\u00e9",
       u"=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?= =?UTF-8?B?w6k=?="},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(EncodeHeaderText(text), encoded) << U8(text);
}

// Follows one successful delivery in full: the order of commands, the order of header lines, the
// stuffed body, the traces and the state of the mail afterwards.
TEST(SmtpRelay, DeliversWithHeadersAndDotStuffing) {
  SmtpPeer peer;
  auto smtp = RelayTo(peer.port());
  smtp->AddCc(u"cc@example.org", u"");
  // Written straight into the list in its address=name form, with an empty name.
  smtp->BccList.Add(u"hidden@example.org=");
  smtp->ContentType = u"text/plain; charset=windows-1252";
  smtp->Headers.SetValue(u"X-Custom", u"yes");
  smtp->Headers.SetValue(u"X-MaxRetries", u"2");
  // A line that starts with a dot must gain another one on the wire, or the lone dot here would
  // end the message early. So "." travels as ".." and "..two" as "...two", while the other lines
  // stay as they are.
  smtp->Body = ".\r\nline\r\n..two\r\nend";
  TraceCapture trace;
  smtp->Send();
  WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
  const auto lines = peer.Lines();
  // Seven lines are HELO, RSET, MAIL, one RCPT for each of the three recipients, and DATA.
  // Recipients go out in the order To, Cc, Bcc.
  const std::vector<std::string> commands(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(commands, (std::vector<std::string>{"HELO client.test", "RSET", "MAIL FROM:<sender@tavrik.test>",
                                                "RCPT TO:<rcpt@example.org>", "RCPT TO:<cc@example.org>",
                                                "RCPT TO:<hidden@example.org>", "DATA"}));
  EXPECT_EQ(lines.back(), "QUIT");
  const auto data = peer.Data();
  // The fixed indexes below, up to begin() + 11, need enough lines, so a short message has to stop
  // the test here.
  ASSERT_GE(data.size(), 14u);
  EXPECT_EQ(data[0], "From: \"Sender\" <sender@tavrik.test>");
  EXPECT_EQ(data[1], "Subject: Hello");
  EXPECT_EQ(data[2], "To: \"Receiver\" <rcpt@example.org>");
  EXPECT_EQ(data[3], "Cc: cc@example.org");
  EXPECT_EQ(data[4], "Content-Type: text/plain; charset=windows-1252");
  EXPECT_EQ(data[5], "Content-Transfer-Encoding: 7bit");
  EXPECT_EQ(data[6], "MIME-Version: 1.0");
  EXPECT_EQ(data[7].substr(0, 6), "Date: ");
  EXPECT_EQ(data[8], "X-Custom: yes");
  EXPECT_EQ(data[9], "X-RemoteHost: 127.0.0.1");  // X-MaxRetries stays out
  EXPECT_EQ(data[10], "");
  EXPECT_EQ(std::vector<std::string>(data.begin() + 11, data.end()),
            (std::vector<std::string>{"..", "line", "...two", "end"}));
  // A Bcc recipient may show up in the RCPT command, but in no line of the message itself, where
  // the other recipients would see it.
  for (const auto& l : data) EXPECT_EQ(l.find("hidden"), std::string::npos);
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorCode"), u"");
  // Send opened this connection itself and therefore also closed it.
  EXPECT_FALSE(smtp->Connected);
  EXPECT_TRUE(trace.Has("Mail relayed successfully Sender[sender@tavrik.test] Receiver[rcpt@example.org]"));
  EXPECT_TRUE(trace.Has("Send2 Exiting - Sender[sender@tavrik.test] Receiver[rcpt@example.org]"));
}

// A refusal by the server is both thrown and written into the mail's headers. The level is the
// first digit of the reply code, so 550 gives 5, and the context names the step that failed.
TEST(SmtpRelay, RejectedRecipientIsRecorded) {
  SmtpPeer peer(Replies{{"RCPT", "550 5.1.1 no such user"}});
  auto smtp = RelayTo(peer.port());
  TraceCapture trace;
  EXPECT_EQ(SendError(*smtp), "550 5.1.1 no such user");
  const TWideStrings& h = smtp->Headers;
  EXPECT_EQ(h.GetValue(u"X-ErrorCode"), u"550");
  EXPECT_EQ(h.GetValue(u"X-ErrorLevel"), u"5");
  EXPECT_EQ(h.GetValue(u"X-ErrorLevelRetry"), u"5");
  EXPECT_EQ(h.GetValue(u"X-ErrorContext"), u"RCPT_REJECTED");
  EXPECT_EQ(h.GetValue(u"X-ErrorMessage"), u"550 5.1.1 no such user");
  // MaxRetries is empty in this trace because the mail carries no X-MaxRetries header.
  EXPECT_TRUE(
      trace.Has("Send2 Exception RemoteHost[127.0.0.1] ErrorContext[RCPT_REJECTED] ErrorCode[550] "
                "ErrorLevel[5] MaxRetries[] Sender[sender@tavrik.test] Receiver[rcpt@example.org] - "
                "550 5.1.1 no such user"));
  // The session still ends with QUIT after the refusal, and once that has arrived it is certain
  // that no DATA came before it.
  WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
  EXPECT_FALSE(peer.Received("DATA"));
}

// The recipient check covers the To, Cc and Bcc lists together and comes before the connect, so
// the peer counts no connection. It is recorded with level 5, like a permanent rejection by a
// server.
TEST(SmtpRelay, AMailWithoutRecipientsIsRefusedBeforeConnecting) {
  SmtpPeer peer;
  auto smtp = RelayTo(peer.port());
  smtp->ToList.Clear();
  EXPECT_EQ(SendError(*smtp),
            "TXMLSMTP.Send - sender@tavrik.test -> no recipient: the mail has no To, Cc or Bcc address");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"NO_RECIPIENT");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorLevel"), u"5");
  EXPECT_EQ(peer.connections(), 0);
  // One recipient anywhere (here Bcc) is enough.
  smtp->BccList.Add(u"hidden@example.org=");
  // The same object is sent again, so the error headers left by the refused attempt must not stand
  // in the way of a valid one.
  EXPECT_EQ(SendError(*smtp), "");
  EXPECT_TRUE(peer.Received("RCPT TO:<hidden@example.org>"));
}

// Lets each step of the session fail in turn. A 5xx reply becomes the exception's message itself,
// while other unexpected replies raise the general "Unsuccessfull" text and keep their details in
// the headers.
TEST(SmtpRelay, FailuresOfEachStep) {
  struct Case {
    // Maps a step to the reply the peer gives there; "." stands for the reply to the end of the
    // message.
    std::map<std::string, std::string> replies;
    const char* error;
    // Empty where no error is recorded. The circular relaying case shows that this is separate
    // from the exception: Send returns normally, yet 554 stays in the headers.
    const char16_t* code;
    const char16_t* level;
    const char16_t* context;
  } cases[] = {
      {{{"GREETING", "554 no service here"}}, "554 no service here", u"554", u"5", u"CONNECT_FAILED"},
      {{{"GREETING", "554 no service 220"}}, "", u"", u"", u""},  // "220" anywhere passes
      {{{"HELO", "501 bad helo"}}, "501 bad helo", u"501", u"5", u"HELO_FAILED"},
      {{{"MAIL", "451 try later"}},
       "TXMLSMTP.Send - sender@tavrik.test -> rcpt@example.org Unsuccessfull",
       u"451",
       u"4",
       u"MAIL_REJECTED"},
      {{{"DATA", "250 not what you want"}},
       "TXMLSMTP.Send - sender@tavrik.test -> rcpt@example.org Unsuccessfull",
       u"250",
       u"2",
       u"DATA_FAILED"},
      {{{".", "554 5.7.1 spam"}}, "554 5.7.1 spam", u"554", u"5", u"END_FAILED"},
      {{{".", "554 Circular Relaying Detected"}}, "", u"554", u"5", u"END_FAILED"},  // counts as delivered
      {{{"RSET", "500 what"}}, "", u"", u"", u""},                                   // any reply to RSET will do
  };
  for (const auto& c : cases) {
    // Each case gets its own peer and mail, so headers recorded by one case cannot satisfy the
    // checks of the next.
    SmtpPeer peer(c.replies);
    auto smtp = RelayTo(peer.port());
    EXPECT_EQ(SendError(*smtp), c.error) << c.error;
    EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorCode"), c.code) << c.error;
    EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorLevel"), c.level) << c.error;
    EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), c.context) << c.error;
  }
}

// Covers failures in which the server sends no code at all. The refused connection is recorded as
// 400 with level 4, which puts it among the transient errors that are worth another try.
TEST(SmtpRelay, RelayDownAndReplyNeverComing) {
  RefusedPort refused;
  auto smtp = RelayTo(refused.port());
  EXPECT_EQ(SendError(*smtp), "TXMLSMTP.Send - sender@tavrik.test -> rcpt@example.org Unsuccessfull");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorMessage"), u"WSAECONNREFUSED");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorCode"), u"400");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorLevelRetry"), u"4");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"CONNECT_FAILED");

  // Accepts the connection but sends no greeting. The read keeps the connection open until the
  // client gives up, so the client runs into its time limit and not into a closed socket.
  ScriptedPeer silent([](PeerConnection& c) {
    std::string line;
    c.ReadLine(line);
  });
  auto waiting = RelayTo(silent.port());
  // The limit applies to each wait for data, and the receiver waits several times before it gives
  // up, so a small value keeps the test short.
  waiting->Timeout = 100;
  SendError(*waiting);
  EXPECT_EQ(waiting->Headers.GetValue(u"X-ErrorMessage"), u"TXMLSocket.ReceiveLn2 - \r\nERR_NOT_READY_TO_READ");
  EXPECT_EQ(waiting->Headers.GetValue(u"X-ErrorContext"), u"CONNECT_FAILED");
}

// The peer must see user name and password in base64, while the trace may hold neither the
// password nor either encoded form, since base64 is trivially reversed.
TEST(SmtpRelay, AuthLoginSendsBase64AndNeverTracesTheSecrets) {
  SmtpPeer peer;
  auto smtp = RelayTo(peer.port());
  smtp->UserName = u"mailuser";
  smtp->Password = u"s3cret-Pa55";
  TraceCapture trace;
  smtp->Send();
  WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
  EXPECT_TRUE(peer.Received("AUTH LOGIN"));
  EXPECT_TRUE(peer.Received("bWFpbHVzZXI="));      // mailuser
  EXPECT_TRUE(peer.Received("czNjcmV0LVBhNTU="));  // s3cret-Pa55
  const std::string all = trace.All();
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find("czNjcmV0LVBhNTU="), std::string::npos);
  EXPECT_EQ(all.find("bWFpbHVzZXI="), std::string::npos);
  // One masked line for the user name and one for the password: the writes are still traced, with
  // asterisks in place of the text.
  EXPECT_EQ(trace.Count("Write to: 127.0.0.1 ********"), 2);
  EXPECT_FALSE(smtp->Authenticated);  // Quit ends the session
}

// The exception is raised in Authenticate, which puts its own name in front of the reply. Code and
// level must still come from the reply, 535 and 5, and the context must stay LOGIN_REJECTED when
// Send passes the error on.
TEST(SmtpRelay, RejectedLoginKeepsItsContext) {
  SmtpPeer peer(Replies{{"AUTH3", "535 5.7.8 bad credentials"}});
  auto smtp = RelayTo(peer.port());
  smtp->UserName = u"u";
  smtp->Password = u"p";
  EXPECT_EQ(SendError(*smtp), "TXMLSMTP.Authenticate - \r\n535 5.7.8 bad credentials");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"LOGIN_REJECTED");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorCode"), u"535");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorLevel"), u"5");
}

// A line break inside a value would end the current line early and turn the rest into a header or
// command of its own. Values from the caller are refused, while a recorded server reply is
// flattened.
TEST(SmtpRelay, LineBreaksNeverReachTheWire) {
  {  // in a header value given by the caller
    SmtpPeer peer;
    auto smtp = RelayTo(peer.port());
    // Sent as it stands, this would add a Bcc header line. The failure comes while the headers are
    // written, after DATA, so the closing dot must be held back or the server would accept half a
    // message.
    smtp->Subject = u"Hello\r\nBcc: victim@example.org";
    EXPECT_EQ(SendError(*smtp), "TXMLSMTP.Send - sender@tavrik.test -> rcpt@example.org Unsuccessfull");
    EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"HEADER_FAILED");
    WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
    EXPECT_FALSE(peer.ReceivedPrefix("Bcc:"));
    EXPECT_FALSE(peer.Received("."));  // the message was never ended
  }
  {  // in an address
    SmtpPeer peer;
    auto smtp = RelayTo(peer.port());
    // The address closes its bracket early and carries a complete second RCPT command. It has to
    // fail as a rejected recipient before any part of that second command is sent.
    smtp->AddTo(u"x@example.org>\r\nRCPT TO:<evil@example.org", u"");
    SendError(*smtp);
    EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"RCPT_REJECTED");
    WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
    EXPECT_FALSE(peer.Received("RCPT TO:<evil@example.org>"));
  }
  {  // a recorded multi-line reply goes out on one header line
    SmtpPeer peer;
    auto smtp = RelayTo(peer.port());
    // Server replies can span several lines, so here the mail must still go out. Each CR and LF
    // becomes a space, and the two line breaks leave four spaces between the parts.
    smtp->Headers.SetValue(u"X-ErrorMessage", u"451-first\r\n\r\n451 second");
    smtp->Send();
    WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
    EXPECT_TRUE(peer.Received("X-ErrorMessage: 451-first    451 second"));
  }
}

// A connection made by the caller belongs to the caller: Send uses it and leaves it open, and Quit
// has to be called explicitly. Both mails therefore go through a single connection.
TEST(SmtpRelay, ConnectionOpenedByTheCallerStaysOpen) {
  SmtpPeer peer;
  auto smtp = RelayTo(peer.port());
  smtp->Connect();
  ASSERT_TRUE(smtp->Connected);
  smtp->Send();
  // Clear empties the mail for the next one but keeps the connection, so sender and recipient have
  // to be set again before the second Send.
  smtp->Clear();
  smtp->FromAddress = u"second@tavrik.test";
  smtp->AddTo(u"other@example.org", u"");
  smtp->Send();
  EXPECT_TRUE(smtp->Connected);
  smtp->Quit();
  WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(peer.Received("MAIL FROM:<second@tavrik.test>"));
}

// With direct mail, an exchanger that points back to this machine is refused before any
// connection, unless AllowLocalMX is set. A literal IP address after the @ is taken as the
// exchanger itself, so these two cases work without a DNS server.
TEST(SmtpDirect, LocalExchangersAreRefused) {
  struct Case {
    const char16_t* to;
    const char* error;
  } cases[] = {
      {u"a@127.0.0.2", "127.0.0.2 is invalid for MX address"},
      {u"a@127.0.0.1", "127.0.0.1 is invalid for MX address"},
  };
  for (const auto& c : cases) {
    TXMLSMTP smtp;
    smtp.DirectMail = true;
    smtp.FromAddress = u"s@tavrik.test";
    smtp.AddTo(c.to, u"");
    EXPECT_EQ(SendError(smtp), c.error);
    EXPECT_EQ(smtp.Headers.GetValue(u"X-ErrorContext"), u"INVALID_MX");
    EXPECT_EQ(smtp.Headers.GetValue(u"X-ErrorCode"), u"400");
  }
  // localhost as an exchanger of a resolved domain
  UdpPeer dns([](const std::string& q) { return Reply(q, 1, 0, MX("d.test", 1, "localhost")); }, "127.0.0.1", 0);
  DnsPortScope port(dns.port());
  EXPECT_EQ(SendError(*DirectTo(u"a@d.test")), "localhost is invalid for MX address");
}

TEST(SmtpDirect, SecondExchangerDeliversAfterATransientFailure) {
  SmtpPeer first(Replies{{"MAIL", "451 4.3.0 try again later"}}, "127.0.0.3");
  ASSERT_TRUE(first.ok());
  // Both peers listen on the same port at different loopback addresses, because the mail has one
  // Port for every exchanger it tries.
  SmtpPeer second({}, "127.0.0.2", first.port());
  ASSERT_TRUE(second.ok());
  UdpPeer dns(
      [](const std::string& q) {
        // The records come in the opposite order of their preferences, so a sender that took them
        // as they arrive would try the wrong host first.
        return Reply(q, 2, 2,
                     MX("mail.d.test", 10, "mx1.d.test") + MX("mail.d.test", 5, "mx2.d.test") +
                         A("mx1.d.test", 127, 0, 0, 2) + A("mx2.d.test", 127, 0, 0, 3));
      },
      "127.0.0.1", 0);
  DnsPortScope port(dns.port());
  auto smtp = RelayTo(first.port());
  // RelayTo filled in a relay and a recipient; both are removed so that the exchangers of the new
  // recipient's domain decide where the mail goes.
  smtp->Host.clear();
  smtp->ToList.Clear();
  // The mixed case checks that the domain is lowercased for the lookup, as the trace below shows.
  smtp->AddTo(u"someone@Mail.D.test", u"");
  smtp->DirectMail = true;
  smtp->DNS = u"127.0.0.1";
  smtp->AllowLocalMX = true;
  TraceCapture trace;
  smtp->Send();
  WaitUntil([&] { return second.Received("QUIT"); }, std::chrono::milliseconds(3000));
  EXPECT_EQ(smtp->Headers.GetValue(u"X-RemoteHost"), u"127.0.0.2");
  EXPECT_EQ(smtp->Host, u"127.0.0.2");
  EXPECT_TRUE(trace.Has("Send2 Exception RemoteHost[127.0.0.3] ErrorContext[MAIL_REJECTED] ErrorCode[451]"));
  EXPECT_TRUE(trace.Has("Resolving MX for Domain[mail.d.test] resolved to RemoteHost[127.0.0.3,127.0.0.2]"));
  const auto data = second.Data();
  // Compares whole lines at any position. The delivered message carries the error of the failed
  // first attempt along with the host that finally took it.
  auto has = [&](const std::string& l) { return std::find(data.begin(), data.end(), l) != data.end(); };
  EXPECT_TRUE(has("X-ErrorCode: 451"));
  EXPECT_TRUE(has("X-ErrorLevel: 4"));
  EXPECT_TRUE(has("X-ErrorMessage: 451 4.3.0 try again later"));
  EXPECT_TRUE(has("X-RemoteHost: 127.0.0.2"));
}

// A 5xx reply is final for the recipient, so asking the next exchanger would be pointless and the
// second peer must see no connection.
TEST(SmtpDirect, PermanentRejectionStopsAtTheFirstExchanger) {
  SmtpPeer first(Replies{{"RCPT", "550 5.1.1 unknown"}}, "127.0.0.3");
  SmtpPeer second({}, "127.0.0.2", first.port());
  ASSERT_TRUE(first.ok() && second.ok());
  UdpPeer dns(
      [](const std::string& q) {
        return Reply(q, 2, 2,
                     MX("d.test", 10, "mx1.d.test") + MX("d.test", 5, "mx2.d.test") + A("mx1.d.test", 127, 0, 0, 2) +
                         A("mx2.d.test", 127, 0, 0, 3));
      },
      "127.0.0.1", 0);
  DnsPortScope port(dns.port());
  auto direct = DirectTo(u"a@d.test");
  TXMLSMTP& smtp = *direct;
  smtp.Port = IntToStrW(first.port());
  smtp.AllowLocalMX = true;
  EXPECT_EQ(SendError(smtp), "550 5.1.1 unknown");
  EXPECT_EQ(second.connections(), 0);

  // Every exchanger failing transiently ends in the summary.
  SmtpPeer busy1(Replies{{"GREETING", "421 busy"}}, "127.0.0.3", FreePort());
  ASSERT_TRUE(busy1.ok());
  SmtpPeer busy2(Replies{{"GREETING", "421 busy"}}, "127.0.0.2", busy1.port());
  ASSERT_TRUE(busy2.ok());
  smtp.Port = IntToStrW(busy1.port());
  TraceCapture trace;
  EXPECT_EQ(SendError(smtp), "TXMLSMTP.Send - s@tavrik.test -> a@d.test All MX tried unsuccessfully");
  EXPECT_TRUE(trace.Has("Send2 Sender[s@tavrik.test] Receiver[a@d.test] All MX tried unsuccessfully"));
  // One connection each: every exchanger is tried once within a single Send.
  EXPECT_EQ(busy1.connections() + busy2.connections(), 2);
}

// A domain without records counts as permanent and is recorded as 500. With no DNS server
// configured the failure comes earlier, and DNS_FAILED replaces the context left by the first
// attempt.
TEST(SmtpDirect, UnknownDomainAndNoDNS) {
  UdpPeer dns([](const std::string& q) { return Reply(q, 0, 0, "", 3); }, "127.0.0.1", 0);
  DnsPortScope port(dns.port());
  auto smtp = DirectTo(u"a@none.test");
  EXPECT_EQ(SendError(*smtp), "DNS resolution failed for Domain none.test");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"MX_FAILED");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorCode"), u"500");
  smtp->DNS.clear();
  EXPECT_EQ(SendError(*smtp), "XMLSMTP.ResolveMX - DNS is empty");
  EXPECT_EQ(smtp->Headers.GetValue(u"X-ErrorContext"), u"DNS_FAILED");
}

// The header is counted down before OnError is called, so a start value of 3 gives the handler 2,
// 1 and 0, which makes three attempts. At 0 the thread gives up and frees itself.
TEST(SmtpThread, RetriesAsOftenAsTheHeaderAllows) {
  TraceCapture trace;
  std::vector<WideString> retries;
  RefusedPort refused;
  // Allocated with new and not deleted here, because the thread frees itself at its end.
  auto* thread = new TXMLSMTPThread();
  thread->SMTP.Own(RelayTo(refused.port()));
  thread->SMTP->Headers.SetValue(u"X-MaxRetries", u"3");
  // Runs on the mail thread. The vector needs no lock, as the test reads it after RunToEnd has
  // seen the thread finish.
  thread->OnError = [&](TXMLSMTPThread* sender, const Exception& e) {
    EXPECT_EQ(e.Message(), u"TXMLSMTP.Send - sender@tavrik.test -> rcpt@example.org Unsuccessfull");
    retries.push_back(sender->SMTP->Headers.GetValue(u"X-MaxRetries"));
  };
  thread->OnSuccess = [&](TXMLSMTPThread*) { ADD_FAILURE() << "delivered"; };
  ASSERT_TRUE(RunToEnd(thread));
  EXPECT_EQ(retries, (std::vector<WideString>{u"2", u"1", u"0"}));
  EXPECT_EQ(trace.Count("Send2 Sender[sender@tavrik.test] MaxRetries=0 -> will exit. Mail not sent."), 1);
  // In this trace the ErrorCode brackets hold the context text and not the numeric code.
  EXPECT_TRUE(trace.Has("TXMLSMTPThread.Execute - Handling exception ErrorCode[CONNECT_FAILED]"));
}

TEST(SmtpThread, DeliversInTheBackground) {
  SmtpPeer peer;
  // Atomic, because OnSuccess increments it on the mail thread while the test reads it on its own.
  std::atomic<int> successes{0};
  auto* thread = new TXMLSMTPThread();
  thread->SMTP.Own(RelayTo(peer.port()));
  thread->OnSuccess = [&](TXMLSMTPThread*) { ++successes; };
  ASSERT_TRUE(RunToEnd(thread));
  EXPECT_EQ(successes, 1);
  WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
  EXPECT_TRUE(peer.Received("."));
}

// What a mail reader makes of the message: 8-bit text of the code page, a
// line longer than SMTP allows, and a subject and names beyond ASCII.
TEST(SmtpMime, AMailReaderReadsTheTextTheNamesAndTheSubject) {
  if (!PythonInstalled()) TAVRIK_MISSING() << "python3 is not installed (scripts/setup installs it)";
  struct TCase {
    const char16_t* contentType;
    // In the first case the literal is split after \xE9, because a hex escape takes in every hex
    // digit that follows and would swallow the letter e.
    std::string body;      // Windows-1252 bytes
    // Byte 0x80 is the euro sign in Windows-1252. The reader also shows one more line break at the
    // end than the body had, which is why the first text ends in two.
    std::string text;      // what the reader shows (UTF-8)
    std::string type;      // its content type
    // Short ASCII lines go out as 7bit. Bytes above 0x7F need quoted-printable, and so does the
    // line of more than 1200 characters, since it would break the limit of 998.
    std::string encoding;  // the transfer encoding
  } cases[] = {
      {u"",
       "Cr\xE8me br\xFBl\xE9"
       "e \x80 5\r\n.dot = sign\r\n",
       "Cr\u00e8me br\u00fbl\u00e9e \u20ac 5\n.dot = sign\n\n", "text/plain", "quoted-printable"},
      {u"text/html", "<p>" + std::string(1200, 'x') + "</p>", "<p>" + std::string(1200, 'x') + "</p>\n", "text/html",
       "quoted-printable"},
      {u"text/html; charset=windows-1252", "<p>plain</p>", "<p>plain</p>\n", "text/html", "7bit"},
  };
  for (const TCase& c : cases) {
    SmtpPeer peer;
    auto smtp = RelayTo(peer.port());
    smtp->ContentType = c.contentType;
    smtp->FromName = u"Ren\u00e9e Fran\u00e7ois";
    // The forty accented letters alone take 80 bytes, more than one encoded word holds, so the
    // reader must join several words without gaps.
    smtp->Subject = u"Un pr\u00e9sent pour vous \u2013 " + WideString(40, u'\u00e9');
    smtp->Body = c.body;
    smtp->Send();
    WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
    for (const std::string& line : peer.Data()) {
      EXPECT_LE(line.size(), 998u);
      // The cast matters where char is signed: a byte above 0x7F would be negative there and pass
      // the comparison.
      for (char ch : line) EXPECT_LT(uint8_t(ch), 0x80) << line;
    }
    const ReadMail mail = ReadWithPython(peer.Data());
    ASSERT_TRUE(mail.ok) << mail.error;
    EXPECT_EQ(mail.text, c.text);
    EXPECT_EQ(mail.fields.at("content-type"), c.type);
    // Holds for each case, including those that name no charset, so windows-1252 is what the mail
    // declares by default.
    EXPECT_EQ(mail.fields.at("charset"), "windows-1252");
    EXPECT_EQ(mail.fields.at("cte"), c.encoding);
    EXPECT_EQ(mail.fields.at("mime-version"), "1.0");
    EXPECT_EQ(mail.fields.at("subject"), "Un pr\u00e9sent pour vous \u2013 " + U8(WideString(40, u'\u00e9')));
    EXPECT_EQ(mail.fields.at("from"), "Ren\u00e9e Fran\u00e7ois <sender@tavrik.test>");
    EXPECT_EQ(mail.fields.at("to"), "Receiver <rcpt@example.org>");
  }
}

// A mail with files: the reader shows the body as the first part and saves
// each file under its name with its bytes as they were.
TEST(SmtpMime, AttachmentsReachTheReaderByteForByte) {
  if (!PythonInstalled()) TAVRIK_MISSING() << "python3 is not installed (scripts/setup installs it)";
  // Starts with lines that consist of dots and with a bare LF, which dot stuffing or line ending
  // conversion could alter. The 600 bytes that follow run through all 256 values twice and then
  // through the first 88 again.
  std::string pdf = "%PDF-1.4\r\n.\r\n..\n";
  for (int i = 0; i < 600; ++i) pdf += char(i % 256);
  struct TCase {
    const char16_t* contentType;
    std::string body;
    std::string text;
    std::string encoding;
  } cases[] = {
      {u"text/html", "<p>The page is attached.</p>", "<p>The page is attached.</p>", "7bit"},
      {u"", "Cr\xE8me\r\n.dot", "Cr\u00e8me\n.dot", "quoted-printable"},
  };
  for (const TCase& c : cases) {
    SmtpPeer peer;
    auto smtp = RelayTo(peer.port());
    smtp->ContentType = c.contentType;
    smtp->Body = c.body;
    // The directory part of the name is dropped and each quote becomes an underscore, so the
    // reader sees "List _1_.pdf".
    smtp->Attachments.push_back({u"..\\List \"1\".pdf", u"application/pdf", pdf});
    // Without a name and type the file arrives as "attachment" with the type
    // application/octet-stream.
    smtp->Attachments.push_back({u"", u"", "plain bytes"});
    smtp->Send();
    WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(3000));
    for (const std::string& line : peer.Data()) {
      EXPECT_LE(line.size(), 998u);
      for (char ch : line) EXPECT_LT(uint8_t(ch), 0x80) << line;
    }
    const ReadMail mail = ReadWithPython(peer.Data());
    ASSERT_TRUE(mail.ok) << mail.error;
    EXPECT_EQ(mail.fields.at("mime-version"), "1.0");
    EXPECT_EQ(mail.fields.at("content-type"), c.contentType[0] ? "text/html" : "text/plain");
    EXPECT_EQ(mail.fields.at("charset"), "windows-1252");
    EXPECT_EQ(mail.fields.at("cte"), c.encoding);
    // As a part of a multipart message the body gains no extra line break at its end, unlike the
    // single-part mails of the test above.
    EXPECT_EQ(mail.text, c.text);
    ASSERT_EQ(mail.attachments.size(), 2u);
    EXPECT_EQ(mail.attachments[0].contentType, "application/pdf");
    EXPECT_EQ(mail.attachments[0].fileName, "List _1_.pdf");
    EXPECT_EQ(mail.attachments[0].data, pdf);
    EXPECT_EQ(mail.attachments[1].contentType, "application/octet-stream");
    EXPECT_EQ(mail.attachments[1].fileName, "attachment");
    EXPECT_EQ(mail.attachments[1].data, "plain bytes");
  }
}

// Takes the port and the mailbox file from the environment and needs both. The message is checked
// as the server stored it, after it has undone the dot stuffing.
TEST(SmtpExim, ARealMailServerReceivesTheMessage) {
  const char* port = std::getenv("TAVRIK_SMTP_PORT");
  const char* mailbox = std::getenv("TAVRIK_SMTP_MAILBOX");
  if (!port || !mailbox) TAVRIK_MISSING() << "TAVRIK_SMTP_PORT is not set (Exim not started by scripts/test)";
  auto smtp = RelayTo(uint16_t(std::atoi(port)));
  smtp->Timeout = 5000;
  // Process id and tick count make the subject unique, so mails left in the mailbox by earlier
  // runs do not match.
  const std::string marker = "tavrik-" + std::to_string(getpid()) + "-" + std::to_string(GetTickCount64());
  smtp->Subject = W(marker);
  smtp->Body = "first line\r\n.\r\n.leading dot\r\nlast line";
  smtp->Send();
  std::string text;
  // Reads the file anew on each round. Waiting for the last body line as well as the marker avoids
  // judging a message that is still being written. A timeout shows up in the check for the subject
  // below.
  WaitUntil(
      [&] {
        std::ifstream in(mailbox, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        return text.find(marker) != std::string::npos && text.find("last line") != std::string::npos;
      },
      std::chrono::milliseconds(10000));
  const size_t at = text.find("Subject: " + marker);
  ASSERT_NE(at, std::string::npos) << text;
  // Starting at this mail's subject keeps the body check away from older messages. The From line
  // comes before the subject, so it is looked for in the whole text.
  const std::string message = text.substr(at);
  EXPECT_NE(message.find("\n.\n.leading dot\nlast line"), std::string::npos) << message;
  EXPECT_NE(text.find("From: \"Sender\" <sender@tavrik.test>"), std::string::npos);
}
