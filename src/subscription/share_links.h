#pragma once
// Reading subscription bodies: the body decoder (plain text or one of four base64 forms), the
// VLESS share-link reader and the raw core document built for each accepted link (the judgements
// over server names live in model/server_names.h). Everything here is pure: the
// manager (server_list.cpp) commits the result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/server_names.h"
#include "model/server_types.h"

namespace tavrix {

// The text of a subscription body: as it is when it holds a share link, else the first of the
// four base64 forms (standard/URL-safe, padded/unpadded) that decodes after white space is
// removed, else the trimmed body.
std::string decodeSubscriptionBody(std::string_view body);

// One accepted link.
struct ParsedServer {
  ServerProfile profile;  // Index, Name, Address, Port, Country, City, SNI; latency placeholders
  std::string rawConfig;  // the core document: {"remarks", "outbounds": [the VLESS outbound]}
  NodeClass node = NodeClass::Custom;
  std::string dialAddress;  // where the outbound connects
};

// Reads one share link as the k-th accepted server (k counts from 0). nullopt when the line is
// not a usable VLESS link, names an excluded kind, has no user id or an impossible port, names a
// security or transport the core cannot build (or Reality over a transport it does not run on),
// or uses Reality without a public key.
std::optional<ParsedServer> parseShareLink(std::string_view line, int k);

// Latency and load of a new row: a placeholder per class, or what was measured for the same
// server at the same position of the previous list.
void carryOverMeasurements(ServerProfile& row, NodeClass node, const std::vector<ServerProfile>& previous);

// Decodes a body and reads every line; the rows carry measurements over from `previous`.
std::vector<ParsedServer> parseSubscriptionBody(std::string_view body, const std::vector<ServerProfile>& previous);

}  // namespace tavrix
