/*
 * Holds the calling thread at one chosen point for good.
 */
#include "manager/pause_points.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "platform/process.h"
#include "profile/build_profile.h"

namespace tavrix {

void pausePoint(std::string_view name) {
  // Tested first, so a build without developer aids returns before reading the variable.
  if (!buildProfile().developerAids) return;
  const auto wanted = platform::getEnv("TAVRIX_PAUSE_AT");
  if (!wanted || *wanted != name) return;
  logLine("PAUSED AT " + std::string(name));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tavrix
