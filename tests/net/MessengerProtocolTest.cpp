// The messaging vocabulary and the text functions of the messenger.
#include <gtest/gtest.h>

#include "net/XMLMessenger.h"
#include "platform/win/WideStrings.h"

namespace {

// Copies the pieces into a vector so that one comparison covers their number, their order and the
// empty ones.
std::vector<std::string> Split(const char16_t* text) {
  TWideStrings list;
  SplitText(text, u' ', list);
  std::vector<std::string> r;
  for (int i = 0; i < list.Count(); ++i) r.push_back(U8(list[i]));
  return r;
}

}  // namespace

TEST(MessengerTables, CommandsErrorsAndStatuses) {
  // The size and both ends catch a word added to or dropped from the table; two words swapped in
  // the middle would still pass.
  EXPECT_EQ(MSNCommands().size(), 30u);
  EXPECT_EQ(MSNCommands().front(), u"ACK");
  EXPECT_EQ(MSNCommands().back(), u"XFR");
  // A leading blank, lower case and a trailing line end do not keep a word from being recognised.
  EXPECT_TRUE(IsMSNCommand(u" usr\r\n"));
  EXPECT_FALSE(IsMSNCommand(u"HELO"));

  EXPECT_EQ(MSNErrorText(u"200"), u"Syntax error.");
  EXPECT_EQ(MSNErrorText(u"500"), u"Internal Server Error.");
  EXPECT_EQ(MSNErrorText(u"717"), u"Bad Friend File.");
  EXPECT_EQ(MSNErrorText(u"921"), u"Already logged in.");
  // A code missing from the table and an empty code share one fallback text, so a caller gets
  // something to report in both cases.
  EXPECT_EQ(MSNErrorText(u"928"), u"Unknown error code");
  EXPECT_EQ(MSNErrorText(u""), u"Unknown error code");

  // The array must stand in the order of the enum, because the loop casts its index: NLN has to be
  // 0 and LUN 8. Inserting a status in the middle of either breaks both directions of the mapping.
  const char16_t* codes[] = {u"NLN", u"FLN", u"HDN", u"BSY", u"IDL", u"BRB", u"AWY", u"PHN", u"LUN"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(MSNStatusFromCode(codes[i]), TMSNStatus(i));
    EXPECT_EQ(MSNStatusCode(TMSNStatus(i)), codes[i]);
  }
  // Unknown codes count as offline. Unlike the command words above, status codes are matched with
  // their case, so "nln" is unknown too.
  EXPECT_EQ(MSNStatusFromCode(u"XYZ"), msFLN);
  EXPECT_EQ(MSNStatusFromCode(u"nln"), msFLN);
}

TEST(MessengerTables, ErrorCodeWords) {
  struct Case {
    const char16_t* word;
    bool digits;
  } cases[] = {
      {u"500", true},  {u"500\r\n", true}, {u"\r\n", true},  {u"", true},
      {u"50a", false}, {u"USR", false},    {u" 500", false},
  };
  // A word passes when no character before the line end is something other than a digit, which
  // lets an empty word and a bare line end through. That is why the messenger reports a blank line
  // as a server error with id 0. A leading blank is enough to fail.
  for (const auto& c : cases) EXPECT_EQ(IsMSNErrorCode(c.word), c.digits) << U8(c.word);
}

TEST(MessengerText, SplitFirstWordAndPayloadLength) {
  EXPECT_EQ(Split(u"a b"), (std::vector<std::string>{"a", "b"}));
  // There is one piece more than there are separators: empty text gives one empty piece, and two
  // blanks in a row give an empty piece between them.
  EXPECT_EQ(Split(u""), (std::vector<std::string>{""}));
  EXPECT_EQ(Split(u"a "), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(Split(u"a  b"), (std::vector<std::string>{"a", "", "b"}));

  EXPECT_EQ(MSNFirstWord(u"VER 1 MSNP8\r\n"), u"VER");
  // The word ends at a blank. Without one the whole line comes back, line end included.
  EXPECT_EQ(MSNFirstWord(u"VER\r\n"), u"VER\r\n");

  EXPECT_EQ(MSNPayloadLength(u"MSG a b 134\r\n"), 134);
  // A missing, non-numeric or negative length raises instead of returning a number, so callers
  // have to be ready for EConvertError.
  EXPECT_THROW(MSNPayloadLength(u"MSG a b\r\n"), EConvertError);
  EXPECT_THROW(MSNPayloadLength(u"MSG a b x\r\n"), EConvertError);
  EXPECT_THROW(MSNPayloadLength(u"MSG a b -4\r\n"), EConvertError);
}

TEST(MessengerText, MimeParts) {
  const WideString payload =
      u"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nX-A: b: c\r\n\r\nline1\r\nline2";
  EXPECT_EQ(MimeHeaderPart(payload), u"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nX-A: b: c\r\n");
  // The payload ends in "line2" without a line end, yet the body gets one. Texts delivered by a
  // session carry the same two extra characters.
  EXPECT_EQ(MimeBodyPart(payload), u"line1\r\nline2\r\n");
  EXPECT_EQ(MimeVersion(payload), u"1.0");
  EXPECT_EQ(MimeContentType(payload), u"text/plain");
  EXPECT_EQ(MimeCharset(payload), u"UTF-8");
  // The value starts after the first ": " and may hold another.
  EXPECT_EQ(MimeHeaderValue(payload, u"X-A"), u"b: c");
  EXPECT_EQ(MimeHeaderValue(payload, u"mime-version"), u"");  // names are case-sensitive
  EXPECT_EQ(MimeHeaderValue(payload, u"Absent"), u"");

  // Without a charset parameter the result is the content type, not an empty string, so an empty
  // result cannot serve as the test for a missing charset.
  EXPECT_EQ(MimeCharset(u"Content-Type: text/plain\r\n\r\n"), u"text/plain");
  EXPECT_EQ(MimeCharset(u"Content-Type: text/plain; charset=ISO-8859-1\r\n\r\n"), u"ISO-8859-1");
  // A line without a colon ends the search and is the value.
  EXPECT_EQ(MimeHeaderValue(u"A: 1\r\nbroken\r\nB: 2\r\n\r\n", u"B"), u"broken");
  // Without an empty line everything is header.
  EXPECT_EQ(MimeBodyPart(u"A: 1\r\nB: 2"), u"");
}

TEST(MessengerText, DisplayNameEscapes) {
  EXPECT_EQ(MSNEncode(u"Joe Bloggs [away]"), u"Joe%20Bloggs%20%5Baway%5D");
  EXPECT_EQ(MSNDecode(u"Joe%20Bloggs%20%5Baway%5D"), u"Joe Bloggs [away]");
  // These are the 15 characters that get escaped. The percent sign has to be among them, or
  // decoding could not restore a name that contains one.
  const WideString all = u" \"#%<>[\\]^`{|}~";
  EXPECT_EQ(MSNEncode(all), u"%20%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E");
  EXPECT_EQ(MSNDecode(MSNEncode(all)), all);
  EXPECT_EQ(MSNEncode(u"é_a-b"), u"é_a-b");

  // A complete escape outside the encoder's own set disappears: "a%41b" loses its middle, and
  // "%3c" is dropped because the encoder writes upper-case digits. An escape cut off by the end of
  // the text stays as it is.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"a%20", u"a "}, {u"a%41b", u"ab"}, {u"50%", u"50%"}, {u"5%2", u"5%2"}, {u"%3c", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(MSNDecode(c.in), c.out) << U8(c.in);
}

TEST(MessengerText, HeadersCommaListsAndHosts) {
  const WideString headers = u"HTTP/1.1 200 OK\r\npassporturls: DARealm=Passport.Net,DALogin=login.example/l.srf\r\n";
  // Header names are matched here without regard to case, unlike the names of MIME headers.
  EXPECT_EQ(HeaderLineValue(headers, u"PassportURLs"), u"DARealm=Passport.Net,DALogin=login.example/l.srf");
  EXPECT_EQ(HeaderLineValue(headers, u"Location"), u"");
  EXPECT_EQ(CommaValue(u"DARealm=Passport.Net,DALogin=login.example/l.srf", u"DALogin"), u"login.example/l.srf");
  // A value runs from the first "=" to the next comma, so it may contain "=" and "&". Its quotes
  // are kept.
  EXPECT_EQ(CommaValue(u"a=1,from-PP='t=x&p=y',b=2", u"from-PP"), u"'t=x&p=y'");
  EXPECT_EQ(CommaValue(u"a=1", u"b"), u"");
  // The port stays with the host, as the Host header of the Passport request needs it.
  EXPECT_EQ(UrlHost(u"https://login.example:8443/ppsecure/l.srf"), u"login.example:8443");
  EXPECT_EQ(UrlHost(u"https://login.example"), u"login.example");

  // A missing or empty port becomes 1863. The split is at the first colon, so "h:1:2" leaves "1:2"
  // as the port.
  struct Case {
    const char16_t* in;
    const char16_t* host;
    const char16_t* port;
  } cases[] = {
      {u"10.0.0.1", u"10.0.0.1", u"1863"},
      {u"10.0.0.1:", u"10.0.0.1", u"1863"},
      {u"10.0.0.1:1864", u"10.0.0.1", u"1864"},
      {u"h:1:2", u"h", u"1:2"},
  };
  for (const auto& c : cases) {
    WideString host, port;
    SplitHostPort(c.in, host, port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(MessengerText, SecretsOfLinesAreMasked) {
  // Direction 1 is a line sent and 0 a line received. It matters for USR: the third word after the
  // command is a cookie when sent, but the user's name when the server answers OK. The mask is
  // eight asterisks whatever the length of the secret, and the line end survives.
  struct Case {
    const char16_t* line;
    int direction;
    const char16_t* masked;
  } cases[] = {
      {u"USR 4 TWN S t=TICKET&p=P", 1, u"USR 4 TWN S ********"},
      {u"USR 3 TWN I joe@example.com", 1, u"USR 3 TWN I joe@example.com"},
      {u"USR 1 joe@example.com 17262740.1050826919.32308", 1, u"USR 1 joe@example.com ********"},
      {u"ANS 1 joe@example.com 849102291.520491113 11752013", 1, u"ANS 1 joe@example.com ******** 11752013"},
      {u"XFR 10 SB 127.0.0.1:1863 CKI 17262740.1050826919.32308", 0, u"XFR 10 SB 127.0.0.1:1863 CKI ********"},
      {u"RNG 11752013 127.0.0.1:1863 CKI 849102291.520491113 bob@x.com Bob", 0,
       u"RNG 11752013 127.0.0.1:1863 CKI ******** bob@x.com Bob"},
      {u"USR 1 OK joe@example.com Joe", 0, u"USR 1 OK joe@example.com Joe"},
      {u"USR 4 TWN S t=TICKET\r\n", 1, u"USR 4 TWN S ********\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMSNLine(c.line, c.direction), c.masked) << U8(c.line);
}

TEST(MessengerUsers, ListOwnsItsUsers) {
  TMSNUsers users;
  // The test deletes neither user, because the list owns them. After Remove the pointer a must not
  // be used again.
  auto* a = new TMSNUser(u"a@x.com", u"A", msNLN);
  auto* b = new TMSNUser(u"B@x.com", u"B", msFLN);
  users.Add(a);
  users.Add(b);
  EXPECT_EQ(users.IndexOf(b), 1);
  EXPECT_EQ(users.Find(u"b@x.com"), nullptr);
  EXPECT_EQ(users.Find(u"b@x.com", true), b);
  users.Remove(a);
  EXPECT_EQ(users.Count(), 1);
  // Removing the first user moves the second from index 1 to 0, which leaves index 1 out of range.
  EXPECT_EQ(users.GetItem(0), b);
  EXPECT_THROW(users.GetItem(1), EListError);
  users.Delete(0);
  EXPECT_EQ(users.Count(), 0);
}

TEST(MessengerSessionSetup, InviteesAndPeer) {
  TMSNSession session;
  session.AddInvitee(u"");
  EXPECT_EQ(session.Invitees.Count(), 0);
  session.AddInvitee(u"Bob@Example.COM");
  session.AddInvitee(u"Bob@Example.COM");
  session.AddInvitee(u"carol@example.com");
  // The peer is the first invitee in lower case, and later ones do not change it. The list itself
  // keeps the spelling and drops the repeated address.
  EXPECT_EQ(session.Peer, u"bob@example.com");
  ASSERT_EQ(session.Invitees.Count(), 2);
  EXPECT_EQ(session.Invitees[0], u"Bob@Example.COM");

  session.AddLaterInvitee(u"bob@example.com");  // already an invitee
  session.AddLaterInvitee(u"dave@example.com");
  session.AddLaterInvitee(u"dave@example.com");
  session.AddLaterInvitee(u"");
  ASSERT_EQ(session.LaterInvitees.Count(), 1);
  EXPECT_EQ(session.State, 0);
  EXPECT_TRUE(session.AsCaller);
}
