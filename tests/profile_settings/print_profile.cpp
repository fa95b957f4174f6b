// Prints the service settings of the compiled production profile, one "name=value" a line.
#include <iostream>
#include <string_view>

#include "profile/build_profile.h"

namespace {
// Both views are read before the call returns, so a caller may pass a temporary string, as main
// does for the node names.
void print(std::string_view name, std::string_view value) { std::cout << name << '=' << value << '\n'; }
}  // namespace

int main() {
  const tavrix::BuildProfile& p = tavrix::buildProfile();
  print("serviceHost", p.serviceHost);
  print("serviceDomain", p.serviceDomain);
  print("altServiceHost", p.altServiceHost);
  print("serviceFallbackIP", p.serviceFallbackIP);
  print("serviceHostMarker", p.serviceHostMarker);
  // Each host gets its own line under the same name, so an empty list prints nothing.
  for (std::string_view host : p.servicePinnedHosts) print("servicePinnedHost", host);
  for (const tavrix::ServiceNode& node : p.nodes) {
    // The node's word becomes the prefix: a node whose word is "x" prints "x.address=..." and then
    // "x.hostName=...".
    print(std::string(node.word) + ".address", node.address);
    print(std::string(node.word) + ".hostName", node.hostName);
  }
  for (std::string_view key : p.realityPublicKeys) print("realityPublicKey", key);
  for (std::string_view id : p.realityShortIds) print("realityShortId", id);
  print("supportBotUrl", p.supportBotUrl);
  print("subscriptionBotUrl", p.subscriptionBotUrl);
  print("downloadPageUrl", p.downloadPageUrl);
  return 0;
}
