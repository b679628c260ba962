#include <gtest/gtest.h>

#include <regex>

#include "app_server/XMLPasswords.h"
#include "foundation/XMLUtils.h"

namespace {

std::string Hex(const std::string& bytes) { return WideToUtf8(StrToHex(bytes)); }

// RFC 7914, section 11: PBKDF2-HMAC-SHA256 test vectors (the first 32 bytes).
TEST(XMLPasswords, DigestMatchesTheStandardVectors) {
  EXPECT_EQ(Hex(Pbkdf2Sha256("passwd", "salt", 1, 32)),
            "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC");
  EXPECT_EQ(Hex(Pbkdf2Sha256("Password", "NaCl", 80000, 32)),
            "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56");
}

// A stored value written elsewhere (salt 00..0F, 1000 iterations, the UTF-8
// form of a password with non-ASCII letters) verifies, and nothing else does.
TEST(XMLPasswords, StoredFormOfAKnownValueVerifies) {
  const WideString stored =
      u"$pbkdf2-sha256$i=1000$000102030405060708090A0B0C0D0E0F$"
      u"1D5222E12F68E0BC7CEA475B140FC4C2ED36CFC424DF20871C171E962898AAB9";
  EXPECT_TRUE(IsSaltedPassword(stored));
  EXPECT_EQ(VerifyPassword(u"Pa\u00df w\u00f6rd", stored), TPasswordCheck::Right);
  EXPECT_EQ(VerifyPassword(u"Pa\u00df w\u00f6rD", stored), TPasswordCheck::Wrong);
  EXPECT_EQ(VerifyPassword(u"", stored), TPasswordCheck::Wrong);
  // The stored text itself is not a password that matches it.
  EXPECT_EQ(VerifyPassword(stored, stored), TPasswordCheck::Wrong);
}

TEST(XMLPasswords, NewStoredFormCarriesItsParametersAndAFreshSalt) {
  const WideString a = MakeStoredPassword(u"secret", 1000);
  const WideString b = MakeStoredPassword(u"secret", 1000);
  EXPECT_TRUE(std::regex_match(WideToUtf8(a), std::regex(R"(\$pbkdf2-sha256\$i=1000\$[0-9A-F]{32}\$[0-9A-F]{64})")))
      << WideToUtf8(a);
  EXPECT_NE(a, b);  // per-password salt
  EXPECT_EQ(VerifyPassword(u"secret", a), TPasswordCheck::Right);
  EXPECT_EQ(VerifyPassword(u"secret", b), TPasswordCheck::Right);
  EXPECT_EQ(VerifyPassword(u"Secret", a), TPasswordCheck::Wrong);
  EXPECT_NE(WideToUtf8(MakeStoredPassword(u"x")).find("$i=210000$"), std::string::npos);
}

// A damaged salted value verifies nothing and is never read as clear text.
TEST(XMLPasswords, DamagedSaltedValuesVerifyNothing) {
  const std::u16string digest = u"1D5222E12F68E0BC7CEA475B140FC4C2ED36CFC424DF20871C171E962898AAB9";
  const std::u16string salt = u"000102030405060708090A0B0C0D0E0F";
  const WideString cases[] = {
      u"$pbkdf2-sha256$i=",
      u"$pbkdf2-sha256$i=0$" + salt + u"$" + digest,
      u"$pbkdf2-sha256$i=99999999$" + salt + u"$" + digest,        // beyond the work bound
      u"$pbkdf2-sha256$i=1000$00010203$" + digest,                 // salt under 16 bytes
      u"$pbkdf2-sha256$i=1000$" + salt + u"$" + digest.substr(2),  // short digest
      u"$pbkdf2-sha256$i=1000$" + salt + u"$" + digest + u"00",
      u"$pbkdf2-sha256$i=1x00$" + salt + u"$" + digest,
      u"$pbkdf2-sha256$i=1000$" + salt + u"G$" + digest,
  };
  for (const WideString& stored : cases) {
    EXPECT_TRUE(IsSaltedPassword(stored)) << WideToUtf8(stored);
    EXPECT_EQ(VerifyPassword(u"Pa\u00df w\u00f6rd", stored), TPasswordCheck::Wrong) << WideToUtf8(stored);
    EXPECT_EQ(VerifyPassword(stored, stored), TPasswordCheck::Wrong) << WideToUtf8(stored);
  }
}

TEST(XMLPasswords, ClearTextOfAnOlderFileMatchesOnlyExactly) {
  EXPECT_FALSE(IsSaltedPassword(u"hunter2"));
  EXPECT_EQ(VerifyPassword(u"hunter2", u"hunter2"), TPasswordCheck::RightInClear);
  EXPECT_EQ(VerifyPassword(u"hunter", u"hunter2"), TPasswordCheck::Wrong);
  EXPECT_EQ(VerifyPassword(u"hunter22", u"hunter2"), TPasswordCheck::Wrong);
  EXPECT_EQ(VerifyPassword(u"HUNTER2", u"hunter2"), TPasswordCheck::Wrong);
  EXPECT_EQ(VerifyPassword(u"", u""), TPasswordCheck::Wrong);  // no password stored
}

TEST(XMLPasswords, SessionIdsAre32UpperHexDigitsAndDiffer) {
  const WideString a = NewSessionID(), b = NewSessionID();
  EXPECT_TRUE(std::regex_match(WideToUtf8(a), std::regex("[0-9A-F]{32}"))) << WideToUtf8(a);
  EXPECT_NE(a, b);
}

}  // namespace
