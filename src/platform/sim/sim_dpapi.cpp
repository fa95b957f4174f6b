// Simulated data protection: AES-256-GCM under a per-user key kept in the user's profile, with
// the user name and the machine GUID authenticated alongside, so a blob opens only for the same
// user on the same simulated machine.
//
// Blob: "TVDP" | version (1 byte) | nonce (12 bytes) | ciphertext | tag (16 bytes).
// The header is authenticated too, so any changed byte makes the blob invalid.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/dpapi.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "TVDP";
constexpr char kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

fs::path keyPath() { return sim::userProfile() / "dpapi.key"; }

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) return {};
  return bytes;
}

// Writes the key to a new private file and makes it durable.
Result<void> writeKeyTo(File& file, std::string_view key) {
  if (Result<void> written = file.writeAll(key); !written) return written;
  if (Result<void> flushed = file.flushToDisk(); !flushed) return flushed;
  return file.close();
}

// Creates the key file so that no process ever sees it partly written: the bytes go to a private
// file of a unique name first, which is then renamed to the final name. The plain rename fails
// when another process got there first, and that process's key wins.
Result<void> createKeyFile(const fs::path& path) {
  const std::string key = randomBytes(kKeySize);
  const std::string nameTag = randomBytes(8);
  if (key.empty() || nameTag.empty()) return fail("cannot generate the data-protection key: RAND_bytes failed");
  const fs::path staged = withSuffix(path, "." + toHex(nameTag));
  Result<File> file = createFileExclusive(staged, FilePermissions::ownerOnly());
  if (!file) return std::unexpected(file.error());
  Result<void> placed = writeKeyTo(*file, key);
  if (placed) placed = renameFile(staged, path);
  (void)deleteFile(staged);  // gone after the rename; a failed attempt's leftover otherwise
  if (!placed && fileKind(path) == FileKind::File) return ok();  // another process's key
  return placed;
}

Result<std::string> userKey() {
  const fs::path path = keyPath();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (auto created = createKeyFile(path); !created) return std::unexpected(created.error());
  }
  auto key = readFile(path);
  if (!key) return std::unexpected(key.error());
  if (key->size() != kKeySize) return fail(sim::detail::kTextBadKeyState);
  return key;
}

std::string additionalData(std::string_view header) {
  std::string aad(header);
  aad += "user=";
  aad += sim::userName();
  aad.push_back('\0');
  aad += "machine=";
  aad += sim::detail::machineGuid();
  return aad;
}

// Overwrites a secret (the key, clear text) before its memory is given back, as the Windows side
// wipes the clear text the system handed it.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Feeds the additional data and `input` through an initialised context; returns the output.
bool runCipher(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad, std::string_view input, std::string& output) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int length = 0;
  if (update(ctx, nullptr, &length, bytes(aad), static_cast<int>(aad.size())) != 1) return false;
  output.assign(input.size() + kTagSize, '\0');
  int produced = 0;
  if (!input.empty() &&
      update(ctx, bytes(output), &produced, bytes(input), static_cast<int>(input.size())) != 1) {
    return false;
  }
  int finalLength = 0;
  auto finish = encrypt ? EVP_EncryptFinal_ex : EVP_DecryptFinal_ex;
  if (finish(ctx, bytes(output) + produced, &finalLength) != 1) return false;  // also the tag check
  output.resize(static_cast<std::size_t>(produced + finalLength));
  return true;
}

Result<std::string> sealBlob(const std::string& key, std::string_view plain) {
  const std::string header = std::string(kMagic) + kVersion;
  const std::string nonce = randomBytes(kNonceSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string cipher;
  std::string tag(kTagSize, '\0');
  if (nonce.empty() || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      !runCipher(ctx.get(), true, additionalData(header), plain, cipher) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return fail("data protection failed: the cipher could not encrypt");
  }
  return header + nonce + cipher + tag;
}

Result<std::string> openBlob(const std::string& key, std::string_view blob) {
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic ||
      blob[kMagic.size()] != kVersion) {
    return fail(sim::detail::kTextInvalidData);
  }
  const std::string_view header = blob.substr(0, kHeaderSize);
  const std::string_view nonce = blob.substr(kHeaderSize, kNonceSize);
  const std::string_view cipher = blob.substr(kHeaderSize + kNonceSize, blob.size() - kHeaderSize - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      !runCipher(ctx.get(), false, additionalData(header), cipher, plain)) {
    wipe(plain);  // what was decrypted before the tag check failed
    return fail(sim::detail::kTextInvalidData);
  }
  return plain;
}

}  // namespace

bool dataProtectionAvailable() { return sim::detail::hostFlag("dataProtectionAvailable", true); }

Result<std::string> cryptProtectData(std::string_view plain) {
  if (!dataProtectionAvailable()) return fail(sim::detail::kTextProcNotFound);
  auto key = userKey();
  if (!key) return std::unexpected(key.error());
  Result<std::string> sealed = sealBlob(*key, plain);
  wipe(*key);
  return sealed;
}

Result<std::string> cryptUnprotectData(std::string_view blob) {
  if (!dataProtectionAvailable()) return fail(sim::detail::kTextProcNotFound);
  auto key = userKey();
  if (!key) return std::unexpected(key.error());
  Result<std::string> opened = openBlob(*key, blob);
  wipe(*key);
  return opened;
}

}  // namespace tavrix::platform
