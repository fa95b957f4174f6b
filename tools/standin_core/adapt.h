#pragma once
// The stand-in core's translation of the client's core document into one that Debian's v2ray
// 4.34 accepts, and of v2ray's traffic counters into the metrics document the client reads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tavrix::standin {

struct AdaptOptions {
  // v2ray's statistics API: a loopback inbound with this tag and port is added, routed to the API.
  std::string apiTag = "standin-api";
  int apiPort = 0;
  // Whether this host has the address (an outbound's "sendThrough" the host lacks is dropped:
  // binding to it would fail every connection).
  std::function<bool(const std::string& address)> isLocalAddress;
  // Whether v2ray's asset folder holds the geodata files. Without one, v2ray refuses every
  // document that names its categories.
  bool hasGeoSite = true;  // geosite.dat: "geosite:" domain entries
  bool hasGeoIp = true;    // geoip.dat: "geoip:" address entries
};

struct AdaptedDocument {
  Json document;
  // The metrics listener the document asks for ("metrics" → "listen"), e.g. "127.0.0.1:18810".
  std::optional<std::string> metricsListen;
};

// What changes:
//  - "metrics" is taken out (the stand-in serves it);
//  - a "mixed" inbound becomes "socks" with UDP (v2ray has no mixed inbound); "tun" inbounds go;
//  - an outbound with "reality" security uses TLS to the Reality server name instead;
//    "realitySettings" goes; a "sendThrough" address this host lacks goes;
//  - a WebSocket "host" becomes the "Host" entry of its "headers" (v2ray knows only that form);
//  - the socket option "dialerProxy" becomes "proxySettings" {"tag", "transportLayer": true}
//    (v2ray 4.34 reads only the tag: it dials the stream through that outbound and keeps the TLS
//    of the stream settings on top); a freedom outbound's "fragment" stays (v2ray ignores it);
//  - DNS hosts with a list of addresses keep the first one (v2ray takes one address per name);
//  - routing rules lose "process" (v2ray cannot match programs); a rule left with nothing to
//    match goes;
//  - without geosite.dat / geoip.dat, "geosite:" / "geoip:" entries leave routing rules and DNS
//    servers; a rule or DNS server whose domain or address list is left empty goes (an empty list
//    would widen it to everything);
//  - statistics and their API are switched on and reachable on 127.0.0.1:apiPort.
Result<AdaptedDocument> adaptForV2ray(const Json& clientDocument, const AdaptOptions& options);
// The text of the client's document, parsed and adapted; `hasGeoSite` and `hasGeoIp` follow the
// files that exist in v2ray's asset folder `assetDir`.
Result<AdaptedDocument> adaptDocumentText(std::string_view text, AdaptOptions options,
                                          const std::filesystem::path& assetDir);

struct StatCounter {
  std::string name;  // "inbound>>>socks-in>>>traffic>>>uplink"
  std::int64_t value = 0;
};

// Decodes the body of a gRPC QueryStats answer (length-prefixed messages of
// v2ray.core.app.stats.command.QueryStatsResponse).
Result<std::vector<StatCounter>> decodeQueryStatsResponse(std::string_view grpcBody);

// The metrics document: {"stats": {"inbound": {tag: {"downlink", "uplink"}}, "outbound": {...}}}.
// Counters of `hiddenInboundTag` (the stand-in's own API inbound) are left out.
Json metricsDocument(const std::vector<StatCounter>& counters, std::string_view hiddenInboundTag);

}  // namespace tavrix::standin
