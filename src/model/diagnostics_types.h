#pragma once
// The records of the support page's network tools (the diagnostic report, the routing check, the
// DNS list) as the page receives them, and the waits and ports those tools use.
#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "model/core_ports.h"

namespace tavrix {

// The network diagnostic report: a verdict text per step, the measured times, the summary and
// the plain-text report the user copies to support.
struct NetworkDiagReport {
  std::string Timestamp;      // "timestamp": local time the report started, "2026-12-14 15:04:05"
  std::string OS;             // "os"
  std::string AppVersion;     // "appVersion"
  std::string PhysicalLink;   // "physicalLink"
  std::string PhysicalIP;     // "physicalIp": "<interface> (Шлюз: <gateway>)" or "127.0.0.1"
  std::string GatewaySPb;     // "gatewaySpb"
  int GatewayRTTMs = 0;       // "gatewayRttMs": 0 when unreachable
  std::string VelcorDE;       // "velcorDe"
  int VelcorRTTMs = 0;        // "velcorRttMs"
  std::string DramonDE;       // "dramonDe"
  int DramonRTTMs = 0;        // "dramonRttMs"
  std::string KyravelNL;      // "kyravelNl"
  int KyravelRTTMs = 0;       // "kyravelRttMs"
  std::string DnsResolution;  // "dnsResolution"
  int DnsRTTMs = 0;           // "dnsRttMs"
  std::string DiscordVoice;   // "discordVoice"
  std::string KillSwitch;     // "killSwitch"
  std::string KeyIdMasked;    // "keyIdMasked"
  std::string Summary;        // "summary"
  std::string FullLogText;    // "fullLogText"
};
Json toJson(const NetworkDiagReport& report);

// One checked entry of the routing check.
struct RouteDiagResult {
  std::string Domain;       // "domain": the host checked
  std::string TargetRoute;  // "targetRoute"
  std::string ResolvedIP;   // "resolvedIp"
  int HTTPStatus = 0;       // "httpStatus": 0 on error
  int LatencyMs = 0;        // "latencyMs"
  bool Success = false;     // "success": status below 400, or exactly 403
  std::string Detail;       // "detail"
};
Json toJson(const RouteDiagResult& result);

// A row of the DNS list.
struct DnsOption {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Address;      // "address"
  std::string Badge;        // "badge"
  std::string Description;  // "description"
  int PingMs = 0;           // "pingMs": the measured answer time; -1 when the resolver did not answer
};
Json toJson(const DnsOption& option);

// The waits and ports of the network tools; the defaults are the product's. Tests shorten the
// waits and point the DNS port at their own loopback resolvers.
struct DiagnosticOptions {
  std::chrono::milliseconds gatewayConnect{2500};  // the report's TCP connection to the service's front
  std::chrono::milliseconds nodeConnect{5000};     // a node check's TCP connection
  std::chrono::milliseconds nodeHandshake{5000};   // a node check's TLS handshake
  std::chrono::milliseconds dnsLookup{2500};       // the report's DNS lookup, all of it
  std::chrono::milliseconds voiceSocket{1500};     // opening the voice check's UDP socket
  std::chrono::milliseconds routeDirect{3000};     // a routing check request without the tunnel
  std::chrono::milliseconds routeTunnel{4000};     // a routing check request through the tunnel
  std::chrono::milliseconds dnsPing{1000};         // the wait for one DNS choice's answer
  int dnsPort = 53;                                // the port resolvers are asked on
  std::string tunnelProxy = "http://" + std::string(kCoreHttpAddress);  // the core's HTTP inbound
};

}  // namespace tavrix
