#pragma once
// Whether the tunnel really carries traffic: plain-HTTP connectivity checks sent through the
// core's HTTP inbound, so that they leave through the server in use.
#include "common/cancel.h"
#include "manager/xray_manager.h"

namespace tavrix {

// Sends every check at once, without keep-alive. True as soon as one answers 204 or 200 (the
// others are cancelled then); false when none did within the limit or `cancel` ended first.
bool probeTunnel(const TunnelChecks& checks, const CancelToken& cancel);

}  // namespace tavrix
