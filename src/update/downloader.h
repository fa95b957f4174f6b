#pragma once
// The one routine that brings a file from the service to disk. Every file download of the
// program (core files, geodata, update packages) goes through downloadToFile: only from the
// service's own hosts over HTTPS, with the request's dial rule (fallback address, physical
// interface) and redirect policy, size-capped, into dest + ".tmp" first and moved over the
// destination only when it is complete and valid.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"
#include "net/http_client.h"

namespace tavrix {

// The largest file the program downloads (250 MiB).
inline constexpr std::uint64_t kMaxDownloadBytes = 262'144'000;

struct DownloadOptions {
  // A lower cap than the request's own (never a higher one).
  std::uint64_t maxBytes = kMaxDownloadBytes;
  // Received bytes and the announced total (0 when the server gives no length). When empty, the
  // request's own progress callback (if any) stays.
  std::function<void(std::uint64_t received, std::uint64_t total)> onProgress;
  // Replaces the request's own token when set.
  std::optional<CancelToken> cancel;
};

// How a downloaded program file (".exe" or ".dll") must begin on this platform, the text of the
// failure when it does not, and the permission bits it is given. On Windows that is the "MZ" of a
// PE image; on the simulated host the programs (the stand-in core among them) are ELF images,
// which must also be executable.
struct ProgramImageRule {
  std::string_view magic;
  std::string_view failureText;
  unsigned mode;
};
const ProgramImageRule& programImageRule();

// Whether a destination name is a program file: it ends in ".exe" or ".dll" in any letter case.
bool isProgramFileName(const std::filesystem::path& dest);

// Checks the first bytes of a program file against programImageRule().
Result<void> checkProgramImage(const std::filesystem::path& file);

// GETs request.url into dest. The address must lie on the service (isServiceDownloadUrl) or
// nothing is sent. A status other than 200, an empty body, a body over the cap, a transfer error
// or a program file that fails checkProgramImage leave dest as it was and no temporary file.
Result<void> downloadToFile(HttpRequest request, const std::filesystem::path& dest, const DownloadOptions& options = {});

// The download of one of the service's core files by its address (CoreBaseURL + "/" + name):
// the core-file request of the endpoint table, then downloadToFile.
Result<void> downloadCoreFile(const std::string& url, const std::filesystem::path& dest,
                              const DownloadOptions& options = {});

}  // namespace tavrix
