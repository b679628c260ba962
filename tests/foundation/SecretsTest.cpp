#include "foundation/Secrets.h"

#include <gtest/gtest.h>

// Every form diagnostic text gives a secret, masked; other text unchanged.
TEST(Secrets, MaskedInEveryForm) {
  struct Case {
    const char16_t* text;
    const char16_t* masked;
  } cases[] = {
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
      {u"<param name='Tavrik_Password'  VALUE = 'abc'/>",
       u"<param name='Tavrik_Password'  VALUE = '********'/>"},
      // A secret name alone, or not followed by a value, stays.
      {u"\"password\" is required", u"\"password\" is required"},
      {u"<param name=\"Password\" type=\"text\"/>", u"<param name=\"Password\" type=\"text\"/>"},
      {u"Password", u"Password"},
      {u"Password=", u"Password="},
      {u"x=1 y=2", u"x=1 y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text), c.masked) << U8(c.text);
}
