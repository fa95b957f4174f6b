#pragma once
// Windows Defender Firewall's own state, as INetFwPolicy2 reports it: whether it is on in each
// profile, which profiles are current, and whether a group policy ignores the rules added locally
// (netsh rules are then listed but never applied).
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

struct FirewallProfileState {
  std::string profile;  // "domain", "private" or "public"
  bool enabled = true;
  bool current = false;  // a connected network is in this profile now
  bool operator==(const FirewallProfileState&) const = default;
};

struct FirewallState {
  std::vector<FirewallProfileState> profiles;  // domain, private, public
  // get_LocalPolicyModifyState answered FW_MODIFY_STATE_GP_OVERRIDE: local rules do nothing.
  bool localRulesIgnored = false;
};

Result<FirewallState> readFirewallState();

}  // namespace tavrix::platform
