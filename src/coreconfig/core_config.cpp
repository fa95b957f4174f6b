#include "coreconfig/core_config.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "common/netaddr.h"
#include "common/text.h"
#include "coreconfig/dns_section.h"
#include "coreconfig/routing_section.h"
#include "model/core_ports.h"
#include "profile/build_profile.h"
#include "model/server_names.h"

namespace tavrix {

namespace {

constexpr int kTunMtu = 1500;
constexpr int kTunMtuOptimized = 1360;
constexpr long kTunRingCapacity = 16777216;
constexpr const char* kDefaultFingerprint = "edge";
// Anti-DPI: the TLS ClientHello goes out in pieces of 15-45 bytes, 1-4 ms apart.
constexpr const char* kFragmentPackets = "tlshello";
constexpr const char* kFragmentLength = "15-45";
constexpr const char* kFragmentIntervalMs = "1-4";

Json sniffing(bool enabled) {
  return Json{{"enabled", enabled}, {"destOverride", Json::array({"http", "tls"})}, {"routeOnly", true}};
}

Json inbounds(const CoreConfigInput& in) {
  Json list = Json::array();
  list.push_back(Json{{"tag", "socks-in"},
                      {"protocol", "mixed"},
                      {"listen", "127.0.0.1"},
                      {"port", kCoreSocksPort},
                      {"settings", {{"auth", "noauth"}, {"udp", true}}},
                      {"sniffing", sniffing(true)}});
  // The system proxy's inbound declares sniffing but leaves it off.
  list.push_back(Json{{"tag", "http-in"},
                      {"protocol", "http"},
                      {"listen", "127.0.0.1"},
                      {"port", kCoreHttpPort},
                      {"sniffing", sniffing(false)}});
  if (in.tun) {
    Json tunSniffing = sniffing(true);
    Json excluded = Json::array();
    for (std::string_view name : buildProfile().tunExcludedDomains) excluded.push_back(std::string(name));
    tunSniffing["domainsExcluded"] = std::move(excluded);
    list.push_back(Json{{"tag", "tun"},
                        {"protocol", "tun"},
                        {"settings",
                         {{"name", "tavrix_tun"},
                          {"desc", "Tavrix Tunnel Adapter"},
                          {"mtu", in.settings.MtuOptimization ? kTunMtuOptimized : kTunMtu},
                          {"ringCapacity", kTunRingCapacity},
                          {"gateway", Json::array({"10.255.199.1/30"})},
                          {"dns", Json::array({"10.255.199.2"})}}},
                        {"sniffing", std::move(tunSniffing)}});
  }
  return list;
}

Json policy() {
  const Json level{{"handshake", 4},         {"connIdle", 300},          {"uplinkOnly", 6}, {"downlinkOnly", 12},
                   {"statsUserUplink", false}, {"statsUserDownlink", false}, {"bufferSize", 2048}};
  return Json{{"levels", {{"0", level}, {"1", level}, {"8", level}}},
              {"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
}

// The member `key` of `parent` as an object, replacing a missing or non-object value with {}.
Json& objectAt(Json& parent, const char* key) {
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

std::string stringAt(const Json& object, const char* key) {
  std::string value;
  readField(object, key, value);
  return value;
}

bool hasStringTag(const Json& element, std::string* tag = nullptr) {
  if (!element.is_object()) return false;
  const auto it = element.find("tag");
  if (it == element.end() || !it->is_string()) return false;
  if (tag != nullptr) *tag = it->get<std::string>();
  return true;
}

// A missing, non-string or blank "encryption" becomes "none".
void defaultEncryption(Json& object) {
  const auto it = object.find("encryption");
  if (it != object.end() && it->is_string() && !trimView(it->get_ref<const std::string&>()).empty()) return;
  object["encryption"] = "none";
}

void defaultFingerprint(Json& securitySettings) {
  const auto it = securitySettings.find("fingerprint");
  if (it != securitySettings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return;
  securitySettings["fingerprint"] = kDefaultFingerprint;
}

bool namesInterface(const std::string& iface) { return !iface.empty() && iface != "auto"; }

// The address the proxy outbound dials: its first "vnext" server's, or the flat form's.
std::string proxyServerAddress(const Json& outbound) {
  const auto settings = outbound.find("settings");
  if (settings == outbound.end() || !settings->is_object()) return "";
  std::string address;
  if (readField(*settings, "address", address) == FieldRead::Ok) return address;
  const auto vnext = settings->find("vnext");
  if (vnext == settings->end() || !vnext->is_array() || vnext->empty()) return "";
  readField(vnext->front(), "address", address);
  return address;
}

// A socket bound to an IPv4 address cannot reach an IPv6 server: such a server is reached through
// the interface binding alone.
bool dialsIPv6(const std::string& address) {
  const std::string_view bare = trimView(address);
  const auto ip = parseIp(bare.starts_with('[') && bare.ends_with(']') ? bare.substr(1, bare.size() - 2) : bare);
  return ip && !ip->isV4();
}

// The socket options of the client's own outbounds: the physical interface, when one is named.
Json bindingSockopt(const std::string& iface) {
  Json sockopt = Json::object();
  if (namesInterface(iface)) sockopt["interface"] = iface;
  return sockopt;
}

class OutboundRewriter {
 public:
  OutboundRewriter(const CoreConfigInput& in, CoreConfigDocument& out) : in_(in), out_(out) {}

  void rewriteProxy(Json& outbound) {
    outbound["tag"] = kTagProxy;
    if (iequalsAscii(stringAt(outbound, "protocol"), "vless")) {
      const auto settings = outbound.find("settings");
      if (settings != outbound.end() && settings->is_object()) fillVlessEncryption(*settings);
    }
    const auto stream = outbound.find("streamSettings");
    if (stream != outbound.end() && stream->is_object()) rewriteStream(outbound, *stream);
    outbound["mux"] = Json{{"enabled", false}};
  }

  // The client's own outbounds, after the server's: direct, block, DNS and, when the proxy dials
  // through it, the fragmenting one.
  Json clientOutbounds() const {
    Json direct{{"tag", kTagDirect}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "AsIs"}}}};
    Json block{{"tag", kTagBlock}, {"protocol", "blackhole"}, {"settings", {{"response", {{"type", "none"}}}}}};
    Json dnsOut{{"tag", kTagDnsOut},
                {"protocol", "dns"},
                {"settings", {{"network", "tcp,udp"}, {"nonIPQuery", "reject"}}}};
    bindToPhysicalInterface(direct);
    bindToPhysicalInterface(dnsOut);
    Json list = Json::array({std::move(direct), std::move(block), std::move(dnsOut)});
    if (fragmenting_) {
      Json fragment{
          {"tag", kTagFragment},
          {"protocol", "freedom"},
          {"settings",
           {{"fragment",
             {{"packets", kFragmentPackets}, {"length", kFragmentLength}, {"interval", kFragmentIntervalMs}}}}}};
      bindToPhysicalInterface(fragment);
      if (proxyDialsIPv6_) fragment.erase("sendThrough");  // it dials the proxy's IPv6 server
      list.push_back(std::move(fragment));
    }
    return list;
  }

  // Tags the client gives its own outbounds: a server outbound with one of them is left out.
  bool ownsTag(const std::string& tag) const {
    return tag == kTagProxy || tag == kTagDirect || tag == kTagBlock || tag == kTagDnsOut ||
           (fragmenting_ && tag == kTagFragment);
  }

 private:
  // Traffic that must not enter the tunnel leaves through the physical interface and its address.
  void bindToPhysicalInterface(Json& outbound) const {
    outbound["streamSettings"] = Json{{"sockopt", bindingSockopt(in_.physIfaceName)}};
    if (!in_.physIPv4.empty()) outbound["sendThrough"] = in_.physIPv4;
  }

  static void fillVlessEncryption(Json& settings) {
    if (settings.contains("address")) defaultEncryption(settings);  // the flat form
    const auto vnext = settings.find("vnext");
    if (vnext == settings.end() || !vnext->is_array()) return;
    for (Json& server : *vnext) {
      if (!server.is_object()) continue;
      const auto users = server.find("users");
      if (users == server.end() || !users->is_array()) continue;
      for (Json& user : *users) {
        if (user.is_object()) defaultEncryption(user);
      }
    }
  }

  void rewriteStream(Json& outbound, Json& stream) {
    const std::string security = stringAt(stream, "security");
    std::string serverName;
    if (security == "tls") {
      Json& tls = objectAt(stream, "tlsSettings");
      defaultFingerprint(tls);
      serverName = stringAt(tls, "serverName");
    } else if (security == "reality") {
      Json& reality = objectAt(stream, "realitySettings");
      defaultFingerprint(reality);
      reality["spiderX"] = "/";
      serverName = chooseRealityServerName(stringAt(reality, "serverName"));
      reality["serverName"] = serverName;
    }

    Json& sockopt = objectAt(stream, "sockopt");
    sockopt["tcpFastOpen"] = true;
    sockopt["tcpKeepAliveInterval"] = 15;
    if (namesInterface(in_.physIfaceName)) sockopt["interface"] = in_.physIfaceName;
    proxyDialsIPv6_ = dialsIPv6(proxyServerAddress(outbound));
    if (!in_.physIPv4.empty() && !proxyDialsIPv6_) outbound["sendThrough"] = in_.physIPv4;
    sockopt.erase("fragment");  // not a socket option of the core: fragmentation is an outbound's job

    // ClientHello fragmentation, except for the domestic camouflage names it would only harm: the
    // proxy dials its server through the fragmenting outbound.
    if (in_.settings.AntiDpi && !isWhitelistSni(serverName)) {
      sockopt["dialerProxy"] = kTagFragment;
      fragmenting_ = true;
      out_.logLines.push_back(
          strf("Anti-DPI: TLS ClientHello fragmentation optimized (packets=%s, length=%s, interval=%sms)",
               kFragmentPackets, kFragmentLength, kFragmentIntervalMs));
    }
  }

  std::string chooseRealityServerName(const std::string& own) {
    const AppSettings& s = in_.settings;
    std::string chosen;
    if (s.SniMode == "custom" && !trimView(s.CustomSni).empty()) {
      chosen = trim(s.CustomSni);
    } else if (!own.empty()) {
      chosen = own;
    } else {
      chosen = std::string(buildProfile().cloudflareBlogHost);
    }
    out_.activeSni = chosen;
    out_.logLines.push_back(
        strf("SNI Masking configured: %s (Mode: %s, RealityOrig: %s)", chosen.c_str(), s.SniMode.c_str(), own.c_str()));
    return chosen;
  }

  const CoreConfigInput& in_;
  CoreConfigDocument& out_;
  bool fragmenting_ = false;  // the proxy dials through the fragmenting outbound
  bool proxyDialsIPv6_ = false; // the proxy's server is an IPv6 address: no IPv4 source address
};

// The server's outbounds that are objects; any other element (the core refuses the whole document
// over one) is left out and named in the session log.
std::vector<Json> outboundObjects(Json& raw, std::vector<std::string>& logLines) {
  std::vector<Json> objects;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].is_object()) {
      objects.push_back(std::move(raw[i]));
    } else {
      logLines.push_back(
          strf("Outbounds: dropped element %zu of the server's outbound list: not a JSON object", i + 1));
    }
  }
  return objects;
}

// The outbound tags the document's routing rules send traffic to.
std::set<std::string> routedTags(const Json& document) {
  std::set<std::string> tags;
  const auto routing = document.find("routing");
  if (routing == document.end() || !routing->is_object()) return tags;
  const auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return tags;
  for (const Json& rule : *rules) {
    std::string tag;
    if (rule.is_object() && readField(rule, "outboundTag", tag) == FieldRead::Ok) tags.insert(std::move(tag));
  }
  return tags;
}

// The first of the server's outbounds becomes the proxy; a later outbound stays only when a
// routing rule sends traffic to its tag (anything else, a "freedom" into the user's own network
// included, would only be reachable by the server's own means); the client's own outbounds follow.
// Of two outbounds with one tag the first stays.
void rewriteOutbounds(Json& document, const CoreConfigInput& in, CoreConfigDocument& out) {
  const auto raw = document.find("outbounds");
  if (raw == document.end() || !raw->is_array() || raw->empty()) return;
  std::vector<Json> objects = outboundObjects(*raw, out.logLines);
  if (objects.empty()) {
    *raw = Json::array();
    return;
  }
  OutboundRewriter rewriter(in, out);
  rewriter.rewriteProxy(objects.front());

  Json list = Json::array();
  list.push_back(std::move(objects.front()));
  const std::set<std::string> routed = routedTags(document);
  for (std::size_t i = 1; i < objects.size(); ++i) {
    std::string tag;
    if (!hasStringTag(objects[i], &tag) || tag.empty() || rewriter.ownsTag(tag)) continue;
    if (!routed.contains(tag)) {
      out.logLines.push_back(strf("Outbounds: left out the server's outbound \"%s\": no routing rule names it", tag.c_str()));
      continue;
    }
    list.push_back(std::move(objects[i]));
  }
  for (Json& added : rewriter.clientOutbounds()) list.push_back(std::move(added));

  Json unique = Json::array();
  std::set<std::string> seen;
  for (Json& element : list) {
    std::string tag;
    if (hasStringTag(element, &tag) && !tag.empty() && !seen.insert(tag).second) continue;
    unique.push_back(std::move(element));
  }
  document["outbounds"] = std::move(unique);
}

// Two-space indentation, members in ascending byte order (the order Json keeps), UTF-8 as it
// stands. The text is written into one buffer sized up front: the document runs to well over
// 100 KB, and letting the string grow as it is written costs more than building the tree.
std::string serialise(const Json& document, std::size_t expectedSize) {
  std::string text;
  text.reserve(expectedSize);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                            nlohmann::json::error_handler_t::replace);
  writer.dump(document, true, false, 2);
  return text;
}

// A generous guess at the document's size: the direct domain list is written four times, each
// entry on its own indented line.
std::size_t expectedDocumentSize(const std::vector<std::string>& directDomains) {
  constexpr std::size_t kFixedPart = 64 * 1024;
  constexpr std::size_t kLineOverhead = 16;
  std::size_t listBytes = 0;
  for (const std::string& entry : directDomains) listBytes += entry.size() + kLineOverhead;
  return kFixedPart + 4 * listBytes;
}

// Of the server's configuration only its name and its outbounds reach the core's document; the
// client writes every other section itself. Anything else a subscription brings ("reverse" portals
// into the user's network, the core's "api", inbounds of its own...) is left out and named in the
// session log.
Json understoodMembers(Json& raw, std::vector<std::string>& logLines) {
  // Sections the client replaces in any case, and the markers of a server's class.
  constexpr std::string_view kReplaced[] = {"log", "inbounds", "stats", "metrics", "policy", "dns", "routing"};
  Json document = Json::object();
  for (auto& [key, value] : raw.items()) {
    if (key == "outbounds" || (key == "remarks" && value.is_string())) {
      document[key] = std::move(value);
      continue;
    }
    const bool replaced = std::find(std::begin(kReplaced), std::end(kReplaced), key) != std::end(kReplaced);
    const bool marker =
        std::find(std::begin(kServerClassMarkers), std::end(kServerClassMarkers), key) != std::end(kServerClassMarkers);
    if (!replaced && !marker) {
      logLines.push_back(strf("Core document: left out the server configuration's \"%s\" section: the client does not use it",
                              key.c_str()));
    }
  }
  return document;
}

}  // namespace

int resolveConfigIndex(int requested, std::size_t count, int bestIndex) {
  const int index = requested == -1 ? bestIndex : requested;
  if (index < 0 || static_cast<std::size_t>(index) >= count) return 0;
  return index;
}

CoreConfigDocument buildCoreConfigDocument(const CoreConfigInput& in) {
  CoreConfigDocument out;
  auto parsed = parseJson(in.rawConfig);
  if (!parsed || !parsed->is_object()) {
    // The core then runs the subscription's own document.
    out.bytes = in.rawConfig;
    out.rawPassedThrough = true;
    return out;
  }
  Json document = understoodMembers(*parsed, out.logLines);
  document["log"] = Json{{"loglevel", "warning"}};
  document["inbounds"] = inbounds(in);
  document["stats"] = Json::object();
  document["metrics"] = Json{{"listen", kCoreMetricsListen}};
  document["policy"] = policy();

  const std::string mode = in.settings.RoutingMode.empty() ? std::string(kRoutingSmart) : in.settings.RoutingMode;
  // Entries of the service's rules the core would refuse go before either section sees them.
  const RemoteSmartRules remoteRules = usableRemoteRules(in.remoteRules, out.logLines);
  const std::vector<std::string> directDomains = buildDirectDomainList(in.serverDomains, remoteRules);
  const std::vector<std::string> directAddresses = buildDirectAddressList(in.servers);
  document["dns"] = buildDnsSection(in.settings.DohDNS, mode == kRoutingGlobal, in.servers, directDomains);
  document["routing"] = buildRoutingSection({.settings = in.settings,
                                             .remoteRules = remoteRules,
                                             .groupRules = in.groupRules,
                                             .directDomainList = directDomains,
                                             .directAddressList = directAddresses},
                                            out.logLines);
  rewriteOutbounds(document, in, out);
  out.bytes = serialise(document, expectedDocumentSize(directDomains));
  return out;
}

}  // namespace tavrix
