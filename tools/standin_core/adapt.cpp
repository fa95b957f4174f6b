#include "standin_core/adapt.h"

#include <array>

#include "common/text.h"

namespace tavrix::standin {

namespace {

// Members of a routing rule that v2ray 4.34 matches on; a rule with none of them is refused.
constexpr std::array kRuleMatchers = {"domain", "domains", "ip", "port", "sourcePort", "network",
                                      "source", "user",    "inboundTag", "protocol", "attrs"};

// The array member `key` of `object`, or nullptr.
Json* arrayMember(Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

Json* objectMember(Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::string stringMember(const Json& object, const char* key) {
  std::string value;
  readField(object, key, value);
  return value;
}

void adaptInbounds(Json& document) {
  Json* inbounds = arrayMember(document, "inbounds");
  if (inbounds == nullptr) return;
  Json kept = Json::array();
  for (Json& inbound : *inbounds) {
    const std::string protocol = inbound.is_object() ? stringMember(inbound, "protocol") : "";
    if (protocol == "tun") continue;
    if (protocol == "mixed") {
      inbound["protocol"] = "socks";
      if (!inbound.contains("settings") || !inbound["settings"].is_object()) inbound["settings"] = Json::object();
      inbound["settings"]["udp"] = true;
    }
    kept.push_back(std::move(inbound));
  }
  *inbounds = std::move(kept);
}

// "reality" security becomes TLS to the same server name; the Reality members go.
void adaptRealityStream(Json& streamSettings) {
  if (stringMember(streamSettings, "security") == "reality") {
    std::string serverName;
    if (const Json* reality = objectMember(streamSettings, "realitySettings")) serverName = stringMember(*reality, "serverName");
    streamSettings["security"] = "tls";
    Json tls = Json::object();
    if (!serverName.empty()) tls["serverName"] = serverName;
    streamSettings["tlsSettings"] = std::move(tls);
  }
  streamSettings.erase("realitySettings");
}

// The socket option "dialerProxy" (dial this outbound's connections through another outbound)
// becomes v2ray's "proxySettings" to that outbound at the transport layer.
void adaptDialerProxy(Json& outbound, Json& streamSettings) {
  Json* sockopt = objectMember(streamSettings, "sockopt");
  if (sockopt == nullptr) return;
  const std::string tag = stringMember(*sockopt, "dialerProxy");
  sockopt->erase("dialerProxy");
  if (!tag.empty()) outbound["proxySettings"] = Json{{"tag", tag}, {"transportLayer", true}};
}

void adaptOutbounds(Json& document, const AdaptOptions& options) {
  Json* outbounds = arrayMember(document, "outbounds");
  if (outbounds == nullptr) return;
  for (Json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    if (Json* stream = objectMember(outbound, "streamSettings")) {
      adaptRealityStream(*stream);
      adaptDialerProxy(outbound, *stream);
    }
    const std::string sendThrough = stringMember(outbound, "sendThrough");
    if (!sendThrough.empty() && !(options.isLocalAddress && options.isLocalAddress(sendThrough))) {
      outbound.erase("sendThrough");
    }
  }
}

bool namesHostHeader(const Json& headers) {
  for (const auto& header : headers.items()) {
    if (iequalsAscii(header.key(), "host")) return true;
  }
  return false;
}

// WebSocket's "host" member is newer than v2ray 4.34, which sends the Host header named in
// "headers" only: the name moves there, unless "headers" already names a Host.
void adaptWebSocketHosts(Json& document) {
  Json* outbounds = arrayMember(document, "outbounds");
  if (outbounds == nullptr) return;
  for (Json& outbound : *outbounds) {
    Json* stream = outbound.is_object() ? objectMember(outbound, "streamSettings") : nullptr;
    Json* ws = stream != nullptr ? objectMember(*stream, "wsSettings") : nullptr;
    if (ws == nullptr || !ws->contains("host")) continue;
    const std::string host = stringMember(*ws, "host");
    ws->erase("host");
    if (host.empty()) continue;
    if (objectMember(*ws, "headers") == nullptr) (*ws)["headers"] = Json::object();
    Json& headers = (*ws)["headers"];
    if (!namesHostHeader(headers)) headers["Host"] = host;
  }
}

void adaptDnsHosts(Json& document) {
  Json* dns = objectMember(document, "dns");
  Json* hosts = dns != nullptr ? objectMember(*dns, "hosts") : nullptr;
  if (hosts == nullptr) return;
  Json single = Json::object();
  for (auto& [name, value] : hosts->items()) {
    if (!value.is_array()) {
      single[name] = value;
    } else if (!value.empty()) {
      single[name] = value.front();
    }
  }
  *hosts = std::move(single);
}

bool hasMatcher(const Json& rule) {
  for (const char* key : kRuleMatchers) {
    if (rule.contains(key)) return true;
  }
  return false;
}

void adaptRoutingRules(Json& document) {
  Json* routing = objectMember(document, "routing");
  Json* rules = routing != nullptr ? arrayMember(*routing, "rules") : nullptr;
  if (rules == nullptr) return;
  Json kept = Json::array();
  for (Json& rule : *rules) {
    if (rule.is_object() && rule.contains("process")) {
      rule.erase("process");
      if (!hasMatcher(rule)) continue;
    }
    kept.push_back(std::move(rule));
  }
  *rules = std::move(kept);
}

// Removes the geodata entries v2ray cannot load from a list member. False when the member was a
// non-empty list and nothing of it remains: the owner then matches nothing and must go.
bool dropGeodataEntries(Json& owner, const char* key, const AdaptOptions& options) {
  Json* list = arrayMember(owner, key);
  if (list == nullptr || list->empty()) return true;
  Json kept = Json::array();
  for (Json& entry : *list) {
    const std::string text = entry.is_string() ? entry.get<std::string>() : "";
    if (!options.hasGeoSite && startsWith(text, "geosite:")) continue;
    if (!options.hasGeoIp && startsWith(text, "geoip:")) continue;
    kept.push_back(std::move(entry));
  }
  *list = std::move(kept);
  return !list->empty();
}

void adaptGeodata(Json& document, const AdaptOptions& options) {
  if (options.hasGeoSite && options.hasGeoIp) return;
  if (Json* routing = objectMember(document, "routing")) {
    if (Json* rules = arrayMember(*routing, "rules")) {
      Json kept = Json::array();
      for (Json& rule : *rules) {
        if (rule.is_object() && !(dropGeodataEntries(rule, "domain", options) &&
                                  dropGeodataEntries(rule, "domains", options) && dropGeodataEntries(rule, "ip", options))) {
          continue;
        }
        kept.push_back(std::move(rule));
      }
      *rules = std::move(kept);
    }
  }
  if (Json* dns = objectMember(document, "dns")) {
    if (Json* servers = arrayMember(*dns, "servers")) {
      Json kept = Json::array();
      for (Json& server : *servers) {
        if (server.is_object() && !dropGeodataEntries(server, "domains", options)) continue;
        kept.push_back(std::move(server));
      }
      *servers = std::move(kept);
    }
  }
}

void enableStatsApi(Json& document, const AdaptOptions& options) {
  if (!document.contains("stats") || !document["stats"].is_object()) document["stats"] = Json::object();
  document["api"] = Json{{"tag", options.apiTag}, {"services", Json::array({"StatsService"})}};

  Json apiInbound{{"tag", options.apiTag},
                  {"listen", "127.0.0.1"},
                  {"port", options.apiPort},
                  {"protocol", "dokodemo-door"},
                  {"settings", Json{{"address", "127.0.0.1"}}}};
  if (arrayMember(document, "inbounds") == nullptr) document["inbounds"] = Json::array();
  Json& inbounds = document["inbounds"];
  inbounds.insert(inbounds.begin(), std::move(apiInbound));

  if (objectMember(document, "routing") == nullptr) document["routing"] = Json::object();
  Json& routing = document["routing"];
  if (arrayMember(routing, "rules") == nullptr) routing["rules"] = Json::array();
  Json& rules = routing["rules"];
  Json apiRule{{"type", "field"}, {"inboundTag", Json::array({options.apiTag})}, {"outboundTag", options.apiTag}};
  rules.insert(rules.begin(), std::move(apiRule));
}

// "inbound>>>TAG>>>traffic>>>uplink" → {"inbound", "TAG", "uplink"}; nullopt for other names.
struct CounterName {
  std::string direction, tag, link;
};

std::optional<CounterName> parseCounterName(std::string_view name) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t next = name.find(">>>", start);
    parts.emplace_back(name.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) break;
    start = next + 3;
  }
  if (parts.size() != 4 || parts[2] != "traffic") return std::nullopt;
  if (parts[0] != "inbound" && parts[0] != "outbound") return std::nullopt;
  if (parts[3] != "uplink" && parts[3] != "downlink") return std::nullopt;
  return CounterName{parts[0], parts[1], parts[3]};
}

// --- protocol buffers, as much as QueryStatsResponse needs ---

class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && pos_ < bytes_.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> lengthDelimited() {
    const auto length = varint();
    if (!length || *length > bytes_.size() - pos_) return std::nullopt;
    const std::string_view piece = bytes_.substr(pos_, *length);
    pos_ += *length;
    return piece;
  }

  bool skip(std::uint64_t wireType) {
    switch (wireType) {
      case 0:
        return varint().has_value();
      case 1:
        return advance(8);
      case 2:
        return lengthDelimited().has_value();
      case 5:
        return advance(4);
      default:
        return false;
    }
  }

 private:
  bool advance(std::size_t count) {
    if (count > bytes_.size() - pos_) return false;
    pos_ += count;
    return true;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr std::uint64_t kVarint = 0;
constexpr std::uint64_t kLengthDelimited = 2;

// Stat { string name = 1; int64 value = 2; }
std::optional<StatCounter> decodeStat(std::string_view bytes) {
  StatCounter stat;
  WireReader reader(bytes);
  while (!reader.done()) {
    const auto key = reader.varint();
    if (!key) return std::nullopt;
    const std::uint64_t field = *key >> 3;
    const std::uint64_t wireType = *key & 7;
    if (field == 1 && wireType == kLengthDelimited) {
      const auto name = reader.lengthDelimited();
      if (!name) return std::nullopt;
      stat.name = std::string(*name);
    } else if (field == 2 && wireType == kVarint) {
      const auto value = reader.varint();
      if (!value) return std::nullopt;
      stat.value = static_cast<std::int64_t>(*value);
    } else if (!reader.skip(wireType)) {
      return std::nullopt;
    }
  }
  return stat;
}

// QueryStatsResponse { repeated Stat stat = 1; }
Result<void> decodeResponseMessage(std::string_view bytes, std::vector<StatCounter>& out) {
  WireReader reader(bytes);
  while (!reader.done()) {
    const auto key = reader.varint();
    if (!key) return fail("statistics answer: broken field key");
    if ((*key >> 3) == 1 && (*key & 7) == kLengthDelimited) {
      const auto statBytes = reader.lengthDelimited();
      const auto stat = statBytes ? decodeStat(*statBytes) : std::nullopt;
      if (!stat) return fail("statistics answer: broken counter entry");
      out.push_back(*stat);
    } else if (!reader.skip(*key & 7)) {
      return fail("statistics answer: broken field");
    }
  }
  return ok();
}

}  // namespace

Result<AdaptedDocument> adaptForV2ray(const Json& clientDocument, const AdaptOptions& options) {
  if (!clientDocument.is_object()) return fail("the configuration is not a JSON object");
  AdaptedDocument adapted{clientDocument, std::nullopt};
  Json& document = adapted.document;
  if (const Json* metrics = objectMember(document, "metrics")) {
    if (std::string listen = stringMember(*metrics, "listen"); !listen.empty()) adapted.metricsListen = listen;
  }
  document.erase("metrics");
  adaptInbounds(document);
  adaptOutbounds(document, options);
  adaptWebSocketHosts(document);
  adaptDnsHosts(document);
  adaptRoutingRules(document);
  adaptGeodata(document, options);
  enableStatsApi(document, options);
  return adapted;
}

Result<std::vector<StatCounter>> decodeQueryStatsResponse(std::string_view grpcBody) {
  std::vector<StatCounter> counters;
  while (!grpcBody.empty()) {
    if (grpcBody.size() < 5) return fail("statistics answer: truncated message header");
    if (grpcBody[0] != 0) return fail("statistics answer: compressed messages are not supported");
    std::uint32_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(grpcBody[i]);
    if (length > grpcBody.size() - 5) return fail("statistics answer: truncated message");
    if (auto decoded = decodeResponseMessage(grpcBody.substr(5, length), counters); !decoded) {
      return std::unexpected(decoded.error());
    }
    grpcBody.remove_prefix(5 + length);
  }
  return counters;
}

Json metricsDocument(const std::vector<StatCounter>& counters, std::string_view hiddenInboundTag) {
  Json inbound = Json::object();
  Json outbound = Json::object();
  for (const StatCounter& counter : counters) {
    const auto name = parseCounterName(counter.name);
    if (!name || counter.value < 0) continue;
    if (name->direction == "inbound" && name->tag == hiddenInboundTag) continue;
    Json& table = name->direction == "inbound" ? inbound : outbound;
    Json& entry = table[name->tag];
    if (!entry.is_object()) entry = Json{{"downlink", 0}, {"uplink", 0}};
    entry[name->link] = static_cast<std::uint64_t>(counter.value);
  }
  return Json{{"stats", Json{{"inbound", std::move(inbound)}, {"outbound", std::move(outbound)}}}};
}

Result<AdaptedDocument> adaptDocumentText(std::string_view text, AdaptOptions options,
                                          const std::filesystem::path& assetDir) {
  auto document = parseJson(text);
  if (!document) return fail("the configuration is not valid JSON: " + document.error().message);
  std::error_code ec;
  options.hasGeoSite = std::filesystem::is_regular_file(assetDir / "geosite.dat", ec);
  options.hasGeoIp = std::filesystem::is_regular_file(assetDir / "geoip.dat", ec);
  return adaptForV2ray(*document, options);
}

}  // namespace tavrix::standin
