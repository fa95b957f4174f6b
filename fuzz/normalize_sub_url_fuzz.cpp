// Any text a user may paste as a key: normalising it never crashes, and whatever it accepts is a
// safe subscription address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "subscription/sub_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string normalized = tavrix::NormalizeSubURL(input);
  if (!normalized.empty() && !tavrix::isSafeSubscriptionURL(normalized)) std::abort();
  return 0;
}
