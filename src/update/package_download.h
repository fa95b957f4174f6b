#pragma once
// The download of an update package to a file: its bytes go to the file and to a SHA-256 digest
// as they arrive, so that the digest of exactly what was written is known when the body ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "net/http_client.h"

namespace tavrix {

struct PackageDownload {
  enum class Failure { None, Transport, Status, CreateFile, Write, Cancelled };
  Failure failure = Failure::None;
  std::string error;          // what went wrong, for the log
  long status = 0;            // the answer's status (0 when none arrived)
  std::uint64_t received = 0;
  std::uint64_t total = 0;    // Content-Length (0 when none was announced)
  std::string sha256;         // lower-case hex digest of the received bytes (complete downloads only)
};

// GETs the request into `file` (created with mode 0666 once a 200 answer arrives). `onBlock` is
// called after each piece written. The file is deleted again unless the download is complete.
PackageDownload downloadPackage(HttpRequest request, const std::filesystem::path& file,
                                const std::function<void(std::uint64_t received, std::uint64_t total)>& onBlock);

}  // namespace tavrix
