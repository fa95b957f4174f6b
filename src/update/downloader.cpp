#include "update/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "net/service_endpoints.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

std::string osError(int err) { return std::system_category().message(err); }

// The temporary file a download is written to; removed on every path that does not rename it.
class TempDownloadFile {
 public:
  explicit TempDownloadFile(fs::path path) : path_(std::move(path)) {}
  ~TempDownloadFile() {
    closeFile();
    ::unlink(path_.c_str());
  }
  TempDownloadFile(const TempDownloadFile&) = delete;
  TempDownloadFile& operator=(const TempDownloadFile&) = delete;

  Result<void> open() {
    // A fresh file: whatever an earlier attempt left under this name (a link included) goes.
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return fail(strf("не удалось создать временный файл %s: %s", path_.c_str(), osError(errno).c_str()));
    }
    return ok();
  }

  Result<void> write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(strf("не удалось записать %s: %s", path_.c_str(), osError(errno).c_str()));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    return ok();
  }

  // Flushes and closes; a delayed write error surfaces here.
  Result<void> finish(unsigned mode, bool setMode) {
    if (setMode && ::fchmod(fd_, mode) != 0) {
      return fail(strf("не удалось назначить права %s: %s", path_.c_str(), osError(errno).c_str()));
    }
    if (::fsync(fd_) != 0 || closeFile() != 0) {
      return fail(strf("не удалось сохранить %s: %s", path_.c_str(), osError(errno).c_str()));
    }
    return ok();
  }

  std::uint64_t written() const { return written_; }
  const fs::path& path() const { return path_; }

 private:
  int closeFile() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

  fs::path path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

}  // namespace

const ProgramImageRule& programImageRule() {
#ifdef _WIN32
  static const ProgramImageRule rule{"MZ", "повреждённый бинарный файл (отсутствует PE-заголовок MZ)", 0666};
#else
  static const ProgramImageRule rule{"\x7f" "ELF", "повреждённый бинарный файл (отсутствует заголовок ELF)", 0755};
#endif
  return rule;
}

bool isProgramFileName(const fs::path& dest) {
  const std::string name = toLowerAscii(dest.filename().string());
  return endsWith(name, ".exe") || endsWith(name, ".dll");
}

Result<void> checkProgramImage(const fs::path& file) {
  const ProgramImageRule& rule = programImageRule();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(rule.failureText));
  std::string head(rule.magic.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != head.size() || head != rule.magic) return fail(std::string(rule.failureText));
  return ok();
}

Result<void> downloadToFile(HttpRequest request, const fs::path& dest, const DownloadOptions& options) {
  if (!isServiceDownloadUrl(request.url)) {
    return fail(strf("[SEC-03] недопустимый источник загрузки: %s", request.url.c_str()));
  }
  TempDownloadFile tmp(withSuffix(dest, ".tmp"));
  if (Result<void> opened = tmp.open(); !opened) return opened;

  request.limits.maxBody = std::min<std::uint64_t>({request.limits.maxBody, options.maxBytes, kMaxDownloadBytes});
  if (options.cancel) request.cancel = *options.cancel;
  if (options.onProgress) request.onProgress = options.onProgress;
  // Only a 200 answer's body is worth keeping; anything else is dropped as it arrives.
  request.onBody = [&tmp](std::string_view piece) { return tmp.write(piece); };

  Result<HttpResponse> response = httpRequest(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(strf("сервер вернул статус: %ld", response->status));
  if (tmp.written() == 0) return fail("пустой ответ от сервера загрузки");

  const bool program = isProgramFileName(dest);
  if (Result<void> saved = tmp.finish(programImageRule().mode, program); !saved) return saved;
  if (program) {
    if (Result<void> image = checkProgramImage(tmp.path()); !image) return image;
  }
  if (Result<void> placed = atomicReplaceFile(tmp.path(), dest); !placed) {
    return fail(strf("не удалось сохранить загруженный файл %s: %s", dest.c_str(), placed.error().message.c_str()));
  }
  return ok();  // the temporary name is gone, or (after a copy) removed with `tmp`
}

Result<void> downloadCoreFile(const std::string& url, const fs::path& dest, const DownloadOptions& options) {
  if (!isServiceDownloadUrl(url)) return fail(strf("[SEC-03] недопустимый источник загрузки: %s", url.c_str()));
  const std::string prefix = coreBaseUrl() + "/";
  if (!startsWith(url, prefix)) {
    return fail(strf("%s is not a core file of the service (expected %s<file name>)", url.c_str(), prefix.c_str()));
  }
  Result<HttpRequest> request = coreFileRequest(std::string_view(url).substr(prefix.size()));
  if (!request) return std::unexpected(request.error());
  return downloadToFile(std::move(*request), dest, options);
}

}  // namespace tavrix
