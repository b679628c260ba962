#include "app_server/XMLPasswords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "foundation/Secrets.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Exceptions.h"

namespace {

constexpr std::u16string_view kPrefix = u"$pbkdf2-sha256$i=";
constexpr size_t kDigestBytes = 32;
// Bounds a stored value must keep to be verified at all: a file cannot make
// a check run for minutes.
constexpr uint32_t kMaxIterations = 10000000;

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

bool HexToBytes(std::u16string_view hex, std::string& bytes) {
  if (hex.empty() || hex.size() % 2) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(char(high << 4 | low));
  }
  return true;
}

struct TSaltedForm {
  uint32_t Iterations = 0;
  std::string Salt;
  std::string Digest;
};

// "$pbkdf2-sha256$i=N$SALT$DIGEST" with the bounds above.
bool ParseSalted(std::u16string_view text, TSaltedForm& form) {
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  size_t first = text.find(u'$');
  if (first == 0 || first == std::u16string_view::npos || first > 8) return false;
  uint64_t iterations = 0;
  for (char16_t c : text.substr(0, first)) {
    if (c < u'0' || c > u'9') return false;
    iterations = iterations * 10 + uint64_t(c - u'0');
  }
  if (iterations == 0 || iterations > kMaxIterations) return false;
  std::u16string_view rest = text.substr(first + 1);
  size_t second = rest.find(u'$');
  if (second == std::u16string_view::npos) return false;
  if (!HexToBytes(rest.substr(0, second), form.Salt) || form.Salt.size() < kPasswordSaltBytes) return false;
  if (!HexToBytes(rest.substr(second + 1), form.Digest) || form.Digest.size() != kDigestBytes) return false;
  form.Iterations = uint32_t(iterations);
  return true;
}

}  // namespace

std::string Pbkdf2Sha256(std::string_view Password, std::string_view Salt, uint32_t Iterations, size_t Length) {
  std::string out(Length, '\0');
  if (PKCS5_PBKDF2_HMAC(Password.data(), int(Password.size()), reinterpret_cast<const unsigned char*>(Salt.data()),
                        int(Salt.size()), int(Iterations), EVP_sha256(), int(Length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw Exception(u"The password digest could not be computed");
  return out;
}

void SecureRandomBytes(void* Buffer, size_t Length) {
  auto* p = static_cast<unsigned char*>(Buffer);
  size_t got = 0;
  while (got < Length) {
    ssize_t n = ::getrandom(p + got, Length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError(Utf8ToWide(std::string("getrandom failed: ") + std::strerror(errno)));
    }
    got += size_t(n);
  }
}

WideString MakeStoredPassword(const WideString& Password, uint32_t Iterations) {
  if (Iterations == 0 || Iterations > kMaxIterations) throw Exception(u"Invalid password work factor");
  std::string salt(kPasswordSaltBytes, '\0');
  SecureRandomBytes(salt.data(), salt.size());
  const std::string digest = Pbkdf2Sha256(WideToUtf8(Password), salt, Iterations, kDigestBytes);
  return WideString(kPrefix) + IntToStrW(int64_t(Iterations)) + u"$" + StrToHex(salt) + u"$" + StrToHex(digest);
}

bool IsSaltedPassword(const WideString& Stored) {
  return std::u16string_view(Stored).substr(0, kPrefix.size()) == kPrefix;
}

TPasswordCheck VerifyPassword(const WideString& Password, const WideString& Stored) {
  if (Stored.empty()) return TPasswordCheck::Wrong;
  if (!IsSaltedPassword(Stored))
    return ConstantTimeEquals(Password, Stored) ? TPasswordCheck::RightInClear : TPasswordCheck::Wrong;
  TSaltedForm form;
  if (!ParseSalted(Stored, form)) return TPasswordCheck::Wrong;
  const std::string digest = Pbkdf2Sha256(WideToUtf8(Password), form.Salt, form.Iterations, kDigestBytes);
  return CRYPTO_memcmp(digest.data(), form.Digest.data(), kDigestBytes) == 0 ? TPasswordCheck::Right
                                                                             : TPasswordCheck::Wrong;
}

WideString NewSessionID() {
  unsigned char bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  return StrToHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}
