// The core's files: the core executable, the routing databases and the Wintun library. Local
// copies are preferred; the service is asked only for what no local folder holds.
#include <array>
#include <exception>
#include <functional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/process.h"
#include "net/service_endpoints.h"
#include "update/downloader.h"
#include "update/geodata.h"
#include "update/zip_extract.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 2> kGeoFiles{"geoip.dat", "geosite.dat"};
constexpr const char* kWintunName = "wintun.dll";
constexpr const char* kCoreName = "xray.exe";
constexpr const char* kCoreArchiveName = "tavrix.zip";
constexpr const char* kCoreArchiveLocalName = "xray_core.zip";

std::string coreFileUrl(std::string_view name) { return coreBaseUrl() + "/" + std::string(name); }

bool samePath(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Copies the first usable candidate to target; true when one was copied.
bool copyFirstLocal(const std::vector<fs::path>& candidates, const fs::path& target, bool programImage) {
  for (const fs::path& candidate : candidates) {
    if (candidate.empty() || samePath(candidate, target) || !platform::isNonEmptyFile(candidate)) continue;
    if (programImage && !checkProgramImage(candidate)) {
      logf("Local copy %s is not a valid program image; skipped", utf8Text(candidate).c_str());
      continue;
    }
    if (Result<void> copied = platform::copyFile(candidate, target); copied) {
      logf("Copied %s to %s", utf8Text(candidate.filename()).c_str(), utf8Text(target).c_str());
      return true;
    } else {
      logf("Copy of %s to %s failed: %s", utf8Text(candidate).c_str(), utf8Text(target).c_str(), copied.error().message.c_str());
    }
  }
  return false;
}

template <class Fn>
auto recovered(const char* name, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logf("RECOVERED panic in %s: %s", name, e.what());
  } catch (...) {
    logf("RECOVERED panic in %s: unknown fault", name);
  }
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R(fail(strf("внутренняя ошибка в %s; повторите попытку", name)));
  }
}

}  // namespace

Result<void> XrayManager::downloadFile(const std::string& url, const fs::path& dest,
                                       std::function<void(std::uint64_t, std::uint64_t)> onProgress) {
  DownloadOptions options;
  options.onProgress = std::move(onProgress);
  options.cancel = lifetime_.child();
  return downloadCoreFile(url, dest, options);
}

void XrayManager::ensureGeodataAssets() {
  recovered("ensureGeodataAssets", [&] {
    for (const char* name : kGeoFiles) {
      const fs::path target = appDir / name;
      if (!platform::isFileMissingOrEmpty(target)) continue;
      if (copyFirstLocal({exeDir / name, xrayBinPath.parent_path() / name, appDataDir / name}, target, false)) continue;
      logf("Asset %s missing locally, downloading from %s/%s...", name, coreBaseUrl().c_str(), name);
      if (Result<void> done = downloadFile(coreFileUrl(name), target); !done) {
        logf("Download of %s failed: %s", name, done.error().message.c_str());
      }
    }
  });
}

void XrayManager::EnsureCoreBinaries() {
  std::lock_guard lock(coreMu);
  recovered("EnsureCoreBinaries", [&] {
    ensureGeodataAssets();

    // The databases and the Wintun library in both folders, so either layout finds them.
    for (const char* name : {kGeoFiles[0], kGeoFiles[1], kWintunName}) {
      const fs::path inApp = appDir / name;
      const fs::path inExe = exeDir / name;
      if (platform::isFileMissingOrEmpty(inApp)) {
        if (platform::isNonEmptyFile(inExe)) {
          (void)platform::copyFile(inExe, inApp);
        } else {
          (void)downloadFile(coreFileUrl(name), inApp);
        }
      }
      if (!samePath(inApp, inExe) && platform::isFileMissingOrEmpty(inExe) && platform::isNonEmptyFile(inApp)) (void)platform::copyFile(inApp, inExe);
    }

    // The core itself: another local copy first, then the service, then the service's archive.
    std::error_code ec;
    if (!fs::exists(xrayBinPath, ec)) {
      const bool copied = copyFirstLocal({exeDir / kCoreName, appDir / kCoreName}, xrayBinPath, true);
      if (!copied) {
        if (Result<void> done = downloadFile(coreFileUrl(kCoreName), xrayBinPath); !done) {
          logf("Download of %s failed: %s; trying %s", kCoreName, done.error().message.c_str(), kCoreArchiveName);
          const fs::path archive = appDir / kCoreArchiveLocalName;
          if (downloadFile(coreFileUrl(kCoreArchiveName), archive)) {
            if (Result<void> unpacked = unzipFile(archive, appDir); !unpacked) {
              logf("Extraction of %s failed: %s", utf8Text(archive).c_str(), unpacked.error().message.c_str());
            }
            fs::remove(archive, ec);
            // The archive unpacks into appDir; the core may be expected next to the program.
            if (!fs::exists(xrayBinPath, ec)) copyFirstLocal({appDir / kCoreName}, xrayBinPath, true);
          }
        }
      }
    }

    // Wintun next to the core.
    const fs::path besideCore = xrayBinPath.parent_path() / kWintunName;
    if (platform::isFileMissingOrEmpty(besideCore)) {
      if (platform::isNonEmptyFile(exeDir / kWintunName)) {
        (void)copyFirstLocal({exeDir / kWintunName}, besideCore, false);
      } else if (!platform::isUserAnAdmin()) {
        (void)copyFirstLocal({appDir / kWintunName}, besideCore, false);
      }
    }
  });
}

Result<void> XrayManager::ensureWintunDll() {
  return recovered("ensureWintunDll", [&]() -> Result<void> {
    const fs::path target = xrayBinPath.parent_path() / kWintunName;
    if (platform::isNonEmptyFile(target)) return ok();

    std::vector<fs::path> candidates{exeDir / kWintunName};
    if (!platform::isUserAnAdmin()) {
      candidates.push_back(appDir / kWintunName);
      candidates.push_back(appDataDir / kWintunName);
    }
    for (const fs::path& candidate : candidates) {
      if (samePath(candidate, target) || !platform::isNonEmptyFile(candidate)) continue;
      if (platform::copyFile(candidate, target)) {
        logf("Copied wintun.dll to xray directory: %s", utf8Text(target).c_str());
        return ok();
      }
    }

    logf("Downloading missing wintun.dll from CoreBaseURL...");
    Result<void> done = downloadFile(coreFileUrl(kWintunName), target);
    if (done && platform::isNonEmptyFile(target)) {
      logf("Successfully downloaded wintun.dll to xray directory");
      return ok();
    }
    if (!done) logf("Download of wintun.dll failed: %s", done.error().message.c_str());
    return fail("wintun.dll not found in installation or application directory");
  });
}

Result<Json> XrayManager::UpdateGeoDatabases() {
  std::lock_guard lock(coreMu);
  return recovered("UpdateGeoDatabases", [&]() -> Result<Json> {
    const fs::path geoipTmp = appDir / "geoip.dat.tmp";
    const fs::path geositeTmp = appDir / "geosite.dat.tmp";
    const auto removeTemps = [&] {
      (void)platform::deleteFile(geoipTmp);
      (void)platform::deleteFile(geositeTmp);
    };
    // Whatever happens below, no temporary database stays behind.
    struct Cleanup {
      std::function<void()> fn;
      ~Cleanup() { fn(); }
    } cleanup{removeTemps};
    removeTemps();

    if (Result<void> done = downloadFile(coreFileUrl("geoip.dat"), geoipTmp); !done) {
      return fail("ошибка загрузки geoip.dat: " + done.error().message);
    }
    if (Result<void> done = downloadFile(coreFileUrl("geosite.dat"), geositeTmp); !done) {
      return fail("ошибка загрузки geosite.dat: " + done.error().message);
    }
    if (!validateGeoDat(geoipTmp, kMinGeoIpBytes)) return fail("невалидный файл geoip.dat (поврежден или заглушка)");
    if (!validateGeoDat(geositeTmp, kMinGeoSiteBytes)) {
      return fail("невалидный файл geosite.dat (поврежден или заглушка)");
    }

    const std::array<std::pair<const fs::path*, const char*>, 2> replacements{
        {{&geoipTmp, "geoip.dat"}, {&geositeTmp, "geosite.dat"}}};
    for (const auto& [tmp, name] : replacements) {
      if (Result<void> placed = platform::atomicReplaceFile(*tmp, appDir / name); !placed) {
        return fail(strf("не удалось обновить %s: %s", name, placed.error().message.c_str()));
      }
      if (!exeDir.empty() && !samePath(exeDir, appDir)) (void)platform::copyFile(appDir / name, exeDir / name);
    }

    bool running = false;
    {
      std::lock_guard stateLock(mu);
      running = isRunning;
    }
    if (running) {
      // The running core picks the new files up.
      logf("HotReloadRouting triggered after Geo-databases update");
      startHotReloadTask();
    }
    return Json{{"success", true}, {"message", "Базы GeoIP и Geosite успешно обновлены"}};
  });
}

}  // namespace tavrix
