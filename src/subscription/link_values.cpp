#include "subscription/link_values.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace tavrix {

namespace {

constexpr std::size_t kMaxShortIdLength = 16;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isBase64UrlText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// "none", or the post-quantum handshake as a client names it:
// mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>.<key>[.<key>...], keys in unpadded base64url.
bool isAcceptedEncryption(std::string_view value) {
  if (value.empty() || value == "none") return true;
  const std::vector<std::string> parts = split(value, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return false;
  if (parts[1] != "native" && parts[1] != "xorpub" && parts[1] != "random") return false;
  if (parts[2] != "0rtt" && parts[2] != "1rtt") return false;
  return std::all_of(parts.begin() + 3, parts.end(), [](const std::string& key) { return isBase64UrlText(key); });
}

bool isAcceptedFlow(std::string_view value) {
  return value.empty() || value == "xtls-rprx-vision" || value == "xtls-rprx-vision-udp443";
}

// Reality's short id: hexadecimal, an even number of digits, at most 16.
bool isAcceptedShortId(std::string_view value) {
  return value.size() <= kMaxShortIdLength && value.size() % 2 == 0 &&
         std::all_of(value.begin(), value.end(), isHexDigit);
}

// The TLS fingerprints the core imitates by name (it reads the name in lower case).
bool isAcceptedFingerprint(std::string_view value) {
  constexpr std::array<std::string_view, 11> kNames{"chrome", "firefox", "safari",  "ios",        "android",
                                                    "edge",   "360",     "qq",      "random",     "randomized",
                                                    "randomizednoalpn"};
  if (value.empty()) return true;
  const std::string lower = toLowerAscii(value);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

std::string refusal(const char* name, std::string_view value, const char* accepted) {
  return strf("its \"%s\" value \"%.*s\" is not one the core accepts (%s)", name, static_cast<int>(value.size()),
              value.data(), accepted);
}

}  // namespace

std::optional<std::string> refusedLinkValue(const LinkCoreValues& v) {
  const std::string_view encryption = trimView(v.encryption);
  if (!isAcceptedEncryption(encryption)) return refusal("encryption", encryption, "\"none\" or an ML-KEM-768 handshake");
  if (!isAcceptedFlow(v.flow)) return refusal("flow", v.flow, "\"xtls-rprx-vision\" or none");
  if (!isAcceptedShortId(v.shortId)) return refusal("sid", v.shortId, "up to 16 hexadecimal digits, an even number");
  if (!isAcceptedFingerprint(v.fingerprint)) return refusal("fp", v.fingerprint, "a browser the core imitates");
  if (!v.extra.empty()) {
    if (Result<OrderedJson> extra = parseOrderedJson(v.extra); !extra && isJsonDepthRefusal(extra.error())) {
      return "its \"extra\" is refused: " + extra.error().message;
    }
  }
  return std::nullopt;
}

}  // namespace tavrix
