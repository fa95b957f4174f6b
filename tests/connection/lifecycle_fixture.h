#pragma once
// Test support for the connection lifecycle: a manager on a private simulated host whose core is
// a small script (so no test here needs a real tunnel), hooks that record what the lifecycle asked
// of the kill switch, failover, tray and page, and a look at the desktop user's proxy setting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/xray_manager.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix::testing {

// How long the connection tests wait for something a core or a task does in the background.
inline constexpr std::chrono::seconds kLifecyclePatience{30};
// Polls the condition every 5 ms until it holds or kLifecyclePatience has passed.
bool lifecycleEventually(const std::function<bool()>& condition);

// The desktop user's Internet options (under HKEY_USERS), where the system proxy is set.
std::string desktopInternetSettingsKey();
// Creates the key, as any Windows desktop has it.
void createDesktopInternetSettingsKey();
// A value of the key; "" when it is missing.
std::string desktopProxyValue(const char* name);
// ProxyServer while ProxyEnable is set; nullopt when the proxy is off.
std::optional<std::string> enabledDesktopProxyServer();

// VLESS+TLS servers on loopback ports as a subscription body, one per name and port.
std::string serverSubscription(const std::vector<std::pair<std::string, int>>& namesAndPorts);
// Three of them, all on port 8443.
std::string threeServerSubscription();

// The PIDs a session log names as hot-reloaded cores, oldest first.
std::vector<std::uint32_t> hotReloadedCorePids(const std::string& sessionLog);

// How the stand-in script behaves once started.
enum class FakeCore {
  RunsUntilInterrupted,  // ends on CTRL_BREAK (SIGINT)
  ExitsAtOnce,           // ends with code 3 right away
  ExitsWhenReleased,     // ends with code 3 once "<program>.release" exists (releaseFakeCore)
  // Brings up the TUN adapter "tavrix_tun" (10.255.199.1/30, interface 40) in the host's model,
  // owned by the core's process, and takes it down on CTRL_BREAK (SIGINT), as the real core does.
  TunRunsUntilInterrupted,
  // As RunsUntilInterrupted, after copying the document it was started with to
  // "<program>.<pid>.json" beside itself (coreDocumentCopy), before the client wipes it.
  KeepsItsDocumentAndRunsUntilInterrupted,
};

// The script of a stand-in core that behaves as `behaviour` says.
std::string fakeCoreScript(FakeCore behaviour);

// Everything the lifecycle asked of the hooks and the page, in order.
class HookRecorder {
 public:
  void install(XrayManager& m);
  std::vector<std::string> calls();  // "enable", "disable", "wan", "failover:<reason>", "tray:<text>"
  std::vector<std::string> pageScripts();
  void clear();

 private:
  void add(std::string call);
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> scripts_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the script core as the manager's "xray.exe".
  void useFakeCore(FakeCore behaviour);
  // Lets a FakeCore::ExitsWhenReleased core end.
  void releaseFakeCore();
  // Short waits around a hot reload (wipe, confirmation, pause after the old core) and no network
  // watch, for tests that reload often.
  void shortenReloadWaits();
  // The manager's running core's process id, 0 when none.
  std::uint32_t corePid();
  std::filesystem::path configFile() const;
  // The document the running core `pid` was started with (KeepsItsDocumentAndRunsUntilInterrupted).
  std::filesystem::path coreDocumentCopy(std::uint32_t pid) const;

  ScopedSimHost host_;
  // No service: nothing a start downloads (core, databases) may come from a demo running nearby.
  ScopedEnv noService_{"TAVRIX_SERVICE_PORT", "9"};
  TempDir programDir_;
  std::shared_ptr<XrayManager> m_;
  HookRecorder hooks_;
};

}  // namespace tavrix::testing
