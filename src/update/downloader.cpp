#include "update/downloader.h"

#include <algorithm>
#include <span>
#include <string>

#include "common/text.h"
#include "net/service_endpoints.h"
#include "platform/files.h"

namespace tavrix {

namespace fs = std::filesystem;

const ProgramImageRule& programImageRule() {
#ifdef _WIN32
  static const ProgramImageRule rule{"MZ", "повреждённый бинарный файл (отсутствует PE-заголовок MZ)", 0666};
#else
  static const ProgramImageRule rule{"\x7f" "ELF", "повреждённый бинарный файл (отсутствует заголовок ELF)", 0755};
#endif
  return rule;
}

bool isProgramFileName(const fs::path& dest) {
  const std::string name = toLowerAscii(utf8Text(dest.filename()));
  return endsWith(name, ".exe") || endsWith(name, ".dll");
}

Result<void> checkProgramImage(const fs::path& file) {
  const ProgramImageRule& rule = programImageRule();
  Result<platform::File> opened = platform::openFileForReading(file);
  if (!opened) return fail(std::string(rule.failureText));
  std::string head(rule.magic.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    Result<std::size_t> n = opened->read(std::span(head).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got != head.size() || head != rule.magic) return fail(std::string(rule.failureText));
  return ok();
}

Result<void> downloadToFile(HttpRequest request, const fs::path& dest, const DownloadOptions& options) {
  if (!isServiceDownloadUrl(request.url)) {
    return fail(strf("[SEC-03] недопустимый источник загрузки: %s", request.url.c_str()));
  }
  // A program file gets the platform's program bits (runnable on the simulated host).
  const bool program = isProgramFileName(dest);
  const platform::FilePermissions permissions =
      program ? platform::FilePermissions::exactly(programImageRule().mode) : platform::FilePermissions::standard();
  Result<platform::StagedFile> tmp = platform::StagedFile::begin(dest, permissions);
  if (!tmp) return fail(strf("не удалось создать временный файл: %s", tmp.error().message.c_str()));

  request.limits.maxBody = std::min<std::uint64_t>({request.limits.maxBody, options.maxBytes, kMaxDownloadBytes});
  if (options.cancel) request.cancel = *options.cancel;
  if (options.onProgress) request.onProgress = options.onProgress;
  // Only a 200 answer's body is worth keeping; anything else is dropped as it arrives.
  std::uint64_t written = 0;
  request.onBody = [&tmp, &written](std::string_view piece) -> Result<void> {
    if (Result<void> stored = tmp->file().writeAll(piece); !stored) {
      return fail(strf("не удалось записать загружаемый файл: %s", stored.error().message.c_str()));
    }
    written += piece.size();
    return ok();
  };

  Result<HttpResponse> response = httpRequest(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(strf("сервер вернул статус: %ld", response->status));
  if (written == 0) return fail("пустой ответ от сервера загрузки");

  // Flushed and closed first: a delayed write error surfaces here.
  if (Result<void> saved = tmp->finish(); !saved) {
    return fail(strf("не удалось сохранить загружаемый файл: %s", saved.error().message.c_str()));
  }
  if (program) {
    if (Result<void> image = checkProgramImage(tmp->stagedPath()); !image) return image;
  }
  // The fallbacks of atomicReplaceFile (a locked destination) rather than StagedFile::commit.
  if (Result<void> placed = platform::atomicReplaceFile(tmp->stagedPath(), dest); !placed) {
    return fail(strf("не удалось сохранить загруженный файл %s: %s", utf8Text(dest).c_str(), placed.error().message.c_str()));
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
