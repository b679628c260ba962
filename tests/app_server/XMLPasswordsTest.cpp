#include <gtest/gtest.h>

#include <functional>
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

namespace {

using TClock = TLoginThrottle::TClock;
using std::chrono::seconds;

}  // namespace

// After the free failures each further failure doubles the wait; a try while
// waiting computes no digest and is refused even with the right password;
// a success resets the count.
TEST(XMLLoginThrottle, TheDelayGrowsAfterTheFreeFailuresAndASuccessResetsIt) {
  const WideString stored = MakeStoredPassword(u"right", 1000);
  TLoginThrottle throttle;
  throttle.FreeFailures = 3;
  throttle.FirstDelay = seconds(10);
  throttle.MaxDelay = seconds(60);
  const TClock::time_point t0{};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored, t0), TPasswordCheck::Wrong);
  EXPECT_FALSE(throttle.Throttled(u"alice", u"203.0.113.5", t0));
  EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored, t0), TPasswordCheck::Wrong);  // the third
  // Waits 10 s: the right password is refused meanwhile, without a digest.
  const uint64_t digests = PasswordDigestsComputed();
  EXPECT_EQ(throttle.Verify(u"ALICE", u"198.51.100.9", u"right", stored, t0 + seconds(9)), TPasswordCheck::Wrong);
  EXPECT_EQ(throttle.Verify(u"bob", u"203.0.113.5", u"right", stored, t0 + seconds(9)), TPasswordCheck::Wrong);
  EXPECT_EQ(PasswordDigestsComputed(), digests);
  // The fourth failure waits 20 s, the fifth 40 s, then at most 60 s.
  EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored, t0 + seconds(10)), TPasswordCheck::Wrong);
  EXPECT_TRUE(throttle.Throttled(u"alice", u"", t0 + seconds(29)));
  EXPECT_FALSE(throttle.Throttled(u"alice", u"", t0 + seconds(30)));
  EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored, t0 + seconds(30)), TPasswordCheck::Wrong);
  EXPECT_TRUE(throttle.Throttled(u"alice", u"", t0 + seconds(69)));
  EXPECT_FALSE(throttle.Throttled(u"alice", u"", t0 + seconds(70)));
  EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored, t0 + seconds(70)), TPasswordCheck::Wrong);
  EXPECT_TRUE(throttle.Throttled(u"alice", u"", t0 + seconds(129)));
  EXPECT_FALSE(throttle.Throttled(u"alice", u"", t0 + seconds(130)));
  // The right password once the wait is over: the counts start again.
  EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"right", stored, t0 + seconds(130)), TPasswordCheck::Right);
  EXPECT_EQ(throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored, t0 + seconds(131)), TPasswordCheck::Wrong);
  EXPECT_FALSE(throttle.Throttled(u"alice", u"203.0.113.5", t0 + seconds(131)));
}

// One address that tries many names waits as one name does.
TEST(XMLLoginThrottle, OneAddressTryingManyNamesWaitsToo) {
  TLoginThrottle throttle;
  throttle.FreeFailures = 3;
  const TClock::time_point t0{};
  for (const char16_t* name : {u"a", u"b", u"c"}) throttle.Verify(name, u"203.0.113.5", u"x", WideString(), t0);
  EXPECT_TRUE(throttle.Throttled(u"d", u"203.0.113.5", t0));
  EXPECT_FALSE(throttle.Throttled(u"d", u"198.51.100.9", t0));
}

// An unknown user costs the digest of a wrong password of a real account:
// the two take the same time within a factor of 2.
TEST(XMLLoginThrottle, AnUnknownUserTakesAsLongAsAWrongPassword) {
  const WideString stored = MakeStoredPassword(u"right");
  TLoginThrottle throttle;
  throttle.FreeFailures = 1000;
  // The two take turns, so a busy moment of the machine slows both; the
  // fastest run of each is what the work itself costs.
  auto elapsed = [](const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - start;
  };
  auto bestKnown = std::chrono::steady_clock::duration::max();
  auto bestUnknown = bestKnown;
  for (int i = 0; i < 8; ++i) {
    bestKnown = std::min(bestKnown, elapsed([&] { throttle.Verify(u"alice", u"", u"wrong", stored); }));
    bestUnknown = std::min(bestUnknown, elapsed([&] { throttle.Verify(u"nobody", u"", u"wrong", WideString()); }));
  }
  const double known = double(std::chrono::duration_cast<std::chrono::microseconds>(bestKnown).count());
  const double unknown = double(std::chrono::duration_cast<std::chrono::microseconds>(bestUnknown).count());
  EXPECT_LT(known, 2 * unknown) << known << " " << unknown;
  EXPECT_LT(unknown, 2 * known) << known << " " << unknown;
}
