// The anonymous install ping: at most once every four hours, an id derived from the machine (so
// that a reinstall keeps it), the version and the platform go to the service. Nothing else is
// sent and the answer is dropped.
#include "diagnostics/install_ping.h"

#include <chrono>

#include "common/app_version.h"
#include "manager/xray_manager.h"
#include "net/service_endpoints.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tavrix {

namespace {

constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::size_t kMinMachineGuidLength = 16;
constexpr std::size_t kIdHexDigits = 16;  // the first 8 bytes of the digest

std::string installIdOf(std::string_view source) { return "pc_" + platform::sha256Hex(source).substr(0, kIdHexDigits); }

}  // namespace

std::string getStablePCInstallID() {
  Result<std::string> guid = platform::regGetString(platform::Hive::LocalMachine, kCryptographyKey, "MachineGuid");
  if (guid && guid->size() >= kMinMachineGuidLength) return installIdOf(*guid);
  const std::string host = platform::computerHostName().value_or("");
  const std::string user = platform::getEnv("USERNAME").value_or("");
  return installIdOf(host + "_" + user);
}

void XrayManager::sendAnonymousPing() {
  InstallPingFields fields;
  {
    std::lock_guard lock(mu);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(installPingClock().time_since_epoch()).count();
    if (now - settings.LastPingTS < kInstallPingSpacingSeconds) return;
    if (settings.AnonInstallID.empty() || settings.AnonInstallID.starts_with(kLegacyInstallIdPrefix)) {
      settings.AnonInstallID = getStablePCInstallID();
    }
    settings.LastPingTS = now;
    saveSettings();
    fields.id = settings.AnonInstallID;
  }
  fields.version = std::string(kAppVersion);
  fields.versionCode = kAppBuildNumber;
  fields.os = "Windows (AMD64)";
  fields.machine = "Windows x64 Desktop";
  tasks_.go("sendAnonymousPing", [request = installPingRequest(fields)] {
    // The outcome does not matter: the next ping is due in four hours either way.
    (void)httpRequest(request);
  });
}

}  // namespace tavrix
