// Any bytes offered as an archive: extracting them never crashes, never writes outside the
// target folder and never leaves a link or the staging folder behind.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "update/zip_extract.h"

namespace fs = std::filesystem;

namespace {

// Small caps keep every input fast; the checks are the same as with the real ones.
const tavrix::ZipLimits kLimits{.maxFileBytes = 1 << 20, .maxTotalBytes = 4 << 20, .maxEntries = 256};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pattern = (fs::temp_directory_path() / "tavrix-zip-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 0;
  const fs::path work = pattern;
  const fs::path archive = work / "in.zip";
  const fs::path target = work / "out";

  if (tavrix::platform::writeFile(archive, std::string_view(reinterpret_cast<const char*>(data), size))) {
    (void)tavrix::unzipFile(archive, target, kLimits);

    std::error_code ec;
    int topLevel = 0;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
      const std::string name = entry.path().filename().string();
      check(name == "in.zip" || name == "out");
      ++topLevel;
    }
    check(topLevel <= 2);
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::end(it); it.increment(ec)) {
      check(!it->is_symlink());
      check(!it->path().filename().string().starts_with(".tavrix-unzip-"));
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
