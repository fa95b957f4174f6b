#include "subscription/share_links.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/text.h"
#include "common/url.h"
#include "model/server_names.h"
#include "subscription/link_values.h"

namespace tavrix {

namespace {

constexpr int kDefaultPort = 443;
constexpr int kMaxKeptPingMs = 250;
constexpr int kMaxKeptLoad = 30;


// The query parameters a share link may carry, first value of each ("" when absent).
struct LinkParams {
  std::string sni, flow, security, type, path, host, mode, extra, pbk, sid, fp, spx, dnsttPubkey, alpn, serviceName,
      headerType, encryption;
};

// One pass over the query: each pair's key is compared as written (decoded only when it holds an
// escape), and only the values of wanted keys are decoded. The first value of a key wins, as with
// queryValue.
LinkParams readParams(std::string_view rawQuery) {
  LinkParams p;
  const std::array<std::pair<std::string_view, std::string*>, 17> fields{{
      {"sni", &p.sni}, {"flow", &p.flow}, {"security", &p.security}, {"type", &p.type}, {"path", &p.path},
      {"host", &p.host}, {"mode", &p.mode}, {"extra", &p.extra}, {"pbk", &p.pbk}, {"sid", &p.sid},
      {"fp", &p.fp}, {"spx", &p.spx}, {"dnstt_pubkey", &p.dnsttPubkey}, {"alpn", &p.alpn},
      {"serviceName", &p.serviceName}, {"headerType", &p.headerType}, {"encryption", &p.encryption},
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

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  for (const std::string_view option : options) {
    if (value == option) return true;
  }
  return false;
}

// The transports the core carries a connection over. HTTP/2 and QUIC are not among them: the core
// refuses a document that asks for either.
enum class Transport { Raw, Xhttp, Kcp, Grpc, WebSocket, HttpUpgrade };

// A transport by any name the core accepts for it (lower case).
std::optional<Transport> transportNamed(std::string_view lowerName) {
  constexpr std::array<std::pair<std::string_view, Transport>, 10> kNames{{
      {"tcp", Transport::Raw}, {"raw", Transport::Raw}, {"xhttp", Transport::Xhttp}, {"splithttp", Transport::Xhttp},
      {"kcp", Transport::Kcp}, {"mkcp", Transport::Kcp}, {"grpc", Transport::Grpc}, {"ws", Transport::WebSocket},
      {"websocket", Transport::WebSocket}, {"httpupgrade", Transport::HttpUpgrade},
  }};
  for (const auto& [name, transport] : kNames) {
    if (name == lowerName) return transport;
  }
  return std::nullopt;
}

// How a link's connection is carried, named in lower case as the document writes it.
struct LinkStream {
  std::string network;   // the link's "type"; "tcp" when it has none
  std::string security;  // "none", "tls" or "reality"; a link without one means Reality
  Transport transport = Transport::Raw;
};

// nullopt when the core could not build the connection: a transport or security it does not
// know, or Reality over a transport other than raw TCP, XHTTP and gRPC.
std::optional<LinkStream> readStream(const LinkParams& p) {
  LinkStream stream{.network = p.type.empty() ? "tcp" : toLowerAscii(p.type),
                    .security = p.security.empty() ? "reality" : toLowerAscii(p.security)};
  const std::optional<Transport> transport = transportNamed(stream.network);
  if (!transport || !isOneOf(stream.security, {"none", "tls", "reality"})) return std::nullopt;
  const bool realityCarrier = *transport == Transport::Raw || *transport == Transport::Xhttp ||
                              *transport == Transport::Grpc;
  if (stream.security == "reality" && !realityCarrier) return std::nullopt;
  stream.transport = *transport;
  return stream;
}

// The entries of a comma-separated value ("h2, http/1.1"), trimmed; empty entries are dropped.
std::vector<std::string> commaList(std::string_view value) {
  std::vector<std::string> entries;
  for (const std::string& entry : split(value, ',')) {
    if (std::string trimmed = trim(entry); !trimmed.empty()) entries.push_back(std::move(trimmed));
  }
  return entries;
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

// Appends "key": after a comma, unless it is the first member of the object just opened.
void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out.append(key);
  out += "\":";
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendJsonString(out, value);
}

void appendArrayMember(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  appendKey(out, key);
  out += '[';
  for (const std::string& value : values) {
    if (out.back() != '[') out += ',';
    appendJsonString(out, value);
  }
  out += ']';
}

// The link's "encryption" for the VLESS user: the post-quantum handshake names itself there;
// "none" when the link names nothing.
std::string_view vlessEncryption(const LinkParams& p) {
  const std::string_view named = trimView(p.encryption);
  return named.empty() ? std::string_view("none") : named;
}

// The request path of an HTTP-based transport: "/" when the link names none.
std::string_view pathOrRoot(const LinkParams& p) {
  return p.path.empty() ? std::string_view("/") : std::string_view(p.path);
}

void appendXhttpSettings(std::string& out, const LinkParams& p) {
  out += R"(,"xhttpSettings":{)";
  appendMember(out, "path", pathOrRoot(p));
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

// WebSocket and HTTPUpgrade: the request path and the Host header ("host", which the core sends
// in preference to the TLS server name and the address).
void appendUpgradeSettings(std::string& out, std::string_view member, const LinkParams& p) {
  out += ',';
  appendJsonString(out, member);
  out += ":{";
  appendMember(out, "path", pathOrRoot(p));
  if (!p.host.empty()) appendMember(out, "host", p.host);
  out += '}';
}

void appendGrpcSettings(std::string& out, const LinkParams& p) {
  out += R"(,"grpcSettings":{)";
  appendMember(out, "serviceName", p.serviceName);
  if (p.mode == "multi") out += R"(,"multiMode":true)";
  out += '}';
}

// Raw TCP dressed as HTTP ("headerType=http"): the request's paths and Host names are the link's
// comma-separated "path" and "host".
void appendHttpCamouflage(std::string& out, const LinkParams& p) {
  out += R"(,"tcpSettings":{"header":{"type":"http","request":{)";
  const std::vector<std::string> paths = commaList(p.path);
  appendArrayMember(out, "path", paths.empty() ? std::vector<std::string>{"/"} : paths);
  if (const std::vector<std::string> hosts = commaList(p.host); !hosts.empty()) {
    out += R"(,"headers":{)";
    appendArrayMember(out, "Host", hosts);
    out += '}';
  }
  out += "}}}";
}

void appendTransportSettings(std::string& out, Transport transport, const LinkParams& p) {
  switch (transport) {
    case Transport::Raw:
      if (iequalsAscii(p.headerType, "http")) appendHttpCamouflage(out, p);
      return;
    case Transport::Xhttp:
      appendXhttpSettings(out, p);
      return;
    case Transport::WebSocket:
      appendUpgradeSettings(out, "wsSettings", p);
      return;
    case Transport::HttpUpgrade:
      appendUpgradeSettings(out, "httpupgradeSettings", p);
      return;
    case Transport::Grpc:
      appendGrpcSettings(out, p);
      return;
    case Transport::Kcp:
      return;
  }
}

// The name the TLS handshake sends and the server's certificate must carry: the link's "sni",
// else its (first) "host", else the server's own name; an address alone gives none.
std::string tlsServerName(const LinkParams& p, std::string_view linkHost) {
  if (!p.sni.empty()) return p.sni;
  if (std::vector<std::string> hosts = commaList(p.host); !hosts.empty()) return std::move(hosts.front());
  return parseIp(linkHost) ? std::string() : std::string(linkHost);
}

// "allowInsecure" is never carried over: the server's certificate is always checked.
void appendTlsSettings(std::string& out, const LinkParams& p, std::string_view linkHost) {
  out += R"(,"tlsSettings":{)";
  if (const std::string serverName = tlsServerName(p, linkHost); !serverName.empty()) {
    appendMember(out, "serverName", serverName);
  }
  if (const std::vector<std::string> alpn = commaList(p.alpn); !alpn.empty()) appendArrayMember(out, "alpn", alpn);
  if (!p.fp.empty()) appendMember(out, "fingerprint", p.fp);
  out += '}';
}

void appendRealitySettings(std::string& out, const LinkParams& p) {
  out += R"(,"realitySettings":{)";
  appendMember(out, "serverName", p.sni);
  appendMember(out, "publicKey", p.pbk);
  appendMember(out, "shortId", p.sid);
  appendMember(out, "spiderX", p.spx.empty() ? std::string_view("/") : std::string_view(p.spx));
  appendMember(out, "fingerprint", p.fp.empty() ? std::string_view("chrome") : std::string_view(p.fp));
  out += '}';
}

// Where one link's outbound connects and as whom: the address dialled, the host the link names
// (its TLS server name when it names no other), the port and the user id.
struct LinkEndpoint {
  std::string_view dialAddress;
  std::string_view linkHost;
  int port = 0;
  std::string_view userId;
};

// The core document of one link: its name and the one VLESS outbound, written directly (this runs
// once per link of bodies of up to 10 MiB):
// {"remarks", "outbounds": [{"tag", "protocol", "settings": {"vnext": [...]}, "streamSettings"}]}
std::string buildRawConfig(std::string_view rawName, const LinkEndpoint& endpoint, const LinkParams& p,
                           const LinkStream& stream) {
  // The Vision flow runs over raw TCP under TLS or Reality only.
  const bool keepFlow = stream.transport == Transport::Raw && stream.security != "none";

  std::string out;
  out.reserve(512 + rawName.size() + p.extra.size());
  out += '{';
  appendMember(out, "remarks", rawName);
  out += R"(,"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{)";
  appendMember(out, "address", endpoint.dialAddress);
  out += R"(,"port":)";
  out += std::to_string(endpoint.port == 0 ? kDefaultPort : endpoint.port);
  out += R"(,"users":[{)";
  appendMember(out, "id", endpoint.userId);
  appendMember(out, "encryption", vlessEncryption(p));
  appendMember(out, "flow", keepFlow ? std::string_view(p.flow) : std::string_view());
  out += R"(}]}]},"streamSettings":{)";
  appendMember(out, "network", stream.network);
  appendMember(out, "security", stream.security);
  appendTransportSettings(out, stream.transport, p);
  if (stream.security == "tls") appendTlsSettings(out, p, endpoint.linkHost);
  if (stream.security == "reality") appendRealitySettings(out, p);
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

std::string decodeSubscriptionBody(std::string_view body) {
  const std::string_view trimmed = trimView(body);
  if (trimmed.find("vless://") != std::string_view::npos) return std::string(trimmed);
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
  // The name is taken apart from the rest so that a name with a malformed escape still reads; the
  // query and the name may hold plain spaces.
  std::string_view linkPart = line;
  std::string_view rawFragment;
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
    linkPart = line.substr(0, hash);
    rawFragment = line.substr(hash + 1);
  }
  const auto url = parseUrl(linkPart, UrlSpaces::InQueryAndFragment);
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
  const std::optional<LinkStream> stream = readStream(p);
  if (!stream) return std::nullopt;
  if (stream->security == "reality" && p.pbk.empty()) return std::nullopt;
  if (const std::optional<std::string> refused = refusedLinkValue(
          {.encryption = p.encryption, .flow = p.flow, .shortId = p.sid, .fingerprint = p.fp, .extra = p.extra})) {
    logf("Subscription: left out the server \"%s\": %s", rawName.c_str(), refused->c_str());
    return std::nullopt;
  }

  const std::string lowerName = lowerServerName(rawName);
  ClassifiedServer classified = classifyShareLinkServer(lowerName, host, *port, p.sni);

  ParsedServer out;
  out.node = classified.node;
  out.rawConfig = buildRawConfig(
      rawName, {.dialAddress = classified.dialAddress, .linkHost = host, .port = *port, .userId = userId}, p, *stream);
  out.dialAddress = std::move(classified.dialAddress);
  ServerProfile& row = out.profile;
  row.Index = k;
  row.Name = trim(rawName);
  row.Address = std::move(classified.shownAddress);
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

}  // namespace tavrix
