// The whole configuration document for a table of raw configurations and settings, compared with
// documents checked in under golden/. TAVRIX_UPDATE_GOLDEN=1 rewrites them; a changed document is
// shown as a line diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/text.h"
#include "coreconfig/core_config.h"
#include "line_diff.h"
#include "platform/files.h"
#include "profile/build_profile.h"
#include "support/test_paths.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// The folder of this test (the compiler cache may rewrite __FILE__ to a relative path).
const fs::path kHere = fs::path(TAVRIX_TESTS_DIR) / "coreconfig";

std::string fixture(const std::string& name) {
  auto text = platform::readFile(kHere / "fixtures" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

std::vector<ServerProfile> sampleServers() {
  std::vector<ServerProfile> servers(3);
  servers[0].Address = "127.0.0.1";
  servers[1].Address = "kyravel.tavrix.test";
  servers[2].Address = "::1";
  return servers;
}

RemoteSmartRules sampleRemoteRules() {
  RemoteSmartRules r;
  r.DomainStrategy = "IPOnDemand";
  r.Direct.Domains = {"bank.remote.test", "full:exact.remote.test", "  ", "regexp:^cdn[0-9]+\\.remote\\.test$"};
  r.Direct.IPs = {"127.0.77.0/24"};
  r.Proxy.Domains = {"keyword:blocked-remote", "video.remote.test"};
  r.Proxy.IPs = {"127.0.88.0/24"};
  r.Block.Domains = {"ads.remote.test", ""};
  r.Block.IPs = {"127.0.99.1"};
  return r;
}

struct GoldenCase {
  const char* name;
  const char* fixture;
  std::function<void(CoreConfigInput&)> shape;
};

// Every case starts from: "smart" mode, proxy mode (no TUN), anti-DPI and LAN bypass off,
// interface "auto" without an IPv4, three servers (one named by host), no remote rules.
CoreConfigInput baseInput(const GoldenCase& c) {
  CoreConfigInput in;
  in.settings = createdSettings();
  in.settings.RoutingMode = "smart";
  in.settings.DohDNS = "quad9";
  in.settings.SniMode = "auto";
  in.settings.AntiDpi = false;
  in.settings.BypassLAN = false;
  in.rawConfig = fixture(c.fixture);
  in.servers = sampleServers();
  in.serverDomains = {"domain:kyravel.tavrix.test"};
  in.physIfaceName = "auto";
  if (c.shape) c.shape(in);
  return in;
}

const std::vector<GoldenCase>& goldenCases() {
  static const std::vector<GoldenCase> cases = {
      {"smart_tls_proxy_mode", "tls.json", nullptr},
      {"smart_reality_tun_named_interface", "reality.json",
       [](CoreConfigInput& in) {
         in.tun = true;
         in.settings.MtuOptimization = true;
         in.physIfaceName = "Ethernet";
         in.physIPv4 = "192.168.1.20";
       }},
      {"smart_remote_rules_bypass_lan", "tls.json",
       [](CoreConfigInput& in) {
         in.remoteRules = sampleRemoteRules();
         in.settings.BypassLAN = true;
       }},
      {"global_tls_tun", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.RoutingMode = "global";
         in.tun = true;
       }},
      {"global_reality_remote_block_bypass_lan", "reality.json",
       [](CoreConfigInput& in) {
         in.settings.RoutingMode = "global";
         in.settings.BypassLAN = true;
         in.settings.DohDNS = "google";
         in.remoteRules = sampleRemoteRules();
       }},
      {"custom_group_rules_discord_direct", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.RoutingMode = "custom";
         in.settings.BypassLAN = true;
         in.settings.DiscordDirect = true;
         in.settings.CustomJson = R"([{"outboundTag":"block","domain":["domain:never-used.test"]}])";
         in.groupRules = {Json::parse(R"({"outboundTag":"direct","ip":["127.0.55.0/24"],"remarks":"lab"})"),
                          Json::parse(R"({"enabled":false,"domain":["domain:off.test"]})"),
                          Json::parse(R"({"outboundTag":"","process":["game.exe"],"port":443})")};
       }},
      {"custom_json_rules", "xhttp.json",
       [](CoreConfigInput& in) {
         in.settings.RoutingMode = "custom";
         in.settings.DomainStrategy = "AsIs";
         in.settings.CustomJson = R"(
           [{"outboundTag":"direct","domain":["domain:lab.test"],"enabled":true},
            {"outboundTag":"proxy","domain":[],"port":""},
            {"network":"udp"},
            {"outboundTag":"block","protocol":["bittorrent"],"port":"6881-6889"}] )";
       }},
      {"custom_without_rules", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.RoutingMode = "custom";
         in.settings.CustomJson = "  not json ";
         in.settings.BypassLAN = true;
       }},
      {"unknown_mode_keeps_service_block", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.RoutingMode = "turbo";
         in.remoteRules = sampleRemoteRules();
         in.remoteRules.DomainStrategy.clear();
       }},
      {"anti_dpi_plain_name", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.AntiDpi = true;
         in.physIfaceName = "Wi-Fi";
       }},
      {"anti_dpi_whitelisted_name", "tls_whitelisted.json",
       [](CoreConfigInput& in) {
         in.settings.AntiDpi = true;
         in.physIPv4 = "10.0.0.7";
       }},
      {"reality_custom_sni", "reality.json",
       [](CoreConfigInput& in) {
         in.settings.SniMode = "custom";
         in.settings.CustomSni = "  mask.probe.test ";
         in.settings.AntiDpi = true;
       }},
      {"reality_custom_sni_blank", "reality.json",
       [](CoreConfigInput& in) {
         in.settings.SniMode = "custom";
         in.settings.CustomSni = "   ";
       }},
      {"reality_without_name_cloudflare_mode", "reality_no_sni.json",
       [](CoreConfigInput& in) { in.settings.SniMode = "cloudflare"; }},
      {"split_include_steam", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.SplitTunneling = true;
         in.settings.SplitMode = "include";
         in.settings.SplitApps = {R"(C:\Program Files (x86)\Steam\steam.exe)"};
         in.settings.BypassLAN = true;
       }},
      {"split_exclude_apps", "tls.json",
       [](CoreConfigInput& in) {
         in.settings.SplitTunneling = true;
         in.settings.SplitMode = "exclude";
         in.settings.SplitApps = {"Discord", " \"Chrome.exe\" ", "D:/Games/Game.EXE", "sbol"};
       }},
      {"xhttp_cloudflare_resolver", "xhttp.json",
       [](CoreConfigInput& in) {
         in.settings.DohDNS = "Cloudflare";
         in.settings.DomainStrategy = "AsIs";
       }},
      {"unparsable_raw_configuration", "unparsable.txt", nullptr},
      // A portal into the user's network, the core's API, an inbound and an outbound of the server's own.
      {"hostile_sections_left_out", "hostile_sections.json", nullptr},
      {"raw_configuration_without_outbounds", "no_outbounds.json", [](CoreConfigInput& in) { in.tun = true; }},
  };
  return cases;
}

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class CoreConfigGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CoreConfigGoldenTest, DocumentMatchesTheCheckedInOne) {
  if (buildProfile().name != "local") GTEST_SKIP() << "the documents are those of the local profile";
  const GoldenCase& c = GetParam();
  const CoreConfigDocument document = buildCoreConfigDocument(baseInput(c));
  const fs::path golden = kHere / "golden" / (std::string(c.name) + ".json");

  const char* update = std::getenv("TAVRIX_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(platform::writeFile(golden, document.bytes).has_value()) << golden;
    GTEST_SKIP() << "rewrote " << golden;
  }
  auto expected = platform::readFile(golden);
  ASSERT_TRUE(expected.has_value()) << "missing " << golden << " (TAVRIX_UPDATE_GOLDEN=1 writes it)";
  EXPECT_TRUE(*expected == document.bytes) << golden.filename() << " changed:\n"
                                           << testing::lineDiff(*expected, document.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreConfigGoldenTest, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace tavrix
