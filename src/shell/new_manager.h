#pragma once
// Creates the one manager of the process.
#include <chrono>
#include <memory>

#include "manager/xray_manager.h"

namespace tavrix {

// Creates the one manager: folders, settings, server cache and, when asked, background tasks that
// repeat on `schedule` (tests shorten it).
std::shared_ptr<XrayManager> NewXrayManager(ManagerTasks tasks = ManagerTasks::None, ManagerSchedule schedule = {});

}  // namespace tavrix
