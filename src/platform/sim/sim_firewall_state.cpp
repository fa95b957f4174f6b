// The simulated firewall's own state (state["firewall"]["profiles"], ["localRulesIgnored"]) and
// INetFwPolicy2's view of it.
#include <array>

#include "platform/firewall_state.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim {

namespace {

// Keeps two firewall settings in the state document, the on/off switch of each profile and the
// flag that makes local rules ignored, and derives from them whether rules take effect. The
// setters edit the document inside withState. The readers take a document already loaded, so
// readFirewallState and firewallRulesApplyIn each answer from a single state.
constexpr std::array<const char*, 3> kProfiles = {"domain", "private", "public"};

// Only a stored boolean false turns a profile off; a missing or non-boolean entry counts as on, so
// an empty state has every profile enabled.
bool profileEnabledIn(const Json& state, std::string_view profile) {
  const Json* firewall = detail::findMember(state, "firewall");
  const Json* profiles = firewall ? detail::findMember(*firewall, "profiles") : nullptr;
  const Json* enabled = profiles ? detail::findMember(*profiles, profile) : nullptr;
  return enabled == nullptr || !enabled->is_boolean() || enabled->get<bool>();
}

// The default is the reverse of profileEnabledIn: anything but a stored true means local rules
// count.
bool localRulesIgnoredIn(const Json& state) {
  const Json* firewall = detail::findMember(state, "firewall");
  const Json* ignored = firewall ? detail::findMember(*firewall, "localRulesIgnored") : nullptr;
  return ignored != nullptr && ignored->is_boolean() && ignored->get<bool>();
}

}  // namespace

namespace detail {

bool firewallRulesApplyIn(const Json& state) {
  return profileEnabledIn(state, kActiveFirewallProfile) && !localRulesIgnoredIn(state);
}

}  // namespace detail

void setFirewallProfileEnabled(const std::string& profile, bool enabled) {
  withState([&](Json& state) { detail::objectMember(detail::objectMember(state, "firewall"), "profiles")[profile] = enabled; });
}

void setFirewallLocalRulesIgnored(bool ignored) {
  withState([&](Json& state) { detail::objectMember(state, "firewall")["localRulesIgnored"] = ignored; });
}

bool firewallRulesApply() { return detail::firewallRulesApplyIn(readState()); }

}  // namespace tavrix::sim

namespace tavrix::platform {

Result<FirewallState> readFirewallState() {
  const Json state = sim::readState();
  FirewallState out;
  for (const char* profile : sim::kProfiles) {
    // The name is compared with a string_view, so by content and not by pointer; only "public" is
    // marked active.
    out.profiles.push_back({profile, sim::profileEnabledIn(state, profile), profile == sim::detail::kActiveFirewallProfile});
  }
  out.localRulesIgnored = sim::localRulesIgnoredIn(state);
  return out;
}

}  // namespace tavrix::platform
