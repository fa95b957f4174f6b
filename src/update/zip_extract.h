#pragma once
// Safe extraction of the service's zip archives (the core archive, update packages).
//
// An archive is checked whole before anything is written: an entry whose name climbs out of the
// target folder ("..", an absolute path, a drive letter, a device or stream name), a link or
// another special file, an encrypted entry, or sizes over the caps (as declared) refuse the whole
// archive with the reason. The files are then extracted into a private staging folder inside the
// target, counting the bytes really produced against the same caps, and moved into place only
// when every entry came out whole; the staging folder is removed on every path. Nothing outside
// the target folder is ever written, and existing links inside it are never followed.
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace tavrix {

struct ZipLimits {
  std::uint64_t maxFileBytes = 104'857'600;    // one file (100 MiB)
  std::uint64_t maxTotalBytes = 367'001'600;   // all files of one archive together (350 MiB)
  std::uint64_t maxEntries = 10'000;
};

// Extracts zipPath into destDir (created when missing).
Result<void> unzipFile(const std::filesystem::path& zipPath, const std::filesystem::path& destDir,
                       const ZipLimits& limits = {});

}  // namespace tavrix
