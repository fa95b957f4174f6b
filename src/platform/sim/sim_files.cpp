// Files on the simulated host: POSIX calls with the outcomes the Win32 functions have where they
// differ (a plain rename never replaces, a folder cannot be opened as a file), and the Windows
// error texts followed by the host's own reason.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/sim/sim_files_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim {

namespace {

std::mutex holdsMu;
struct HeldFile {
  std::filesystem::path path;
  HoldKind kind;
};
std::vector<HeldFile>& heldFiles() {  // holdsMu
  static std::vector<HeldFile> held;
  return held;
}

}  // namespace

FileHold::FileHold(std::filesystem::path path, HoldKind kind) : path_(std::move(path).lexically_normal()), kind_(kind) {
  std::lock_guard lock(holdsMu);
  heldFiles().push_back({path_, kind_});
}

FileHold::~FileHold() {
  std::lock_guard lock(holdsMu);
  auto& held = heldFiles();
  const auto it = std::find_if(held.begin(), held.end(), [this](const HeldFile& h) { return h.path == path_ && h.kind == kind_; });
  if (it != held.end()) held.erase(it);
}

}  // namespace tavrix::sim

namespace tavrix::platform {

// Opens files for the portable File: the descriptor is the native handle.
struct FileAccess {
  static File adopt(int fd, fs::path path) { return File(fd, std::move(path)); }
  static int fd(const File& file) { return static_cast<int>(file.handle_); }
  static void forget(File& file) { file.handle_ = File::kNoHandle; }
};

namespace {

namespace text = sim::detail;

// What the failing call was, where the Windows outcome depends on it.
enum class Call { Create, Rename, Other };

// ERROR_FILE_NOT_FOUND when the folder exists and only the name is missing, else
// ERROR_PATH_NOT_FOUND, as CreateFileW and MoveFileW tell them apart.
const char* missingText(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? text::kTextFileNotFound : text::kTextPathNotFound;
}

// The Windows text of the error the host's errno stands for; nullptr when there is no close one.
const char* windowsText(int err, Call call, const fs::path& path) {
  switch (err) {
    case ENOENT:
      return missingText(path);
    case ENOTDIR:
      return text::kTextPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return text::kTextAccessDenied;
    case EEXIST:
      return call == Call::Create ? text::kTextFileExists : text::kTextAlreadyExists;
    case ENOTEMPTY:
      return text::kTextDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
      return text::kTextDiskFull;
    case EXDEV:
      return text::kTextNotSameDevice;
    case ENAMETOOLONG:
      return text::kTextFilenameTooLong;
    case EBUSY:
    case ETXTBSY:
      return text::kTextSharingViolation;
    case EBADF:
      return text::kTextInvalidHandle;
    default:
      return nullptr;
  }
}

// "The system cannot find the file specified. (No such file or directory)": what the client
// would read on Windows, and what the host said, for whoever debugs the simulation.
std::string reason(int err, Call call, const fs::path& path) {
  const std::string host = std::system_category().message(err);
  const char* windows = windowsText(err, call, path);
  return windows != nullptr ? std::string(windows) + " (" + host + ")" : host;
}

std::unexpected<Error> failure(std::string_view what, const fs::path& path, int err, Call call = Call::Other) {
  return fail(std::string(what) + " " + path.string() + ": " + reason(err, call, path));
}

std::unexpected<Error> renameFailure(const fs::path& from, const fs::path& to, int err) {
  // A missing source is reported for the source, anything else for the target.
  struct stat st {};
  const fs::path& subject = ::lstat(from.c_str(), &st) != 0 ? from : to;
  return fail("cannot rename " + from.string() + " to " + to.string() + ": " + reason(err, Call::Rename, subject));
}

// Makes a completed rename durable. Best effort: some file systems refuse to sync folders.
void syncFolderOf(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Whether another program holds the file open without sharing it (sim::FileHold). A running
// program's image blocks writing and deleting, not reading or renaming.
enum class HeldFor { Read, Write, Rename, Delete };
bool isHeldElsewhere(const fs::path& path, HeldFor use) {
  std::lock_guard lock(sim::holdsMu);
  const fs::path normal = path.lexically_normal();
  return std::any_of(sim::heldFiles().begin(), sim::heldFiles().end(), [&](const sim::HeldFile& h) {
    const bool imageAllows = use == HeldFor::Read || use == HeldFor::Rename;
    return h.path == normal && (h.kind == sim::HoldKind::Exclusive || !imageAllows);
  });
}

Result<File> openFile(const fs::path& path, int flags, FilePermissions permissions, Call call) {
  const HeldFor use = (flags & O_ACCMODE) == O_RDONLY ? HeldFor::Read : HeldFor::Write;
  if (isHeldElsewhere(path, use)) return failure(call == Call::Create ? "cannot create" : "cannot open", path, EBUSY, call);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions.bits));
  if (fd < 0) return failure(call == Call::Create ? "cannot create" : "cannot open", path, errno, call);
  File file = FileAccess::adopt(fd, path);
  if (permissions.exact && ::fchmod(fd, static_cast<mode_t>(permissions.bits)) != 0) {
    return failure("cannot set permissions of", path, errno);
  }
  return file;
}

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

FileInfo infoOf(const struct stat& st) {
  return FileInfo{.kind = kindOf(st.st_mode),
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .permissions = FilePermissions::exactly(st.st_mode & 0777)};
}

// rename(2) that refuses an existing target, for file systems without RENAME_NOREPLACE: a hard
// link fails when the name is taken, and the old name goes once the new one is in place.
int renameByLink(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// Deeper trees than this are refused rather than held open folder by folder.
constexpr int kMaxTreeDepth = 256;

// Deletes the entry `name` of the folder open as `parentFd` (`path` names it for errors and
// holds). The entry is examined without following it: a link is unlinked itself, a folder is
// opened with O_NOFOLLOW (so a link swapped in meanwhile is refused, not entered), emptied
// through its own descriptor and removed.
Result<void> deleteEntryAt(int parentFd, const char* name, const fs::path& path, int depth) {
  struct stat st {};
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return failure("cannot examine", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (isHeldElsewhere(path, HeldFor::Delete)) return failure("cannot delete", path, EBUSY);
    if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT) return failure("cannot delete", path, errno);
    return ok();
  }
  if (depth >= kMaxTreeDepth) return failure("cannot delete", path, ENAMETOOLONG);
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure("cannot open the folder", path, errno);
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int err = errno;
    ::close(fd);
    return failure("cannot open the folder", path, err);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  Result<void> outcome = ok();
  for (const std::string& child : names) {
    Result<void> deleted = deleteEntryAt(::dirfd(folder), child.c_str(), path / child, depth + 1);
    if (!deleted && outcome) outcome = std::move(deleted);
  }
  ::closedir(folder);
  if (!outcome) return outcome;
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return failure("cannot delete", path, errno);
  return ok();
}

}  // namespace

Result<void> deleteTree(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return failure("cannot open the folder", parent, errno);
  }
  Result<void> outcome = deleteEntryAt(parentFd, path.filename().c_str(), path, 0);
  ::close(parentFd);
  return outcome;
}

Result<void> File::writeAll(std::string_view data) {
  const int fd = FileAccess::fd(*this);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> File::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(FileAccess::fd(*this), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure("cannot read", path_, errno);
  }
}

Result<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(FileAccess::fd(*this), &st) != 0) return failure("cannot examine", path_, errno);
  return infoOf(st);
}

Result<void> File::flushToDisk() {
  if (::fsync(FileAccess::fd(*this)) != 0) return failure("cannot flush", path_, errno);
  return ok();
}

Result<void> File::close() {
  if (!isOpen()) return ok();
  const int fd = FileAccess::fd(*this);
  FileAccess::forget(*this);
  if (::close(fd) != 0) return failure("cannot close", path_, errno);
  return ok();
}

Result<File> createFileExclusive(const fs::path& path, FilePermissions permissions) {
  return openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, permissions, Call::Create);
}

Result<File> createOrTruncateFile(const fs::path& path, FilePermissions permissions) {
  return openFile(path, O_WRONLY | O_CREAT | O_TRUNC, permissions, Call::Create);
}

Result<File> openFileForReading(const fs::path& path) {
  Result<File> file = openFile(path, O_RDONLY, FilePermissions::standard(), Call::Other);
  if (!file) return file;
  // CreateFileW cannot open a folder as a file; POSIX can, and would fail only at the first read.
  if (Result<FileInfo> info = file->info(); info && info->kind == FileKind::Directory) {
    return failure("cannot open", path, EISDIR);
  }
  return file;
}

Result<void> replaceFile(const fs::path& from, const fs::path& to) {
  if (isHeldElsewhere(from, HeldFor::Rename) || isHeldElsewhere(to, HeldFor::Delete)) {
    return renameFailure(from, to, EBUSY);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return renameFailure(from, to, errno);
  syncFolderOf(to);
  return ok();
}

Result<void> renameFile(const fs::path& from, const fs::path& to) {
  if (isHeldElsewhere(from, HeldFor::Rename)) return renameFailure(from, to, EBUSY);
  int err = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (err == EINVAL || err == ENOSYS) err = renameByLink(from, to);
  if (err != 0) return renameFailure(from, to, err);
  return ok();
}

Result<void> deleteFile(const fs::path& path) {
  if (isHeldElsewhere(path, HeldFor::Delete)) return failure("cannot delete", path, EBUSY);
  if (::unlink(path.c_str()) != 0) return failure("cannot delete", path, errno);
  return ok();
}

FileKind fileKind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileKind::Missing;
  return kindOf(st.st_mode);
}

std::optional<FileInfo> fileInfo(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

Result<std::FILE*> openAppendStream(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure("cannot open for appending", path, errno, Call::Create);
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return failure("cannot open for appending", path, err);
  }
  return stream;
}

Result<void> flushStreamToDisk(std::FILE* stream) {
  if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
    return fail("cannot flush a log stream to disk: " + reason(errno, Call::Other, fs::path()));
  }
  return ok();
}

Result<fs::path> createUniqueFolder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return failure("cannot create a folder in", parent, errno, Call::Create);
  return fs::path(pattern);
}

}  // namespace tavrix::platform
