// ECDSA P-256 on Windows: the CNG primitives of bcrypt.dll. BCrypt takes the raw formats of
// platform/signature.h as they are: the key as a BCRYPT_ECCPUBLIC_BLOB (header, X, Y) and the
// signature as r || s over the SHA-256 digest of the message.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/hash.h"
#include "platform/signature.h"

namespace tavrix::platform {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

struct KeyHandle {
  BCRYPT_KEY_HANDLE handle = nullptr;
  ~KeyHandle() {
    if (handle != nullptr) ::BCryptDestroyKey(handle);
  }
};

// The ECDSA P-256 provider, opened once for the life of the process (a provider handle may be
// used from several threads at once); null when the system has none.
BCRYPT_ALG_HANDLE ecdsaP256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

}  // namespace

bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kP256PublicKeyBytes || signature.size() != kP256SignatureBytes) return false;
  const BCRYPT_ALG_HANDLE provider = ecdsaP256Provider();
  if (provider == nullptr) return false;
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + kP256PublicKeyBytes);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, publicKey.data(), publicKey.size());
  KeyHandle key;
  if (!succeeded(::BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.handle, blob.data(),
                                       static_cast<ULONG>(blob.size()), 0))) {
    return false;
  }
  Sha256::Digest digest = sha256(message);
  std::vector<UCHAR> raw(signature.begin(), signature.end());
  return succeeded(::BCryptVerifySignature(key.handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                           raw.data(), static_cast<ULONG>(raw.size()), 0));
}

}  // namespace tavrix::platform
