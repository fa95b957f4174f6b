// The network diagnostic report: the device's link, the service's front, the three nodes (at the
// same time), DNS through a chosen resolver and the voice UDP path, then the summary and the
// plain-text report. Every failure becomes the verdict of its step.
#include "diagnostics/network_report.h"

#include <chrono>
#include <thread>

#include "common/app_version.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "diagnostics/dns_lookup.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "platform/socket.h"
#include "profile/build_profile.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultNodePort = 8450;
constexpr int kServicePort = 443;
constexpr std::string_view kUnreachable = "НЕДОСТУПЕН";
constexpr std::string_view kNodeLabelVelcor = "Нода 1 Velcor DE";
constexpr std::string_view kNodeLabelDramon = "Нода 2 Dramon DE";
constexpr std::string_view kNodeLabelKyravel = "Нода 3 Kyravel NL";
// The voice check's datagram: four bytes, no answer awaited.
constexpr std::string_view kVoiceProbeBytes{"\x00\x01\x00\x00", 4};

int elapsedMs(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string_view nodeDefaultServerName(std::string_view word) {
  for (const ServiceNode& node : buildProfile().nodes) {
    if (node.word == word) return node.camouflageHost;
  }
  return {};
}

struct NodeCheck {
  std::string verdict;
  int rttMs = 0;
  bool failed = true;
};

NodeCheck checkNode(const NodeProbeTarget& target, const DiagnosticOptions& options) {
  ConnectProbe probe;
  probe.host = std::string(buildProfile().serviceFallbackIP);
  probe.port = target.port;
  probe.connect = options.nodeConnect;
  probe.handshake = options.nodeHandshake;
  probe.total = options.nodeConnect + options.nodeHandshake;
  const Clock::time_point started = Clock::now();
  if (!tlsHandshakeProbe(probe, target.serverName)) return NodeCheck{std::string(kUnreachable), 0, true};
  const int rtt = elapsedMs(started);
  return NodeCheck{strf("OK (%d ms)", rtt), rtt, false};
}

void checkGateway(NetworkDiagReport& report, const DiagnosticOptions& options) {
  ConnectProbe probe;
  probe.host = std::string(buildProfile().serviceFallbackIP);
  probe.port = kServicePort;
  probe.connect = options.gatewayConnect;
  probe.handshake = std::chrono::milliseconds(0);
  probe.total = options.gatewayConnect;
  const Clock::time_point started = Clock::now();
  if (ConnectProbeResult connected = tcpConnectProbe(probe); !connected) {
    report.GatewaySPb = strf("%.*s: %s", static_cast<int>(kUnreachable.size()), kUnreachable.data(),
                             connected.error().message.c_str());
    report.Summary = std::string(kDiagSummaryGatewayDown);
    return;
  }
  report.GatewayRTTMs = elapsedMs(started);
  report.GatewaySPb = strf("OK (%d ms)", report.GatewayRTTMs);
}

// True when the lookup failed.
bool checkDns(NetworkDiagReport& report, const DiagnosticOptions& options) {
  const BuildProfile& profile = buildProfile();
  Result<DnsLookupAnswer> answer = lookupAddressAt(profile.diagnosticDnsResolver, options.dnsPort,
                                                   profile.yandexShortDomain, options.dnsLookup);
  if (!answer || answer->firstAddress.empty()) {
    report.DnsResolution = "ОШИБКА РАЗРЕШЕНИЯ";
    return true;
  }
  report.DnsRTTMs = static_cast<int>(answer->elapsed.count());
  report.DnsResolution = strf("OK (%d ms, IP: %s)", report.DnsRTTMs, answer->firstAddress.c_str());
  return false;
}

void checkVoiceUdp(NetworkDiagReport& report, const DiagnosticOptions& options) {
  const HostPort voice = buildProfile().discordVoiceProbe;
  const Clock::time_point started = Clock::now();
  Result<std::string> address = udpDialAddress(voice.host, voice.port);
  Result<platform::SocketHandle> socket =
      address ? platform::openConnectedDatagramSocket(platform::DatagramEndpoint{*address, voice.port},
                                                      options.voiceSocket)
              : Result<platform::SocketHandle>(std::unexpected(address.error()));
  if (!socket) {
    report.DiscordVoice = "ОШИБКА СОКЕТА";
    return;
  }
  (void)platform::sendDatagram(*socket, kVoiceProbeBytes, nullptr);
  platform::closeSocket(*socket);
  report.DiscordVoice = strf("OK (WebRTC сокет открыт, %d ms)", elapsedMs(started));
}

std::string physicalAddressText() {
  const std::optional<PhysicalRouteInfo> route = GetCachedPhysicalRoute();
  if (!route) return "127.0.0.1";
  return strf("%s (Шлюз: %s)", route->InterfaceName.c_str(), route->GatewayIP.c_str());
}

void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

}  // namespace

std::string maskSubscriptionKey(std::string_view subUrl) {
  if (subUrl.empty()) return "Не установлен";
  while (!subUrl.empty() && subUrl.back() == '/') subUrl.remove_suffix(1);
  const std::size_t slash = subUrl.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? subUrl : subUrl.substr(slash + 1);
  if (last.size() > 8) return "..." + std::string(last.substr(last.size() - 8));
  return "********";
}

NodeProbeTarget nodeProbeTarget(const std::vector<ServerProfile>& servers, std::string_view nodeWord,
                                std::string_view defaultServerName) {
  NodeProbeTarget target{kDefaultNodePort, std::string(defaultServerName)};
  for (const ServerProfile& server : servers) {
    const std::string name = toLowerAscii(server.Name);
    if (!containsAscii(name, nodeWord) || containsAscii(name, "tamsel") || containsAscii(name, "pulse")) continue;
    if (server.Port >= 1) target.port = server.Port;
    if (std::string sni = trim(server.SNI); !sni.empty()) target.serverName = std::move(sni);
    break;
  }
  return target;
}

std::string summaryAfterChecks(const std::string& summary, const NodeFailures& failed, bool dnsFailed) {
  if (summary != kDiagSummaryAllOk) return summary;
  std::vector<std::string> labels;
  if (failed.velcor) labels.emplace_back(kNodeLabelVelcor);
  if (failed.dramon) labels.emplace_back(kNodeLabelDramon);
  if (failed.kyravel) labels.emplace_back(kNodeLabelKyravel);
  if (labels.size() == 3) return "CRITICAL: Все европейские ноды недоступны";
  if (!labels.empty()) return "WARN: Недоступны: " + join(labels, ", ");
  if (dnsFailed) return "WARN: Ошибка DNS-резолвера";
  return summary;
}

std::string buildDiagnosticLogText(const NetworkDiagReport& r) {
  const std::string heavy(52, '=');
  const std::string light(52, '-');
  std::string out;
  appendLine(out, heavy);
  appendLine(out, "     Tavrix VPN - Сетевой Диагностический Отчет     ");
  appendLine(out, heavy);
  appendLine(out, "Дата и время:       " + r.Timestamp);
  appendLine(out, "ОС:                 " + r.OS);
  appendLine(out, "Версия приложения:  " + r.AppVersion);
  appendLine(out, "Ключ подписки:      ID " + r.KeyIdMasked + " [Защищен]");
  appendLine(out, "Физическая сеть:    " + r.PhysicalLink + " (IP: " + r.PhysicalIP + ")");
  appendLine(out, "Kill Switch:        " + r.KillSwitch);
  appendLine(out, light);
  appendLine(out, "Шлюз РФ Kelvo SPb:   " + r.GatewaySPb);
  appendLine(out, "Нода 1 Velcor DE:    " + r.VelcorDE);
  appendLine(out, "Нода 2 Dramon DE:    " + r.DramonDE);
  appendLine(out, "Нода 3 Kyravel NL: " + r.KyravelNL);
  appendLine(out, "DNS Резолвер:       " + r.DnsResolution);
  appendLine(out, "Discord Voice UDP:  " + r.DiscordVoice);
  appendLine(out, light);
  appendLine(out, "Итоговый статус:    " + r.Summary);
  appendLine(out, heavy);
  return out;
}

NetworkDiagReport XrayManager::RunNetworkDiagnosticReport() {
  NetworkDiagReport report;
  report.Timestamp = formatReportTime(std::chrono::system_clock::now());
  report.OS = "Windows NT (x64)";
  report.AppVersion = std::string(kAppVersion);
  report.Summary = std::string(kDiagSummaryAllOk);
  const DiagnosticOptions& options = diagnosticOptions;

  if (isDevicePhysicalLinkUp()) {
    report.PhysicalLink = "OK (Физический адаптер активен)";
  } else {
    report.PhysicalLink = "ОШИБКА (Сетевой кабель или Wi-Fi отключен)";
    report.Summary = std::string(kDiagSummaryNoLink);
  }

  std::string subUrl;
  bool killSwitchOn = false;
  NodeProbeTarget velcor, dramon, kyravel;
  {
    std::lock_guard lock(mu);
    subUrl = settings.SubURL;
    killSwitchOn = settings.KillSwitch;
    velcor = nodeProbeTarget(servers, "velcor", nodeDefaultServerName("velcor"));
    dramon = nodeProbeTarget(servers, "dramon", nodeDefaultServerName("dramon"));
    kyravel = nodeProbeTarget(servers, "kyravel", nodeDefaultServerName("kyravel"));
  }
  report.PhysicalIP = physicalAddressText();
  report.KillSwitch = killSwitchOn ? "АКТИВЕН (Брандмауэр Windows)" : "ВЫКЛЮЧЕН";
  report.KeyIdMasked = maskSubscriptionKey(subUrl);

  checkGateway(report, options);

  // Each node's check writes only its own result; all three are joined before anything reads them.
  NodeCheck velcorCheck, dramonCheck, kyravelCheck;
  {
    std::jthread a([&] { velcorCheck = checkNode(velcor, options); });
    std::jthread b([&] { dramonCheck = checkNode(dramon, options); });
    std::jthread c([&] { kyravelCheck = checkNode(kyravel, options); });
  }
  report.VelcorDE = velcorCheck.verdict;
  report.VelcorRTTMs = velcorCheck.rttMs;
  report.DramonDE = dramonCheck.verdict;
  report.DramonRTTMs = dramonCheck.rttMs;
  report.KyravelNL = kyravelCheck.verdict;
  report.KyravelRTTMs = kyravelCheck.rttMs;

  const bool dnsFailed = checkDns(report, options);
  checkVoiceUdp(report, options);

  const NodeFailures failed{velcorCheck.failed, dramonCheck.failed, kyravelCheck.failed};
  report.Summary = summaryAfterChecks(report.Summary, failed, dnsFailed);
  report.FullLogText = buildDiagnosticLogText(report);
  logEvent("[Diagnostics] Network report: %s", report.Summary.c_str());
  return report;
}

}  // namespace tavrix
