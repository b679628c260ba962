/*
 * Digests the bytes in one OpenSSL call and spells the result as hexadecimal text.
 */
#include "foundation/MD5.h"

#include <openssl/evp.h>

#include "platform/win/Exceptions.h"

AnsiString MD5String(const AnsiString& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The loop below reads exactly 16 bytes, so another length is refused.
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) || length != 16)
    throw Exception(u"MD5String - the MD5 digest is not available");
  static const char kHex[] = "0123456789abcdef";
  AnsiString r(32, '0');
  for (unsigned i = 0; i < 16; ++i) {
    // High half first: byte 0xA3 gives "a3".
    r[2 * i] = kHex[digest[i] >> 4];
    r[2 * i + 1] = kHex[digest[i] & 15];
  }
  return r;
}

WideString MD5Hex(const WideString& text) { return AnsiToWide(MD5String(WideToAnsi(text))); }
