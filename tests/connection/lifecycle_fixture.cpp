#include "lifecycle_fixture.h"

#include <chrono>
#include <regex>

#include "common/cancel.h"
#include "manager/core_process.h"
#include "manager/main_page.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/test_paths.h"
#include "winnet/system_proxy.h"

namespace tavrix::testing {

bool lifecycleEventually(const std::function<bool()>& condition) {
  return CancelToken::background().waitUntil(condition, kLifecyclePatience, std::chrono::milliseconds(5));
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLifecycleUserId = "0b7e6c2d-8a4f-4c1e-9d3b-5f6a7b8c9d0e";

}  // namespace

std::string fakeCoreScript(FakeCore behaviour) {
  switch (behaviour) {
    case FakeCore::RunsUntilInterrupted:
      return "#!/bin/sh\ntrap 'exit 0' INT\nwhile :; do sleep 0.05; done\n";
    case FakeCore::ExitsAtOnce:
      return "#!/bin/sh\nexit 3\n";
    case FakeCore::ExitsWhenReleased:
      return "#!/bin/sh\nwhile [ ! -e \"$0.release\" ]; do sleep 0.02; done\nexit 3\n";
    case FakeCore::KeepsItsDocumentAndRunsUntilInterrupted:
      // Started as "<program> run -c <document>".
      return "#!/bin/sh\ncp \"$3\" \"$0.$$.tmp\" && mv \"$0.$$.tmp\" \"$0.$$.json\"\n"
             "trap 'exit 0' INT\nwhile :; do sleep 0.05; done\n";
    case FakeCore::TunRunsUntilInterrupted:
      return std::string("#!/bin/sh\nhelper='") + TAVRIX_TEST_HELPER +
             "'\n\"$helper\" tun-adapter-up $$\n"
             "trap '\"$helper\" tun-adapter-down; exit 0' INT\n"
             "while :; do sleep 0.05; done\n";
  }
  return {};
}

std::string desktopInternetSettingsKey() { return sim::userSid() + "\\" + kInternetSettingsPath; }

void createDesktopInternetSettingsKey() {
  ASSERT_TRUE(platform::regCreateKey(platform::Hive::Users, desktopInternetSettingsKey()));
}

std::string desktopProxyValue(const char* name) {
  return platform::regGetString(platform::Hive::Users, desktopInternetSettingsKey(), name).value_or("");
}

std::optional<std::string> enabledDesktopProxyServer() {
  auto enabled = platform::regGetDword(platform::Hive::Users, desktopInternetSettingsKey(), "ProxyEnable");
  // A missing ProxyEnable counts as off just like 0, even if a ProxyServer text is still stored.
  if (!enabled || *enabled == 0) return std::nullopt;
  return desktopProxyValue("ProxyServer");
}

std::string serverSubscription(const std::vector<std::pair<std::string, int>>& namesAndPorts) {
  std::string body;
  for (const auto& [name, port] : namesAndPorts) {
    body += std::string("vless://") + kLifecycleUserId + "@127.0.0.1:" + std::to_string(port) +
            "?security=tls&sni=vpn.test&type=tcp&encryption=none#" + name + "\n";
  }
  return body;
}

std::string threeServerSubscription() { return serverSubscription({{"Alpha", 8443}, {"Beta", 8443}, {"Gamma", 8443}}); }

std::vector<std::uint32_t> hotReloadedCorePids(const std::string& sessionLog) {
  // Compiled once, on the first call. Group 1 holds the digits alone: "hot-reloaded in-place (PID:
  // 4242)" yields 4242.
  static const std::regex line(R"(hot-reloaded in-place \(PID: (\d+)\))");
  std::vector<std::uint32_t> pids;
  for (auto it = std::sregex_iterator(sessionLog.begin(), sessionLog.end(), line); it != std::sregex_iterator(); ++it) {
    pids.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
  }
  return pids;
}

void HookRecorder::install(XrayManager& m) {
  // The hooks capture this recorder by pointer, so it must exist for as long as the manager may
  // call them. They only note the call: no firewall rule changes and no failover runs unless a
  // test replaces them.
  m.connectionHooks.enableKillSwitchIsolation = [this](const std::vector<std::string>&) { add("enable"); };
  m.connectionHooks.disableKillSwitchIsolation = [this] { add("disable"); };
  m.connectionHooks.disableEmergencyWanBlockOnly = [this] { add("wan"); };
  m.connectionHooks.triggerSmartFailover = [this](const std::string& reason) { add("failover:" + reason); };
  m.connectionHooks.showTrayNotification = [this](const std::string&, const std::string& text) { add("tray:" + text); };
  // The runner is set globally, not on the manager, so it stays in place until TearDown passes an
  // empty one.
  setMainPageScriptRunner([this](std::string_view script) {
    std::lock_guard lock(mu_);
    scripts_.emplace_back(script);
  });
}

void HookRecorder::add(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> HookRecorder::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> HookRecorder::pageScripts() {
  std::lock_guard lock(mu_);
  return scripts_;
}

void HookRecorder::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  scripts_.clear();
}

void LifecycleTest::SetUp() {
  createDesktopInternetSettingsKey();
  m_ = NewXrayManager();
  m_->exeDir = programDir_.path();
  m_->xrayBinPath = programDir_.path() / "xray.exe";
  m_->lifecycleTimings.stable = 300ms;
  hooks_.install(*m_);
  {
    // The parse runs with the manager's lock held, and the lock is released before the wait below.
    std::lock_guard lock(m_->mu);
    ASSERT_TRUE(m_->parseBase64VlessLocked(threeServerSubscription()));
    ASSERT_EQ(m_->rawConfigs.size(), 3u);
  }
  // The new list tells the page from a task of its own: let it finish before the test begins, so
  // that it never reaches the recorder after the test has ended.
  ASSERT_TRUE(CancelToken::background().waitUntil(
      [this] { return !hooks_.pageScripts().empty(); }, std::chrono::seconds(10), std::chrono::milliseconds(5)));
}

void LifecycleTest::TearDown() {
  m_->stopInternal(false);
  m_->shutdownForTests();
  setMainPageScriptRunner({});
}

void LifecycleTest::shortenReloadWaits() {
  m_->lifecycleTimings.configWipe = 10ms;
  m_->lifecycleTimings.reloadStable = 50ms;
  m_->lifecycleTimings.afterReloadedCoreStop = 10ms;
  m_->lifecycleTimings.mobilityFirstCheck = 1h;
}

void LifecycleTest::useFakeCore(FakeCore behaviour) {
  std::error_code ec;
  fs::remove(m_->xrayBinPath.string() + ".release", ec);
  ASSERT_TRUE(platform::writeFile(m_->xrayBinPath, fakeCoreScript(behaviour)));
  fs::permissions(m_->xrayBinPath, fs::perms::owner_all);
}

void LifecycleTest::releaseFakeCore() {
  ASSERT_TRUE(platform::writeFile(m_->xrayBinPath.string() + ".release", ""));
}

std::uint32_t LifecycleTest::corePid() {
  // Takes the manager's lock itself, so call it without holding that lock.
  std::lock_guard lock(m_->mu);
  return m_->cmd ? m_->cmd->pid() : 0;
}

fs::path LifecycleTest::configFile() const { return m_->appDir / kCoreConfigFileName; }

fs::path LifecycleTest::coreDocumentCopy(std::uint32_t pid) const {
  return m_->xrayBinPath.string() + "." + std::to_string(pid) + ".json";
}

}  // namespace tavrix::testing
