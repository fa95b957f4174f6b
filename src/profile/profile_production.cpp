// The production profile: the real service and the real outside names.
#include "profile/build_profile.h"
// The service's names and addresses: build settings (cmake/production_settings.cmake).
#include "profile/production_settings.h"

namespace tavrix {

namespace {
constexpr std::string_view kNodeAddresses[] = {TAVRIX_NODE_ADDRESSES};  // kyravel, dramon, velcor
constexpr std::string_view kNodeHosts[] = {TAVRIX_NODE_HOSTS};
}  // namespace

// The TAVRIX_* values are build settings with today's values as defaults. Several defaults are
// PLACEHOLDERS, not known to this code base yet: documentation addresses (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24), names under example.com, invented keys. A deployer sets the
// service's real values when configuring a release build (README, "The Windows program").
const BuildProfile& buildProfile() {
  static const BuildProfile profile{
      .name = "production",
      .developerAids = false,

      .serviceHost = TAVRIX_SERVICE_HOST,
      .serviceDomain = TAVRIX_SERVICE_DOMAIN,
      .altServiceHost = TAVRIX_ALT_SERVICE_HOST,
      .serviceFallbackIP = TAVRIX_SERVICE_FALLBACK_IP,
      .serviceHostMarker = TAVRIX_SERVICE_HOST_MARKER,
      .servicePinnedHosts = {TAVRIX_SERVICE_PINNED_HOSTS},
      .nodes = {{
          // Names are matched by the first three octets (kyravel) and the first two (dramon) of
          // these addresses: keep them in separate ranges.
          {"kyravel", kNodeAddresses[0], kNodeHosts[0], "Нидерланды", "Амстердам", "www.apple.com"},
          {"dramon", kNodeAddresses[1], kNodeHosts[1], "Германия", "Фалькенштайн", "www.jetbrains.com"},
          {"velcor", kNodeAddresses[2], kNodeHosts[2], "Германия", "Франкфурт", "blog.cloudflare.com"},
      }},
      .realityPublicKeys = {TAVRIX_REALITY_PUBLIC_KEYS},
      .realityShortIds = {TAVRIX_REALITY_SHORT_IDS},

      .cloudflareMainHost = "cloudflare.com",
      .cloudflareTimelineHost = "timeline.cloudflare.com",
      .cloudflareRadarHost = "radar.cloudflare.com",
      .cloudflareBlogHost = "blog.cloudflare.com",
      .jetbrainsMainHost = "www.jetbrains.com",
      .appleMainHost = "www.apple.com",

      .yandexResolverPrimary = "77.88.8.8",
      .yandexResolverSafe = "77.88.8.2",
      .yandexResolverSecondary = "77.88.8.1",
      .domesticResolvers = {"195.46.39.39", "195.46.39.40"},
      .quad9Resolver = "9.9.9.9",
      .googleResolver = "8.8.8.8",
      .googleResolverSecondary = "8.8.4.4",
      .cloudflareResolver = "1.1.1.1",
      .cloudflareResolverSecondary = "1.0.0.1",
      .adguardResolver = "94.140.14.14",
      .pinnedPublicHosts = {{
          {"Windows connectivity-status DNS probe", "dns.msftncsi.com", {"131.107.255.255", ""}},
          {"Windows connectivity-status web probe", "www.msftncsi.com", {"131.107.255.255", ""}},
          {"Windows connect-test web host", "www.msftconnecttest.com", {"13.107.4.52", ""}},
          {"Google Public DNS", "dns.google", {"8.8.8.8", "8.8.4.4"}},
          {"Cloudflare resolver (short name)", "one.one.one.one", {"1.1.1.1", "1.0.0.1"}},
          {"Cloudflare resolver (long name)", "1dot1dot1dot1.cloudflare-dns.com", {"1.1.1.1", "1.0.0.1"}},
          {"Cloudflare DoH host", "cloudflare-dns.com", {"104.16.249.249", ""}},
          {"Cloudflare DNS host", "chrome.cloudflare-dns.com", {"162.159.61.8", "172.64.41.8"}},
          {"Yandex DNS host", "common.dot.dns.yandex.net", {"77.88.8.8", "77.88.8.1"}},
      }},
      .tunExcludedDomains = {"courier.push.apple.com", "www.msftconnecttest.com"},

      .connectivityCheckUrls = {"http://cp.cloudflare.com/generate_204",
                                "http://connectivitycheck.gstatic.com/generate_204"},
      .yandexShortDomain = "ya.ru",
      .vkMainDomain = "vk.com",
      .ipEchoAUrl = "https://ipwho.is/?lang=ru",
      .ipEchoBUrl = "https://ipinfo.io/json",
      .ipTraceUrl = "https://www.cloudflare.com/cdn-cgi/trace",
      .discordVoiceProbe = {"162.159.128.0", 50001},
      .tunDnsResponderListen = {"::1", 53},
      .tunDnsUpstream = {"10.255.199.2", 53},
      .diagnosticDnsResolver = "77.88.8.8",
      .assumedHomeGateway = "192.168.1.1",
      .routeTestSites = {{
          {"YouTube (Медиа)", "www.youtube.com"},
          {"Discord (Голос/Чат)", "discord.com"},
          {"ChatGPT (ИИ-сервисы)", "chatgpt.com"},
          {"RuTracker (Обход блокировок)", "rutracker.org"},
          {"Яндекс (РФ-сервис)", "ya.ru"},
          {"Госуслуги (Прямой доступ)", "www.gosuslugi.ru"},
      }},

      .serviceSiteUrl = "https://tavrixvpn.com/",
      .supportBotUrl = TAVRIX_SUPPORT_BOT_URL,
      .subscriptionBotUrl = TAVRIX_SUBSCRIPTION_BOT_URL,
      .downloadPageUrl = TAVRIX_DOWNLOAD_PAGE_URL,

      .updateSigningKey = TAVRIX_UPDATE_SIGNING_KEY,

      .domesticGovServicesDomain = "gosuslugi.ru",
      .domesticFilmServiceDomain = "kinopoisk.ru",
      .aiChatDomainA = "chatgpt.com",
      .aiChatDomainB = "claude.ai",
      .russiaBypassPatterns = {"*.yandex.*", "*.vk.com", "*.sberbank.ru", "*.tinkoff.ru", "*.gosuslugi.ru",
                               "*.nalog.ru", "*.mos.ru"},
      .bestRouteLookupTargets = {"77.88.8.8", "8.8.8.8"},
      .outboundProbeTargets = {"9.9.9.9:53", "8.8.4.4:53", "149.112.112.112:53"},
  };
  return profile;
}

Result<std::optional<DialTarget>> profileDialTarget(std::string_view, int) { return std::optional<DialTarget>(); }

std::optional<std::string> profileTrustedCaFile() { return std::nullopt; }

}  // namespace tavrix
