// SHA-256 on the simulated host: OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/hash.h"

namespace tavrix::platform {

namespace {

// A digest that cannot be computed must not pass for one that was: the process ends.
[[noreturn]] void hashFailure(const char* step) {
  std::fprintf(stderr, "SHA-256: %s failed; the system's cryptography is unusable\n", step);
  std::abort();
}

}  // namespace

struct Sha256::Engine {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};

  Engine() {
    if (!ctx) hashFailure("EVP_MD_CTX_new");
    start();
  }
  void start() {
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) hashFailure("EVP_DigestInit_ex");
  }
};

Sha256::Sha256() : engine_(std::make_unique<Engine>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(engine_->ctx.get(), bytes.data(), bytes.size()) != 1) hashFailure("EVP_DigestUpdate");
}

Sha256::Digest Sha256::finish() {
  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(engine_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    hashFailure("EVP_DigestFinal_ex");
  }
  engine_->start();  // ready for a new message
  return digest;
}

}  // namespace tavrix::platform
