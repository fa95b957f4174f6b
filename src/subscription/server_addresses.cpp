// The addresses and domains of the server list that the routing and the kill switch keep reachable.
#include "model/server_names.h"

#include <algorithm>

#include "common/netaddr.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

void appendOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

ServerAddressesAndDomains XrayManager::collectServerAddressesAndDomains() const {
  const std::string fallbackIp(buildProfile().serviceFallbackIP);
  ServerAddressesAndDomains out;
  out.addresses.push_back(fallbackIp);
  for (const ServerProfile& server : servers) {
    const std::string address = trim(server.Address);
    if (address.empty()) continue;
    if (server.Port == 8443 || address == fallbackIp) out.addresses.push_back(address);
    if (!parseIp(address)) appendOnce(out.domains, "domain:" + toLowerAscii(address));
  }
  return out;
}

std::vector<std::string> XrayManager::getServerIPsLocked() const {
  const BuildProfile& p = buildProfile();
  std::vector<std::string> ips;
  appendOnce(ips, std::string(p.serviceFallbackIP));
  // The node table is kept in the order kyravel, dramon, velcor; the list wants velcor first.
  for (auto it = p.nodes.rbegin(); it != p.nodes.rend(); ++it) appendOnce(ips, std::string(it->address));
  for (const ServerProfile& server : servers) {
    const std::string address = trim(server.Address);
    if (!address.empty() && parseIp(address)) appendOnce(ips, address);
  }
  return ips;
}

}  // namespace tavrix
