/*
 * Computes the HMAC-SHA256 of a delivery and formats it as the signature header. The time is
 * joined to the body before hashing, so changing either one changes the signature.
 */
#include "webhook/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace halvorin::webhook {

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x0a becomes "0a" and the 32 bytes of a SHA-256 digest give 64
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string SignatureHeader(std::string_view secret, int64_t unix_seconds, std::string_view body) {
  const std::string t = std::to_string(unix_seconds);
  std::string signed_text;
  signed_text.reserve(t.size() + 1 + body.size());
  signed_text += t;
  signed_text += '.';
  signed_text += body;
  return "t=" + t + ",v1=" + HMACSHA256Hex(secret, signed_text);
}

}  // namespace halvorin::webhook
