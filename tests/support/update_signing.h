#pragma once
// Test support: signatures of the local build's update channel, made by tools/update_signing with
// its test key (the key the local profile trusts) or with another key made for a test.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/files.h"
#include "support/subprocess.h"
#include "support/test_paths.h"

namespace tavrix::testing {

inline std::filesystem::path updateSigningScript() {
  return std::filesystem::path(TAVRIX_SERVICE_EMULATOR_DIR) / ".." / "update_signing" / "update_signing.py";
}

// The base64 signature text of `bytes` ("version.json.sig"); keyFile empty: the test key.
inline std::string signUpdateBytes(std::string_view bytes, const std::filesystem::path& scratch,
                                   const std::filesystem::path& keyFile = {}) {
  const std::filesystem::path message = scratch / "to_sign.bin";
  if (!platform::writeFile(message, bytes)) throw std::runtime_error("cannot write the bytes to sign");
  std::vector<std::string> argv{"/usr/bin/python3", updateSigningScript().string(), message.string()};
  if (!keyFile.empty()) argv.push_back(keyFile.string());
  const ProcessResult run = runProcess(argv);
  if (run.exitCode != 0) throw std::runtime_error("signing failed: " + run.err);
  return trim(run.out);
}

// A fresh P-256 private key (PEM) that the local profile does not trust.
inline std::filesystem::path makeUntrustedSigningKey(const std::filesystem::path& folder) {
  const std::filesystem::path key = folder / "untrusted_key.pem";
  const ProcessResult run =
      runProcess({"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()});
  if (run.exitCode != 0) throw std::runtime_error("openssl ecparam failed: " + run.err);
  return key;
}

}  // namespace tavrix::testing
