#pragma once
// Every judgement the client makes from a server's name, host or camouflage name: the service's
// nodes, the excluded kinds, whitelist servers. The subscription reader, the server list, the
// configuration builder and the automatic choice all ask here.
#include <string>
#include <string_view>
#include <vector>

#include "profile/build_profile.h"

namespace tavrix {

// True when a TLS server name is one of the domestic camouflage names (VK, Yandex, government
// services): fragmenting the ClientHello is left off for those.
bool isWhitelistSni(std::string_view sni);

// The service's nodes, plus servers that belong to none of them.
enum class NodeClass { Kyravel, Dramon, Velcor, Custom };

// The node table row of a node class (Custom has none).
const ServiceNode& serviceNode(NodeClass node);
// "kyravel", "dramon", "velcor", "custom".
std::string_view nodeClassName(NodeClass node);

// Country and city shown for a class: the node's, or "Custom" / "Сервер".
std::string_view nodeCountry(NodeClass node);
std::string_view nodeCity(NodeClass node);

// The first `count` octets of a dotted IPv4 address: firstOctets("10.20.30.40", 2) = "10.20". The
// node rules compare such prefixes (three octets for kyravel, two for dramon).
std::string_view firstOctets(std::string_view address, int count);

// Lower-cases ASCII and Cyrillic letters of UTF-8 text; other bytes are kept.
std::string lowerServerName(std::string_view name);

// Names of server kinds the client does not use (tunnels over DNS, restricted-network bridges)
// and of call-only servers.
bool isCheburnetServerName(std::string_view name);
bool isCsqttServerName(std::string_view name);

// The members of a raw core document that only mark a server's class for the client: a document
// carrying one is an excluded kind, and the members never reach the core.
inline constexpr std::string_view kServerClassMarkers[] = {"_cheburnet", "_csqtt"};
bool documentNamesExcludedKind(std::string_view document);

// Where a share link's server belongs, the address its outbound connects to and the address its
// row shows. A link is re-addressed to its node only when its host is the service's own (a service
// name, the fallback address or a node's address); any other host keeps its address, and the node
// class then only sets the country and city shown. `lowerName` is the name after lowerServerName.
struct ClassifiedServer {
  NodeClass node = NodeClass::Custom;
  std::string dialAddress;
  std::string shownAddress;
};
ClassifiedServer classifyShareLinkServer(std::string_view lowerName, std::string_view host, int port, std::string_view sni);

// The node of an element of a JSON-array subscription, judged by its name and address only.
NodeClass classifyJsonSubscriptionServer(std::string_view name, std::string_view address);

// Servers for restricted networks only ("whitelist", "белый" in the name): never chosen automatically.
bool isWhitelistServerName(std::string_view name);

// The service addresses the client must keep reachable and the per-server domain rules.
struct ServerAddressesAndDomains {
  std::vector<std::string> addresses;  // fallback IP first, then 8443/fallback servers (repeats kept)
  std::vector<std::string> domains;    // "domain:<name>" for each server named by host name, once
};

}  // namespace tavrix
