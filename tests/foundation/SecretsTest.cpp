#include "foundation/Secrets.h"

#include <gtest/gtest.h>

#include "foundation/XMLCursor.h"

namespace {

struct MaskCase {
  const char16_t* text;
  const char16_t* masked;
};

template <size_t N>
void ExpectMasked(const MaskCase (&cases)[N], const std::vector<WideString>& hidden = DefaultHiddenNames()) {
  for (const MaskCase& c : cases) EXPECT_EQ(MaskSecrets(c.text, hidden), c.masked) << U8(c.text);
}

}  // namespace

// Every form diagnostic text gives a secret, masked; other text unchanged.
TEST(Secrets, MaskedInEveryForm) {
  const MaskCase cases[] = {
      {u"Password=abc&x=1", u"Password=********&x=1"},
      {u"PASSWORD=abc", u"PASSWORD=********"},
      {u"Request.Tavrik_Session=xyz", u"Request.Tavrik_Session=********"},
      {u"Tavrik_Session=\"a b\"", u"Tavrik_Session=\"********\""},
      {u"Name[abc]", u"Name[abc]"},
      {u"Password[abc]", u"Password[********]"},
      {u"user=bob pwd:abc", u"user=bob pwd:********"},
      {u"<Password>abc</Password>", u"<Password>********</Password>"},
      // Blanks around the separator.
      {u"Password = abc", u"Password = ********"},
      {u"Password =abc", u"Password =********"},
      {u"Password= abc", u"Password= ********"},
      {u"Tavrik_Session : 'a b'", u"Tavrik_Session : '********'"},
      // Quoted names: JSON members and name/value attribute pairs.
      {u"{\"password\":\"abc\",\"user\":\"bob\"}", u"{\"password\":\"********\",\"user\":\"bob\"}"},
      {u"{\"Tavrik_Session\": \"abc\"}", u"{\"Tavrik_Session\": \"********\"}"},
      {u"<param name=\"Password\" value=\"abc\"/>", u"<param name=\"Password\" value=\"********\"/>"},
      {u"<param name='Tavrik_Password'  VALUE = 'abc'/>", u"<param name='Tavrik_Password'  VALUE = '********'/>"},
      // A secret name alone, or not followed by a value, stays.
      {u"\"password\" is required", u"\"password\" is required"},
      {u"<param name=\"Password\" type=\"text\"/>", u"<param name=\"Password\" type=\"text\"/>"},
      {u"Password", u"Password"},
      {u"Password=", u"Password="},
      {u"x=1 y=2", u"x=1 y=2"},
  };
  ExpectMasked(cases);
}

// The headers that carry credentials and sessions are masked whatever list
// of hidden names is given, also in the forms header lines are written.
TEST(Secrets, CredentialHeadersAreAlwaysMasked) {
  const std::vector<WideString> none;
  const MaskCase cases[] = {
      {u"Authorization: Basic dXNlcjpwYXNz\r\nHost: x", u"Authorization: ********\r\nHost: x"},
      {u"authorization: Digest username=\"bob\", response=\"abc\"", u"authorization: ********"},
      {u"Proxy-Authorization: Basic eHk=", u"Proxy-Authorization: ********"},
      {u"Cookie: a=1; Tavrik_Session=S1\nAccept: */*", u"Cookie: ********\nAccept: */*"},
      {u"Set-Cookie: Tavrik_Session=S1; path=/", u"Set-Cookie: ********"},
      {u"Authorization=Basic dXNlcjpwYXNz&next=1", u"Authorization=********&next=1"},
      {u"\"Authorization=Bearer abc.def\",b=2", u"\"Authorization=********\",b=2"},
      {u"<Cookie><![CDATA[a=1]]></Cookie>", u"<Cookie>********</Cookie>"},
      {u"Authorization[Basic xyz]", u"Authorization[********]"},
  };
  ExpectMasked(cases, none);
  EXPECT_TRUE(IsSecretName(u"Request.Authorization", DefaultHiddenNames()));
  EXPECT_FALSE(IsSecretName(u"CookiePath", none));
}

// Elements: prefixed, with attributes, holding children or themselves, raw or
// written as escaped text inside another document. The masked text of a
// well-formed document is well-formed and holds none of the secret.
TEST(Secrets, ElementsAreMaskedWholeAndStayWellFormed) {
  const MaskCase cases[] = {
      {u"<m:Password>pw</m:Password>", u"<m:Password>********</m:Password>"},
      {u"<Password xsi:type=\"xsd:string\">pw</Password>", u"<Password xsi:type=\"xsd:string\">********</Password>"},
      {u"<m:Tavrik_Session xmlns:m=\"urn:x\" a='>'>S1</m:Tavrik_Session>",
       u"<m:Tavrik_Session xmlns:m=\"urn:x\" a='>'>********</m:Tavrik_Session>"},
      {u"<R><Password><a>pw</a><b/>tail</Password><c>1</c></R>", u"<R><Password>********</Password><c>1</c></R>"},
      {u"<Password><Password>pw</Password>more</Password>", u"<Password>********</Password>"},
      {u"<Password><![CDATA[a</Password>b]]></Password>", u"<Password>********</Password>"},
      {u"<Password/><x>keep</x>", u"<Password/><x>keep</x>"},
      {u"<PasswordHint>h</PasswordHint>", u"<PasswordHint>********</PasswordHint>"},
      {u"<Body>&lt;m:Password&gt;pw&lt;/m:Password&gt;</Body>",
       u"<Body>&lt;m:Password&gt;********&lt;/m:Password&gt;</Body>"},
      {u"<Password>pw cut short", u"<Password>********"},
  };
  ExpectMasked(cases);

  const WideString envelope =
      u"<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
      u"<m:Login xmlns:m=\"urn:app\"><m:User>bob</m:User><m:Password xsi:type=\"xsd:string\" "
      u"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><m:Part>hunter2</m:Part></m:Password>"
      u"</m:Login></soap:Body></soap:Envelope>";
  WideString masked = MaskSecrets(envelope);
  EXPECT_EQ(masked.find(u"hunter2"), WideString::npos);
  EXPECT_NE(masked.find(u"<m:User>bob</m:User>"), WideString::npos);
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  EXPECT_NO_THROW(cursor->LoadXML(masked)) << U8(masked);
  EXPECT_EQ(cursor->GetValue(u"//*[local-name()='Password']"), kSecretMask);
}

// Addresses with user information and quoted argument pairs: the password
// goes, the rest stays, for every caller of the one function.
TEST(Secrets, UrlPasswordsAndQuotedPairsAreMasked) {
  const MaskCase cases[] = {
      {u"http://bob:hunter2@host/x", u"http://bob:********@host/x"},
      {u"GET https://bob:p@ss:w@host:8080/x?a=b@c done", u"GET https://bob:********@host:8080/x?a=b@c done"},
      {u"url=\"ftp://u:pw@h\" next", u"url=\"ftp://u:********@h\" next"},
      {u"http://bob@host/x", u"http://bob@host/x"},
      {u"http://host:8080/x?m=a:b@c", u"http://host:8080/x?m=a:b@c"},
      {u"http://h/a@b:c", u"http://h/a@b:c"},
      {u"SetValue(\"Password\",\"hunter2\")", u"SetValue(\"Password\",\"********\")"},
      {u"'Tavrik_Session', 'S1', 'x'", u"'Tavrik_Session', '********', 'x'"},
      {u"\"User\",\"bob\"", u"\"User\",\"bob\""},
      {u"\"password\", is required", u"\"password\", is required"},
  };
  ExpectMasked(cases);
}

// Names that say they hold a key, a token, a session or credentials are
// secret whatever list is given; "auth" only as a word of its own.
TEST(Secrets, KeysTokensAndCredentialsAreSecretByTheirNames) {
  const std::vector<WideString> none;
  for (const char16_t* name : {u"access_token", u"refresh_token",     u"X-CSRF-Token", u"api_key",       u"ApiKey",
                               u"x-api-key",    u"aws_access_key_id", u"AccessKey",    u"client_secret", u"private_key",
                               u"credentials",  u"PHPSESSID",         u"JSESSIONID",   u"SessionId",     u"auth",
                               u"X-Auth",       u"basic_auth",        u"auth_key",     u"DB_Password",   u"pwd"})
    EXPECT_TRUE(IsSecretName(name, none)) << U8(name);
  for (const char16_t* name : {u"Tavrik_Authenticated", u"Author", u"OAuthProvider", u"Keyword", u"Monkey", u"NAME"})
    EXPECT_FALSE(IsSecretName(name, none)) << U8(name);
  const MaskCase cases[] = {
      {u"GET /List?access_token=abc&api_key=k1&x=1", u"GET /List?access_token=********&api_key=********&x=1"},
      {u"<client_secret>s</client_secret>", u"<client_secret>********</client_secret>"},
  };
  ExpectMasked(cases, none);
}
