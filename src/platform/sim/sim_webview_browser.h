#pragma once
// The real browser that shows a simulated web view: Debian's Chromium in app mode, a child
// process that the view ends by its id. Not for use outside src/platform/sim.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrix::sim::webview {

inline constexpr const char* kChromiumProgram = "/usr/bin/chromium";
// "none": never start a browser; "headless": start Chromium without a window (tests, machines
// without a display); unset or empty: a Chromium app window when there is a display.
inline constexpr const char* kBrowserVariable = "TAVRIX_WEBVIEW_BROWSER";
// A file that gets one line with the address of every view created (for tests and tools).
inline constexpr const char* kUrlFileVariable = "TAVRIX_WEBVIEW_URL_FILE";
// Extra browser arguments, read as WebView2 reads them (Windows command-line rules).
inline constexpr const char* kExtraArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

enum class BrowserMode { Window, Headless, None };

struct BrowserChoice {
  BrowserMode mode = BrowserMode::None;
  std::string why;  // for the log: why this mode
};

// The mode from the setting (kBrowserVariable) and whether a display is there.
BrowserChoice chooseBrowser(const std::optional<std::string>& setting, bool hasDisplay);

struct BrowserLaunch {
  std::string program = kChromiumProgram;
  std::string url;
  std::filesystem::path userDataFolder;
  int width = 0;
  int height = 0;
  bool headless = false;
  bool runningAsRoot = false;
  std::vector<std::string> extraArguments;
};

// The whole command line, program first.
std::vector<std::string> browserCommandLine(const BrowserLaunch& launch);

class BrowserProcess {
 public:
  // Starts the browser in a process group of its own; it ends when the starting thread ends.
  // Its output goes to `logFile`.
  static Result<std::unique_ptr<BrowserProcess>> start(const BrowserLaunch& launch,
                                                       const std::filesystem::path& logFile);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Asks the browser to close (SIGTERM), waits up to `grace`, then kills what is left of its
  // process group, and reaps it. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  explicit BrowserProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace tavrix::sim::webview
