#pragma once
// The process entry: the ordered boot sequence and the orderly way out.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavrix {

// Runs the whole life of the process for `argv` (program path first); returns the exit code:
// 0 for every ordinary end, 1 only after the boot-failure guard fired.
int bootMain(std::vector<std::string> argv);

// The elevated start's repair of what an earlier run may have left behind: the system proxy, a
// stray core, the core's document, orphan TUN routes, the DNS policies. A task it starts arms the
// kill switch (setting on, with no servers) or removes its rules (setting off).
void runElevatedCleanup(const std::filesystem::path& appDir);

// Runs `boot`; a failure escaping it is written to "boot_crash.log" in the application folder and
// shown in an error box, and the result is exit code 1.
int guardBootPanic(const std::function<int()>& boot);

}  // namespace tavrix
