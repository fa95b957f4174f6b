// Probe targets, penalties, smoothing and load figures of the server list.
#include "health/probe_rules.h"

#include <algorithm>

#include "common/text.h"
#include "model/server_names.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

constexpr int kDirectPort = 8443;
constexpr int kFrontPort = 8450;
constexpr int kFrontHttpsPort = 443;

constexpr int kKyravelFrontPenaltyMs = 48;
constexpr int kOtherFrontPenaltyMs = 45;

constexpr int kLowestLoad = 8;
constexpr int kHighestLoad = 30;

constexpr int kDramonDirectMarginMs = 10;
constexpr int kKyravelDirectMarginMs = 8;

bool has(std::string_view lowerName, std::string_view word) { return lowerName.find(word) != std::string_view::npos; }

bool namesKyravel(std::string_view lowerName) { return has(lowerName, "kyravel") || has(lowerName, "nl"); }
bool namesDramon(std::string_view lowerName) { return has(lowerName, "dramon"); }

// The node a server's name points at: kyravel, else dramon, else velcor.
NodeClass nodeByName(std::string_view lowerName) {
  if (namesKyravel(lowerName)) return NodeClass::Kyravel;
  if (namesDramon(lowerName)) return NodeClass::Dramon;
  return NodeClass::Velcor;
}

// The direct servers whose latencies are the references of the front's: port 8443, or a name with
// "tamsel" or "direct".
bool isDirectReference(const ServerProfile& server, std::string_view lowerName) {
  return server.Port == kDirectPort || has(lowerName, "tamsel") || has(lowerName, "direct");
}

// The load's base figure: the node's (kyravel 22, dramon 14, other 16), or a direct server's own
// (18, 12, 15).
int baseLoad(const ServerProfile& server, std::string_view lowerName) {
  const bool direct = has(lowerName, "direct") || has(lowerName, "tamsel");
  if (server.Country == serviceNode(NodeClass::Kyravel).country || namesKyravel(lowerName)) return direct ? 18 : 22;
  if (server.City == serviceNode(NodeClass::Dramon).city || namesDramon(lowerName)) return direct ? 12 : 14;
  return direct ? 15 : 16;
}

}  // namespace

bool isDirectServer(const ServerProfile& server) {
  const std::string lowerName = lowerServerName(server.Name);
  return server.Port == kDirectPort || has(lowerName, "direct") || has(lowerName, "tamsel") ||
         has(lowerName, "emergency");
}

ProbeTarget latencyProbeTarget(const ServerProfile& server) {
  const std::string_view front = buildProfile().serviceFallbackIP;
  if (!isDirectServer(server)) return {std::string(front), server.Port < 1 ? kFrontPort : server.Port, false};
  const bool ownAddress = !server.Address.empty() && server.Address != front;
  const std::string host =
      ownAddress ? server.Address : std::string(serviceNode(nodeByName(lowerServerName(server.Name))).address);
  return {host, server.Port < 1 ? kDirectPort : server.Port, true};
}

ProbeTarget liveLinkTarget(const ServerProfile& server) {
  if (isDirectServer(server)) return latencyProbeTarget(server);
  return {std::string(buildProfile().serviceFallbackIP), kFrontHttpsPort, false};
}

ProbeTarget failbackProbeTarget(const ServerProfile& server) {
  if (server.Port == kDirectPort && !server.Address.empty()) return {server.Address, server.Port, true};
  return {std::string(buildProfile().serviceFallbackIP), server.Port < 1 ? kFrontPort : server.Port, false};
}

std::string failbackCamouflageName(const ServerProfile& server) {
  std::string sni = trim(server.SNI);
  if (!sni.empty()) return sni;
  const BuildProfile& profile = buildProfile();
  const std::string lowerName = lowerServerName(server.Name);
  if (has(lowerName, "kyravel")) return std::string(profile.appleMainHost);
  if (has(lowerName, "velcor")) return std::string(profile.cloudflareBlogHost);
  return std::string(profile.jetbrainsMainHost);
}

int frontPenaltyMs(const ServerProfile& server) {
  return namesKyravel(lowerServerName(server.Name)) ? kKyravelFrontPenaltyMs : kOtherFrontPenaltyMs;
}

int smoothLatency(int smoothed, int sample) {
  const double p = smoothed;
  const double s = sample;
  if (smoothed <= 0) return sample;
  if (sample > smoothed + 60) return static_cast<int>(0.25 * s + 0.75 * p);
  if (smoothed > sample + 40) return static_cast<int>(0.6 * s + 0.4 * p);
  return static_cast<int>(0.35 * s + 0.65 * p);
}

int serverLoad(const ServerProfile& server, std::size_t position) {
  const int variation = static_cast<int>((3 * static_cast<long long>(position) + server.PingMs) % 7) - 3;
  return std::clamp(baseLoad(server, lowerServerName(server.Name)) + variation, kLowestLoad, kHighestLoad);
}

void raiseFrontLatenciesToDirectReferences(std::vector<ServerProfile>& servers) {
  int dramonReference = 0;
  int kyravelReference = 0;
  for (const ServerProfile& server : servers) {
    const std::string lowerName = lowerServerName(server.Name);
    if (!isDirectReference(server, lowerName) || !server.Available || server.PingMs <= 0) continue;
    if (namesDramon(lowerName)) dramonReference = server.PingMs;
    if (namesKyravel(lowerName)) kyravelReference = server.PingMs;
  }
  for (ServerProfile& server : servers) {
    const std::string lowerName = lowerServerName(server.Name);
    if (isDirectReference(server, lowerName) || !server.Available || server.PingMs <= 0) continue;
    if (namesDramon(lowerName) && dramonReference >= 1) {
      server.PingMs = std::max(server.PingMs, dramonReference + kDramonDirectMarginMs);
    } else if (namesKyravel(lowerName) && kyravelReference > 0) {
      server.PingMs = std::max(server.PingMs, kyravelReference + kKyravelDirectMarginMs);
    }
  }
}

std::string serverTelemetryKey(const ServerProfile& server) {
  return server.Address + ":" + std::to_string(server.Port) + "|" + server.SNI + "|" + server.Name;
}

}  // namespace tavrix
