// The digest helpers every platform shares.
#include "platform/hash.h"

#include "common/text.h"

namespace tavrix::platform {

Sha256::Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256Hex(std::string_view bytes) {
  const Sha256::Digest digest = sha256(bytes);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tavrix::platform
