#pragma once
// The programs the user runs, for the split-tunnelling app picker.
#include <string>
#include <vector>

namespace tavrix {

// The executable names (".exe") of the running processes without the system's own programs and
// the client's, each once (the first spelling seen; letter case ignored), sorted by byte order.
// Empty when the process list cannot be taken.
std::vector<std::string> GetRunningUserProcesses();

}  // namespace tavrix
