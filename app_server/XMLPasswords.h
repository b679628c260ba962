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

#include <cstddef>
#include <cstdint>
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

// PBKDF2-HMAC-SHA256 of Password over Salt: Length bytes.
std::string Pbkdf2Sha256(std::string_view Password, std::string_view Salt, uint32_t Iterations, size_t Length);

// Fills Buffer with bytes of the kernel's secure random source.
void SecureRandomBytes(void* Buffer, size_t Length);
