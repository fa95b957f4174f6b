#pragma once
// Background tasks the boot starts for the life of the process.
#include <memory>

namespace tavrix {

class XrayManager;

// Waits for the first interrupt or termination notification, then ends the process cleanly:
// the connection stops, the single-instance mutex is released, exit code 0.
void handleTerminationSignal(std::shared_ptr<XrayManager> manager);

}  // namespace tavrix
