// The IP helper's interface rows (strong/weak host model) and the winmm timer resolution on the
// simulated host. The settings live in the network part of the state file
// (state["network"]["ipInterfaces"]["<family>:<index>"]), so every process of the host sees them.
#include <string>

#include "common/text.h"
#include "platform/network.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_host.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim {

namespace {

constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotFound = 1168;

std::string rowKey(int family, int index) { return strf("%d:%d", family, index); }

Json& ipInterfacesOf(Json& state) { return detail::objectMember(detail::objectMember(state, "network"), "ipInterfaces"); }

SimIpInterfaceSettings settingsIn(Json& state, int family, int index) {
  const Json* entry = detail::findMember(ipInterfacesOf(state), rowKey(family, index));
  if (entry == nullptr || !entry->is_object()) return {};
  return SimIpInterfaceSettings{entry->value("weakHostSend", false), entry->value("forwarding", false)};
}

void storeSettingsIn(Json& state, int family, int index, SimIpInterfaceSettings settings) {
  ipInterfacesOf(state)[rowKey(family, index)] =
      Json{{"weakHostSend", settings.weakHostSend}, {"forwarding", settings.forwarding}};
}

bool knownRow(Json& state, const platform::IpInterfaceRow& row) {
  if (row.Family != platform::kFamilyIPv4 && row.Family != platform::kFamilyIPv6) return false;
  return detail::adapterByIndex(detail::networkOf(state), static_cast<int>(row.InterfaceIndex)) != nullptr;
}

}  // namespace

void setIpInterfaceSettings(int family, int index, SimIpInterfaceSettings settings) {
  withState([&](Json& state) { storeSettingsIn(state, family, index, settings); });
}

SimIpInterfaceSettings ipInterfaceSettings(int family, int index) {
  SimIpInterfaceSettings settings;
  withState([&](Json& state) { settings = settingsIn(state, family, index); });
  return settings;
}

void setIpInterfaceWriteRefused(bool refused) { detail::setHostValue("ipInterfaceWriteRefused", refused); }

int timerResolutionRequests() {
  const Json state = readState();
  const Json* host = detail::findMember(state, "host");
  const Json* count = host ? detail::findMember(*host, "timerResolutionRequests") : nullptr;
  return count != nullptr && count->is_number_integer() ? count->get<int>() : 0;
}

}  // namespace tavrix::sim

namespace tavrix::platform {

namespace {

void addTimerResolutionRequests(int delta) {
  sim::withState([&](Json& state) {
    Json& count = sim::detail::objectMember(state, "host")["timerResolutionRequests"];
    count = (count.is_number_integer() ? count.get<int>() : 0) + delta;
  });
}

}  // namespace

bool ipInterfaceEntryApiAvailable() { return sim::detail::hostFlag("ipHelperAvailable", true); }

std::uint32_t getIpInterfaceEntry(IpInterfaceRow& row) {
  if (!ipInterfaceEntryApiAvailable()) return kErrorProcNotFound;
  std::uint32_t status = sim::kNoError;
  sim::withState([&](Json& state) {
    if (!sim::knownRow(state, row)) {
      status = sim::kErrorNotFound;
      return;
    }
    const sim::SimIpInterfaceSettings settings = sim::settingsIn(state, row.Family, static_cast<int>(row.InterfaceIndex));
    row.WeakHostSend = settings.weakHostSend;
    row.ForwardingEnabled = settings.forwarding;
  });
  return status;
}

std::uint32_t setIpInterfaceEntry(const IpInterfaceRow& row) {
  if (!ipInterfaceEntryApiAvailable()) return kErrorProcNotFound;
  if (sim::detail::hostFlag("ipInterfaceWriteRefused", false)) return sim::kErrorAccessDenied;
  std::uint32_t status = sim::kNoError;
  sim::withState([&](Json& state) {
    if (!sim::knownRow(state, row)) {
      status = sim::kErrorNotFound;
      return;
    }
    sim::storeSettingsIn(state, row.Family, static_cast<int>(row.InterfaceIndex),
                         sim::SimIpInterfaceSettings{row.WeakHostSend, row.ForwardingEnabled});
  });
  return status;
}

void beginOneMillisecondTimerResolution() { addTimerResolutionRequests(1); }
void endOneMillisecondTimerResolution() { addTimerResolutionRequests(-1); }

}  // namespace tavrix::platform
