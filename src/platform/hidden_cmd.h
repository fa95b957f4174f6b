#pragma once
// Running a console tool of the system hidden: the program by its bare name ("route"), started
// from the system folder (System32) by its full path and never looked up anywhere else (see
// systemProgramFileName), the arguments one by one (no shell), CREATE_NO_WINDOW and a hidden
// window, no handle of the client but the output pipe, standard output and standard error into one
// buffer in the order written, and a time limit after which the process is killed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

struct HiddenCmdResult {
  // The combined output bytes, unconverted (console tools write in the console code page).
  std::string output;
  // Set when the program could not be started, exited with a non-zero status or ran out of time.
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

HiddenCmdResult runHiddenCmd(std::chrono::milliseconds limit, std::string_view program,
                             const std::vector<std::string>& args);

}  // namespace tavrix::platform
