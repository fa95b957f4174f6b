// A connection from the key to the bytes and back, with the real pieces: the demo service's
// subscription and core download, the client's document, the downloaded core, real v2ray servers
// on loopback, the simulated host's system proxy, and the traffic booked at the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/cancel.h"
#include "common/log_capture.h"
#include "coreproc/process_watch.h"
#include "lifecycle_fixture.h"
#include "coreproc/tunnel_fixture.h"
#include "manager/core_process.h"
#include "manager/session_log.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/demo_service.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "winnet/system_proxy.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

Result<HttpResponse> getThroughSystemProxy(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.proxy = "http://" + std::string(kCoreHttpAddress);
  request.limits.total = 15s;
  return httpRequest(request);
}

// Every file of the folder (and its subfolders) as one text.
std::string textOfFolder(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) text += platform::readFile(entry.path()).value_or("");
  }
  return text;
}

TEST(ConnectEndToEnd, AKeyBecomesATunnelThatCarriesBytesAndAStopUndoesItAndBooksTheTraffic) {
  ASSERT_TRUE(noCorePortAnswers()) << "another program holds the core's ports 18808-18810";
  ScopedSimHost host;
  LogCapture processLog;
  DemoService demo;
  createDesktopInternetSettingsKey();
  TempDir install;
  auto m = NewXrayManager();
  m->exeDir = install.path();
  m->xrayBinPath = install.path() / "xray.exe";
  // Nothing but the test's own requests goes through the tunnel (the public-address check would,
  // at any moment after the start), so what the core counted is what the test sent.
  m->lifecycleTimings.liveIpDelay = std::chrono::hours(1);
  {
    std::lock_guard lock(m->mu);
    m->settings.SubURL = demo.key();
    m->saveSettings();
    m->servers.clear();
    m->rawConfigs.clear();
  }

  // The key is all there is: the subscription, the core and its databases come from the service.
  auto started = m->Start(-1);
  ASSERT_TRUE(started) << started.error().message << "\n" << processLog.text();
  EXPECT_EQ(desktopProxyValue("ProxyServer"), kLocalProxyServer);
  EXPECT_THAT(desktopProxyValue("ProxyOverride"), HasSubstr("<local>"));
  const std::uint32_t corePid = [&] {
    std::lock_guard lock(m->mu);
    return m->cmd ? m->cmd->pid() : 0u;
  }();
  ASSERT_NE(corePid, 0u);
  // The core's own start-up runs beside the client's: its HTTP inbound listens soon after.
  ASSERT_TRUE(CancelToken::background().waitUntil([] { return acceptsConnections(kCoreHttpPort); }, 10s, 20ms));

  auto page = getThroughSystemProxy(demo.targetUrl());
  ASSERT_TRUE(page) << page.error().message << "\n" << m->GetLatestLog();
  EXPECT_EQ(page->status, 200);
  const auto carried = demo.targetRequests();
  ASSERT_FALSE(carried.empty());
  EXPECT_FALSE(carried.back()["server"].is_null()) << "the page was reached without a demo server";
  auto blob = getThroughSystemProxy(demo.targetUrl() + "bytes/300000");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->body.size(), 300000u);

  std::uint64_t monthDownBefore = 0, monthUpBefore = 0;
  {
    std::lock_guard lock(m->mu);
    monthDownBefore = m->settings.MonthlyBytesDown;
    monthUpBefore = m->settings.MonthlyBytesUp;
  }
  const TrafficReading counted = QueryXrayMetrics();
  EXPECT_GT(counted.down, 300000u);

  ASSERT_TRUE(m->Stop());
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(corePid), 10s));
  EXPECT_TRUE(noCorePortAnswers());
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
  EXPECT_FALSE(fs::exists(corePidFilePath(m->appDir)));
  EXPECT_FALSE(fs::exists(m->appDir / kCoreConfigFileName));
  {
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->settings.MonthlyBytesDown - monthDownBefore, counted.down);
    EXPECT_EQ(m->settings.MonthlyBytesUp - monthUpBefore, counted.up);
  }

  // Neither the user's id nor the key (here the same text) is in any log the client wrote.
  const std::string logs = processLog.text() + textOfFolder(m->appDir / kLogsFolderName);
  EXPECT_THAT(logs, HasSubstr("Xray core started successfully"));
  std::string upperId = demo.userId();
  for (char& c : upperId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& secret : {demo.userId(), upperId}) {
    EXPECT_THAT(logs, Not(HasSubstr(secret)));
  }
  m->shutdownForTests();
}

}  // namespace
}  // namespace tavrix::testing
