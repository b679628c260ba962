// Stored passwords and session ids of the security file.
//
// A stored password is one text that carries everything needed to verify
// it: the function, its parameters, the salt and the digest,
//   "$pbkdf2-sha256$i=<iterations>$<salt>$<digest>"
// where salt (at least 16 random bytes) and digest (32 bytes) are written as
// upper-case hexadecimal digits. The digest is PBKDF2 with HMAC-SHA256 over
// the password's UTF-8 form. A password is verified by recomputing the
// digest with the stored salt and parameters and comparing the digests in
// constant time; a password is never kept or compared in clear, except
// the one-time comparison of an older file's clear-text value (see
// VerifyPassword).
//
// A session id is 16 random bytes written as 32 upper-case hexadecimal
// digits. Random bytes come from getrandom.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win/Text.h"

// The work factor of passwords stored from now on.
inline constexpr uint32_t kPasswordIterations = 210000;
// Bytes of a new salt.
inline constexpr size_t kPasswordSaltBytes = 16;

// The stored form of Password with a new random salt.
WideString MakeStoredPassword(const WideString& Password, uint32_t Iterations = kPasswordIterations);

// True when Stored is written in the salted form (its prefix; a damaged
// salted text is still this form and verifies nothing).
bool IsSaltedPassword(const WideString& Stored);

// What verifying a password against a stored value found.
enum class TPasswordCheck {
  Wrong,         // no match, or nothing stored
  Right,         // matches the salted form
  RightInClear,  // matches a clear-text value of an older file: store it salted now
};

// Verifies Password against Stored. An empty Stored verifies nothing. A
// value that is not in the salted form is compared as clear text (in
// constant time).
TPasswordCheck VerifyPassword(const WideString& Password, const WideString& Stored);

// A new session id: 32 upper-case hexadecimal digits.
WideString NewSessionID();

// What the security file keeps of a session id: the SHA-256 of its text,
// 64 upper-case hexadecimal digits, so that a copy of the file opens no
// session. Empty for an empty id.
WideString SessionDigest(const WideString& Session);

// Whether the session id a client presents is the one whose digest is
// Stored (compared in constant time); an empty id or digest never matches.
// A plain id stored by an older file matches nothing.
bool SessionMatches(const WideString& Presented, const WideString& Stored);

// PBKDF2-HMAC-SHA256 of Password over Salt: Length bytes.
std::string Pbkdf2Sha256(std::string_view Password, std::string_view Salt, uint32_t Iterations, size_t Length);

// Fills Buffer with bytes of the kernel's secure random source.
void SecureRandomBytes(void* Buffer, size_t Length);

// Digests computed by Pbkdf2Sha256 since the process started.
uint64_t PasswordDigestsComputed();

// Verifies Password as a login would against an account that has no usable
// stored password (an unknown user, an empty or disabled one): the same
// work as a wrong password of a real account, so the time of the answer
// does not tell who exists. Always Wrong.
TPasswordCheck VerifyAgainstDummy(const WideString& Password);

// Failed logins counted per pair of user name and client address, so that
// guessing from one address holds back that address only: the user still
// logs in from any other. After FreeFailures failures of one pair, each
// further try of it is refused without computing a digest until a delay has
// passed; the delay doubles with each failure (FirstDelay, then twice that,
// ... at most MaxDelay). A pair is forgotten MaxDelay after its last
// failure, and a successful login forgets it at once. The table holds at
// most MaxEntries pairs: past that the pair that failed longest ago goes
// first, and a name or an address is kept to its first
// kMaxThrottledNameLength characters, so a flood of names or addresses
// takes bounded memory.
//
// Admitting a try and counting it are one step under the throttle's lock:
// an admitted try counts as a failure until Succeeded clears its pair, so
// tries that run at once are admitted no more often than tries one after
// the other.
inline constexpr size_t kMaxThrottledNameLength = 256;

// Counts of failed logins kept outside the process (a database that several
// hosts share), so that N hosts give no more tries than one. Admitting a
// try and counting it are one atomic step there too.
class ILoginCounts {
 public:
  virtual ~ILoginCounts() = default;
  // Admits a try of the pair (Name upper-cased, Address) at Now (ms since
  // the epoch) and counts it as a failure (0), or tells how many ms the pair
  // still waits (nothing counted). A pair whose last failure is older than
  // ForgetMs starts again; DelayMs gives the wait after N failures (0: none).
  virtual int64_t Admit(const WideString& Name, const WideString& Address, int64_t Now, int64_t ForgetMs,
                        const std::function<int64_t(size_t)>& DelayMs) = 0;
  // The admitted try was right: the pair is forgotten.
  virtual void Succeeded(const WideString& Name, const WideString& Address) = 0;
};

class TLoginThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  size_t FreeFailures = 5;
  TClock::duration FirstDelay = std::chrono::seconds(1);
  TClock::duration MaxDelay = std::chrono::minutes(15);
  size_t MaxEntries = 100000;
  // When set, the counts live there instead of in this process.
  std::shared_ptr<ILoginCounts> Shared;

  // What a login try found: Check is Wrong while the pair waits, and then
  // Wait (otherwise zero) is how long it still waits.
  struct TResult {
    TPasswordCheck Check = TPasswordCheck::Wrong;
    TClock::duration Wait{};
    bool Throttled() const { return Wait > TClock::duration::zero(); }
  };

  // Verifies Password against Stored for a login of UserName from Address:
  // throttled while the pair waits (no digest computed); against the dummy
  // digest when Stored is empty. Counts the outcome.
  TResult Verify(const WideString& UserName, const WideString& Address, const WideString& Password,
                 const WideString& Stored, TClock::time_point Now = TClock::now());
  // Admits a try of UserName from Address and counts it as a failure
  // (zero), or tells how long the pair still waits (nothing counted).
  TClock::duration Admit(const WideString& UserName, const WideString& Address, TClock::time_point Now = TClock::now());
  // The admitted try was right: the pair is forgotten.
  void Succeeded(const WideString& UserName, const WideString& Address);
  // Pairs held now (in this process).
  size_t Entries();
  // How long a pair waits after Failures failures (zero: it does not).
  TClock::duration DelayAfter(size_t Failures) const;

 private:
  using TKey = std::pair<WideString, WideString>;  // address, upper-cased name
  struct TEntry {
    size_t Failures = 0;
    TClock::time_point Last, Until;
    std::list<TKey>::iterator Age;  // its place in ages_
  };
  static TKey Key(const WideString& UserName, const WideString& Address);
  void Forget(TClock::time_point now);

  std::mutex mutex_;
  std::map<TKey, TEntry> entries_;
  std::list<TKey> ages_;  // the pairs, the one that failed longest ago first
};
