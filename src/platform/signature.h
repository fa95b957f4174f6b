#pragma once
// ECDSA P-256 signatures over SHA-256, checked by the system's cryptography (BCrypt on Windows;
// OpenSSL's libcrypto on the simulated host).
//
// The byte formats both sides share:
//   public key: the point's raw coordinates X || Y, 32 bytes each, big-endian (64 bytes);
//   signature:  the raw integers r || s, 32 bytes each, big-endian (64 bytes);
//   message:    any bytes, hashed with SHA-256 by the check itself.
#include <cstddef>
#include <string_view>

namespace tavrix::platform {

inline constexpr std::size_t kP256PublicKeyBytes = 64;
inline constexpr std::size_t kP256SignatureBytes = 64;

// Whether `signature` is a valid signature of `message` under `publicKey`. A key or signature of
// the wrong length, a key that is not a point of the curve and any failure of the system's
// cryptography count as not valid.
bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace tavrix::platform
