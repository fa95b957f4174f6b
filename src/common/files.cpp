#include "common/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace tavrix {

namespace {

std::string osError(int err) { return std::system_category().message(err); }

// "<what> <path>: <OS error text>" for the errno of the failed call.
std::string describeFailure(std::string_view what, const fs::path& path, int err) {
  std::string text(what);
  text.append(" ").append(path.string()).append(": ").append(osError(err));
  return text;
}

// An open descriptor, closed on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the result (a delayed write error can surface only here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes all of data, resuming after short writes and signals. Returns 0 or an errno value.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

struct WriteOptions {
  mode_t createMode = 0666;  // before the umask
  bool forceMode = false;    // also apply createMode to a file that already existed
  bool syncToDisk = false;
};

Result<void> writeWholeFile(const fs::path& path, std::string_view data, WriteOptions options) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.createMode));
  if (!fd.valid()) return fail(describeFailure("cannot create", path, errno));
  if (options.forceMode && ::fchmod(fd.get(), options.createMode) != 0) {
    return fail(describeFailure("cannot set permissions of", path, errno));
  }
  if (const int err = writeAll(fd.get(), data); err != 0) return fail(describeFailure("cannot write", path, err));
  if (options.syncToDisk && ::fsync(fd.get()) != 0) return fail(describeFailure("cannot flush", path, errno));
  if (fd.close() != 0) return fail(describeFailure("cannot close", path, errno));
  return ok();
}

// Makes a completed rename durable. Best effort: some file systems refuse to sync directories.
void syncDirectoryOf(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(describeFailure("cannot open", path, errno));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(describeFailure("cannot read", path, errno));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> writeFile(const fs::path& path, std::string_view data) { return writeWholeFile(path, data, {}); }

Result<void> writeFilePrivate(const fs::path& path, std::string_view data) {
  return writeWholeFile(path, data, {.createMode = 0600, .forceMode = true});
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data) {
  const fs::path tmp = withSuffix(path, ".tmp");
  auto abandon = [&](const std::string& reason) {
    ::unlink(tmp.c_str());  // unlink, not remove: never takes a directory of that name along
    return fail("cannot replace " + path.string() + ": " + reason);
  };
  if (auto written = writeWholeFile(tmp, data, {.syncToDisk = true}); !written) return abandon(written.error().message);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(describeFailure("cannot rename", tmp, errno));
  syncDirectoryOf(path);
  return ok();
}

bool isFileMissingOrEmpty(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

bool isNonEmptyFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<void> copyFile(const fs::path& source, const fs::path& dest) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(describeFailure("cannot open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(describeFailure("cannot examine", source, errno));
  if (!S_ISREG(st.st_mode)) return fail("cannot copy " + source.string() + ": not a regular file");

  const fs::path tmp = withSuffix(dest, ".tmp");
  auto abandon = [&](const std::string& reason) {
    ::unlink(tmp.c_str());
    return fail("cannot copy " + source.string() + " to " + dest.string() + ": " + reason);
  };
  const mode_t mode = st.st_mode & 0777;
  ::unlink(tmp.c_str());  // a leftover of an interrupted copy, never followed if it is a link
  FileDescriptor out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out.valid()) return abandon(describeFailure("cannot create", tmp, errno));
  // The permission bits of the source, whatever the umask says.
  if (::fchmod(out.get(), mode) != 0) return abandon(describeFailure("cannot set permissions of", tmp, errno));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(describeFailure("cannot read", source, errno));
    }
    if (const int err = writeAll(out.get(), std::string_view(chunk, static_cast<std::size_t>(n))); err != 0) {
      return abandon(describeFailure("cannot write", tmp, err));
    }
  }
  if (::fsync(out.get()) != 0) return abandon(describeFailure("cannot flush", tmp, errno));
  if (out.close() != 0) return abandon(describeFailure("cannot close", tmp, errno));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return abandon(describeFailure("cannot rename", tmp, errno));
  syncDirectoryOf(dest);
  return ok();
}

Result<void> atomicReplaceFile(const fs::path& source, const fs::path& dest) {
  if (::rename(source.c_str(), dest.c_str()) == 0) {
    syncDirectoryOf(dest);
    return ok();
  }
  const fs::path old = withSuffix(dest, ".old");
  ::unlink(old.c_str());
  if (::rename(dest.c_str(), old.c_str()) == 0) {
    if (::rename(source.c_str(), dest.c_str()) == 0) {
      ::unlink(old.c_str());
      syncDirectoryOf(dest);
      return ok();
    }
    ::rename(old.c_str(), dest.c_str());
  }
  return copyFile(source, dest);
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

}  // namespace tavrix
