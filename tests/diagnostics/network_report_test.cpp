// The network diagnostic report against the simulated network, the service emulator (the front
// and, as TLS peers, the nodes) and loopback DNS servers; its pure rules (masked key, node
// targets); and the network repair's effect on the simulated firewall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "diagnostics/network_report.h"
#include "diagnostics/loopback_dns_servers.h"
#include "health/loopback_listeners.h"
#include "manager/xray_manager.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "support/scoped_env.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"
#include "winnet/kill_switch.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kReportUnreachable = "НЕДОСТУПЕН";

DiagnosticOptions shortReportWaits(int dnsPort) {
  DiagnosticOptions options;
  options.gatewayConnect = 1500ms;
  options.nodeConnect = 1500ms;
  options.nodeHandshake = 1500ms;
  options.dnsLookup = 400ms;
  options.voiceSocket = 500ms;
  options.dnsPort = dnsPort;
  return options;
}

class NetworkReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCachedPhysicalRoute(PhysicalRouteInfo{"Ethernet", 7, "192.168.1.1"});
    m->diagnosticOptions = shortReportWaits(dnsPort);
  }
  void TearDown() override {
    m->shutdownForTests();
    SetCachedPhysicalRoute(std::nullopt);
  }
  // The three node servers in the list, each at the emulator's TLS port or at a refusing port.
  void placeNodes(bool velcorUp, bool dramonUp, bool kyravelUp) {
    const auto port = [this](bool up) { return up ? emulator.port() : testing::refusingLoopbackPort(); };
    std::lock_guard lock(m->mu);
    m->servers = {ServerProfile{.Name = "Velcor DE", .Port = port(velcorUp)},
                  ServerProfile{.Name = "Dramon DE", .Port = port(dramonUp)},
                  ServerProfile{.Name = "Kyravel NL", .Port = port(kyravelUp)}};
    m->settings.SubURL = "https://app.tavrix.test/sub/3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    m->settings.KillSwitch = true;
  }

  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
  int dnsPort = testing::freeDnsTestPort();
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(NetworkReportTest, SummaryFollowsTheSituation) {
  struct Case {
    const char* name;
    bool physicalLink;
    bool gatewayUp;
    bool velcorUp, dramonUp, kyravelUp;
    bool dnsAnswers;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"everything up", true, true, true, true, true, true, "OK (Все сетевые шлюзы и узлы доступны)"},
      {"no physical network, front unreachable: the gateway warning replaces the link's", false, false, true, true,
       true, true, "WARN: Российский шлюз СПб недоступен"},
      {"no physical network, front reachable", false, true, true, true, true, true,
       "CRITICAL: Нет физической сети на ПК"},
      {"exactly the dramon node down", true, true, true, false, true, true, "WARN: Недоступны: Нода 2 Dramon DE"},
      {"two nodes down, in report order", true, true, false, true, false, true,
       "WARN: Недоступны: Нода 1 Velcor DE, Нода 3 Kyravel NL"},
      {"all nodes down", true, true, false, false, false, true, "CRITICAL: Все европейские ноды недоступны"},
      {"only DNS silent", true, true, true, true, true, false, "WARN: Ошибка DNS-резолвера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.physicalLink) {
      sim::shapeOneEthernet();
    } else {
      sim::clearNetwork();
    }
    placeNodes(c.velcorUp, c.dramonUp, c.kyravelUp);
    std::optional<testing::ScopedEnv> frontDown;
    if (!c.gatewayUp) frontDown.emplace("TAVRIX_SERVICE_PORT", std::to_string(testing::refusingLoopbackPort()));
    testing::LoopbackDnsServer dns(std::string(buildProfile().diagnosticDnsResolver), dnsPort,
                                   c.dnsAnswers ? testing::DnsServerBehaviour::Fast
                                                : testing::DnsServerBehaviour::Silent);

    const NetworkDiagReport r = m->RunNetworkDiagnosticReport();

    EXPECT_EQ(r.Summary, c.summary);
    EXPECT_EQ(r.PhysicalLink, c.physicalLink ? "OK (Физический адаптер активен)"
                                             : "ОШИБКА (Сетевой кабель или Wi-Fi отключен)");
    if (c.gatewayUp) {
      EXPECT_EQ(r.GatewaySPb, strf("OK (%d ms)", r.GatewayRTTMs));
    } else {
      EXPECT_THAT(r.GatewaySPb, StartsWith("НЕДОСТУПЕН: "));
      EXPECT_EQ(r.GatewayRTTMs, 0);
    }
    const auto expectNode = [](const std::string& verdict, int rtt, bool up) {
      EXPECT_EQ(verdict, up ? strf("OK (%d ms)", rtt) : std::string(kReportUnreachable));
    };
    expectNode(r.VelcorDE, r.VelcorRTTMs, c.velcorUp);
    expectNode(r.DramonDE, r.DramonRTTMs, c.dramonUp);
    expectNode(r.KyravelNL, r.KyravelRTTMs, c.kyravelUp);
    EXPECT_EQ(r.DnsResolution, c.dnsAnswers ? strf("OK (%d ms, IP: %s)", r.DnsRTTMs,
                                                   testing::LoopbackDnsServer::kAnsweredAddress)
                                            : std::string("ОШИБКА РАЗРЕШЕНИЯ"));
    EXPECT_EQ(dns.queries(), 1) << "the report asks the configured resolver itself";
    EXPECT_THAT(r.DiscordVoice, StartsWith("OK (WebRTC сокет открыт, "));
    EXPECT_EQ(r.PhysicalIP, "Ethernet (Шлюз: 192.168.1.1)");
    EXPECT_EQ(r.KillSwitch, "АКТИВЕН (Брандмауэр Windows)");
    EXPECT_EQ(r.KeyIdMasked, "...e82c3301");
    EXPECT_THAT(r.FullLogText, HasSubstr("\r\nИтоговый статус:    " + c.summary + "\r\n"));
  }
}

TEST_F(NetworkReportTest, PlainTextReportLinesInOrder) {
  sim::shapeOneEthernet();
  placeNodes(true, false, true);
  testing::LoopbackDnsServer dns(std::string(buildProfile().diagnosticDnsResolver), dnsPort,
                                 testing::DnsServerBehaviour::Fast);
  {
    std::lock_guard lock(m->mu);
    m->settings.KillSwitch = false;
  }
  SetCachedPhysicalRoute(std::nullopt);
  const NetworkDiagReport r = m->RunNetworkDiagnosticReport();
  const std::string heavy(52, '=');
  const std::string light(52, '-');
  const std::string expected = heavy + "\r\n" + "     Tavrix VPN - Сетевой Диагностический Отчет     \r\n" + heavy +
                               "\r\n" + "Дата и время:       " + r.Timestamp + "\r\n" +
                               "ОС:                 Windows NT (x64)\r\n" + "Версия приложения:  1.0.185\r\n" +
                               "Ключ подписки:      ID ...e82c3301 [Защищен]\r\n" +
                               "Физическая сеть:    OK (Физический адаптер активен) (IP: 127.0.0.1)\r\n" +
                               "Kill Switch:        ВЫКЛЮЧЕН\r\n" + light + "\r\n" + "Шлюз РФ Kelvo SPb:   " +
                               r.GatewaySPb + "\r\n" + "Нода 1 Velcor DE:    " + r.VelcorDE + "\r\n" +
                               "Нода 2 Dramon DE:    НЕДОСТУПЕН\r\n" + "Нода 3 Kyravel NL: " + r.KyravelNL + "\r\n" +
                               "DNS Резолвер:       " + r.DnsResolution + "\r\n" + "Discord Voice UDP:  " +
                               r.DiscordVoice + "\r\n" + light + "\r\n" +
                               "Итоговый статус:    WARN: Недоступны: Нода 2 Dramon DE\r\n" + heavy + "\r\n";
  EXPECT_EQ(r.FullLogText, expected);
  EXPECT_EQ(r.Timestamp.size(), 19u);
  EXPECT_EQ(r.Timestamp[10], ' ');
  const Json page = toJson(r);
  EXPECT_EQ(page.at("dramonDe"), "НЕДОСТУПЕН");
  EXPECT_EQ(page.at("physicalIp"), "127.0.0.1");
  EXPECT_EQ(page.at("fullLogText"), expected);
}

TEST(NetworkReportRules, MaskedKeys) {
  struct Case {
    std::string subUrl;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"", "Не установлен"},
      {"https://app.tavrix.test/sub/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "...e82c3301"},
      {"https://app.tavrix.test/sub/3f2504e0-4f89-11d3-9a0c-0305e82c3301//", "...e82c3301"},
      {"https://app.tavrix.test/sub/abcdefgh", "********"},
      {"https://app.tavrix.test/sub/ab", "********"},
      {"bare-key-123456789", "...23456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskSubscriptionKey(c.subUrl), c.masked) << c.subUrl;
}

TEST(NetworkReportRules, NodeTargetsComeFromTheFirstMatchingServer) {
  struct Case {
    const char* name;
    std::vector<ServerProfile> servers;
    NodeProbeTarget expected;
  };
  const std::string fallback(buildProfile().cloudflareBlogHost);
  const std::vector<Case> cases = {
      {"no velcor server: port 8450 and the blog host", {ServerProfile{.Name = "Dramon DE", .Port = 9000}},
       {8450, fallback}},
      {"tamsel and pulse servers are passed over",
       {ServerProfile{.Name = "Velcor Tamsel", .Port = 1111, .SNI = "a.test"},
        ServerProfile{.Name = "velcor pulse", .Port = 2222, .SNI = "b.test"},
        ServerProfile{.Name = "VELCOR DE", .Port = 3333, .SNI = "  c.test "},
        ServerProfile{.Name = "Velcor 2", .Port = 4444, .SNI = "d.test"}},
       {3333, "c.test"}},
      {"a port below 1 and an empty SNI fall back", {ServerProfile{.Name = "Velcor", .Port = 0, .SNI = " "}},
       {8450, fallback}},
  };
  for (const Case& c : cases) EXPECT_EQ(nodeProbeTarget(c.servers, "velcor", fallback), c.expected) << c.name;
}

// The repair against the simulated host: what remains of the kill switch, which commands ran.
class NetworkRepairTest : public ::testing::Test {
 protected:
  void TearDown() override { m->shutdownForTests(); }
  static bool anyKillSwitchRule() {
    for (const sim::SimFirewallRule& rule : sim::firewallRules()) {
      if (rule.action == "block") return true;
    }
    return false;
  }
  static bool ranArpFlush() {
    for (const sim::CommandRecord& run : sim::commandRuns()) {
      if (run.program == "netsh" && run.args == std::vector<std::string>{"interface", "ipv4", "delete", "arpcache"} &&
          run.limitMs == 1000) {
        return true;
      }
    }
    return false;
  }

  testing::ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(NetworkRepairTest, DisconnectedRepairRemovesTheKillSwitchAndConnectedRepairKeepsIt) {
  struct Case {
    const char* name;
    bool connected;
    bool killSwitchLeft;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"disconnected, kill-switch setting on", false, false,
       "Сеть успешно восстановлена: системный прокси сброшен, DNS и ARP кэш очищены, маршруты приведены в норму."},
      {"connected", true, true,
       "Сетевой стек оптимизирован: DNS-кэш и ARP очищены, параметры активного туннеля проверены."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::shapeOneEthernet();
    EnableKillSwitchIsolationWithServers({"127.0.9.1"});
    ASSERT_TRUE(anyKillSwitchRule()) << "the kill switch is armed before the repair";
    {
      std::lock_guard lock(m->mu);
      m->settings.KillSwitch = true;
      m->isRunning = c.connected;
    }
    const Json result = m->RepairNetworkStack();
    EXPECT_EQ(result, (Json{{"success", true}, {"vpnActive", c.connected}, {"message", c.message}}));
    EXPECT_EQ(anyKillSwitchRule(), c.killSwitchLeft);
    EXPECT_TRUE(ranArpFlush());
    {
      std::lock_guard lock(m->mu);
      m->isRunning = false;
    }
    DisableKillSwitchIsolation();
  }
}

}  // namespace
}  // namespace tavrix
