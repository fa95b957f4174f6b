#pragma once
#include <cstdint>
#include <string>

#include "common/json.h"

namespace tavrix {

// Download and staging progress of an application update, polled by the page.
struct UpdateProgress {
  std::string Status = "idle";  // "status"
  double Percent = 0;           // "percent"
  std::int64_t Downloaded = 0;  // "downloaded"
  std::int64_t Total = 0;       // "total"
  std::string SpeedStr;         // "speedStr"
  std::string DownloadedStr;    // "downloadedStr"
  std::string TotalStr;         // "totalStr"
  std::string Error;            // "error": left out when empty
  bool IsStaged = false;        // "isStaged": left out when false
};

// The result of an update check, for the page. Every field empty, false or zero: no update.
struct UpdateInfo {
  bool HasUpdate = false;        // "hasUpdate"
  bool IsSkipped = false;        // "isSkipped": the user skipped exactly this version code
  bool IsStaged = false;         // "isStaged": this version is staged and verified
  std::string Version;           // "version"
  std::int64_t VersionCode = 0;  // "versionCode"
  std::string Changelog;         // "changelog"
  std::string DownloadURL;       // "downloadUrl"
  std::string Download_Url;      // "download_url": the same address again, for older pages
  std::string Sha256;            // "sha256"
  std::string Error;             // "error": why the service's offer was refused; left out when empty
  bool operator==(const UpdateInfo&) const = default;
};

Json toJson(const UpdateProgress& progress);
Json toJson(const UpdateInfo& info);

}  // namespace tavrix
