#include "update/package_download.h"

#include <optional>

#include "common/text.h"
#include "platform/files.h"
#include "platform/hash.h"

namespace tavrix {

namespace {

std::uint64_t contentLength(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequalsAscii(name, "Content-Length")) continue;
    try {
      return std::stoull(trim(value));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

PackageDownload downloadPackage(HttpRequest request, const std::filesystem::path& file,
                                const std::function<void(std::uint64_t received, std::uint64_t total)>& onBlock) {
  PackageDownload result;
  std::optional<platform::File> out;
  platform::Sha256 digest;
  request.onHeaders = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    result.status = status;
    result.total = contentLength(headers);
    if (status != 200) return;
    Result<platform::File> created = platform::createOrTruncateFile(file, platform::FilePermissions::exactly(0666));
    if (!created) {
      result.failure = PackageDownload::Failure::CreateFile;
      result.error = created.error().message;
      return;
    }
    out.emplace(std::move(*created));
  };
  request.onBody = [&](std::string_view piece) -> Result<void> {
    if (result.status != 200) return ok();  // an error answer's body is not kept
    if (!out) return fail("no package file");
    if (Result<void> written = out->writeAll(piece); !written) {
      result.failure = PackageDownload::Failure::Write;
      result.error = written.error().message;
      return std::unexpected(written.error());
    }
    digest.update(piece);
    result.received += piece.size();
    if (onBlock) onBlock(result.received, result.total);
    return ok();
  };
  const CancelToken cancel = request.cancel;
  Result<HttpResponse> response = httpRequest(request);
  if (out) (void)out->close();
  const bool complete = response && result.failure == PackageDownload::Failure::None && result.status == 200;
  if (!complete) {
    if (out) (void)platform::deleteFile(file);
    if (result.failure != PackageDownload::Failure::None) return result;
    if (cancel.cancelled()) {
      result.failure = PackageDownload::Failure::Cancelled;
      result.error = "cancelled";
    } else if (!response) {
      result.failure = PackageDownload::Failure::Transport;
      result.error = response.error().message;
    } else {
      result.failure = PackageDownload::Failure::Status;
      result.error = strf("HTTP %ld", result.status);
    }
    return result;
  }
  const auto bytes = digest.finish();
  result.sha256 = toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return result;
}

}  // namespace tavrix
