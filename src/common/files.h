#pragma once
// File helpers. Files that matter are written atomically: NAME.tmp first, then renamed over NAME.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& path);
// Writes `data` to path + ".tmp", flushes it to disk and renames it over `path`.
// On failure the previous file is untouched and no temporary file is left behind.
Result<void> writeFileAtomic(const fs::path& path, std::string_view data);
// Plain write (create or truncate). Used where the caller does its own renaming.
Result<void> writeFile(const fs::path& path, std::string_view data);
// Same as writeFile, but the file is created readable and writable by its owner only.
Result<void> writeFilePrivate(const fs::path& path, std::string_view data);
// path + suffix, e.g. withSuffix("a/settings.json", ".tmp") -> "a/settings.json.tmp".
fs::path withSuffix(const fs::path& path, std::string_view suffix);

}  // namespace tavrix
