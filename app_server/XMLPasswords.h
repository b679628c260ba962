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
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

// Failed logins counted per user name and per client address. After
// FreeFailures failures of one key, each further try of that key is
// refused without computing a digest until a delay has passed; the delay
// doubles with each failure (FirstDelay, then twice that, ... at most
// MaxDelay). The count of a key is forgotten MaxDelay after its last
// failure, and a successful login resets the counts of its name and its
// address.
class TLoginThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  size_t FreeFailures = 5;
  TClock::duration FirstDelay = std::chrono::seconds(1);
  TClock::duration MaxDelay = std::chrono::minutes(15);

  // Verifies Password against Stored for a login of UserName from Address:
  // Wrong while the name or the address must wait (no digest computed);
  // against the dummy digest when Stored is empty. Counts the outcome.
  TPasswordCheck Verify(const WideString& UserName, const WideString& Address, const WideString& Password,
                        const WideString& Stored, TClock::time_point Now = TClock::now());
  // Whether a try of UserName from Address must wait now.
  bool Throttled(const WideString& UserName, const WideString& Address, TClock::time_point Now = TClock::now());
  void Failed(const WideString& UserName, const WideString& Address, TClock::time_point Now = TClock::now());
  void Succeeded(const WideString& UserName, const WideString& Address);

 private:
  struct TEntry {
    size_t Failures = 0;
    TClock::time_point Last, Until;
  };
  static WideString NameKey(const WideString& UserName);
  static WideString AddressKey(const WideString& Address);
  bool Waits(const WideString& key, TClock::time_point now);
  void Count(const WideString& key, TClock::time_point now);
  void Prune(TClock::time_point now);

  std::mutex mutex_;
  std::map<WideString, TEntry> entries_;
};
