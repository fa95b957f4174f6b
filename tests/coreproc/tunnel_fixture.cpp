#include "tunnel_fixture.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "net/http_client.h"
#include "support/subprocess.h"
#include "support/test_paths.h"

namespace tavrix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartPatience = 30s;  // a core on a busy machine may take a while to listen
constexpr auto kPatience = 15s;

// A page big enough that the counters cannot be mistaken for protocol overhead alone.
std::string targetPage() {
  std::string page;
  for (int i = 0; page.size() < 64 * 1024; ++i) page += strf("line %d of the page behind the tunnel\n", i);
  return page;
}

}  // namespace

void makeTunnelCertificates(const fs::path& dir) {
  const auto path = [&](const char* name) { return (dir / name).string(); };
  ASSERT_TRUE(platform::writeFile(dir / "server.ext", strf("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n"
                                                 "basicConstraints=CA:false\n",
                                                 kTunnelServerName))
                  .has_value());
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=Tavrix Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-addext",
       "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       std::string("/CN=") + kTunnelServerName, "-keyout", path("server.key"), "-out", path("server.csr")},
      {"/usr/bin/openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
       "-CAcreateserial", "-days", "2", "-out", path("server.pem"), "-extfile", path("server.ext")},
  };
  for (const auto& command : commands) {
    const auto result = runProcess(command);
    ASSERT_EQ(result.exitCode, 0) << join(command, " ") << "\n" << result.err;
  }
}

Json tunnelServerDocument(int port, const fs::path& certDir, const std::string& webSocketPath) {
  Json stream{{"network", "tcp"},
              {"security", "tls"},
              {"tlsSettings",
               {{"certificates", Json::array({{{"certificateFile", (certDir / "server.pem").string()},
                                               {"keyFile", (certDir / "server.key").string()}}})}}}};
  if (!webSocketPath.empty()) {
    stream["network"] = "ws";
    stream["wsSettings"] = Json{{"path", webSocketPath}};
  }
  return Json{
      {"log", {{"loglevel", "warning"}}},
      {"dns", {{"hosts", {{kTunnelTargetName, "127.0.0.1"}}}}},
      {"inbounds",
       Json::array({{{"tag", "vless-in"},
                     {"listen", "127.0.0.1"},
                     {"port", port},
                     {"protocol", "vless"},
                     {"settings", {{"clients", Json::array({{{"id", kTunnelUserId}}})}, {"decryption", "none"}}},
                     {"streamSettings", std::move(stream)}}})},
      // IPv4 only: v2ray may otherwise pick "::1" for the target name, where nothing listens.
      {"outbounds", Json::array({{{"tag", "out"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}})},
  };
}

bool noCorePortAnswers() {
  return !acceptsConnections(kCoreSocksPort) && !acceptsConnections(kCoreHttpPort) &&
         !acceptsConnections(kCoreMetricsPort);
}

TunnelFixture::TunnelFixture() : page_(targetPage()) {}

void TunnelFixture::SetUp() {
  ASSERT_TRUE(noCorePortAnswers()) << "another program holds the core's ports 18808-18810";
  ASSERT_NO_FATAL_FAILURE(makeTunnelCertificates(dir_.path()));
  savedCertFile_ = platform::getEnv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);  // the cores are Go programs
  target_ = std::make_unique<LoopbackHttpServer>(0, [this](const std::string&) { return CannedResponse{200, page_}; });
  ASSERT_NO_FATAL_FAILURE(startServer());
  fs::create_directories(appDir_);
}

void TunnelFixture::TearDown() {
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

void TunnelFixture::startServer() {
  serverPort_ = freeLoopbackPort();
  const fs::path config = dir_.path() / "server.json";
  const Json document = tunnelServerDocument(serverPort_, dir_.path(), serverWebSocketPath_);
  ASSERT_TRUE(platform::writeFile(config, toIndentedJson(document)).has_value());
  const char* v2ray = std::getenv("TAVRIX_V2RAY");
  auto server = platform::startChildProcess({.program = v2ray != nullptr ? v2ray : "/usr/bin/v2ray",
                                             .args = {"-config", config.string()},
                                             .output = serverLog_.get()});
  ASSERT_TRUE(server.has_value()) << server.error().message;
  server_ = std::move(*server);
  ASSERT_TRUE(waitUntilListening(serverPort_, kStartPatience)) << platform::readFile(serverLogPath_).value_or("");
}

void TunnelFixture::launchCore() {
  auto core = CoreProcess::launch(coreLaunchPlan(TAVRIX_STANDIN_CORE, appDir_), coreLog_.get());
  ASSERT_TRUE(core.has_value()) << core.error().message;
  core_ = *core;
  ASSERT_TRUE(writeCorePidFile(appDir_, core_->pid()).has_value());
}

void TunnelFixture::awaitCorePorts() {
  for (const int port : {kCoreSocksPort, kCoreHttpPort, kCoreMetricsPort}) {
    ASSERT_TRUE(waitUntilListening(port, kStartPatience)) << "port " << port << " never answered; core output:\n"
                                                          << platform::readFile(coreLogPath_).value_or("");
  }
}

std::string TunnelFixture::targetUrl() const { return strf("http://%s:%d/", kTunnelTargetName, target_->port()); }

void TunnelFixture::expectPageThroughHttpInbound() {
  HttpRequest request;
  request.url = targetUrl();
  request.proxy = strf("http://127.0.0.1:%d", kCoreHttpPort);
  request.limits.total = 10s;
  auto response = httpRequest(request);
  ASSERT_TRUE(response.has_value()) << response.error().message << "\ncore output:\n"
                                    << platform::readFile(coreLogPath_).value_or("");
  EXPECT_EQ(response->status, 200) << "core output:\n"
                                   << platform::readFile(coreLogPath_).value_or("") << "\nserver output:\n"
                                   << platform::readFile(serverLogPath_).value_or("");
  EXPECT_TRUE(response->body == page_) << "a page of " << response->body.size() << " bytes instead of " << page_.size();
}

}  // namespace tavrix::testing
