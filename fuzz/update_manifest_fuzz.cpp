// Any body the manifest address may answer with: decoding it never crashes; a decoded manifest
// holds exactly the "pc" member's values, and the staged manifest round-trips through its text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "update/update_files.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (const auto manifest = tavrix::parseUpdateManifest(input)) {
    const tavrix::Json pc = tavrix::Json::parse(input).at("pc");
    check(pc.value("version", std::string()) == manifest->version);
    check(pc.value("sha256", std::string()) == manifest->sha256);
  }
  if (const auto staged = tavrix::parseStagedManifest(input)) {
    const auto again = tavrix::parseStagedManifest(tavrix::stagedManifestText(*staged));
    check(again.has_value());
    check(again->fileHashes == staged->fileHashes && again->sha256 == staged->sha256 &&
          again->versionCode == staged->versionCode && again->version == staged->version);
  }
  return 0;
}
