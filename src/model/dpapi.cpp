/*
 * Wraps the subscription key for storage and unwraps it again. Encrypting passes the text through
 * the system's data protection, then Base64, then adds the prefix; decrypting undoes these steps
 * in reverse and reports the first that fails.
 */
#include "model/dpapi.h"

#include "common/base64.h"
#include "common/text.h"
#include "platform/dpapi.h"

namespace tavrix {

namespace {

// Overwrites a secret's bytes before its storage is released.
void wipe(std::string& secret) {
  // Volatile writes must be carried out, so the compiler cannot drop them as stores to a string
  // about to die.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

Result<std::string> encryptDPAPI(std::string_view clear) {
  if (clear.empty()) return std::string();
  if (!platform::dataProtectionAvailable()) return std::string(clear);
  std::string input(clear);
  auto blob = platform::cryptProtectData(input);
  // Comes before the error check so that the copy is cleared on failure too.
  wipe(input);
  if (!blob) return fail("CryptProtectData failed: " + blob.error().message);
  return std::string(kDpapiPrefix) + base64Encode(*blob);
}

Result<std::string> decryptDPAPI(std::string_view stored) {
  if (stored.size() < kDpapiPrefix.size() || !startsWith(stored, kDpapiPrefix) ||
      !platform::dataProtectionAvailable()) {
    return std::string(stored);
  }
  auto blob = base64Decode(stored.substr(kDpapiPrefix.size()));
  if (!blob) return fail(blob.error().message);
  // A bare prefix stands for an empty key and needs no system call.
  if (blob->empty()) return std::string();
  auto clear = platform::cryptUnprotectData(*blob);
  if (!clear) return fail("CryptUnprotectData failed: " + clear.error().message);
  return std::move(*clear);
}

}  // namespace tavrix
