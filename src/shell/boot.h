#pragma once
// The process entry: the ordered boot sequence and the orderly way out.
#include <functional>
#include <string>
#include <vector>

namespace tavrix {

// Runs the whole life of the process for `argv` (program path first); returns the exit code:
// 0 for every ordinary end, 1 only after the boot-failure guard fired.
int bootMain(std::vector<std::string> argv);

// Runs `boot`; a failure escaping it is written to "boot_crash.log" in the application folder and
// shown in an error box, and the result is exit code 1.
int guardBootPanic(const std::function<int()>& boot);

}  // namespace tavrix
