#pragma once
// Creates the one manager of the process.
#include <memory>

#include "manager/xray_manager.h"

namespace tavrix {

// Creates the one manager: folders, settings, server cache, background tasks.
std::shared_ptr<XrayManager> NewXrayManager();

}  // namespace tavrix
