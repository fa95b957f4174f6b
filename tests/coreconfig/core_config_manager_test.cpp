// The manager's configuration document: inputs taken from the manager, the active routing rules,
// the failure and pass-through cases, activeSni and the session log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "coreconfig/core_config.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedSimHost;

std::string rawWithName(const std::string& serverName, const char* security = "reality") {
  Json raw = Json::parse(R"({"outbounds":[{"protocol":"vless","streamSettings":{}}]})");
  Json& stream = raw["outbounds"][0]["streamSettings"];
  stream["security"] = security;
  stream[std::string(security) + "Settings"] = Json{{"serverName", serverName}};
  return raw.dump();
}

ServerProfile server(std::string address, int ping, bool available = true) {
  ServerProfile s;
  s.Address = std::move(address);
  s.Port = 443;
  s.PingMs = ping;
  s.Available = available;
  return s;
}

class ManagerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = NewXrayManager();
    std::lock_guard lock(m_->mu);
    m_->servers = {server("127.0.9.1", 200), server("node-b.tavrix.test", 40), server("127.0.9.3", 90)};
    m_->rawConfigs = {rawWithName("zero.test"), rawWithName("one.test"), rawWithName("two.test")};
    m_->lastPhysIfaceName = "Ethernet";
    m_->lastPhysIPv4 = "10.1.2.3";
    m_->settings.RoutingMode = "smart";
    m_->settings.SniMode = "auto";
  }
  void TearDown() override { m_->shutdownForTests(); }

  Json buildLocked(int index) {
    std::lock_guard lock(m_->mu);
    auto bytes = m_->buildXrayConfigBytesLocked(index);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? Json::parse(*bytes) : Json();
  }
  static std::string realityName(const Json& doc) {
    return doc.at("outbounds")[0].at("streamSettings").at("realitySettings").at("serverName");
  }

  ScopedSimHost host_;
  std::shared_ptr<XrayManager> m_;
};

TEST_F(ManagerConfigTest, ImportedRulesReplaceAnEarlierRoutesFile) {
  ASSERT_TRUE(platform::writeFile(m_->appDir / "custom_routes.json",
                                  R"([{"outboundTag":"direct","domain":["domain:earlier-file.test"]}])")
                  .has_value());
  const Json imported = m_->ImportRoutingRules(R"([{"outboundTag":"direct","domain":["domain:imported.test"]}])");
  ASSERT_EQ(imported.at("status"), "ok") << imported.dump();

  const std::string bytes = buildLocked(0).dump();
  EXPECT_THAT(bytes, HasSubstr("domain:imported.test"));
  EXPECT_EQ(bytes.find("earlier-file.test"), std::string::npos) << "the file from before the import still routes";
}

TEST_F(ManagerConfigTest, NoRawConfigurationsIsAnError) {
  std::lock_guard lock(m_->mu);
  m_->rawConfigs.clear();
  const auto result = m_->buildXrayConfigBytesLocked(0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "нет доступных конфигураций");
}

TEST_F(ManagerConfigTest, ServerIndexChoosesTheRawConfiguration) {
  EXPECT_EQ(realityName(buildLocked(2)), "two.test");
  EXPECT_EQ(realityName(buildLocked(5)), "zero.test");
  EXPECT_EQ(realityName(buildLocked(-1)), "one.test") << "the best server has the lowest latency";
  std::lock_guard lock(m_->mu);
  EXPECT_EQ(m_->activeSni, "one.test");
}

TEST_F(ManagerConfigTest, InputsComeFromTheManager) {
  {
    std::lock_guard lock(m_->mu);
    m_->lastEffectiveTun = true;
    m_->lastServerDomains.clear();
  }
  {
    std::unique_lock lock(m_->remoteRulesMu);
    m_->remoteSmartRules.Direct.Domains = {"remote-direct.test"};
  }
  const Json doc = buildLocked(0);
  EXPECT_EQ(doc.at("inbounds").size(), 3u);
  EXPECT_EQ(doc.at("outbounds")[0].at("sendThrough"), "10.1.2.3");
  EXPECT_EQ(doc.at("outbounds")[0].at("streamSettings").at("sockopt").at("interface"), "Ethernet");
  const Json& directDomains = doc.at("dns").at("servers")[0].at("domains");
  ASSERT_EQ(directDomains.size(), 406u + 2);
  EXPECT_EQ(directDomains[406], "domain:node-b.tavrix.test") << "server names from the server list when none were kept";
  EXPECT_EQ(directDomains[407], "domain:remote-direct.test");
  EXPECT_TRUE(doc.at("dns").at("hosts").contains("node-b.tavrix.test"));

  {
    std::lock_guard lock(m_->mu);
    m_->lastServerDomains = {"domain:kept.test"};
  }
  EXPECT_EQ(buildLocked(0).at("dns").at("servers")[0].at("domains")[406], "domain:kept.test");
}

TEST_F(ManagerConfigTest, WithoutAKeptInterfaceNameTheCachedPhysicalRouteNamesIt) {
  SetCachedPhysicalRoute(PhysicalRouteInfo{.InterfaceName = "Wi-Fi", .InterfaceIndex = 7, .GatewayIP = "10.1.2.1"});
  struct ClearRoute {
    ~ClearRoute() { SetCachedPhysicalRoute(std::nullopt); }
  } clearRoute;
  {
    std::lock_guard lock(m_->mu);
    m_->lastPhysIfaceName.clear();
  }
  Json doc = buildLocked(0);
  EXPECT_EQ(doc.at("outbounds")[0].at("streamSettings").at("sockopt").at("interface"), "Wi-Fi");
  EXPECT_EQ(doc.at("outbounds")[1].at("streamSettings").at("sockopt").at("interface"), "Wi-Fi");

  {
    std::lock_guard lock(m_->mu);
    m_->lastPhysIfaceName = "auto";
  }
  doc = buildLocked(0);
  EXPECT_EQ(doc.dump().find("\"interface\""), std::string::npos) << "a kept name wins over the cached route";
}

TEST_F(ManagerConfigTest, UnparsableRawConfigurationIsReturnedAsItIs) {
  std::lock_guard lock(m_->mu);
  m_->rawConfigs[1] = "{ not json";
  const auto result = m_->buildXrayConfigBytesLocked(1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "{ not json");
}

TEST_F(ManagerConfigTest, LogLinesGoToTheOpenSessionLog) {
  const fs::path logPath = host_.root() / "session.log";
  {
    std::lock_guard lock(m_->logMu);
    m_->logFile.reset(std::fopen(logPath.c_str(), "a"));
    ASSERT_TRUE(m_->logFile);
  }
  {
    std::lock_guard lock(m_->mu);
    m_->settings.AntiDpi = true;
    m_->settings.SniMode = "custom";
    m_->settings.CustomSni = " mask.test ";
  }
  buildLocked(0);
  {
    std::lock_guard lock(m_->logMu);
    m_->logFile.reset();
  }
  const std::string log = platform::readFile(logPath).value_or("");
  EXPECT_THAT(log, HasSubstr("] SNI Masking configured: mask.test (Mode: custom, RealityOrig: zero.test)\n"));
  EXPECT_THAT(log, HasSubstr("] Anti-DPI: TLS ClientHello fragmentation optimized (packets=tlshello, length=15-45, "
                             "interval=1-4ms)\n"));
  EXPECT_LT(log.find("SNI Masking"), log.find("Anti-DPI"));
  std::lock_guard lock(m_->mu);
  EXPECT_EQ(m_->activeSni, "mask.test");
}

TEST_F(ManagerConfigTest, TlsServerLeavesActiveSniAlone) {
  std::lock_guard lock(m_->mu);
  m_->activeSni = "earlier.test";
  m_->rawConfigs[0] = rawWithName("tls.test", "tls");
  ASSERT_TRUE(m_->buildXrayConfigBytesLocked(0).has_value());
  EXPECT_EQ(m_->activeSni, "earlier.test");
}

TEST_F(ManagerConfigTest, ActiveRoutingRulesFollowTheSourceOrder) {
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::writeFile(path, text).has_value()) << path;
  };
  const auto domains = [](const std::vector<Json>& rules) {
    std::vector<std::string> out;
    for (const Json& r : rules) out.push_back(r.at("domain")[0]);
    return out;
  };
  std::lock_guard lock(m_->mu);
  EXPECT_TRUE(m_->GetActiveRoutingRules().empty());

  write(m_->appDir / "routing_groups.json",
        R"([{"id":"a","active":false,"rules":[{"domain":["first.test"]}]},
            {"id":"b","active":true,"rules":[]},
            {"id":"c","active":true,"rules":[{"domain":["active.test"]}]}])");
  EXPECT_EQ(domains(m_->GetActiveRoutingRules()), std::vector<std::string>{"active.test"});

  write(m_->appDir / "routing_groups.json", R"([{"id":"a","active":false,"rules":[{"domain":["first.test"]}]}])");
  EXPECT_EQ(domains(m_->GetActiveRoutingRules()), std::vector<std::string>{"first.test"}) << "no active group: the first";

  write(m_->appDir / "custom_routes.json", "[]");
  EXPECT_EQ(domains(m_->GetActiveRoutingRules()), std::vector<std::string>{"first.test"}) << "an empty file is skipped";
  write(m_->appDir / "custom_routes.json", R"([{"domain":["app-dir.test"]}])");
  EXPECT_EQ(domains(m_->GetActiveRoutingRules()), std::vector<std::string>{"app-dir.test"});
  // The program's own folder, private to this test (the build folder is shared by parallel tests).
  testing::TempDir programDir;
  m_->exeDir = programDir.path();
  write(m_->exeDir / "custom_routes.json", R"([{"domain":["exe-dir.test"]}])");
  EXPECT_EQ(domains(m_->GetActiveRoutingRules()), std::vector<std::string>{"exe-dir.test"});
  fs::remove(m_->exeDir / "custom_routes.json");

  // In "custom" mode these rules come before the custom tail.
  m_->settings.RoutingMode = "custom";
  m_->settings.CustomJson = R"([{"domain":["json.test"]}])";
  const auto bytes = m_->buildXrayConfigBytesLocked(0);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("app-dir.test"), std::string::npos);
  EXPECT_EQ(bytes->find("json.test"), std::string::npos);
}

}  // namespace
}  // namespace tavrix
