// SMTP replies: single and multi-line replies read one by one, and a whole
// conversation (authentication, envelope, data, quit) against the input
// as the server's side.
#include "fuzz/FuzzTarget.h"
#include "fuzz/Peer.h"
#include "net/XMLSMTP.h"

TAVRIK_FUZZ_TARGET(SmtpReply) {
  fuzz::Input in(Data, Size);
  const uint8_t mode = in.Byte();
  const std::string replies = in.Bytes(60000);
  TXMLSMTP smtp;
  smtp.Timeout = 2000;
  fuzz::Peer peer(smtp, replies);
  if (mode & 1) {
    static const char16_t* kExpected[] = {u"250", u"220,250", u"354", u"", u"2,3"};
    fuzz::Peer::Pump(smtp, peer, [&] {
      WideString reply, code;
      try {
        smtp.ReadReply(kExpected[(mode >> 1) % 5], (mode & 2) != 0, reply, code);
      } catch (const Exception&) {}
      return true;
    });
    return;
  }
  smtp.Host = u"127.0.0.1";
  smtp.FromAddress = u"from@example.test";
  smtp.FromName = u"From";
  smtp.AddTo(u"to@example.test", u"To");
  if (mode & 2) smtp.AddCc(u"cc@example.test", u"");
  if (mode & 4) {
    smtp.UserName = u"user";
    smtp.Password = u"secret";
  }
  smtp.Subject = u"Subject";
  smtp.Body = "line one\r\n.line two\r\n";
  smtp.Send();
  smtp.Quit();
}
