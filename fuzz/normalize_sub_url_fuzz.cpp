// Any text a user may paste as a key: normalising it never crashes; an address the client builds
// itself (from a user id or from the service's host written without a scheme) is always a safe
// subscription address; a link found in the text is returned as it was written, for the safety
// check to judge.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "subscription/sub_url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tavrix::NormalizedKey key = tavrix::normalizeSubKey(input);
  check(tavrix::NormalizeSubURL(input) == key.url);
  const std::string lower = tavrix::toLowerAscii(key.url);
  switch (key.form) {
    case tavrix::SubKeyForm::None:
      check(key.url.empty());
      break;
    case tavrix::SubKeyForm::ShareLink:
      check(lower.starts_with("vless://") && lower.size() > 8);
      break;
    case tavrix::SubKeyForm::Address:
      check((lower.starts_with("https://") && lower.size() > 8) || (lower.starts_with("http://") && lower.size() > 7));
      break;
    case tavrix::SubKeyForm::UserId:
    case tavrix::SubKeyForm::ServiceAddress:
      check(tavrix::isSafeSubscriptionURL(key.url));
      break;
  }
  return 0;
}
