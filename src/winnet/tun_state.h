#pragma once
// Whether TUN routing is in place: set once the TUN environment has been prepared, cleared by its
// teardown. Written under tunRouteMu; read without it (the kill switch reads it while holding its
// own lock, which the TUN teardown takes while holding tunRouteMu, so a read that waited for
// tunRouteMu could deadlock against that teardown).
namespace tavrix {

bool isTunRoutingActive();
// The caller holds tunRouteMu.
void setTunRoutingActive(bool active);

}  // namespace tavrix
