#pragma once
// The far end of a real tunnel for the core-process tests: Debian's v2ray serves VLESS over TLS on
// loopback with a test certificate authority (trusted by the cores through SSL_CERT_FILE), and a
// loopback web server is the target. The target is asked for by a name that only the server side
// can resolve (kTargetName), so an answer proves the bytes went through the tunnel. A test writes
// its client document into appDir_ and launches the stand-in core with launchCore().
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "manager/core_process.h"
#include "platform/child_process.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace tavrix::testing {

inline constexpr const char* kTunnelUserId = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kTunnelServerName = "vpn.test";
inline constexpr const char* kTunnelTargetName = "target.test";

// A test certificate authority and a certificate for kTunnelServerName signed by it (openssl CLI).
void makeTunnelCertificates(const std::filesystem::path& dir);

// The tunnel's far end: VLESS over TLS, on raw TCP or, with a path, over WebSocket on that path
// only; it alone knows kTunnelTargetName.
Json tunnelServerDocument(int port, const std::filesystem::path& certDir, const std::string& webSocketPath = "");

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startServer();
  // Launches the stand-in core the way the client launches its core, output into core.log.
  void launchCore();
  void awaitCorePorts();
  std::string targetUrl() const;
  // An HTTP GET of the target through the core's HTTP inbound (the system proxy's way).
  void expectPageThroughHttpInbound();

  TempDir dir_;
  std::filesystem::path appDir_ = dir_.path() / "TavrixVPN";
  std::filesystem::path serverLogPath_ = dir_.path() / "server.log";
  std::filesystem::path coreLogPath_ = dir_.path() / "core.log";
  File serverLog_{std::fopen(serverLogPath_.c_str(), "a")};
  File coreLog_{std::fopen(coreLogPath_.c_str(), "a")};
  std::optional<std::string> savedCertFile_;
  const std::string page_;
  std::unique_ptr<LoopbackHttpServer> target_;
  int serverPort_ = 0;
  // Set by a test's constructor: the far end then takes VLESS over WebSocket on this path.
  std::string serverWebSocketPath_;
  std::unique_ptr<platform::ChildProcess> server_;
  std::shared_ptr<CoreProcess> core_;

 public:
  TunnelFixture();
};

bool noCorePortAnswers();

}  // namespace tavrix::testing
