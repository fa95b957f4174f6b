// The document the client builds, run for real: the manager builds it for a VLESS+TLS server on
// loopback (from a raw configuration, or from a share link the subscription reader parsed), the
// stand-in core checks it in its test mode and then carries an HTTP request through the tunnel to
// a name only the far end knows. With anti-DPI the proxy dials its server through the fragmenting
// outbound, and the page comes through that outbound too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/text.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "subscription/share_links.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "tunnel_fixture.h"

namespace tavrix {
namespace {

using ::testing::HasSubstr;

// The subscription's raw configuration of the loopback server: VLESS over TLS, the user's
// encryption left for the client to fill in.
std::string rawTlsConfiguration(int serverPort) {
  const Json raw{
      {"remarks", "loopback"},
      {"_cheburnet", false},
      {"outbounds",
       Json::array({Json{{"tag", "vless-tls"},
                         {"protocol", "vless"},
                         {"settings",
                          {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                                   {"port", serverPort},
                                                   {"users", Json::array({{{"id", testing::kTunnelUserId}}})}}})}}},
                         {"streamSettings",
                          {{"network", "tcp"},
                           {"security", "tls"},
                           {"tlsSettings", {{"serverName", testing::kTunnelServerName}}}}}}})}};
  return raw.dump();
}

struct TunnelDocumentCase {
  const char* name;
  const char* routingMode;
  bool antiDpi;
};

void PrintTo(const TunnelDocumentCase& c, std::ostream* os) { *os << c.name; }

// The counters of the running core's outbound `tag`, from its metrics document.
TrafficReading outboundCounters(const std::string& tag) {
  HttpRequest request;
  request.url = kCoreMetricsUrl;
  request.limits.total = std::chrono::seconds(2);
  auto response = httpRequest(request);
  if (!response || response->status != 200) return {};
  auto doc = parseJson(response->body);
  if (!doc || !doc->is_object()) return {};
  const Json stats = doc->value("stats", Json::object());
  const Json outbounds = stats.is_object() ? stats.value("outbound", Json::object()) : Json::object();
  const Json counters = outbounds.is_object() ? outbounds.value(tag, Json::object()) : Json::object();
  if (!counters.is_object()) return {};
  return {.down = counters.value("downlink", std::uint64_t{0}), .up = counters.value("uplink", std::uint64_t{0})};
}

// A tunnel whose client document the manager builds, the way a connection start does.
class ManagerDocumentTunnel : public testing::TunnelFixture {
 protected:
  std::string buildDocument(const ServerProfile& server, const std::string& rawConfig, const std::string& routingMode,
                            bool antiDpi) {
    auto m = NewXrayManager();
    Result<std::string> bytes;
    {
      std::lock_guard lock(m->mu);
      m->servers = {server};
      m->rawConfigs = {rawConfig};
      m->settings.RoutingMode = routingMode;
      m->settings.AntiDpi = antiDpi;
      m->lastPhysIfaceName = "auto";
      m->lastPhysIPv4 = "127.0.0.1";
      bytes = m->buildXrayConfigBytesLocked(0);
    }
    m->shutdownForTests();
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
    return bytes.value_or("");
  }

  // The stand-in core checks the document in its test mode, then runs it and carries one HTTP
  // request through the tunnel; the page comes down through the outbound tagged "proxy" and, with
  // anti-DPI, through the fragmenting outbound the proxy dialled its server with.
  void expectCoreCarriesRequest(const std::string& document) {
    ASSERT_FALSE(document.empty());
    const std::filesystem::path config = appDir_ / kCoreConfigFileName;
    ASSERT_TRUE(platform::writeFile(config, document).has_value());

    const testing::ProcessResult check =
        testing::runProcess({TAVRIX_STANDIN_CORE, "run", "-test", "-c", config.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_THAT(check.out + check.err, HasSubstr("Configuration OK"));

    ASSERT_NO_FATAL_FAILURE(launchCore());
    ASSERT_NO_FATAL_FAILURE(awaitCorePorts());
    ASSERT_NO_FATAL_FAILURE(expectPageThroughHttpInbound());
    EXPECT_EQ(target_->requestLines().size(), 1u);

    TrafficReading reading;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((reading = QueryXrayMetrics()).down < page_.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(reading.down, page_.size());
    const Json parsed = Json::parse(document);
    const Json& sockopt = parsed.at("outbounds")[0].at("streamSettings").at("sockopt");
    if (sockopt.value("dialerProxy", std::string()) == "fragment") {
      EXPECT_GE(outboundCounters("fragment").down, page_.size());
    }
  }

  testing::ScopedSimHost host_;
};

class GeneratedDocumentTunnelTest : public ManagerDocumentTunnel,
                                    public ::testing::WithParamInterface<TunnelDocumentCase> {};

TEST_P(GeneratedDocumentTunnelTest, CoreAcceptsTheDocumentAndCarriesARequestThroughTheTunnel) {
  ServerProfile server;
  server.Address = "127.0.0.1";
  server.Port = serverPort_;
  server.Available = true;
  server.PingMs = 20;
  const std::string document =
      buildDocument(server, rawTlsConfiguration(serverPort_), GetParam().routingMode, GetParam().antiDpi);
  ASSERT_FALSE(document.empty());
  const Json parsed = Json::parse(document);
  ASSERT_EQ(parsed.at("outbounds")[0].at("tag"), "proxy");
  ASSERT_EQ(parsed.at("outbounds")[0].at("sendThrough"), "127.0.0.1");
  const Json& sockopt = parsed.at("outbounds")[0].at("streamSettings").at("sockopt");
  ASSERT_EQ(sockopt.value("dialerProxy", std::string()), GetParam().antiDpi ? "fragment" : "");
  expectCoreCarriesRequest(document);
}

INSTANTIATE_TEST_SUITE_P(Modes, GeneratedDocumentTunnelTest,
                         ::testing::Values(TunnelDocumentCase{"smart", "smart", false},
                                           TunnelDocumentCase{"global", "global", false},
                                           TunnelDocumentCase{"smart_anti_dpi", "smart", true}),
                         [](const ::testing::TestParamInfo<TunnelDocumentCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

constexpr const char* kShareLinkWebSocketPath = "/vless-ws";

// The far end takes VLESS over TLS and WebSocket on one path only, with a certificate for
// kTunnelServerName: the link's "path" and "sni" must both reach the core.
class ShareLinkTunnelTest : public ManagerDocumentTunnel {
 protected:
  ShareLinkTunnelTest() { serverWebSocketPath_ = kShareLinkWebSocketPath; }
};

TEST_F(ShareLinkTunnelTest, TlsWebSocketLinkCarriesARequestThroughTheTunnel) {
  const std::string line = strf(
      "vless://%s@127.0.0.1:%d?encryption=none&security=tls&type=ws&sni=%s&host=%s&path=%%2Fvless-ws#Loopback WS",
      testing::kTunnelUserId, serverPort_, testing::kTunnelServerName, testing::kTunnelServerName);
  const std::optional<ParsedServer> parsed = parseShareLink(line, 0);
  ASSERT_TRUE(parsed.has_value()) << line;

  // Without anti-DPI: the stand-in's v2ray cannot dial a WebSocket stream through another
  // outbound (the fragmenting dialler is carried for plain TLS streams, above).
  const std::string document = buildDocument(parsed->profile, parsed->rawConfig, "smart", false);
  ASSERT_FALSE(document.empty());
  Json stream = Json::parse(document).at("outbounds")[0].at("streamSettings");
  EXPECT_EQ(stream["wsSettings"]["path"], kShareLinkWebSocketPath);
  EXPECT_EQ(stream["tlsSettings"]["serverName"], testing::kTunnelServerName);
  expectCoreCarriesRequest(document);
}

// The stand-in's test mode turns a document v2ray cannot load away, without listening anywhere.
TEST(StandinTestMode, RejectsABrokenDocument) {
  testing::TempDir dir;
  const std::filesystem::path config = dir.path() / "config.json";
  ASSERT_TRUE(platform::writeFile(config, R"({"outbounds": ["not an outbound"], "metrics": {"listen": "127.0.0.1:18810"}})")
                  .has_value());
  const testing::ProcessResult check = testing::runProcess({TAVRIX_STANDIN_CORE, "run", "-test", "-c", config.string()});
  EXPECT_NE(check.exitCode, 0);
  EXPECT_THAT(check.out + check.err, HasSubstr("configuration rejected"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.v2ray.json")) << "adapted copy left behind";
  EXPECT_FALSE(testing::acceptsConnections(kCoreMetricsPort));
}

}  // namespace
}  // namespace tavrix
