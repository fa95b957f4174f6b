#pragma once
// Named points in long operations where a local build can be told to stop and wait, so that a
// test can end the process exactly there (a crash at a chosen step). The point to stop at is named
// by the environment variable TAVRIX_PAUSE_AT; a build without developer aids ignores it.
#include <string_view>

namespace tavrix {

// When this is the point named: logs "PAUSED AT <name>" to the process log and waits forever.
void pausePoint(std::string_view name);

}  // namespace tavrix
