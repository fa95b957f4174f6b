// The IP helper's interface rows (strong/weak host model) and the winmm timer resolution on the
// simulated host. A row's WeakHostSend and ForwardingEnabled are the adapter's "weakhostsend" and
// "forwarding" settings, the same ones "netsh interface ipv4|ipv6 set interface" changes.
#include <functional>
#include <map>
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

// The adapter's settings of that family; nullptr when the model has no such adapter or family.
std::map<std::string, std::string>* familySettings(detail::NetworkModel& model, int family, int index) {
  if (family != platform::kFamilyIPv4 && family != platform::kFamilyIPv6) return nullptr;
  for (auto& adapter : model.adapters) {
    if (adapter.index == index) return family == platform::kFamilyIPv4 ? &adapter.ipv4Settings : &adapter.ipv6Settings;
  }
  return nullptr;
}

bool enabled(const std::map<std::string, std::string>& settings, const std::string& key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->second == "enabled";
}

const char* switchText(bool on) { return on ? "enabled" : "disabled"; }

// Runs fn on the row's settings inside one state update; false when the row does not exist.
bool withRow(int family, int index, const std::function<void(std::map<std::string, std::string>&)>& fn) {
  bool found = false;
  withState([&](Json& state) {
    detail::NetworkModel model = detail::networkOf(state);
    auto* settings = familySettings(model, family, index);
    if (settings == nullptr) return;
    found = true;
    fn(*settings);
    detail::storeNetwork(state, model);
  });
  return found;
}

}  // namespace

void setIpInterfaceSettings(int family, int index, SimIpInterfaceSettings settings) {
  withRow(family, index, [&](std::map<std::string, std::string>& row) {
    row["weakhostsend"] = switchText(settings.weakHostSend);
    row["forwarding"] = switchText(settings.forwarding);
  });
}

SimIpInterfaceSettings ipInterfaceSettings(int family, int index) {
  SimIpInterfaceSettings out;
  withRow(family, index, [&](std::map<std::string, std::string>& row) {
    out = SimIpInterfaceSettings{enabled(row, "weakhostsend"), enabled(row, "forwarding")};
  });
  return out;
}

void setIpInterfaceWriteRefused(bool refused) { detail::setHostValue("ipInterfaceWriteRefused", refused); }

int timerResolutionRequests() {
  const std::shared_ptr<const Json> held = detail::stateSnapshot();
  const Json& state = *held;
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
  const bool found = sim::withRow(row.Family, static_cast<int>(row.InterfaceIndex), [&](auto& settings) {
    row.WeakHostSend = sim::enabled(settings, "weakhostsend");
    row.ForwardingEnabled = sim::enabled(settings, "forwarding");
  });
  return found ? sim::kNoError : sim::kErrorNotFound;
}

std::uint32_t setIpInterfaceEntry(const IpInterfaceRow& row) {
  if (!ipInterfaceEntryApiAvailable()) return kErrorProcNotFound;
  if (sim::detail::hostFlag("ipInterfaceWriteRefused", false)) return sim::kErrorAccessDenied;
  const bool found = sim::withRow(row.Family, static_cast<int>(row.InterfaceIndex), [&](auto& settings) {
    settings["weakhostsend"] = sim::switchText(row.WeakHostSend);
    settings["forwarding"] = sim::switchText(row.ForwardingEnabled);
  });
  return found ? sim::kNoError : sim::kErrorNotFound;
}

void beginOneMillisecondTimerResolution() { addTimerResolutionRequests(1); }
void endOneMillisecondTimerResolution() { addTimerResolutionRequests(-1); }

}  // namespace tavrix::platform
