#include "subscription/builtin_servers.h"

#include <array>

#include "common/text.h"
#include "manager/xray_manager.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

constexpr int kFrontPort = 8450;
constexpr int kDirectPort = 8443;
constexpr std::size_t kBuiltInCount = 6;

enum Node : std::size_t { Kyravel = 0, Dramon = 1, Velcor = 2 };

struct BuiltIn {
  std::string_view name;
  Node node;
  bool viaFront;  // reached through the service's front (fallback IP / node host name), else the node address
  int load;
  bool available;
  std::string_view fingerprint;
  std::size_t key;      // index into realityPublicKeys
  std::size_t shortId;  // index into realityShortIds
};

constexpr std::array<BuiltIn, kBuiltInCount> kBuiltIns{{
    {"🌌 Velcor │ DE", Velcor, true, 15, true, "edge", 0, 0},
    {"🌠 Dramon │ DE", Dramon, true, 12, true, "edge", 1, 1},
    {"💥 Kyravel │ NL", Kyravel, true, 22, true, "chrome", 2, 2},
    {"⚡ Kyravel │ NL • Tamsel", Kyravel, false, 18, true, "chrome", 2, 2},
    {"⚡ Velcor │ DE • Tamsel", Velcor, false, 14, false, "chrome", 3, 3},
    {"⚡ Dramon │ DE • Tamsel", Dramon, false, 16, true, "edge", 1, 2},
}};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte outside the unreserved set as %XX.
std::string percentEncode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out += strf("%%%02X", c);
    }
  }
  return out;
}

}  // namespace

std::vector<ServerProfile> builtInServerTable() {
  const BuildProfile& profile = buildProfile();
  std::vector<ServerProfile> rows;
  rows.reserve(kBuiltIns.size());
  for (std::size_t i = 0; i < kBuiltIns.size(); ++i) {
    const BuiltIn& b = kBuiltIns[i];
    const ServiceNode& node = profile.nodes[b.node];
    ServerProfile row;
    row.Index = static_cast<int>(i);
    row.Name = std::string(b.name);
    row.Address = std::string(b.viaFront ? profile.serviceFallbackIP : node.address);
    row.Port = b.viaFront ? kFrontPort : kDirectPort;
    row.PingMs = 0;
    row.Country = std::string(node.country);
    row.City = std::string(node.city);
    row.Load = b.load;
    row.Available = b.available;
    row.SNI = std::string(node.camouflageHost);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> builtInShareLinks(std::string_view userId) {
  const BuildProfile& profile = buildProfile();
  std::vector<std::string> links;
  links.reserve(kBuiltIns.size());
  for (const BuiltIn& b : kBuiltIns) {
    const ServiceNode& node = profile.nodes[b.node];
    const std::string_view host = b.viaFront ? node.hostName : node.address;
    const int port = b.viaFront ? kFrontPort : kDirectPort;
    links.push_back(strf("vless://%s@%.*s:%d?encryption=none&flow=xtls-rprx-vision&fp=%.*s&pbk=%s&security=reality"
                         "&sid=%s&sni=%s&spx=%%2F&type=tcp#%s",
                         percentEncode(userId).c_str(), static_cast<int>(host.size()), host.data(), port,
                         static_cast<int>(b.fingerprint.size()), b.fingerprint.data(),
                         percentEncode(profile.realityPublicKeys[b.key]).c_str(),
                         percentEncode(profile.realityShortIds[b.shortId]).c_str(),
                         percentEncode(node.camouflageHost).c_str(), percentEncode(b.name).c_str()));
  }
  return links;
}

std::vector<ServerProfile> XrayManager::GetDefaultServers() { return builtInServerTable(); }

void XrayManager::EnsureDefaultConfigsForUserLocked() {
  constexpr std::size_t kFullSubscription = 6;
  if (rawConfigs.size() > kFullSubscription && rawConfigs.size() == servers.size()) {
    purgeCheburnetAndWhitelistLocked();
    return;
  }
  const std::string userId = ExtractUserUUID(settings.SubURL);
  if (userId.empty()) return;
  auto parsed = parseBase64VlessLocked(join(builtInShareLinks(userId), "\n"));
  if (!parsed || parsed->empty()) {
    // The built-in table has no documents; stale ones must not pair up with its rows.
    servers = GetDefaultServers();
    rawConfigs.clear();
  }
  purgeCheburnetAndWhitelistLocked();
}

}  // namespace tavrix
