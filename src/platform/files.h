#pragma once
// Files, shaped like the Win32 file functions the client needs (CreateFileW, ReadFile, WriteFile,
// FlushFileBuffers, MoveFileW, MoveFileExW, DeleteFileW), and the helpers built on them.
//
// The primitives (File, create/open, rename, delete, examine) are each platform's own; the
// helpers below them (readFile, writeFileAtomic, copyFile, ...) are portable and shared.
// Errors name the operation and the path, then give the system's reason; the simulated host
// reports the Windows text followed by the host's own reason in parentheses.
//
// Files that matter are replaced whole: the new content goes to NAME.tmp first, is flushed to
// disk and then renamed over NAME (StagedFile; writeFileAtomic and copyFile use it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tavrix::platform {

namespace fs = std::filesystem;

// --- primitives ---

// The permission bits a new file gets on the simulated host (POSIX mode bits). Windows files have
// no permission bits: they take the folder's inherited access rules, so there every choice
// creates an ordinary file.
struct FilePermissions {
  unsigned bits = 0666;
  // true: the bits exactly, whatever the process umask says; false: the umask removes bits, as it
  // does for any new file.
  bool exact = false;

  // What any new file gets (0666 less the umask).
  static FilePermissions standard() { return {0666, false}; }
  // Readable and writable by the owner only (keys, protected caches), whatever the umask says.
  static FilePermissions ownerOnly() { return {0600, true}; }
  // These bits less the umask (files unpacked from an archive).
  static FilePermissions requested(unsigned bits) { return {bits, false}; }
  // Exactly these bits (a program made runnable, the bits of a copied file).
  static FilePermissions exactly(unsigned bits) { return {bits, true}; }
};

enum class FileKind { Missing, File, Directory, Link, Other };

struct FileInfo {
  FileKind kind = FileKind::Missing;
  std::uint64_t size = 0;
  // The file's own bits as FilePermissions::exactly (a copy created with them keeps them);
  // FilePermissions::standard() on Windows.
  FilePermissions permissions;
};

// An open file; closed when destroyed (without reporting errors: call close() for that).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  const fs::path& path() const { return path_; }

  // Writes all of `data`, resuming after short writes.
  Result<void> writeAll(std::string_view data);
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  // What the open file is: its kind, size and permission bits.
  Result<FileInfo> info() const;
  // Makes the written bytes durable (fsync; FlushFileBuffers on Windows).
  Result<void> flushToDisk();
  // Closes now and reports the outcome: a delayed write error can surface only here. Closing a
  // closed file does nothing.
  Result<void> close();

 private:
  friend struct FileAccess;  // each platform's implementation opens files through it
  using NativeHandle = std::intptr_t;  // a descriptor here, a HANDLE on Windows
  static constexpr NativeHandle kNoHandle = -1;
  File(NativeHandle handle, fs::path path) : handle_(handle), path_(std::move(path)) {}

  NativeHandle handle_ = kNoHandle;
  fs::path path_;
};

// A new file for writing (CreateFileW CREATE_NEW). Fails when anything exists under the name,
// a link included: a link planted there is never followed.
Result<File> createFileExclusive(const fs::path& path, FilePermissions permissions = FilePermissions::standard());
// A file for writing, created or emptied (CREATE_ALWAYS). With exact permissions an existing
// file gets those bits too.
Result<File> createOrTruncateFile(const fs::path& path, FilePermissions permissions = FilePermissions::standard());
// An existing file for reading. A folder cannot be opened as a file (as on Windows).
Result<File> openFileForReading(const fs::path& path);

// The rename that replaces an existing target (MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH); on the simulated host rename(2), then the folder is flushed to disk.
Result<void> replaceFile(const fs::path& from, const fs::path& to);
// A plain rename (MoveFileW): fails with ERROR_ALREADY_EXISTS when anything exists under `to`,
// on the simulated host too, so portable code cannot come to rely on a rename that replaces.
Result<void> renameFile(const fs::path& from, const fs::path& to);
// Deletes a file or a link (never what the link points to); a folder is refused.
Result<void> deleteFile(const fs::path& path);

// Deletes `path` and everything under it without ever following a link: a symbolic link or
// junction (any reparse point on Windows) met anywhere, `path` itself included, is removed itself
// and its target left alone. A missing `path` is no error. On failure what could be deleted is gone
// and the error names the first entry that stayed.
Result<void> deleteTree(const fs::path& path);

// What the name itself is: a link is reported as a link and not followed (on Windows any reparse
// point, junctions included). Missing when nothing can be examined under the name.
FileKind fileKind(const fs::path& path);
// What opening the path would reach (links followed); nullopt when it cannot be examined.
std::optional<FileInfo> fileInfo(const fs::path& path);
// A new, empty folder inside `parent` named `prefix` and a unique ending, for this process alone.
Result<fs::path> createUniqueFolder(const fs::path& parent, std::string_view prefix);

// --- append streams (the session logs) ---

// A C stream that appends to `path` (created when missing, write-only). Bytes are written as given
// (no line-end translation), and the handle is not inherited by child processes unless one is
// handed it explicitly (as the core gets the session log for its output). Close it with fclose.
Result<std::FILE*> openAppendStream(const fs::path& path);
// Hands what the stream buffers to the file and makes it durable (FlushFileBuffers; fsync here).
Result<void> flushStreamToDisk(std::FILE* stream);

// --- helpers ---

// path + suffix, e.g. withSuffix("a/settings.json", ".tmp") -> "a/settings.json.tmp".
fs::path withSuffix(const fs::path& path, std::string_view suffix);

// A file that replaces `dest` whole once it is complete: written under dest + ".tmp" (a leftover
// of that name is removed first, a link there never followed), flushed to disk and renamed over
// `dest` by commit(). Until then `dest` is untouched; the temporary file is removed when the
// object goes without a commit.
class StagedFile {
 public:
  static Result<StagedFile> begin(const fs::path& dest, FilePermissions permissions = FilePermissions::standard());
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  File& file() { return file_; }
  // The temporary name, e.g. for checking the content before it is committed.
  const fs::path& stagedPath() const { return file_.path(); }
  // Flushes the content to disk and closes the file; commit() does this too.
  Result<void> finish();
  // Moves the finished content over the destination (replaceFile).
  Result<void> commit();

 private:
  StagedFile(File file, fs::path dest) : file_(std::move(file)), dest_(std::move(dest)) {}
  File file_;
  fs::path dest_;
  bool finished_ = false;
  bool committed_ = false;
};

Result<std::string> readFile(const fs::path& path);
// Replaces `path` with `data` through a StagedFile. On failure the previous file is untouched and
// no temporary file is left behind.
Result<void> writeFileAtomic(const fs::path& path, std::string_view data,
                             FilePermissions permissions = FilePermissions::standard());
// Plain write (create or truncate). Used where the caller does its own renaming.
Result<void> writeFile(const fs::path& path, std::string_view data);
// Same as writeFile, but the file is readable and writable by its owner only, also when it
// existed before.
Result<void> writeFilePrivate(const fs::path& path, std::string_view data);

// Whether a file is absent for practical purposes: it cannot be examined, or it holds 0 bytes.
bool isFileMissingOrEmpty(const fs::path& path);
// The opposite for a regular file: it exists and holds at least one byte.
bool isNonEmptyFile(const fs::path& path);

// Copies the bytes of `source` to `dest` through a StagedFile, keeping the source's permission
// bits (so a copied program stays runnable). `dest` changes only when the whole copy succeeded;
// no temporary file stays behind after a failure.
Result<void> copyFile(const fs::path& source, const fs::path& dest);

// Moves `source` over `dest`. A replacing rename first; when that is refused (a locked
// destination), the old file is moved aside to dest + ".old", the rename is tried again and the
// old file is put back when it still fails; as a last resort the content is copied (copyFile, so
// `dest` is still replaced whole or not at all) and `source` stays where it is.
Result<void> atomicReplaceFile(const fs::path& source, const fs::path& dest);

}  // namespace tavrix::platform
