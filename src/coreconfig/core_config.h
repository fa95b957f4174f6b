#pragma once
// The proxy core's configuration document: built afresh for every start and hot reload from the
// chosen server's raw configuration and the user's settings. The builder here is pure: it takes
// every input as a value (XrayManager::buildXrayConfigBytesLocked gathers them from the manager)
// and returns the document text, the server name it put into a Reality outbound and the lines
// meant for the session log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/remote_rules_types.h"
#include "model/settings.h"
#include "model/server_types.h"

namespace tavrix {

// The core's fixed tags.
inline constexpr const char* kTagProxy = "proxy";
inline constexpr const char* kTagDirect = "direct";
inline constexpr const char* kTagBlock = "block";
inline constexpr const char* kTagDnsOut = "dns-out";
// The outbound the proxy dials through when anti-DPI fragments the TLS ClientHello.
inline constexpr const char* kTagFragment = "fragment";

inline constexpr const char* kNoConfigurationsError = "нет доступных конфигураций";

struct CoreConfigInput {
  AppSettings settings;
  std::string rawConfig;                   // the chosen server's raw core configuration
  std::vector<ServerProfile> servers;      // the whole server list
  std::string physIfaceName;               // egress interface ("" or "auto": not bound)
  std::string physIPv4;                    // its IPv4 address ("" when unknown)
  std::vector<std::string> serverDomains;  // routing-domain entries of the servers named by host name
  bool tun = false;                        // declare the TUN inbound
  RemoteSmartRules remoteRules;            // the service's smart rules (empty when none)
  std::vector<Json> groupRules;            // the active routing group's rules ("custom" mode)
};

struct CoreConfigDocument {
  std::string bytes;
  // True when the raw configuration did not parse as an object and is returned as it stands.
  bool rawPassedThrough = false;
  // The server name put into a Reality outbound; nullopt for other security types.
  std::optional<std::string> activeSni;
  // Lines for the session log, in order.
  std::vector<std::string> logLines;
};

// Builds the document. Never fails: members of unexpected types count as missing.
CoreConfigDocument buildCoreConfigDocument(const CoreConfigInput& input);

// The server index the document is built for: -1 is the best server, any other value outside
// [0, count) is 0.
int resolveConfigIndex(int requested, std::size_t count, int bestIndex);

}  // namespace tavrix
