#pragma once
// The restart into a new build: the supervisor instance of the program takes over.
#include <filesystem>

#include "manager/update_hooks.h"

namespace tavrix {

// Starts `executable` as the update supervisor ("--supervisor" and this process's id, hidden, in
// its own process group, in `directory`); when that fails, a normal elevated instance instead.
// Then, after timings.beforeExit, begins the application's exit through the hook.
void RelaunchAppAfterUpdate(const std::filesystem::path& executable, const std::filesystem::path& directory,
                            const UpdateHooks& hooks, const UpdateTimings& timings);

}  // namespace tavrix
