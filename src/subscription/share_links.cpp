#include "subscription/share_links.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/base64.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/text.h"
#include "common/url.h"

namespace tavrix {

namespace {

constexpr int kDefaultPort = 443;
constexpr int kDirectPort = 8443;
constexpr int kMaxKeptPingMs = 250;
constexpr int kMaxKeptLoad = 30;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

// The first `count` octets of a dotted IPv4 address: firstOctets("10.20.30.40", 2) = "10.20".
std::string_view firstOctets(std::string_view address, int count) {
  std::size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    pos = address.find('.', pos);
    if (pos == std::string_view::npos) return address;
    if (i + 1 < count) ++pos;
  }
  return address.substr(0, pos);
}

// Whether `text` contains `part`; an empty part (an unset build-time value) never matches.
bool containsSet(std::string_view text, std::string_view part) { return !part.empty() && contains(text, part); }

const ServiceNode& node(std::size_t index) { return buildProfile().nodes[index]; }
const ServiceNode& kyravel() { return node(0); }
const ServiceNode& dramon() { return node(1); }
const ServiceNode& velcor() { return node(2); }

// The query parameters a share link may carry, first value of each ("" when absent).
struct LinkParams {
  std::string sni, flow, security, type, path, host, mode, extra, pbk, sid, fp, spx, dnsttPubkey;
};

// One pass over the query: each pair's key is compared as written (decoded only when it holds an
// escape), and only the values of wanted keys are decoded. The first value of a key wins, as with
// queryValue.
LinkParams readParams(std::string_view rawQuery) {
  LinkParams p;
  const std::array<std::pair<std::string_view, std::string*>, 13> fields{{
      {"sni", &p.sni}, {"flow", &p.flow}, {"security", &p.security}, {"type", &p.type}, {"path", &p.path},
      {"host", &p.host}, {"mode", &p.mode}, {"extra", &p.extra}, {"pbk", &p.pbk}, {"sid", &p.sid},
      {"fp", &p.fp}, {"spx", &p.spx}, {"dnstt_pubkey", &p.dnsttPubkey},
  }};
  std::array<bool, fields.size()> found{};
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const std::string_view rawKey = pair.substr(0, pair.find('='));
    const bool plainKey = std::none_of(rawKey.begin(), rawKey.end(), [](char c) { return c == '%' || c == '+'; });
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (found[i]) continue;
      const auto& [key, out] = fields[i];
      if (plainKey && rawKey != key) continue;
      // queryValue of the single pair decodes it exactly as it would inside the whole query; it
      // gives "" for another key and for a pair that does not decode (a non-empty raw value never
      // decodes to nothing). An escaped key with an empty value reads as absent, which it means.
      std::string value = queryValue(pair, key);
      if (value.empty()) {
        const bool emptyRawValue = pair.size() <= rawKey.size() + 1;
        if (!plainKey || !emptyRawValue || pair.contains(';')) continue;
      }
      *out = std::move(value);
      found[i] = true;
      break;
    }
  }
  return p;
}

// The port of a link: missing gives 0 (dialled as 443); anything but a number from 1 to 65535 is
// unusable.
std::optional<int> readPort(std::string_view digits) {
  if (digits.empty()) return 0;
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

struct Classified {
  NodeClass node = NodeClass::Custom;
  std::string dialAddress;
};

// Sorts a server into a node and decides the address the outbound connects to.
Classified classify(std::string_view lowerName, std::string_view host, int port, std::string_view sni) {
  const BuildProfile& profile = buildProfile();
  const std::string lowerHost = toLowerAscii(host);
  const bool owned = contains(lowerHost, "tavrix") ||
                     containsSet(lowerHost, profile.serviceHostMarker) ||
                     host == profile.serviceFallbackIP;
  Classified out;
  if (parseIp(host) && host != profile.serviceFallbackIP) {
    out.dialAddress = std::string(host);
  } else {
    out.dialAddress = owned ? std::string(profile.serviceFallbackIP) : std::string(host);
  }
  const bool direct = port == kDirectPort || containsAny(lowerName, {"direct", "tamsel"});

  if (containsAny(lowerName, {"kyravel", "nl", "нидерланд", "amsterdam", "solvane", "yandex", "gosuslugi"}) ||
      containsSet(host, firstOctets(kyravel().address, 3)) || contains(lowerHost, "kyravel")) {
    out.node = NodeClass::Kyravel;
    if (direct || contains(lowerName, "emergency")) out.dialAddress = std::string(kyravel().address);
    return out;
  }
  // A camouflage name on Cloudflare's site points at the dramon node, unless the name itself says
  // the server is a velcor one (the built-in velcor servers use Cloudflare's blog as camouflage).
  const bool cloudflareCamouflage = containsSet(sni, profile.cloudflareMainHost) &&
                                    !contains(sni, "timeline") && !contains(lowerName, "velcor");
  if (containsAny(lowerName, {"dramon", "de#2", "vk"}) || cloudflareCamouflage || (!dramon().address.empty() && host == dramon().address) ||
      contains(lowerHost, "dramon")) {
    out.node = NodeClass::Dramon;
    if (direct) out.dialAddress = std::string(dramon().address);
    return out;
  }
  if (owned || contains(lowerName, "velcor") || (!velcor().address.empty() && host == velcor().address)) {
    out.node = NodeClass::Velcor;
    if (direct) out.dialAddress = std::string(velcor().address);
    return out;
  }
  out.node = NodeClass::Custom;
  return out;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  for (const std::string_view option : options) {
    if (value == option) return true;
  }
  return false;
}

// Appends a JSON string. Plain printable ASCII (the usual case) is copied as it is; anything else
// goes through the JSON library, which escapes it and replaces bytes that are not UTF-8.
void appendJsonString(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

// Appends ,"key":"value" (or without the comma for the first member).
void appendMember(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out.append(key);
  out += "\":";
  appendJsonString(out, value);
}

// The core document of one link: its name and the one VLESS outbound, written directly (this runs
// once per link of bodies of up to 10 MiB):
// {"remarks", "outbounds": [{"tag", "protocol", "settings": {"vnext": [...]}, "streamSettings"}]}
std::string buildRawConfig(std::string_view rawName, const std::string& userId, const std::string& dialAddress, int port,
                           const LinkParams& p) {
  const std::string_view network = p.type.empty() ? std::string_view("tcp") : std::string_view(p.type);
  const std::string_view security = p.security.empty() ? std::string_view("reality") : std::string_view(p.security);
  const std::string lowerType = toLowerAscii(network);
  const bool noFlow = security == "none" || isOneOf(lowerType, {"xhttp", "splithttp", "ws", "grpc"});

  std::string out;
  out.reserve(512 + rawName.size() + p.extra.size());
  out += '{';
  appendMember(out, "remarks", rawName, true);
  out += R"(,"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{)";
  appendMember(out, "address", dialAddress, true);
  out += R"(,"port":)";
  out += std::to_string(port == 0 ? kDefaultPort : port);
  out += R"(,"users":[{)";
  appendMember(out, "id", userId, true);
  out += R"(,"encryption":"none")";
  appendMember(out, "flow", noFlow ? std::string_view() : std::string_view(p.flow));
  out += R"(}]}]},"streamSettings":{)";
  appendMember(out, "network", network, true);
  appendMember(out, "security", security);
  if (lowerType == "xhttp" || lowerType == "splithttp") {
    out += R"(,"xhttpSettings":{)";
    appendMember(out, "path", p.path.empty() ? std::string_view("/") : std::string_view(p.path), true);
    if (!p.host.empty()) appendMember(out, "host", p.host);
    if (!p.mode.empty()) appendMember(out, "mode", p.mode);
    if (!p.extra.empty()) {
      if (auto extra = parseOrderedJson(p.extra); extra && extra->is_object()) {
        out += R"(,"extra":)";
        out += extra->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
      }
    }
    out += '}';
  }
  if (security == "reality") {
    out += R"(,"realitySettings":{)";
    appendMember(out, "serverName", p.sni, true);
    appendMember(out, "publicKey", p.pbk);
    appendMember(out, "shortId", p.sid);
    appendMember(out, "spiderX", p.spx.empty() ? std::string_view("/") : std::string_view(p.spx));
    appendMember(out, "fingerprint", p.fp.empty() ? std::string_view("chrome") : std::string_view(p.fp));
    out += '}';
  }
  out += "}}]}";
  return out;
}

struct Placeholder {
  int pingMs;
  int load;
};

Placeholder placeholderFor(NodeClass node, int k) {
  switch (node) {
    case NodeClass::Kyravel:
      return {56 + 3 * (k % 4), 20 + 2 * (k % 5)};
    case NodeClass::Dramon:
      return {62 + 3 * (k % 4), 12 + 2 * (k % 4)};
    case NodeClass::Velcor:
    case NodeClass::Custom:
      break;
  }
  return {60 + 3 * (k % 4), 15 + 2 * (k % 4)};
}

// A host the core can dial: a DNS name (IDNs in their ASCII form), an IPv4 or an IPv6 address.
bool isDialableHost(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == ':';
    if (!plain) return false;
  }
  return true;
}

bool isBase64Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const ServiceNode& serviceNode(NodeClass nodeClass) {
  switch (nodeClass) {
    case NodeClass::Kyravel:
      return kyravel();
    case NodeClass::Dramon:
      return dramon();
    case NodeClass::Velcor:
    case NodeClass::Custom:
      break;
  }
  return velcor();
}

std::string_view nodeClassName(NodeClass nodeClass) {
  switch (nodeClass) {
    case NodeClass::Kyravel:
      return "kyravel";
    case NodeClass::Dramon:
      return "dramon";
    case NodeClass::Velcor:
      return "velcor";
    case NodeClass::Custom:
      break;
  }
  return "custom";
}

std::string_view nodeCountry(NodeClass nodeClass) {
  return nodeClass == NodeClass::Custom ? std::string_view("Custom") : serviceNode(nodeClass).country;
}

std::string_view nodeCity(NodeClass nodeClass) {
  return nodeClass == NodeClass::Custom ? std::string_view("Сервер") : serviceNode(nodeClass).city;
}

std::string lowerServerName(std::string_view name) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& c = reinterpret_cast<unsigned char&>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c + ('a' - 'A'));
    } else if (c == 0xD0 && i + 1 < out.size()) {
      auto& next = reinterpret_cast<unsigned char&>(out[i + 1]);
      if (next >= 0x90 && next <= 0x9F) {  // А..П -> а..п
        next = static_cast<unsigned char>(next + 0x20);
      } else if (next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
        c = 0xD1;
        next = static_cast<unsigned char>(next - 0x20);
      } else if (next == 0x81) {  // Ё -> ё
        c = 0xD1;
        next = 0x91;
      }
      ++i;
    }
  }
  return out;
}

bool isCheburnetServerName(std::string_view name) {
  const std::string n = lowerServerName(trimView(name));
  return containsAny(n, {"cheburnet", "чебурнет", "dnstt", "masterdns", "\xF0\x9F\xA7\xB1" /* brick */});
}

bool isCsqttServerName(std::string_view name) {
  const std::string n = lowerServerName(trimView(name));
  if (containsAny(n, {"csqtt", "vk media", "звонк"})) return true;
  return contains(n, "белый список") && !isCheburnetServerName(name);
}

std::string decodeSubscriptionBody(std::string_view body) {
  const std::string_view trimmed = trimView(body);
  if (contains(trimmed, "vless://")) return std::string(trimmed);
  // Line breaks inside the encoded text are dropped; most bodies have none and are used as they are.
  std::string compacted;
  std::string_view compact = trimmed;
  if (std::any_of(trimmed.begin(), trimmed.end(), isBase64Blank)) {
    compacted.reserve(trimmed.size());
    for (const char c : trimmed) {
      if (!isBase64Blank(c)) compacted.push_back(c);
    }
    compact = compacted;
  }
  constexpr std::array<std::pair<Base64Alphabet, Base64Padding>, 4> forms{{
      {Base64Alphabet::Standard, Base64Padding::Padded},
      {Base64Alphabet::Url, Base64Padding::Padded},
      {Base64Alphabet::Standard, Base64Padding::Raw},
      {Base64Alphabet::Url, Base64Padding::Raw},
  }};
  for (const auto& [alphabet, padding] : forms) {
    if (auto decoded = base64Decode(compact, alphabet, padding)) return std::move(*decoded);
  }
  return std::string(trimmed);
}

std::optional<ParsedServer> parseShareLink(std::string_view line, int k) {
  if (!line.starts_with("vless://")) return std::nullopt;
  // The name is taken apart from the rest so that a name written with plain spaces still reads.
  std::string_view linkPart = line;
  std::string_view rawFragment;
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
    linkPart = line.substr(0, hash);
    rawFragment = line.substr(hash + 1);
  }
  const auto url = parseUrl(linkPart);
  if (!url) return std::nullopt;
  std::string rawName = percentDecode(rawFragment);
  if (rawName.empty()) rawName = strf("VLESS Узел #%d", k + 1);

  const std::optional<int> port = readPort(url->port());
  if (!port) return std::nullopt;
  const std::string host = url->hostname();
  if (!isDialableHost(host)) return std::nullopt;
  const std::string userId = percentDecode(std::string_view(url->user).substr(0, url->user.find(':')));
  const LinkParams p = readParams(url->rawQuery);

  if (isCsqttServerName(rawName) || isCheburnetServerName(rawName)) return std::nullopt;
  if (!p.dnsttPubkey.empty() || iequalsAscii(p.type, "cheburnet")) return std::nullopt;
  if (userId.empty()) return std::nullopt;
  const std::string_view security = p.security.empty() ? std::string_view("reality") : std::string_view(p.security);
  if (security == "reality" && p.pbk.empty()) return std::nullopt;

  const std::string lowerName = lowerServerName(rawName);
  Classified classified = classify(lowerName, host, *port, p.sni);

  ParsedServer out;
  out.node = classified.node;
  out.rawConfig = buildRawConfig(rawName, userId, classified.dialAddress, *port, p);
  out.dialAddress = std::move(classified.dialAddress);
  ServerProfile& row = out.profile;
  row.Index = k;
  row.Name = trim(rawName);
  row.Address = classified.node == NodeClass::Custom ? host : std::string(serviceNode(classified.node).address);
  row.Port = *port == 0 ? kDefaultPort : *port;
  row.Country = std::string(nodeCountry(classified.node));
  row.City = std::string(nodeCity(classified.node));
  row.SNI = p.sni;
  return out;
}

void carryOverMeasurements(ServerProfile& row, NodeClass nodeClass, const std::vector<ServerProfile>& previous) {
  const Placeholder placeholder = placeholderFor(nodeClass, row.Index);
  const auto k = static_cast<std::size_t>(row.Index);
  const bool samePlace = row.Index >= 0 && k < previous.size();
  const bool sameServer = samePlace && (previous[k].SNI == row.SNI || previous[k].Name == row.Name ||
                                        previous[k].Address == row.Address);
  if (!sameServer) {
    row.PingMs = placeholder.pingMs;
    row.Load = placeholder.load;
    row.Available = true;
    return;
  }
  const ServerProfile& before = previous[k];
  if (before.Available && before.PingMs >= 1) {
    row.PingMs = before.PingMs <= kMaxKeptPingMs ? before.PingMs : placeholder.pingMs;
    row.Load = before.Load <= kMaxKeptLoad ? before.Load : placeholder.load;
    row.Available = true;
  } else {
    row.PingMs = -1;
    row.Load = 0;
    row.Available = false;
  }
}

std::vector<ParsedServer> parseSubscriptionBody(std::string_view body, const std::vector<ServerProfile>& previous) {
  const std::string text = decodeSubscriptionBody(body);
  std::vector<ParsedServer> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = trimView(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    auto parsed = parseShareLink(line, static_cast<int>(out.size()));
    if (!parsed) continue;
    carryOverMeasurements(parsed->profile, parsed->node, previous);
    out.push_back(std::move(*parsed));
  }
  return out;
}

NodeClass classifyJsonSubscriptionServer(std::string_view name, std::string_view address) {
  const std::string n = lowerServerName(name);
  const std::string lowerAddress = toLowerAscii(address);
  if (containsAny(n, {"kyravel", "nl#3", "solvane"}) || containsSet(address, firstOctets(kyravel().address, 3)) ||
      contains(lowerAddress, "kyravel")) {
    return NodeClass::Kyravel;
  }
  if (containsAny(n, {"dramon", "de#2"}) || containsSet(address, firstOctets(dramon().address, 2)) ||
      contains(lowerAddress, "dramon")) {
    return NodeClass::Dramon;
  }
  return NodeClass::Velcor;
}

}  // namespace tavrix
