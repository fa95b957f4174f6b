#pragma once
#include <string>
#include <vector>

namespace tavrix {

struct RemoteRule {
  std::vector<std::string> Domains;  // "domains"
  std::vector<std::string> IPs;      // "ips"
};

// The service's smart-rules document.
struct RemoteSmartRules {
  int Version = 0;             // "version"
  std::string UpdatedAt;       // "updated_at"
  std::string Description;     // "description"
  std::string DomainStrategy;  // "domain_strategy"
  RemoteRule Direct;           // "direct"
  RemoteRule Proxy;            // "proxy"
  RemoteRule Block;            // "block"
};

}  // namespace tavrix
