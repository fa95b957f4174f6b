#pragma once
// Whether the client's TUN routing is prepared: set when the TUN environment is prepared, cleared
// by its teardown.
#include <atomic>

namespace tavrix {

// Written only with tunRouteMu held; read without it (an atomic), because the readers include the
// kill switch, which holds its own lock, and teardown takes that lock while holding tunRouteMu:
// reading under tunRouteMu there would take the two locks in the opposite order.
extern std::atomic<bool> tunRoutingActive;

bool isTunRoutingActive();

}  // namespace tavrix
