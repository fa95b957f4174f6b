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

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "loopback_http.h"
#include "manager/core_process.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "process_watch.h"
#include "subscription/http_client.h"
#include "support/helper_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr auto kStartPatience = 10s;  // a core on a busy machine may take a while to listen
constexpr auto kPatience = 5s;
constexpr const char* kUserId = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kServerName = "vpn.test";
constexpr const char* kTargetName = "target.test";
constexpr int kKilledStatus = 128 + SIGKILL;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A test certificate authority and a certificate for kServerName signed by it, with the openssl CLI.
void makeCertificates(const fs::path& dir) {
  const auto path = [&](const char* name) { return (dir / name).string(); };
  ASSERT_TRUE(writeFile(dir / "server.ext", strf("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n"
                                                 "basicConstraints=CA:false\n",
                                                 kServerName))
                  .has_value());
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=Tavrix Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-addext",
       "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       std::string("/CN=") + kServerName, "-keyout", path("server.key"), "-out", path("server.csr")},
      {"/usr/bin/openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
       "-CAcreateserial", "-days", "2", "-out", path("server.pem"), "-extfile", path("server.ext")},
  };
  for (const auto& command : commands) {
    const auto result = testing::runProcess(command);
    ASSERT_EQ(result.exitCode, 0) << join(command, " ") << "\n" << result.err;
  }
}

// The tunnel's far end: VLESS over TLS; it alone knows kTargetName.
Json serverDocument(int port, const fs::path& certDir) {
  return Json{
      {"log", {{"loglevel", "warning"}}},
      {"dns", {{"hosts", {{kTargetName, "127.0.0.1"}}}}},
      {"inbounds",
       Json::array({{{"tag", "vless-in"},
                     {"listen", "127.0.0.1"},
                     {"port", port},
                     {"protocol", "vless"},
                     {"settings", {{"clients", Json::array({{{"id", kUserId}}})}, {"decryption", "none"}}},
                     {"streamSettings",
                      {{"network", "tcp"},
                       {"security", "tls"},
                       {"tlsSettings",
                        {{"certificates", Json::array({{{"certificateFile", (certDir / "server.pem").string()},
                                                        {"keyFile", (certDir / "server.key").string()}}})}}}}}}})},
      {"outbounds", Json::array({{{"tag", "out"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}})},
  };
}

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
        {"sockopt", {{"tcpFastOpen", true}, {"tcpNoDelay", true}, {"tcpKeepAliveInterval", 15}}}}},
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

// A page big enough that the counters cannot be mistaken for protocol overhead alone.
std::string targetPage() {
  std::string page;
  for (int i = 0; page.size() < 64 * 1024; ++i) page += strf("line %d of the page behind the tunnel\n", i);
  return page;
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

bool noCorePortAnswers() {
  return !testing::acceptsConnections(kCoreSocksPort) && !testing::acceptsConnections(kCoreHttpPort) &&
         !testing::acceptsConnections(kCoreMetricsPort);
}

class CoreTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(noCorePortAnswers()) << "another program holds the core's ports 18808-18810";
    ASSERT_NO_FATAL_FAILURE(makeCertificates(dir_.path()));
    savedCertFile_ = platform::getEnv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);  // the cores are Go programs
    target_ = std::make_unique<testing::LoopbackHttpServer>(0, [this](const std::string&) {
      return testing::CannedResponse{200, page_};
    });
    ASSERT_NO_FATAL_FAILURE(startServer());
    fs::create_directories(appDir_);
    ASSERT_TRUE(writeFile(appDir_ / kCoreConfigFileName, toIndentedJson(clientDocument(serverPort_))).has_value());
  }

  void TearDown() override {
    gracefulStopXrayProcess(core_, 100ms);
    if (server_) {
      (void)server_->kill();
      server_->waitForExit(kPatience);
    }
    if (savedCertFile_) {
      ::setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  void startServer() {
    serverPort_ = testing::freeLoopbackPort();
    const fs::path config = dir_.path() / "server.json";
    ASSERT_TRUE(writeFile(config, toIndentedJson(serverDocument(serverPort_, dir_.path()))).has_value());
    const char* v2ray = std::getenv("TAVRIX_V2RAY");
    auto server = platform::startChildProcess({.program = v2ray != nullptr ? v2ray : "/usr/bin/v2ray",
                                               .args = {"-config", config.string()},
                                               .output = serverLog_.get()});
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    ASSERT_TRUE(testing::waitUntilListening(serverPort_, kStartPatience)) << readFile(serverLogPath_).value_or("");
  }

  // Launches the stand-in core the way the client launches its core, output into core.log.
  void launchCore() {
    auto core = CoreProcess::launch(coreLaunchPlan(TAVRIX_STANDIN_CORE, appDir_), coreLog_.get());
    ASSERT_TRUE(core.has_value()) << core.error().message;
    core_ = *core;
    ASSERT_TRUE(writeCorePidFile(appDir_, core_->pid()).has_value());
  }

  void awaitCorePorts() {
    for (const int port : {kCoreSocksPort, kCoreHttpPort, kCoreMetricsPort}) {
      ASSERT_TRUE(testing::waitUntilListening(port, kStartPatience))
          << "port " << port << " never answered; core output:\n"
          << readFile(coreLogPath_).value_or("");
    }
  }

  std::string targetUrl() const { return strf("http://%s:%d/", kTargetName, target_->port()); }

  testing::TempDir dir_;
  fs::path appDir_ = dir_.path() / "TavrixVPN";
  fs::path serverLogPath_ = dir_.path() / "server.log";
  fs::path coreLogPath_ = dir_.path() / "core.log";
  File serverLog_{std::fopen(serverLogPath_.c_str(), "a")};
  File coreLog_{std::fopen(coreLogPath_.c_str(), "a")};
  std::optional<std::string> savedCertFile_;
  const std::string page_ = targetPage();
  std::unique_ptr<testing::LoopbackHttpServer> target_;
  int serverPort_ = 0;
  std::unique_ptr<platform::ChildProcess> server_;
  std::shared_ptr<CoreProcess> core_;
};

TEST_F(CoreTunnelTest, CarriesTrafficToANameOnlyTheServerKnowsAndCountsIt) {
  ASSERT_NO_FATAL_FAILURE(launchCore());
  ASSERT_NO_FATAL_FAILURE(awaitCorePorts());

  HttpRequest request;
  request.url = targetUrl();
  request.proxy = strf("http://127.0.0.1:%d", kCoreHttpPort);
  request.limits.total = 10s;
  auto viaHttp = httpRequest(request);
  ASSERT_TRUE(viaHttp.has_value()) << viaHttp.error().message << "\ncore output:\n"
                                   << readFile(coreLogPath_).value_or("");
  EXPECT_EQ(viaHttp->status, 200);
  EXPECT_EQ(viaHttp->body, page_);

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

  EXPECT_THAT(readFile(coreLogPath_).value_or(""), HasSubstr("started")) << "the core's output goes to its log";
  for (const auto& entry : fs::directory_iterator(appDir_)) {
    EXPECT_FALSE(endsWith(entry.path().filename().string(), ".v2ray.json")) << "adapted document left behind";
  }
}

TEST_F(CoreTunnelTest, GracefulStopEndsTheCoreWithinTheLimitAndRemovesThePidFile) {
  ASSERT_NO_FATAL_FAILURE(launchCore());
  ASSERT_NO_FATAL_FAILURE(awaitCorePorts());
  ASSERT_EQ(readFile(corePidFilePath(appDir_)).value_or(""), std::to_string(core_->pid()));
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
  ASSERT_TRUE(writeFile(corePidFilePath(dir.path()), "77").has_value());
  gracefulStopXrayProcess(nullptr, 300ms);
  stopCoreProcess(nullptr, dir.path(), 300ms);
  EXPECT_FALSE(fs::exists(corePidFilePath(dir.path()))) << "the stop still forgets the PID file";
}

}  // namespace
}  // namespace tavrix
