// STAND-IN until the kill switch's own source defines its lock (see kill_switch_lock.h).
#include "winnet/kill_switch_lock.h"

namespace tavrix {

std::mutex killSwitchMu;

}  // namespace tavrix
