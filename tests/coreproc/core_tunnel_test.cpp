// The proxy core run for real: Debian's v2ray serves VLESS over TLS on loopback, the stand-in core
// runs the client's document through CoreProcess, and a loopback web server is the target. The
// target is asked for by a name that only the server side can resolve ("target.test"), so an
// answer proves the bytes went through the tunnel.
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "common/json.h"
#include "common/text.h"
#include "manager/core_process.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/sim/sim_network_host.h"
#include "process_watch.h"
#include "tunnel_fixture.h"
#include "net/http_client.h"
#include "support/helper_process.h"
#include "support/loopback_http.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr auto kStartPatience = 30s;  // a core on a busy machine may take a while to listen
constexpr auto kPatience = 15s;
constexpr const char* kUserId = testing::kTunnelUserId;
constexpr const char* kServerName = testing::kTunnelServerName;
constexpr int kKilledStatus = 128 + SIGKILL;

using testing::File;
using testing::noCorePortAnswers;

// A document in the shape the client generates: mixed and HTTP inbounds, statistics and metrics,
// the VLESS+TLS proxy outbound first, then "direct" and "block".
Json clientDocument(int serverPort) {
  const Json level{{"handshake", 4},         {"connIdle", 300},          {"uplinkOnly", 6}, {"downlinkOnly", 12},
                   {"statsUserUplink", false}, {"statsUserDownlink", false}, {"bufferSize", 2048}};
  const Json sniffing{{"destOverride", Json::array({"http", "tls"})}, {"routeOnly", true}};
  Json socks{{"tag", "socks-in"},
             {"protocol", "mixed"},
             {"listen", "127.0.0.1"},
             {"port", kCoreSocksPort},
             {"settings", {{"auth", "noauth"}, {"udp", true}}},
             {"sniffing", sniffing}};
  socks["sniffing"]["enabled"] = true;
  Json http{{"tag", "http-in"}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", kCoreHttpPort},
            {"sniffing", sniffing}};
  http["sniffing"]["enabled"] = false;
  const Json proxy{
      {"tag", "proxy"},
      {"protocol", "vless"},
      {"settings",
       {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                {"port", serverPort},
                                {"users", Json::array({{{"id", kUserId}, {"encryption", "none"}}})}}})}}},
      {"streamSettings",
       {{"network", "tcp"},
        {"security", "tls"},
        {"tlsSettings", {{"serverName", kServerName}, {"fingerprint", "edge"}}},
        {"sockopt", {{"tcpFastOpen", true}, {"tcpKeepAliveInterval", 15}}}}},
      {"mux", {{"enabled", false}}}};
  return Json{
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", Json::array({socks, http})},
      {"stats", Json::object()},
      {"metrics", {{"listen", strf("127.0.0.1:%d", kCoreMetricsPort)}}},
      {"policy",
       {{"levels", {{"0", level}, {"1", level}, {"8", level}}},
        {"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules", Json::array({{{"type", "field"}, {"process", Json::array({"rustdesk.exe"})}, {"outboundTag", "direct"}},
                               {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}},
      {"outbounds",
       Json::array({proxy,
                    {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "AsIs"}}}},
                    {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", {{"response", {{"type", "none"}}}}}}})},
  };
}

// GET through the core's SOCKS inbound, the name resolved by the far end (libcurl's socks5h).
std::optional<std::string> getThroughSocks(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, strf("socks5h://127.0.0.1:%d", kCoreSocksPort).c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

class CoreTunnelTest : public testing::TunnelFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TunnelFixture::SetUp());
    ASSERT_TRUE(platform::writeFile(appDir_ / kCoreConfigFileName, toIndentedJson(clientDocument(serverPort_))).has_value());
  }
};

TEST_F(CoreTunnelTest, CarriesTrafficToANameOnlyTheServerKnowsAndCountsIt) {
  ASSERT_NO_FATAL_FAILURE(launchCore());
  ASSERT_NO_FATAL_FAILURE(awaitCorePorts());

  ASSERT_NO_FATAL_FAILURE(expectPageThroughHttpInbound());

  const auto viaSocks = getThroughSocks(targetUrl());
  ASSERT_TRUE(viaSocks.has_value()) << "no answer through the SOCKS inbound";
  EXPECT_EQ(*viaSocks, page_);
  EXPECT_EQ(target_->requestLines().size(), 2u);

  // Both pages came down through "proxy": the counters hold at least their bytes.
  TrafficReading reading;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while ((reading = QueryXrayMetrics()).down < 2 * page_.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(reading.down, 2 * page_.size());
  EXPECT_GT(reading.up, 0u);

  EXPECT_THAT(platform::readFile(coreLogPath_).value_or(""), HasSubstr("started")) << "the core's output goes to its log";
  for (const auto& entry : fs::directory_iterator(appDir_)) {
    EXPECT_FALSE(endsWith(entry.path().filename().string(), ".v2ray.json")) << "adapted document left behind";
  }
}

TEST_F(CoreTunnelTest, GracefulStopEndsTheCoreWithinTheLimitAndRemovesThePidFile) {
  ASSERT_NO_FATAL_FAILURE(launchCore());
  ASSERT_NO_FATAL_FAILURE(awaitCorePorts());
  ASSERT_EQ(platform::readFile(corePidFilePath(appDir_)).value_or(""), std::to_string(core_->pid()));
  const auto v2ray = testing::childrenOf(static_cast<pid_t>(core_->pid()));
  ASSERT_EQ(v2ray.size(), 1u) << "the stand-in runs v2ray as its child";

  stopCoreProcess(core_, appDir_, 2s);

  ASSERT_TRUE(core_->exitCode().has_value()) << "still running after the stop";
  EXPECT_EQ(core_->exitCode(), 0) << "a core killed after the limit reports " << kKilledStatus;
  EXPECT_FALSE(fs::exists(corePidFilePath(appDir_)));
  EXPECT_FALSE(testing::processExists(v2ray.front())) << "v2ray outlived the core";
  EXPECT_TRUE(noCorePortAnswers());
  EXPECT_FALSE(QueryXrayMetrics().down > 0);
}

TEST_F(CoreTunnelTest, AClientKilledOutrightLeavesNoCoreBehind) {
  // The orphaned core and its v2ray come to this process, which can then see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SubreaperOff {
    ~SubreaperOff() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaperOff;

  testing::HelperProcess client({"launch-core", appDir_.string(), TAVRIX_STANDIN_CORE});
  const auto line = client.readLine(kStartPatience);
  ASSERT_TRUE(line.has_value()) << "the helper did not start a core";
  const pid_t core = std::atoi(line->c_str());
  ASSERT_GT(core, 0) << *line;
  ASSERT_NO_FATAL_FAILURE(awaitCorePorts());
  const auto v2ray = testing::childrenOf(core);
  ASSERT_EQ(v2ray.size(), 1u);

  client.kill();  // SIGKILL: no clean-up code of the client runs

  for (const pid_t pid : {core, v2ray.front()}) {
    SCOPED_TRACE(pid);
    const auto status = testing::waitChildStatus(pid, kPatience);
    if (!status) {
      ::kill(pid, SIGKILL);  // it is this process's child now: end it and reap it
      testing::waitChildStatus(pid, kPatience);
    }
    ASSERT_TRUE(status.has_value()) << "still running after its client died";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  EXPECT_TRUE(noCorePortAnswers());
}

// Not a tunnel: a program in the core's place that ignores CTRL_BREAK.
// The client's document in TUN mode: a "tun" inbound named "tavrix_tun" besides the others.
class CoreTunInboundTest : public testing::TunnelFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TunnelFixture::SetUp());
    Json document = clientDocument(serverPort_);
    document["inbounds"].push_back(Json{{"tag", "tun"},
                                        {"protocol", "tun"},
                                        {"settings", {{"name", "tavrix_tun"}, {"MTU", 1500}}}});
    ASSERT_TRUE(platform::writeFile(appDir_ / kCoreConfigFileName, toIndentedJson(document)).has_value());
  }
  static std::vector<sim::SimAdapter> tunAdapters() {
    std::vector<sim::SimAdapter> out;
    for (auto& adapter : sim::adapters()) {
      if (adapter.name == "tavrix_tun") out.push_back(adapter);
    }
    return out;
  }
  testing::ScopedSimHost host_;  // shared with the core through the environment
};

TEST_F(CoreTunInboundTest, BringsUpTheTunAdapterWhileTheProxyInboundsKeepWorking) {
  sim::shapeOneEthernet();
  ASSERT_NO_FATAL_FAILURE(launchCore());
  ASSERT_NO_FATAL_FAILURE(awaitCorePorts());
  ASSERT_NO_FATAL_FAILURE(expectPageThroughHttpInbound());

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (tunAdapters().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto tun = tunAdapters();
  ASSERT_EQ(tun.size(), 1u) << "no TUN adapter in the host's model";
  EXPECT_THAT(tun[0].addresses, ::testing::ElementsAre("10.255.199.1/30"));
  EXPECT_GT(tun[0].index, 7) << "the adapter takes an index no other adapter has";
  EXPECT_EQ(sim::adapters().size(), 2u);

  stopCoreProcess(core_, appDir_, 2s);
  EXPECT_TRUE(tunAdapters().empty()) << "the adapter outlived its core";
  for (const auto& route : sim::routes()) EXPECT_NE(route.ifIndex, tun[0].index) << "a route of the removed adapter";
}

TEST(CoreStop, ACoreThatIgnoresCtrlBreakIsKilledAfterTheLimit) {
  testing::TempDir dir;
  const fs::path logPath = dir.path() / "core.log";
  File log{std::fopen(logPath.c_str(), "a")};
  auto core = CoreProcess::launch({.program = TAVRIX_TEST_HELPER, .args = {"ignore-break"}}, log.get());
  ASSERT_TRUE(core.has_value()) << core.error().message;
  ASSERT_TRUE(testing::waitForFileText(logPath, "ignoring", kPatience));
  ASSERT_TRUE(writeCorePidFile(dir.path(), (*core)->pid()).has_value());

  stopCoreProcess(*core, dir.path(), 150ms);

  EXPECT_EQ((*core)->exitCode(), kKilledStatus);
  EXPECT_FALSE(fs::exists(corePidFilePath(dir.path())));
}

TEST(CoreStop, NoCoreIsNothingToStop) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::writeFile(corePidFilePath(dir.path()), "77").has_value());
  gracefulStopXrayProcess(nullptr, 300ms);
  stopCoreProcess(nullptr, dir.path(), 300ms);
  EXPECT_FALSE(fs::exists(corePidFilePath(dir.path()))) << "the stop still forgets the PID file";
}

}  // namespace
}  // namespace tavrix
