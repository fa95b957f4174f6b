// The process-wide flag of TUN routing being in place.
#include "winnet/tun_state.h"

#include <atomic>

namespace tavrix {

namespace {
std::atomic<bool> tunRoutingActive{false};  // written under tunRouteMu
}  // namespace

bool isTunRoutingActive() { return tunRoutingActive.load(); }

void setTunRoutingActive(bool active) { tunRoutingActive.store(active); }

}  // namespace tavrix
