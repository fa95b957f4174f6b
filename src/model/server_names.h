#pragma once
// Small judgements over server names and addresses shared by the configuration builder, the kill
// switch and the server list.
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// True when a TLS server name is one of the domestic camouflage names (VK, Yandex, government
// services): fragmenting the ClientHello is left off for those.
bool isWhitelistSni(std::string_view sni);

// The service addresses the client must keep reachable and the per-server domain rules.
struct ServerAddressesAndDomains {
  std::vector<std::string> addresses;  // fallback IP first, then 8443/fallback servers (repeats kept)
  std::vector<std::string> domains;    // "domain:<name>" for each server named by host name, once
};

}  // namespace tavrix
