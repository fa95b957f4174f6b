#pragma once
// A signature made once with the update channel's test key (tools/update_signing), checked by
// the platform layer's ECDSA P-256 verification on both platforms: the genuine case and the
// alterations a forger or a damaged download produces.
#include <string>
#include <vector>

#include "common/base64.h"

namespace tavrix::testing {

// The local profile's public key (X || Y) and a signature (r || s) of kSignedMessage under it.
inline constexpr const char* kSignatureTestKey =
    "fUkqPsKCYWbp8ZxcGF3sqPvyaUJdfinNgPCnMtXJM12/kg4+w5P+pId9iaxVP5u6FNecLZy2SWaJxMIB4H2TMw==";
inline constexpr const char* kSignedMessage = "version.json of the signature test";
inline constexpr const char* kSignatureOfMessage = "RLEtai/CXThs6VKoFnwsVj6ZuC0aor8d0/hN8KIAZYA9uefm6XZT5lRh2lMP7GqQNtWe9QYMO9HJ096w/60mDg==";

struct SignatureCase {
  const char* name;
  std::string key;
  std::string message;
  std::string signature;
  bool valid;
};

inline std::vector<SignatureCase> signatureCases() {
  const std::string key = base64Decode(kSignatureTestKey).value();
  const std::string signature = base64Decode(kSignatureOfMessage).value();
  std::string flippedSignature = signature;
  flippedSignature[40] = static_cast<char>(flippedSignature[40] ^ 0x01);
  std::string otherPoint = key;
  otherPoint[63] = static_cast<char>(otherPoint[63] ^ 0x01);  // no longer on the curve
  return {
      {"genuine", key, kSignedMessage, signature, true},
      {"message changed by one byte", key, std::string(kSignedMessage) + " ", signature, false},
      {"signature changed by one bit", key, kSignedMessage, flippedSignature, false},
      {"signature cut short", key, kSignedMessage, signature.substr(0, 63), false},
      {"empty signature", key, kSignedMessage, "", false},
      {"key not on the curve", otherPoint, kSignedMessage, signature, false},
      {"key of the wrong length", key.substr(0, 32), kSignedMessage, signature, false},
      {"all-zero key (the production placeholder)", std::string(64, '\0'), kSignedMessage, signature, false},
  };
}

}  // namespace tavrix::testing
