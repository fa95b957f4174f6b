#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrix {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256();
  void update(std::string_view bytes);
  Digest finish();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t bufLen_ = 0;
  std::uint64_t total_ = 0;
};

Sha256::Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);  // lower-case hexadecimal
std::string toHex(std::string_view bytes);

}  // namespace tavrix
