/*
 * Password records, random tokens and digests on top of OpenSSL, each handed out as hexadecimal
 * text. hash_pw writes a record of four '$'-separated fields; verify_pw splits such a record,
 * derives a key with the salt and iteration count stored in it, and compares the two hex texts. No
 * state is kept between calls.
 */
#include "foundation/crypto.hpp"

#include "foundation/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace mossdeck::crypto {

namespace {

// Takes the salt as raw bytes, already decoded from hex. The 32-byte key becomes 64 hex digits,
// the length verify_pw requires of the last field.
std::string pbkdf2(std::string_view pw, const std::string& salt, int iterations) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof key, key) != 1)
    throw std::runtime_error("pbkdf2 failed");
  return text::hex(std::string_view(reinterpret_cast<char*>(key), sizeof key));
}

}  // namespace

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no secure random source");
  return text::hex(bytes);
}

bool equal_ct(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_pw(std::string_view pw, std::string_view salt_hex) {
  std::string salt_h = salt_hex.empty() ? random_hex(16) : std::string(salt_hex);
  auto salt = text::unhex(salt_h);
  if (!salt) throw std::invalid_argument("bad salt");
  return "pbkdf2$" + std::to_string(PBKDF2_ITERATIONS) + "$" + salt_h + "$" +
         pbkdf2(pw, *salt, PBKDF2_ITERATIONS);
}

bool verify_pw(std::string_view pw, std::string_view stored) {
  // An empty stored value matches nothing, not even an empty password.
  if (pw.empty() || stored.empty()) return false;
  if (!text::starts_with(stored, "pbkdf2$")) return equal_ct(pw, stored);
  auto parts = text::split(stored, '$');
  if (parts.size() != 4) return false;
  auto iters = text::to_int(parts[1]);
  auto salt = text::unhex(parts[2]);
  // A hand-edited iteration count must not turn a login into a denial of service.
  if (!iters || *iters < 1 || *iters > 10'000'000 || !salt || parts[3].size() != 64 || !text::unhex(parts[3]))
    return false;
  // The cast fits an int because the count was capped above. Lower-casing lets a record with
  // upper-case key digits still match.
  return equal_ct(pbkdf2(pw, *salt, static_cast<int>(*iters)), text::lower(parts[3]));
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return text::hex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

}  // namespace mossdeck::crypto
