// The local profile: every outside name points at loopback, served by the local service emulator.
#include <shared_mutex>
#include <cstdlib>
#include <filesystem>

#include "common/environment_lock.h"
#include "common/netaddr.h"
#include "common/text.h"
#include "profile/build_profile.h"

namespace tavrix {

// Every outside name is a "*.test" name and every outside address a loopback address. HTTPS
// names live under the domains the emulator's certificate covers (tavrix.test, tavrix-alt.test,
// echo.test, probe.test; see tools/service_emulator/make_certs.sh). Node addresses are chosen so
// that the name rules that compare address prefixes (three octets for kyravel, two for dramon)
// tell them apart from each other and from the service's address.
const BuildProfile& buildProfile() {
  static const BuildProfile profile{
      .name = "local",
      .developerAids = true,

      .serviceHost = "app.tavrix.test",
      .serviceDomain = "tavrix.test",
      .altServiceHost = "tavrix-alt.test",
      .serviceFallbackIP = "127.0.0.1",
      .serviceHostMarker = "tvxnode",
      .servicePinnedHosts = {"app.tavrix.test", "velcor.tavrix.test", "www.tavrix.test", "my.tavrix.test"},
      .nodes = {{
          {"kyravel", "127.0.3.1", "kyravel.tavrix.test", "Нидерланды", "Амстердам", "apple.probe.test"},
          {"dramon", "127.2.0.1", "dramon.tavrix.test", "Германия", "Фалькенштайн", "jetbrains.probe.test"},
          {"velcor", "127.0.4.1", "velcor.tavrix.test", "Германия", "Франкфурт", "blog.cloudflare.probe.test"},
      }},
      .realityPublicKeys = {"LocalTestRealityKeyA00000000000000000000000",
                            "LocalTestRealityKeyB00000000000000000000000",
                            "LocalTestRealityKeyC00000000000000000000000",
                            "LocalTestRealityKeyD00000000000000000000000"},
      .realityShortIds = {"1a2b3c4d", "1a2b3c4d5e", "1a2b3c4d5e6f70", "1a2b3c4d5e6f7081"},

      .cloudflareMainHost = "cloudflare.probe.test",
      .cloudflareTimelineHost = "timeline.cloudflare.probe.test",
      .cloudflareRadarHost = "radar.cloudflare.probe.test",
      .cloudflareBlogHost = "blog.cloudflare.probe.test",
      .jetbrainsMainHost = "jetbrains.probe.test",
      .appleMainHost = "apple.probe.test",

      .yandexResolverPrimary = "127.0.53.8",
      .yandexResolverSafe = "127.0.53.2",
      .yandexResolverSecondary = "127.0.53.1",
      .domesticResolvers = {"127.0.53.39", "127.0.53.40"},
      .quad9Resolver = "127.0.53.9",
      .googleResolver = "127.0.53.88",
      .googleResolverSecondary = "127.0.53.44",
      .cloudflareResolver = "127.0.53.11",
      .cloudflareResolverSecondary = "127.0.53.10",
      .adguardResolver = "127.0.53.14",
      .pinnedPublicHosts = {{
          {"Windows connectivity-status DNS probe", "dns.ncsi.probe.test", {"127.0.54.1", ""}},
          {"Windows connectivity-status web probe", "www.ncsi.probe.test", {"127.0.54.1", ""}},
          {"Windows connect-test web host", "connecttest.probe.test", {"127.0.54.2", ""}},
          {"Google Public DNS", "google.resolver.test", {"127.0.53.88", "127.0.53.44"}},
          {"Cloudflare resolver (short name)", "one.resolver.test", {"127.0.53.11", "127.0.53.10"}},
          {"Cloudflare resolver (long name)", "one.long.resolver.test", {"127.0.53.11", "127.0.53.10"}},
          {"Cloudflare DoH host", "doh.resolver.test", {"127.0.54.3", ""}},
          {"Cloudflare DNS host", "dns.resolver.test", {"127.0.54.4", "127.0.54.5"}},
          {"Yandex DNS host", "yandex.resolver.test", {"127.0.53.8", "127.0.53.1"}},
      }},
      .tunExcludedDomains = {"courier.push.probe.test", "connecttest.probe.test"},

      // Port 18480 is the offline demo's target (tools/run-client.sh), which answers these through its
      // servers only; tools/demo/demo_service.py reads the names from here.
      .connectivityCheckUrls = {"http://cp.probe.test:18480/generate_204",
                                "http://gstatic.probe.test:18480/generate_204"},
      .yandexShortDomain = "ya.domestic.test",
      .vkMainDomain = "vk.domestic.test",
      .ipEchoAUrl = "https://ipwho.echo.test/?lang=ru",
      .ipEchoBUrl = "https://ipinfo.echo.test/json",
      .ipTraceUrl = "https://trace.echo.test/cdn-cgi/trace",
      .discordVoiceProbe = {"127.0.66.1", 50001},
      // Loopback ports of their own: the simulated host's TUN adapter is a model, so the tunnel's
      // DNS is not reachable at the TUN gateway, and port 53 is the Linux host's own.
      .tunDnsResponderListen = {"::1", 18853},
      .tunDnsUpstream = {"127.0.0.1", 18854},
      .diagnosticDnsResolver = "127.0.53.8",
      .assumedHomeGateway = "127.0.53.254",
      .routeTestSites = {{
          {"YouTube (Медиа)", "youtube.probe.test"},
          {"Discord (Голос/Чат)", "discord.probe.test"},
          {"ChatGPT (ИИ-сервисы)", "chatgpt.probe.test"},
          {"RuTracker (Обход блокировок)", "rutracker.probe.test"},
          {"Яндекс (РФ-сервис)", "ya.domestic.test"},
          {"Госуслуги (Прямой доступ)", "gosuslugi.domestic.test"},
      }},

      .serviceSiteUrl = "https://tavrix.test/",
      .supportBotUrl = "https://messenger.probe.test/tavrix_support_bot",
      .subscriptionBotUrl = "https://messenger.probe.test/tavrix_bot",
      .downloadPageUrl = "https://tavrix.test/download",

      // The test key of tools/update_signing (its private half lives there, with the signing
      // script the service emulator and the offline demo use).
      .updateSigningKey = "fUkqPsKCYWbp8ZxcGF3sqPvyaUJdfinNgPCnMtXJM12/kg4+w5P+pId9iaxVP5u6FNecLZy2SWaJxMIB4H2TMw==",

      .domesticGovServicesDomain = "gov.domestic.test",
      .domesticFilmServiceDomain = "films.domestic.test",
      .aiChatDomainA = "chat.assistant-a.test",
      .aiChatDomainB = "chat.assistant-b.test",
      .russiaBypassPatterns = {"*.search.domestic.test", "*.vk.domestic.test", "*.bank-a.domestic.test",
                               "*.bank-b.domestic.test", "*.gosuslugi.domestic.test", "*.tax.domestic.test",
                               "*.city.domestic.test"},
      // Documentation ranges: never loopback, so the simulated host routes them like the
      // internet, and never reachable, should anything try.
      .bestRouteLookupTargets = {"192.0.2.88", "198.51.100.88"},
      .outboundProbeTargets = {"203.0.113.9:53", "203.0.113.44:53", "203.0.113.112:53"},
  };
  return profile;
}

namespace {

constexpr int kDefaultEmulatorPort = 18443;
constexpr int kServicePort = 443;

std::optional<std::string> environment(const char* name) {
  std::shared_lock lock(environmentLock());
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The service emulator's port: TAVRIX_SERVICE_PORT, so that parallel tests each run their own.
int emulatorPort() {
  const std::optional<std::string> text = environment("TAVRIX_SERVICE_PORT");
  if (!text) return kDefaultEmulatorPort;
  char* end = nullptr;
  const long port = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || port < 1 || port > 65535) return kDefaultEmulatorPort;
  return static_cast<int>(port);
}

// Names listed in TAVRIX_LOCAL_UNREACHABLE (comma-separated) fail as if their lookup failed, which
// plays a network that blocks the service's name.
bool madeUnreachable(std::string_view lowerHost) {
  const std::optional<std::string> list = environment("TAVRIX_LOCAL_UNREACHABLE");
  if (!list) return false;
  for (const std::string& entry : split(*list, ',')) {
    if (toLowerAscii(trim(entry)) == lowerHost) return true;
  }
  return false;
}

bool isLocalName(std::string_view lowerHost) {
  return lowerHost == "localhost" || lowerHost == "test" || endsWith(lowerHost, ".test");
}

// The simulated host's root folder (the same rule as the platform layer's, which this library
// cannot depend on).
std::filesystem::path simRoot() {
  if (auto configured = environment("TAVRIX_SIM_ROOT")) return *configured;
  if (auto home = environment("HOME")) return std::filesystem::path(*home) / ".tavrix-sim";
  return std::filesystem::temp_directory_path() / ".tavrix-sim";
}

}  // namespace

Result<std::optional<DialTarget>> profileDialTarget(std::string_view host, int port) {
  const int servicePort = emulatorPort();
  if (const std::optional<IpAddress> ip = parseIp(host)) {
    if (!ip->isLoopback()) {
      return fail(strf("address %.*s is not on this machine: the local build only connects to loopback",
                       static_cast<int>(host.size()), host.data()));
    }
    if (host == buildProfile().serviceFallbackIP && port == kServicePort) {
      return std::optional<DialTarget>(DialTarget{std::string(host), servicePort});
    }
    return std::optional<DialTarget>();
  }
  const std::string lower = toLowerAscii(host);
  if (madeUnreachable(lower)) {
    return fail(strf("could not resolve host %s (listed in TAVRIX_LOCAL_UNREACHABLE)", lower.c_str()));
  }
  if (!isLocalName(lower)) {
    return fail(strf("could not resolve host %s: the local build only knows *.test names and loopback", lower.c_str()));
  }
  return std::optional<DialTarget>(DialTarget{"127.0.0.1", port == kServicePort ? servicePort : port});
}

std::optional<std::string> profileTrustedCaFile() {
  if (auto configured = environment("TAVRIX_SERVICE_CA")) return configured;
  // Without the emulator's authority (a program on a real or Wine Windows, whose system store is
  // made to trust the test authority instead), the system store serves.
  const std::filesystem::path emulatorCa = simRoot() / "service-emulator" / "ca.pem";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(emulatorCa, ec)) return std::nullopt;
  return utf8Text(emulatorCa);
}

}  // namespace tavrix
