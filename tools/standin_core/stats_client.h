#pragma once
// Reads v2ray's traffic counters through its statistics API (gRPC over cleartext HTTP/2 on
// loopback), with libcurl; the two messages involved are encoded and decoded by hand.
#include <chrono>
#include <vector>

#include "common/result.h"
#include "standin_core/adapt.h"

namespace tavrix::standin {

Result<std::vector<StatCounter>> queryV2rayStats(int apiPort, std::chrono::milliseconds limit);

}  // namespace tavrix::standin
