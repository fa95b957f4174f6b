#pragma once
// SHA-256 through the system's cryptography (BCrypt on Windows; OpenSSL's libcrypto on the
// simulated host).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrix::platform {

// A message digested piece by piece. finish() gives the digest and starts over for a new message.
// A failure of the system's hash functions (only an exhausted system can cause one) ends the
// process: a wrong digest must never pass for a right one.
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Digest finish();

  struct Engine;  // each platform's hash state

 private:
  std::unique_ptr<Engine> engine_;
};

Sha256::Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);  // lower-case hexadecimal

}  // namespace tavrix::platform
