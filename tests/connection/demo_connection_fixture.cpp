#include "demo_connection_fixture.h"

#include <chrono>
#include <mutex>

#include "common/cancel.h"
#include "coreproc/tunnel_fixture.h"
#include "manager/core_process.h"
#include "manager/main_page.h"
#include "model/core_ports.h"
#include "net/http_client.h"
#include "shell/new_manager.h"
#include "support/loopback_http.h"

namespace tavrix::testing {

using namespace std::chrono_literals;

std::string demoServerCarrying(const DemoService& demo) {
  HttpRequest request;
  request.url = demo.targetUrl();
  request.proxy = "http://" + std::string(kCoreHttpAddress);
  request.limits.total = 15s;
  const auto page = httpRequest(request);
  if (!page || page->status != 200) return "";
  const auto carried = demo.targetRequests();
  if (carried.empty() || carried.back()["server"].is_null()) return "";
  return carried.back()["server"].get<std::string>();
}

void DemoConnectionTest::SetUp() {
  ASSERT_TRUE(noCorePortAnswers()) << "another program holds the core's ports 18808-18810";
  createDesktopInternetSettingsKey();
  m_ = NewXrayManager();
  m_->exeDir = install_.path();
  m_->xrayBinPath = install_.path() / "xray.exe";
  hooks_.install(*m_);
  {
    std::lock_guard lock(m_->mu);
    m_->settings.SubURL = demo_.key();
    m_->saveSettings();
  }
  ASSERT_TRUE(m_->FetchServersWithURL(demo_.key()));
}

void DemoConnectionTest::TearDown() {
  m_->stopInternal(false);
  m_->shutdownForTests();
  setMainPageScriptRunner({});
}

std::uint32_t DemoConnectionTest::runningCorePid() {
  std::lock_guard lock(m_->mu);
  return m_->cmd ? m_->cmd->pid() : 0u;
}

void DemoConnectionTest::selectServer(int index) {
  std::lock_guard lock(m_->mu);
  m_->settings.SelectedServer = index;
}

bool DemoConnectionTest::coreListens() {
  return CancelToken::background().waitUntil([] { return acceptsConnections(kCoreHttpPort); }, 30s, 20ms);
}

}  // namespace tavrix::testing
