#include "shell/startup_tasks.h"

#include "common/log.h"
#include "common/task.h"
#include "manager/xray_manager.h"
#include "platform/process.h"
#include "shell/process_state.h"
#include "shell/single_instance.h"
#include "shell/tray_broker.h"

namespace tavrix {

void handleTerminationSignal(std::shared_ptr<XrayManager> manager) {
  goTask("handleTerminationSignal", [manager = std::move(manager)] {
    const std::string notification = platform::waitForTerminationNotification();
    logf("Boot: %s notification received; shutting down.", notification.c_str());
    RemoveTrayIcon();
    manager->stopInternal(false);
    ReleaseSingleInstanceMutex(singleInstanceMutex.load());
    platform::exitProcess(0);
  });
}

}  // namespace tavrix
