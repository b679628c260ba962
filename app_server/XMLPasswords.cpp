/*
 * Makes and checks salted PBKDF2 password texts, delays repeated failed logins per user name and
 * address, and issues session identifiers with their digests. Verify is the login path: Admit
 * either refuses the attempt with a wait or counts it as a failure in advance, the password is
 * checked, and Succeeded removes the count if it was right. The counts live in a table guarded by
 * a mutex, or in the Shared object when one is set.
 */
#include "app_server/XMLPasswords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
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

// Joins two digits into each byte: "5A" gives 5 << 4 | 10, which is 90. On failure the output may
// hold the bytes read so far.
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
  // At most eight digits pass, so the number stays below 100,000,000 and cannot overflow before
  // the check against kMaxIterations.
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
  // The length must be exact because VerifyPassword compares kDigestBytes bytes without checking
  // the size again.
  if (!HexToBytes(rest.substr(second + 1), form.Digest) || form.Digest.size() != kDigestBytes) return false;
  form.Iterations = uint32_t(iterations);
  return true;
}

std::atomic<uint64_t> digestsComputed{0};

}  // namespace

uint64_t PasswordDigestsComputed() { return digestsComputed.load(); }

// Spends the work of one digest, so a login without a stored password takes about as long as a
// wrong password against a salted one.
TPasswordCheck VerifyAgainstDummy(const WideString& Password) {
  // A salted form no password matches (its digest is no PBKDF2 output one
  // can aim at), at the work factor of new passwords.
  static const WideString dummy = WideString(kPrefix) + IntToStrW(int64_t(kPasswordIterations)) +
                                  u"$5A17ED0D0C0FFEE0BADC0DE5A17ED0D0$" + WideString(64, u'0');
  // The text must keep passing ParseSalted, or no digest is computed and the time differs. Its
  // salt is 16 bytes, so kPasswordSaltBytes cannot grow beyond that without a longer salt here.
  VerifyPassword(Password, dummy);
  return TPasswordCheck::Wrong;
}

// Trimming and upper-casing make " bob " and "BOB" share one count. The cut bounds the memory a
// key takes; names that differ only after it share a count as well.
TLoginThrottle::TKey TLoginThrottle::Key(const WideString& UserName, const WideString& Address) {
  const WideString name = UpperW(TrimW(UserName));
  const WideString address = UpperW(TrimW(Address));
  return {address.substr(0, kMaxThrottledNameLength), name.substr(0, kMaxThrottledNameLength)};
}

// The caller holds mutex_. A dropped pair starts again from zero failures.
void TLoginThrottle::Forget(TClock::time_point now) {
  // The oldest failure comes first, and a pair never waits past MaxDelay
  // after its last failure.
  while (!ages_.empty()) {
    auto it = entries_.find(ages_.front());
    if (entries_.size() <= MaxEntries && now - it->second.Last <= MaxDelay) return;
    entries_.erase(it);
    ages_.pop_front();
  }
}

// The wait doubles with each failure past the free ones. With FreeFailures at 3 and FirstDelay at
// one second, three failures give one second and five give four, if MaxDelay allows. The loop
// stops once MaxDelay is reached, which keeps the doubling from running on.
TLoginThrottle::TClock::duration TLoginThrottle::DelayAfter(size_t Failures) const {
  if (Failures < FreeFailures) return TClock::duration::zero();
  TClock::duration delay = FirstDelay;
  for (size_t i = FreeFailures; i < Failures && delay < MaxDelay; ++i) delay *= 2;
  return std::min(delay, MaxDelay);
}

// Counts the attempt before its password is checked, so logins running side by side each add to
// the count. A refused attempt is not counted and does not lengthen the wait.
TLoginThrottle::TClock::duration TLoginThrottle::Admit(const WideString& UserName, const WideString& Address,
                                                       TClock::time_point Now) {
  const TKey key = Key(UserName, Address);
  if (std::shared_ptr<ILoginCounts> shared = Shared) {
    using std::chrono::milliseconds;
    // Shared counts run on wall-clock milliseconds; the caller's Now drives only the local table.
    const int64_t now =
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t wait =
        shared->Admit(key.second, key.first, now, std::chrono::duration_cast<milliseconds>(MaxDelay).count(),
                      [this](size_t failures) {
                        return int64_t(std::chrono::duration_cast<milliseconds>(DelayAfter(failures)).count());
                      });
    return wait > 0 ? TClock::duration(milliseconds(wait)) : TClock::duration::zero();
  }
  std::lock_guard lock(mutex_);
  Forget(Now);
  auto [it, added] = entries_.try_emplace(key);
  TEntry& entry = it->second;
  if (!added && Now < entry.Until) return entry.Until - Now;
  // Keeps ages_ in order of last failure, which Forget relies on. Splicing relinks the node, so
  // the iterator in entry.Age stays valid.
  if (added) entry.Age = ages_.insert(ages_.end(), key);
  else ages_.splice(ages_.end(), ages_, entry.Age);
  ++entry.Failures;
  entry.Last = Now;
  // The attempt that reaches the limit is still admitted; the wait applies to the next one.
  if (entry.Failures >= FreeFailures) entry.Until = Now + DelayAfter(entry.Failures);
  Forget(Now);  // the table stays within MaxEntries
  return TClock::duration::zero();
}

void TLoginThrottle::Succeeded(const WideString& UserName, const WideString& Address) {
  const TKey key = Key(UserName, Address);
  if (std::shared_ptr<ILoginCounts> shared = Shared) {
    shared->Succeeded(key.second, key.first);
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The list node goes first, since its iterator is stored in the map entry erased next.
  ages_.erase(it->second.Age);
  entries_.erase(it);
}

size_t TLoginThrottle::Entries() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TLoginThrottle::TResult TLoginThrottle::Verify(const WideString& UserName, const WideString& Address,
                                               const WideString& Password, const WideString& Stored,
                                               TClock::time_point Now) {
  const TClock::duration wait = Admit(UserName, Address, Now);
  // Even a right password is answered Wrong during a wait; the non-zero wait tells the caller why.
  if (wait > TClock::duration::zero()) return {TPasswordCheck::Wrong, wait};
  const TPasswordCheck check = Stored.empty() ? VerifyAgainstDummy(Password) : VerifyPassword(Password, Stored);
  if (check != TPasswordCheck::Wrong) Succeeded(UserName, Address);
  return {check, TClock::duration::zero()};
}

std::string Pbkdf2Sha256(std::string_view Password, std::string_view Salt, uint32_t Iterations, size_t Length) {
  digestsComputed.fetch_add(1);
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
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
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
  // The same limits as in ParseSalted, so a text made here is never rejected for its iteration
  // count.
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
  // A stored text without the prefix is taken as the password itself, and a match is reported
  // separately as RightInClear.
  if (!IsSaltedPassword(Stored))
    return ConstantTimeEquals(Password, Stored) ? TPasswordCheck::RightInClear : TPasswordCheck::Wrong;
  TSaltedForm form;
  // A malformed text that has the prefix is Wrong; it is not compared as clear text.
  if (!ParseSalted(Stored, form)) return TPasswordCheck::Wrong;
  const std::string digest = Pbkdf2Sha256(WideToUtf8(Password), form.Salt, form.Iterations, kDigestBytes);
  // The comparison takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(digest.data(), form.Digest.data(), kDigestBytes) == 0 ? TPasswordCheck::Right
                                                                             : TPasswordCheck::Wrong;
}

// Sixteen random bytes give an identifier of 32 hex digits.
WideString NewSessionID() {
  unsigned char bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  return StrToHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

WideString SessionDigest(const WideString& Session) {
  // No session stays blank instead of becoming the digest of an empty text.
  if (Session.empty()) return WideString();
  const std::string text = WideToUtf8(Session);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw Exception(u"The session digest could not be computed");
  return StrToHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Stored is the output of SessionDigest, not the identifier itself. A blank on either side never
// matches, so two missing sessions are not taken as equal.
bool SessionMatches(const WideString& Presented, const WideString& Stored) {
  if (Presented.empty() || Stored.empty()) return false;
  return ConstantTimeEquals(SessionDigest(Presented), Stored);
}
