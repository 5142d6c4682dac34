// Password hashing and secure tokens for the remote login.
#pragma once

#include <string>
#include <string_view>

namespace mossdeck::crypto {

inline constexpr int PBKDF2_ITERATIONS = 200000;

//! `pbkdf2$<iterations>$<salt hex>$<key hex>` for a password; a new random salt when
//! `salt_hex` is empty.
std::string hash_pw(std::string_view pw, std::string_view salt_hex = "");
//! True when `pw` matches the stored hash (or, for a plain value from an old version,
//! equals it). Constant-time comparison; malformed stored values never match.
bool verify_pw(std::string_view pw, std::string_view stored);
//! `n` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t n);
//! Constant-time equality of two texts.
bool equal_ct(std::string_view a, std::string_view b);
//! SHA-256 of bytes as lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace mossdeck::crypto
