#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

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

// The document of a JSON text. A member of the wrong type is an error naming it; members the
// client does not know are ignored; the version is not judged here.
Result<RemoteSmartRules> decodeRemoteSmartRules(std::string_view text);

}  // namespace tavrix
