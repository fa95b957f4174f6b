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

// Whether a file is absent for practical purposes: it cannot be examined, or it holds 0 bytes.
bool isFileMissingOrEmpty(const fs::path& path);
// The opposite for a regular file: it exists and holds at least one byte.
bool isNonEmptyFile(const fs::path& path);

// Copies the bytes of `source` to `dest` through dest + ".tmp", keeping the source's permission
// bits (so a copied program stays runnable). `dest` changes only when the whole copy succeeded;
// no temporary file stays behind after a failure.
Result<void> copyFile(const fs::path& source, const fs::path& dest);

// Moves `source` over `dest`. A plain rename first; when that is refused (a locked destination),
// the old file is moved aside to dest + ".old", the rename is tried again and the old file is put
// back when it still fails; as a last resort the content is copied (copyFile, so `dest` is still
// replaced whole or not at all) and `source` stays where it is.
Result<void> atomicReplaceFile(const fs::path& source, const fs::path& dest);

// The atomic write of the update and rules code; the same operation as writeFileAtomic.
inline Result<void> atomicWriteFile(const fs::path& path, std::string_view data) { return writeFileAtomic(path, data); }

}  // namespace tavrix
