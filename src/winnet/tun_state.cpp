// The process-wide TUN routing flag.
#include "winnet/tun_state.h"

namespace tavrix {

std::atomic<bool> tunRoutingActive{false};

bool isTunRoutingActive() { return tunRoutingActive.load(); }

}  // namespace tavrix
