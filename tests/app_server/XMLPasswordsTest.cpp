#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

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
// waiting computes no digest, is refused even with the right password and
// tells how long it waits; a success resets the count.
TEST(XMLLoginThrottle, TheDelayGrowsAfterTheFreeFailuresAndASuccessResetsIt) {
  const WideString stored = MakeStoredPassword(u"right", 1000);
  TLoginThrottle throttle;
  throttle.FreeFailures = 3;
  throttle.FirstDelay = seconds(10);
  throttle.MaxDelay = seconds(60);
  const WideString a = u"203.0.113.5";
  const TClock::time_point t0{};
  auto wrongAt = [&](int second) { return throttle.Verify(u"alice", a, u"wrong", stored, t0 + seconds(second)); };
  for (int i = 0; i < 3; ++i) {
    const TLoginThrottle::TResult r = wrongAt(0);
    EXPECT_EQ(r.Check, TPasswordCheck::Wrong);
    EXPECT_FALSE(r.Throttled()) << i;
  }
  // The third failure waits 10 s: the right password is refused meanwhile
  // (the name in any case), without a digest.
  const uint64_t digests = PasswordDigestsComputed();
  TLoginThrottle::TResult held = throttle.Verify(u" ALICE", a, u"right", stored, t0 + seconds(9));
  EXPECT_EQ(held.Check, TPasswordCheck::Wrong);
  EXPECT_EQ(held.Wait, seconds(1));
  EXPECT_EQ(PasswordDigestsComputed(), digests);
  // The fourth failure waits 20 s, the fifth 40 s, then at most 60 s.
  const std::pair<int, int> waits[] = {{10, 20}, {30, 40}, {70, 60}, {130, 60}};
  for (const auto& [at, wait] : waits) {
    SCOPED_TRACE(at);
    EXPECT_FALSE(wrongAt(at).Throttled());
    EXPECT_EQ(wrongAt(at + wait - 1).Wait, seconds(1));
  }
  // The right password once the wait is over: the count starts again.
  EXPECT_EQ(throttle.Verify(u"alice", a, u"right", stored, t0 + seconds(190)).Check, TPasswordCheck::Right);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(wrongAt(191).Throttled());
  EXPECT_TRUE(wrongAt(191).Throttled());
}

// Failures count per name and address together: guessing from one address
// holds back neither the name elsewhere nor other names from there.
TEST(XMLLoginThrottle, FailuresHoldBackTheirPairOfNameAndAddressOnly) {
  TLoginThrottle throttle;
  throttle.FreeFailures = 3;
  throttle.FirstDelay = throttle.MaxDelay = std::chrono::hours(1);
  const TClock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.Admit(u"alice", u"203.0.113.5", t0), TClock::duration::zero());
  EXPECT_EQ(throttle.Admit(u"Alice", u"203.0.113.5", t0 + seconds(1)), std::chrono::hours(1) - seconds(1));
  EXPECT_EQ(throttle.Admit(u"alice", u"198.51.100.9", t0), TClock::duration::zero());
  EXPECT_EQ(throttle.Admit(u"bob", u"203.0.113.5", t0), TClock::duration::zero());
}

// Tries that run at once: admitting and counting are one step, so no more
// of them compute a digest than the free failures allow, and the others
// are told to wait.
TEST(XMLLoginThrottle, TriesAtOnceComputeNoMoreDigestsThanTheFreeFailures) {
  const WideString stored = MakeStoredPassword(u"right");
  TLoginThrottle throttle;
  throttle.FirstDelay = std::chrono::hours(1);
  constexpr int kTries = 32;
  std::atomic<int> ready{0}, throttled{0};
  const uint64_t digests = PasswordDigestsComputed();
  std::vector<std::thread> threads;
  for (int i = 0; i < kTries; ++i)
    threads.emplace_back([&] {
      for (++ready; ready < kTries;) std::this_thread::yield();
      if (throttle.Verify(u"alice", u"203.0.113.5", u"wrong", stored).Throttled()) ++throttled;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(PasswordDigestsComputed() - digests, throttle.FreeFailures);
  EXPECT_EQ(size_t(throttled), kTries - throttle.FreeFailures);
}

// A flood of names and addresses: the table keeps at most MaxEntries pairs
// (the oldest failure goes first), forgets a pair MaxDelay after its last
// failure, and keeps a long name to its first characters.
TEST(XMLLoginThrottle, TheTableStaysBoundedUnderAFloodOfNames) {
  TLoginThrottle throttle;
  throttle.MaxEntries = 100;
  throttle.FreeFailures = 1;
  throttle.FirstDelay = seconds(60);
  throttle.MaxDelay = seconds(60);
  const TClock::time_point t0{};
  for (int i = 0; i < 1000; ++i)
    throttle.Admit(u"user" + IntToStrW(i), u"203.0.113.5", t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(throttle.Entries(), 100u);
  EXPECT_TRUE(throttle.Admit(u"user999", u"203.0.113.5", t0 + seconds(2)) > TClock::duration::zero());
  // A minute after the last failure everything is forgotten.
  const TClock::time_point later = t0 + seconds(62);
  EXPECT_EQ(throttle.Admit(u"user999", u"203.0.113.5", later), TClock::duration::zero());
  EXPECT_EQ(throttle.Entries(), 1u);
  // Names that differ past their first kMaxThrottledNameLength characters
  // are one pair.
  const WideString prefix(kMaxThrottledNameLength, u'n');
  throttle.Admit(prefix + u"1", u"198.51.100.9", later);
  EXPECT_TRUE(throttle.Admit(prefix + u"2", u"198.51.100.9", later) > TClock::duration::zero());
  EXPECT_EQ(throttle.Entries(), 2u);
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
