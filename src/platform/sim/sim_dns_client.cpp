// The simulated host's DNS client: DnsFlushResolverCache answers as the test chose and every call
// is recorded in the state file.
#include <string>

#include "platform/dns_client.h"
#include "platform/sim/sim_dns_host.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim {

namespace {

constexpr const char* kBehaviourKey = "dnsFlush";

const char* behaviourName(SimDnsFlush behaviour) {
  switch (behaviour) {
    case SimDnsFlush::Fails: return "fails";
    case SimDnsFlush::Missing: return "missing";
    case SimDnsFlush::Succeeds: break;
  }
  return "succeeds";
}

SimDnsFlush currentBehaviour() {
  const std::shared_ptr<const Json> held = detail::stateSnapshot();
  const Json& state = *held;
  const Json* host = detail::findMember(state, "host");
  const Json* value = host ? detail::findMember(*host, kBehaviourKey) : nullptr;
  const std::string name = value != nullptr && value->is_string() ? value->get<std::string>() : "succeeds";
  if (name == "fails") return SimDnsFlush::Fails;
  if (name == "missing") return SimDnsFlush::Missing;
  return SimDnsFlush::Succeeds;
}

}  // namespace

void setDnsFlushBehaviour(SimDnsFlush behaviour) { detail::setHostValue(kBehaviourKey, behaviourName(behaviour)); }

int dnsFlushCalls() { return static_cast<int>(detail::recordItems("dnsFlushes").size()); }

}  // namespace tavrix::sim

namespace tavrix::platform {

std::optional<bool> dnsFlushResolverCache() {
  const sim::SimDnsFlush behaviour = sim::currentBehaviour();
  if (behaviour == sim::SimDnsFlush::Missing) return std::nullopt;
  const bool succeeded = behaviour == sim::SimDnsFlush::Succeeds;
  sim::detail::appendRecord("dnsFlushes", Json{{"succeeded", succeeded}});
  return succeeded;
}

}  // namespace tavrix::platform
