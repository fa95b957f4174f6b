#pragma once
// Cores left behind by an earlier run of the client (a crash, a killed process): found by the PID
// file and by name, and ended only when their program file is the client's own core, never
// somebody else's "xray.exe".
#include <cstdint>
#include <filesystem>

namespace tavrix {

// Ends every core of this client that still runs: the one named in "tavrix_xray.pid" of `appDir`
// (the file is deleted, whatever it held) and any process named "xray.exe" whose program file is
// the client's core. An empty `appDir` means the application folder.
void KillZombieXray(std::filesystem::path appDir);

// Terminates the process when its program file is `expectedImage` (letter case ignored); returns
// whether it did.
bool KillIfOurXrayProcess(std::uint32_t pid, const std::filesystem::path& expectedImage);

// Whether another process with this id runs the client's program ("Tavrix.exe", letter case
// ignored); false for 0, for this process and when the process list cannot be taken.
bool isTavrixProcess(std::uint32_t pid);

}  // namespace tavrix
