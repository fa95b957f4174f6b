#pragma once
// The simulated host's filtering engine: its filters in the state document (state["wfp"]) and the
// arbitration of a packet over them. Not for use outside src/platform/sim.
#include <string>
#include <vector>

#include "common/json.h"
#include "common/netaddr.h"
#include "platform/wfp.h"

namespace tavrix::sim::detail {

// A connection attempt as the ALE connect layer sees it.
struct WfpPacket {
  platform::WfpLayer layer = platform::WfpLayer::ConnectV4;
  std::string appId;  // "" for a sender the model knows no program of
  IpAddress remote;
  IpAddress local;
  int remotePort = 0;
  int protocol = 6;
  int interfaceIndex = 0;
  bool loopback = false;
};

// What one sublayer decided: the action of its matching filter of the highest weight.
struct SublayerVerdict {
  int sublayerWeight = 0;
  platform::WfpAction action = platform::WfpAction::Permit;
  bool hard = false;
};

// The verdict of every sublayer of the engine that has a matching filter.
std::vector<SublayerVerdict> wfpSublayerVerdicts(const Json& state, const WfpPacket& packet);
// The layer's decision over these verdicts: sublayers from the highest weight down; a block is
// final, a permit stands unless a lower sublayer blocks, and a hard permit ends the evaluation.
// Nothing matched: permit.
platform::WfpAction arbitrate(std::vector<SublayerVerdict> verdicts);

// The application id the simulated engine gives a program path.
std::string simAppId(const std::string& programPath);

// The weight of the Windows Defender Firewall's own sublayer, where its rules are decided.
inline constexpr int kFirewallSublayerWeight = 0x8000;

}  // namespace tavrix::sim::detail
