// The file helpers, built on the platform's file primitives alone.
#include <array>
#include <utility>

#include "common/text.h"
#include "platform/files.h"

namespace tavrix::platform {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

// Copies everything `in` still holds into `out`.
Result<void> pump(File& in, File& out) {
  std::array<char, kChunkSize> chunk;
  for (;;) {
    Result<std::size_t> n = in.read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return ok();
    if (Result<void> written = out.writeAll(std::string_view(chunk.data(), *n)); !written) return written;
  }
}

Result<void> writeWholeFile(const fs::path& path, std::string_view data, FilePermissions permissions) {
  Result<File> file = createOrTruncateFile(path, permissions);
  if (!file) return std::unexpected(file.error());
  if (Result<void> written = file->writeAll(data); !written) return written;
  return file->close();
}

}  // namespace

// --- File: the parts every platform shares ---

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return handle_ != kNoHandle; }

// --- StagedFile ---

Result<StagedFile> StagedFile::begin(const fs::path& dest, FilePermissions permissions) {
  const fs::path staged = withSuffix(dest, ".tmp");
  // A leftover of an interrupted write goes first (a link there is removed, never followed); a
  // folder of that name stays, and the exclusive create below then fails.
  (void)deleteFile(staged);
  Result<File> file = createFileExclusive(staged, permissions);
  if (!file) return std::unexpected(file.error());
  return StagedFile(std::move(*file), dest);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      dest_(std::move(other.dest_)),
      finished_(other.finished_),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
  if (committed_) return;
  (void)file_.close();
  (void)deleteFile(file_.path());
}

Result<void> StagedFile::finish() {
  if (finished_) return ok();
  if (Result<void> flushed = file_.flushToDisk(); !flushed) return flushed;
  if (Result<void> closed = file_.close(); !closed) return closed;
  finished_ = true;
  return ok();
}

Result<void> StagedFile::commit() {
  if (Result<void> done = finish(); !done) return done;
  if (Result<void> placed = replaceFile(file_.path(), dest_); !placed) return placed;
  committed_ = true;
  return ok();
}

// --- helpers ---

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

Result<std::string> readFile(const fs::path& path) {
  Result<File> file = openFileForReading(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  if (Result<FileInfo> info = file->info(); info && info->size > 0) content.reserve(static_cast<std::size_t>(info->size));
  std::array<char, kChunkSize> chunk;
  for (;;) {
    Result<std::size_t> n = file->read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return content;
    content.append(chunk.data(), *n);
  }
}

Result<void> writeFile(const fs::path& path, std::string_view data) {
  return writeWholeFile(path, data, FilePermissions::standard());
}

Result<void> writeFilePrivate(const fs::path& path, std::string_view data) {
  return writeWholeFile(path, data, FilePermissions::ownerOnly());
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, FilePermissions permissions) {
  Result<void> replaced = [&]() -> Result<void> {
    Result<StagedFile> staged = StagedFile::begin(path, permissions);
    if (!staged) return std::unexpected(staged.error());
    if (Result<void> written = staged->file().writeAll(data); !written) return written;
    return staged->commit();
  }();
  if (!replaced) return fail("cannot replace " + utf8Text(path) + ": " + replaced.error().message);
  return ok();
}

bool isFileMissingOrEmpty(const fs::path& path) {
  const std::optional<FileInfo> info = fileInfo(path);
  return !info || info->size == 0;
}

bool isNonEmptyFile(const fs::path& path) {
  const std::optional<FileInfo> info = fileInfo(path);
  return info && info->kind == FileKind::File && info->size > 0;
}

Result<void> copyFile(const fs::path& source, const fs::path& dest) {
  Result<File> in = openFileForReading(source);
  if (!in) return std::unexpected(in.error());
  Result<FileInfo> info = in->info();
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::File) return fail("cannot copy " + utf8Text(source) + ": not a regular file");

  Result<void> copied = [&]() -> Result<void> {
    // The permission bits of the source, whatever the umask says.
    Result<StagedFile> staged = StagedFile::begin(dest, info->permissions);
    if (!staged) return std::unexpected(staged.error());
    if (Result<void> pumped = pump(*in, staged->file()); !pumped) return pumped;
    return staged->commit();
  }();
  if (!copied) return fail("cannot copy " + utf8Text(source) + " to " + utf8Text(dest) + ": " + copied.error().message);
  return ok();
}

Result<void> atomicReplaceFile(const fs::path& source, const fs::path& dest) {
  if (replaceFile(source, dest)) return ok();
  const fs::path old = withSuffix(dest, ".old");
  (void)deleteFile(old);
  if (renameFile(dest, old)) {
    if (replaceFile(source, dest)) {
      (void)deleteFile(old);
      return ok();
    }
    (void)replaceFile(old, dest);
  }
  return copyFile(source, dest);
}

}  // namespace tavrix::platform
