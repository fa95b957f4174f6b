#pragma once
#include <cstdint>
#include <string>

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

}  // namespace tavrix
