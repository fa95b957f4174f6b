// SHA-256 on Windows: the CNG primitives of bcrypt.dll.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/hash.h"

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace tavrix::platform {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// A digest that cannot be computed must not pass for one that was: the process ends.
[[noreturn]] void hashFailure(const char* step, NTSTATUS status) {
  std::fprintf(stderr, "SHA-256: %s failed with status 0x%08lx; the system's cryptography is unusable\n", step,
               static_cast<unsigned long>(status));
  std::abort();
}

// The SHA-256 provider, opened once for the life of the process (a provider handle may be used
// from several threads at once).
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!succeeded(status)) hashFailure("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::Engine {
  BCRYPT_HASH_HANDLE hash = nullptr;

  Engine() { start(); }
  ~Engine() { stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A new hash object; BCrypt keeps its memory itself.
  void start() {
    const NTSTATUS status = ::BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) hashFailure("BCryptCreateHash", status);
  }
  void stop() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256::Sha256() : engine_(std::make_unique<Engine>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes a 32-bit length: longer input goes in pieces.
  constexpr std::size_t kMaxPiece = 0x40000000;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kMaxPiece);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    const NTSTATUS status = ::BCryptHashData(engine_->hash, data, static_cast<ULONG>(piece.size()), 0);
    if (!succeeded(status)) hashFailure("BCryptHashData", status);
    bytes.remove_prefix(piece.size());
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest;
  const NTSTATUS status = ::BCryptFinishHash(engine_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!succeeded(status)) hashFailure("BCryptFinishHash", status);
  // A finished hash object cannot take more data: the next message gets a new one.
  engine_->stop();
  engine_->start();
  return digest;
}

}  // namespace tavrix::platform
