// The offline demo as the client meets it: the demo key's subscription comes from the demo
// service, the core and its routing databases from the service's downloads, and the client's own
// document, run by the downloaded core, carries the demo page through each demo server. The demo
// also answers the tunnel watchdog's connectivity checks, and a paused server plays a black-holed one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/url.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "update/geodata.h"
#include "support/demo_service.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "process_watch.h"
#include "tunnel_fixture.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kDemoCorePatience = 30s;  // a core on a busy machine may take a while to listen
constexpr auto kDemoRequestLimit = 15s;
// How long a check through a paused server is given: the server never answers, so any limit ends it.
constexpr auto kPausedServerCheckLimit = 2s;

class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::noCorePortAnswers()) << "another program holds the core's ports 18808-18810";
    sim::setAdmin(false);
    // The installation folder of the test, never the folder of the test program.
    m_->exeDir = install_.path();
    m_->xrayBinPath = m_->appDir / "xray.exe";
  }
  void TearDown() override {
    gracefulStopXrayProcess(core_, 100ms);
    m_->shutdownForTests();
  }

  std::string coreOutput() const { return platform::readFile(coreLogPath_).value_or(""); }

  // The document a connection to server `index` would start the core with.
  std::string documentFor(int index) {
    std::lock_guard lock(m_->mu);
    m_->lastPhysIfaceName = "auto";
    m_->lastPhysIPv4 = "127.0.0.1";
    auto bytes = m_->buildXrayConfigBytesLocked(index);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
    return bytes.value_or("");
  }

  void startCore() {
    auto core = CoreProcess::launch(coreLaunchPlan(m_->xrayBinPath, m_->appDir), coreLog_.get());
    ASSERT_TRUE(core.has_value()) << core.error().message;
    core_ = *core;
    for (const int port : {kCoreSocksPort, kCoreHttpPort, kCoreMetricsPort}) {
      ASSERT_TRUE(testing::waitUntilListening(port, kDemoCorePatience))
          << "port " << port << " never answered; core output:\n" << coreOutput();
    }
  }

  void stopCore() {
    gracefulStopXrayProcess(core_, 2s);
    core_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kDemoCorePatience;
    while (!testing::noCorePortAnswers() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(testing::noCorePortAnswers()) << "the core's ports stay taken after its stop";
  }

  // The demo key's servers and the downloaded core, running the document of server `index`.
  void connectThrough(int index) {
    auto servers = m_->FetchServersWithURL(demo_.key());
    ASSERT_TRUE(servers.has_value()) << servers.error().message << "\n" << demo_.output();
    m_->EnsureCoreBinaries();
    ASSERT_TRUE(fs::exists(m_->xrayBinPath)) << "the core was not downloaded";
    const std::string document = documentFor(index);
    ASSERT_FALSE(document.empty());
    ASSERT_TRUE(platform::writeFile(m_->appDir / kCoreConfigFileName, document).has_value());
    ASSERT_NO_FATAL_FAILURE(startCore());
  }

  // A GET through the core's HTTP inbound (the system proxy's way).
  static Result<HttpResponse> getThroughHttpInbound(const std::string& url,
                                                    std::chrono::milliseconds limit = kDemoRequestLimit) {
    HttpRequest request;
    request.url = url;
    request.proxy = strf("http://127.0.0.1:%d", kCoreHttpPort);
    request.limits.total = limit;
    return httpRequest(request);
  }

  Result<HttpResponse> pageThroughHttpInbound() { return getThroughHttpInbound(demo_.targetUrl()); }

  testing::ScopedSimHost host_;
  testing::DemoService demo_;
  testing::TempDir install_;
  std::shared_ptr<XrayManager> m_ = NewXrayManager();
  fs::path coreLogPath_ = install_.path() / "core.log";
  testing::File coreLog_{std::fopen(coreLogPath_.c_str(), "a")};
  std::shared_ptr<CoreProcess> core_;
};

TEST_F(DemoServiceTest, DemoKeyGivesItsServersAndEachCarriesThePageThroughTheClientsDocument) {
  auto servers = m_->FetchServersWithURL(demo_.key());
  ASSERT_TRUE(servers.has_value()) << servers.error().message << "\n" << demo_.output();
  ASSERT_EQ(servers->size(), demo_.servers().size());
  for (std::size_t i = 0; i < servers->size(); ++i) {
    EXPECT_EQ((*servers)[i].Name, demo_.servers()[i].name);
    EXPECT_EQ((*servers)[i].SNI, demo_.servers()[i].serverName);
    EXPECT_EQ((*servers)[i].Port, demo_.servers()[i].port);
  }
  const SubInfo info = m_->GetSubInfo();
  EXPECT_TRUE(info.HasKey);
  EXPECT_GT(info.Total, 0) << "the account header of the demo subscription";
  EXPECT_FALSE(info.IsExpired);

  m_->EnsureCoreBinaries();
  ASSERT_TRUE(fs::exists(m_->xrayBinPath)) << "the core was not downloaded";
  // Databases the client takes for real ones; the core loads them for the document's categories.
  EXPECT_TRUE(validateGeoDat(m_->appDir / "geoip.dat", kMinGeoIpBytes));
  EXPECT_TRUE(validateGeoDat(m_->appDir / "geosite.dat", kMinGeoSiteBytes));
  std::vector<std::string> paths;
  for (const auto& r : demo_.emulatorRequests()) paths.push_back(r.value("path", ""));
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"/sub/" + demo_.userId(), std::string("/dl/xray.exe"),
                                              std::string("/dl/geoip.dat"), std::string("/dl/geosite.dat")}));

  for (std::size_t i = 0; i < demo_.servers().size(); ++i) {
    const testing::DemoServer& server = demo_.servers()[i];
    SCOPED_TRACE(server.serverName);
    const std::string document = documentFor(static_cast<int>(i));
    ASSERT_FALSE(document.empty());
    ASSERT_TRUE(platform::writeFile(m_->appDir / kCoreConfigFileName, document).has_value());

    ASSERT_NO_FATAL_FAILURE(startCore());
    const auto response = pageThroughHttpInbound();
    ASSERT_TRUE(response.has_value()) << response.error().message << "\ncore output:\n" << coreOutput();
    EXPECT_EQ(response->status, 200) << "core output:\n"
                                     << coreOutput() << "\nserver output:\n"
                                     << platform::readFile(server.log).value_or("");
    EXPECT_THAT(response->body, HasSubstr("Туннель работает"));
    EXPECT_THAT(response->body, HasSubstr(server.serverName));
    const auto seen = demo_.targetRequests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("server", nlohmann::json()), server.serverName) << seen.back().dump();

    // The page came down through the outbound tagged "proxy", and the counters saw it.
    TrafficReading reading;
    const auto deadline = std::chrono::steady_clock::now() + kDemoCorePatience;
    while ((reading = QueryXrayMetrics()).down < response->body.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(reading.down, response->body.size());
    ASSERT_NO_FATAL_FAILURE(stopCore());
  }
  EXPECT_EQ(demo_.targetRequests().size(), demo_.servers().size()) << "one request per server, none directly";
}

// The tunnel watchdog's connectivity checks through a demo server: "/generate_204" answers 204 with
// no body, by demo.test and by each name of the local build's check URLs (which the servers resolve
// to the target), and the target's record and answer name the server that carried it.
TEST_F(DemoServiceTest, ConnectivityChecksAnswer204ThroughTheServerThatTheTargetNames) {
  // Not the first server, so that the carrier's name is not what a default would give.
  const int index = 1;
  const testing::DemoServer& server = demo_.servers()[index];
  ASSERT_NO_FATAL_FAILURE(connectThrough(index));

  const BuildProfile& profile = buildProfile();
  if (profile.name == "local") {
    std::vector<std::string> profileNames;
    for (std::string_view url : profile.connectivityCheckUrls) {
      const Result<Url> parsed = parseUrl(url);
      ASSERT_TRUE(parsed.has_value()) << url;
      profileNames.push_back(parsed->hostname());
    }
    EXPECT_EQ(demo_.checkNames(), profileNames) << "the demo servers resolve the local build's check names";
  }
  ASSERT_FALSE(demo_.checkNames().empty());
  std::vector<std::string> urls{demo_.checkUrl()};
  for (const std::string& name : demo_.checkNames()) {
    urls.push_back(strf("http://%s:%d/generate_204", name.c_str(), demo_.targetPort()));
  }

  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const auto response = getThroughHttpInbound(url);
    ASSERT_TRUE(response.has_value()) << response.error().message << "\ncore output:\n" << coreOutput();
    EXPECT_EQ(response->status, 204) << "server output:\n" << platform::readFile(server.log).value_or("");
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->header("X-Tavrix-Demo-Server"), server.serverName);
    const auto seen = demo_.targetRequests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("path", ""), "/generate_204") << seen.back().dump();
    EXPECT_EQ(seen.back().value("server", nlohmann::json()), server.serverName) << seen.back().dump();
  }
  EXPECT_EQ(demo_.targetRequests().size(), urls.size()) << "one request per check, none directly";
}

// A paused server is a black-holed one: its port still takes connections but no handshake is
// answered, so a check through it does not complete within a short limit and never reaches the
// target. Resumed, the server carries the same check again.
TEST_F(DemoServiceTest, ACheckThroughAPausedServerDoesNotCompleteUntilTheServerResumes) {
  const int index = 0;
  const testing::DemoServer& server = demo_.servers()[index];
  ASSERT_NO_FATAL_FAILURE(connectThrough(index));

  demo_.pauseServer(index);
  const auto hanging = getThroughHttpInbound(demo_.checkUrl(), kPausedServerCheckLimit);
  ASSERT_FALSE(hanging.has_value()) << "answered with status " << hanging->status << " through a paused server";
  EXPECT_THAT(hanging.error().message, HasSubstr("timed out"));
  EXPECT_TRUE(testing::acceptsConnections(server.port)) << "a paused server's port still takes connections";
  EXPECT_TRUE(demo_.targetRequests().empty()) << "a request reached the target through a paused server";

  demo_.resumeServer(index);
  const auto answered = getThroughHttpInbound(demo_.checkUrl());
  ASSERT_TRUE(answered.has_value()) << answered.error().message << "\ncore output:\n" << coreOutput();
  EXPECT_EQ(answered->status, 204);
  EXPECT_EQ(answered->header("X-Tavrix-Demo-Server"), server.serverName);
  const auto seen = demo_.targetRequests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value("server", nlohmann::json()), server.serverName) << seen.back().dump();
}

// The fixture leaves nothing behind: its script, the servers (a paused one too) and the emulator end
// with it, and the environment it set is as before.
TEST(DemoServiceFixture, StopsEveryProcessItStartedAndRestoresTheEnvironment) {
  const auto portBefore = platform::getEnv("TAVRIX_SERVICE_PORT");
  const auto certBefore = platform::getEnv("SSL_CERT_FILE");
  std::vector<pid_t> pids;
  {
    testing::DemoService demo({.serverCount = 2});
    ASSERT_EQ(demo.servers().size(), 2u);
    EXPECT_EQ(platform::getEnv("TAVRIX_SERVICE_PORT"), std::to_string(demo.emulatorPort()));
    EXPECT_EQ(platform::getEnv("SSL_CERT_FILE"), demo.caFile().string());
    pids = demo.childPids();
    pids.push_back(demo.pid());
    EXPECT_THAT(pids, ::testing::Contains(demo.emulatorPid()));
    for (const testing::DemoServer& server : demo.servers()) {
      EXPECT_THAT(pids, ::testing::Contains(server.pid));
      EXPECT_TRUE(testing::acceptsConnections(server.port)) << server.serverName;
    }
    for (const pid_t pid : pids) EXPECT_TRUE(testing::isRunning(pid)) << pid;
    demo.pauseServer(1);
    EXPECT_THROW(demo.pauseServer(2), std::out_of_range);
  }
  for (const pid_t pid : pids) EXPECT_TRUE(testing::waitUntilGone(pid, 10s)) << pid << " is still there";
  EXPECT_EQ(platform::getEnv("TAVRIX_SERVICE_PORT"), portBefore);
  EXPECT_EQ(platform::getEnv("SSL_CERT_FILE"), certBefore);
}

}  // namespace
}  // namespace tavrix
