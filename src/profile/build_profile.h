#pragma once
// Build-time data: every outside name and address the client knows. One definition per profile
// (profile_local.cpp points everything at loopback, profile_production.cpp at the real service).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

// One of the service's three server nodes.
struct ServiceNode {
  std::string_view word;            // "kyravel", "dramon", "velcor": how names and rules refer to it
  std::string_view address;         // IPv4 address
  std::string_view hostName;        // the node's name under serviceDomain (built-in share links)
  std::string_view country;         // as shown: "Нидерланды", "Германия"
  std::string_view city;            // "Амстердам", "Фалькенштайн", "Франкфурт"
  std::string_view camouflageHost;  // the outside web host whose name is its default TLS camouflage (SNI)
};

// A row of the core's DNS hosts table: a public name pinned to fixed addresses.
struct PinnedHost {
  std::string_view role;  // what the name is, for readers and logs
  std::string_view name;
  std::array<std::string_view, 2> addresses;  // the second may be empty
};

// A UDP or TCP destination given by address and port.
struct HostPort {
  std::string_view host;
  int port = 0;
};

// A site of the external route test, with the label the script prints.
struct ProbeSite {
  std::string_view label;
  std::string_view host;
};

struct BuildProfile {
  std::string_view name;  // "local" or "production"
  // Developer aids of a local build: the "--connect" switch and the pause points that let a test
  // stop the client at a chosen step. Never in a production build.
  bool developerAids = false;

  // ---- The service ----
  std::string_view serviceHost;        // the HTTPS front
  std::string_view serviceDomain;      // its registered domain
  std::string_view altServiceHost;     // a second name of the front
  std::string_view serviceFallbackIP;  // an IPv4 address of the front
  std::string_view serviceHostMarker;  // a link host containing this word counts as the service's own
  // Names of the service pinned to serviceFallbackIP in the core's DNS: the front, one node and
  // two service-side web hosts.
  std::array<std::string_view, 4> servicePinnedHosts;
  // The node table, in the order kyravel, dramon, velcor.
  std::array<ServiceNode, 3> nodes;
  // Reality public keys A-D (43 characters, unpadded URL-safe base64) and short ids 1-4 (lower-case
  // hexadecimal of 8, 10, 14 and 16 digits) of the built-in share links.
  std::array<std::string_view, 4> realityPublicKeys;
  std::array<std::string_view, 4> realityShortIds;

  // ---- TLS camouflage names (the SNI options) ----
  std::string_view cloudflareMainHost;      // Cloudflare's main web site
  std::string_view cloudflareTimelineHost;  // a host of Cloudflare's infrastructure under its main site
  std::string_view cloudflareRadarHost;     // Cloudflare's network telemetry site
  std::string_view cloudflareBlogHost;      // Cloudflare's blog
  std::string_view jetbrainsMainHost;       // JetBrains' main web host
  std::string_view appleMainHost;           // Apple's main web host

  // ---- Resolvers (plain DNS, port 53) ----
  std::string_view yandexResolverPrimary;    // Yandex public DNS, basic
  std::string_view yandexResolverSafe;       // Yandex public DNS, safe
  std::string_view yandexResolverSecondary;  // Yandex public DNS, second basic address
  std::array<std::string_view, 2> domesticResolvers;  // another domestic public resolver
  std::string_view quad9Resolver;
  std::string_view googleResolver;
  std::string_view googleResolverSecondary;
  std::string_view cloudflareResolver;
  std::string_view cloudflareResolverSecondary;
  std::string_view adguardResolver;
  // The nine fixed public rows of the core's DNS hosts table.
  std::array<PinnedHost, 9> pinnedPublicHosts;
  // Names the TUN inbound never captures: Apple's push-notification courier host and a Windows
  // network-connectivity probe host.
  std::array<std::string_view, 2> tunExcludedDomains;

  // ---- Reachability targets ----
  // Two independent plain-HTTP endpoints answering "/generate_204" with 204 (Cloudflare's, Google's).
  std::array<std::string_view, 2> connectivityCheckUrls;
  std::string_view yandexShortDomain;  // direct probe, DNS check, whitelisted camouflage
  std::string_view vkMainDomain;       // direct probe, whitelisted camouflage
  // Public IP echo: A answers GET "/?lang=ru", B answers GET "/json", the trace page "/cdn-cgi/trace".
  std::string_view ipEchoAUrl;
  std::string_view ipEchoBUrl;
  std::string_view ipTraceUrl;
  HostPort discordVoiceProbe;  // UDP
  // The local IPv6 DNS responder of TUN mode: where it listens ([::1]:53, the TUN adapter's IPv6
  // DNS server) and the tunnel's DNS server it asks for A records (the TUN gateway, port 53).
  HostPort tunDnsResponderListen;
  HostPort tunDnsUpstream;
  std::string_view diagnosticDnsResolver;  // the resolver the diagnostic report asks directly
  // Where the DNS list asks the system choice when no physical gateway is known: the usual address
  // of a home router.
  std::string_view assumedHomeGateway;
  // The six sites of the external route test, in script order.
  std::array<ProbeSite, 6> routeTestSites;

  // ---- Links shown to the user ----
  std::string_view serviceSiteUrl;
  std::string_view supportBotUrl;
  std::string_view subscriptionBotUrl;
  std::string_view downloadPageUrl;

  // ---- The update channel ----
  // The public key that signs the service's update manifest (and with it the digests of the update
  // package and of the core files): ECDSA P-256, the raw point X || Y (64 bytes) in standard
  // base64 (platform/signature.h).
  std::string_view updateSigningKey;

  // ---- Defaults of the settings and of the system proxy ----
  std::string_view domesticGovServicesDomain;
  std::string_view domesticFilmServiceDomain;
  std::string_view aiChatDomainA;
  std::string_view aiChatDomainB;
  // The seven service patterns of the system proxy's Russia bypass list: a search portal under
  // any top-level domain, a social network, two banks, the government-services portal, the tax
  // service and the Moscow city government.
  std::array<std::string_view, 7> russiaBypassPatterns;

  // ---- Route lookups of the physical interface discovery ----
  // Only the host's routing table is asked about these; no packet is ever sent to them.
  // GetBestRoute destinations, in order: a domestic public resolver, then a foreign one.
  std::array<std::string_view, 2> bestRouteLookupTargets;
  // "ip:port" targets of the connected-but-silent UDP socket that reveals the outbound address.
  std::array<std::string_view, 3> outboundProbeTargets;
};

const BuildProfile& buildProfile();

// ---- How this build reaches the outside (used by the HTTP layer for every connection) ----

// Where a connection addressed to a host and port really goes.
struct DialTarget {
  std::string ip;  // an address literal: "127.0.0.1"
  int port = 0;
};

// Production: nullopt for every destination (connect as addressed, names through the system
// resolver). Local: every "*.test" name and every loopback address is sent to loopback, and the
// service's port 443 becomes the service emulator's port; any other name or address is refused,
// so that no packet and no name query leaves the machine.
Result<std::optional<DialTarget>> profileDialTarget(std::string_view host, int port);

// The certificate authorities HTTPS trusts, as a PEM file: nullopt = the system store
// (production); the service emulator's test authority in the local build (TAVRIX_SERVICE_CA, else
// the emulator's file in the simulated host's folder when it is there, else the system store).
std::optional<std::string> profileTrustedCaFile();

}  // namespace tavrix
