// The update check, the background staging of a newer build, and the progress the page polls.
#include <chrono>
#include <cmath>
#include <map>
#include <system_error>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "manager/main_page.h"
#include "manager/page_events.h"
#include "manager/traffic_stats.h"
#include "manager/xray_manager.h"
#include "net/service_endpoints.h"
#include "platform/files.h"
#include "profile/build_profile.h"
#include "update/package_download.h"
#include "update/update_files.h"
#include "update/zip_extract.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

UpdateProgress idleProgress() { return UpdateProgress{}; }

UpdateProgress alreadyStagedProgress() {
  return UpdateProgress{.Status = "ready_to_restart", .Percent = 100, .SpeedStr = "Ожидание перезапуска",
                        .DownloadedStr = "Готово", .TotalStr = "Готово", .IsStaged = true};
}

double percentOf(std::uint64_t received, std::uint64_t total) {
  return std::round(static_cast<double>(received) * 1000.0 / static_cast<double>(total)) / 10.0;
}

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The digests of the installable files found in the unpacked package.
std::map<std::string, std::string> installableFileHashes(const fs::path& filesDir) {
  std::map<std::string, std::string> hashes;
  for (const std::string_view name : kInstallableFiles) {
    const fs::path file = filesDir / name;
    if (platform::fileKind(file) != platform::FileKind::File) continue;
    if (Result<std::string> digest = fileSha256Hex(file)) hashes[std::string(name)] = *digest;
  }
  return hashes;
}

}  // namespace

void XrayManager::withdrawUpdateOffer(const fs::path& exeDir, const fs::path& appDir) {
  {
    std::lock_guard lock(mu);
    latestUpdateSha256.clear();
  }
  if (discardStagedUpdate(GetSafeStagingDir(exeDir, appDir))) {
    logLine("[AutoUpdate] The staged build is no longer offered by the service's manifest; the staging is deleted.");
  }
}

UpdateInfo XrayManager::CheckForUpdates() {
  const std::int64_t now = unixMillisNow();
  HttpRequest request = manifestRequest(now);
  request.limits = manifestLimits;
  Result<HttpResponse> response = httpRequest(request);
  if (!response || response->status != 200) return {};
  HttpRequest signatureRequest = manifestSignatureRequest(now);
  signatureRequest.limits = manifestLimits;
  Result<HttpResponse> signature = httpRequest(signatureRequest);
  const std::string signatureText = signature && signature->status == 200 ? signature->body : std::string();
  Result<SignedManifest> signedManifest =
      verifySignedManifest(response->body, signatureText, buildProfile().updateSigningKey);
  if (!signedManifest) {
    // Nothing of a refused manifest is used: no offer, no staging, and a staged build waits for
    // a manifest that offers it again.
    const std::string& why = signedManifest.error().message;
    logf("[AutoUpdate] The update manifest was refused: %s", why.c_str());
    withdrawUpdateOffer(exeDir, appDir);
    setUpdateProgress(UpdateProgress{.Status = "error", .Error = why});
    return UpdateInfo{.Error = why};
  }
  const UpdateManifest* manifest = &signedManifest->app;
  if (manifest->versionCode <= currentAppVersion().code) {
    withdrawUpdateOffer(exeDir, appDir);
    std::unique_lock lock(updateMu);
    const std::string& status = updateProgress.Status;
    if (status != "downloading" && status != "installing" && status != "ready_to_restart") updateProgress = idleProgress();
    return {};
  }
  UpdateInfo info{.HasUpdate = true,
                  .Version = manifest->version,
                  .VersionCode = manifest->versionCode,
                  .Changelog = manifest->changelog,
                  .DownloadURL = manifest->downloadUrl,
                  .Download_Url = manifest->downloadUrl,
                  .Sha256 = manifest->sha256};
  std::int64_t skipped = 0;
  bool autoUpdate = false;
  {
    std::lock_guard lock(mu);
    latestUpdateSha256 = manifest->sha256;
    skipped = settings.SkippedVersion;
    autoUpdate = settings.AutoUpdate;
  }
  if (IsUpdateStaged(info.VersionCode)) {
    info.IsStaged = true;
    setUpdateProgress(alreadyStagedProgress());
    notifyUpdateStaged(info.Version, info.VersionCode);
  } else if (autoUpdate) {
    tasks_.go("StageUpdateInBackground", [this, info] {
      StageUpdateInBackground(info.DownloadURL, info.Sha256, info.VersionCode, info.Version);
    });
  }
  info.IsSkipped = skipped == info.VersionCode;
  return info;
}

bool XrayManager::IsUpdateStaged(std::int64_t versionCode) {
  const fs::path staging = GetSafeStagingDir(exeDir, appDir);
  Result<std::string> text = platform::readFile(staging / kStagedManifestName);
  if (!text) return false;
  Result<StagedManifest> manifest = parseStagedManifest(*text);
  if (!manifest || trim(manifest->sha256).empty() || manifest->fileHashes.empty()) return false;
  if (versionCode >= 1 && versionCode != manifest->versionCode) return false;
  // Only a newer build that the last signed manifest offers counts as staged.
  if (manifest->versionCode <= currentAppVersion().code) return false;
  {
    std::lock_guard lock(mu);
    if (!sameDigest(trim(manifest->sha256), trim(latestUpdateSha256))) return false;
  }
  const std::optional<fs::path> executable = packageExecutable(staging / kStagedFilesName);
  if (!executable) return false;
  auto hash = manifest->fileHashes.find(utf8Text(executable->filename()));
  if (hash == manifest->fileHashes.end() || hash->second.empty()) hash = manifest->fileHashes.find("Tavrix.exe");
  return hash != manifest->fileHashes.end() && verifyFileSha256(*executable, hash->second);
}

void XrayManager::StageUpdateInBackground(const std::string& url, const std::string& expectedSha256,
                                          std::int64_t versionCode, const std::string& version) {
  if (!isServiceDownloadUrl(url)) {
    logf("[AutoUpdate] [SEC-03] Rejected untrusted staging URL: %s", url.c_str());
    return;
  }
  if (IsUpdateStaged(versionCode)) {
    setUpdateProgress(alreadyStagedProgress());
    notifyUpdateStaged(version, versionCode);
    return;
  }
  const CancelToken operation = lifetime_.child();
  std::int64_t token = 0;
  {
    std::unique_lock lock(updateMu);
    if (updateProgress.Status == "downloading" || updateProgress.Status == "installing") return;
    updateCancel = operation;
    token = updateStageToken = unixNanosNow();
    updateProgress = UpdateProgress{.Status = "downloading", .SpeedStr = "Подготовка...", .DownloadedStr = "0.0 МБ",
                                    .TotalStr = "Фоновая загрузка..."};
  }
  bool staged = false;
  struct Finish {
    XrayManager& m;
    const CancelToken& operation;
    std::int64_t token;
    const bool& staged;
    ~Finish() {
      operation.cancel();
      std::unique_lock lock(m.updateMu);
      if (m.updateStageToken != token) return;
      m.updateCancel.reset();
      if (!staged && m.updateProgress.Status == "downloading") m.updateProgress = idleProgress();
    }
  } finish{*this, operation, token, staged};

  const fs::path staging = GetSafeStagingDir(exeDir, appDir);
  std::error_code ec;
  fs::create_directories(staging, ec);
  const fs::path package = staging / strf("staged_%lld.zip", static_cast<long long>(unixNanosNow()));
  Result<HttpRequest> request = packageRequest(url, false);
  if (!request) {
    logf("[AutoUpdate] Staging request failed: %s", request.error().message.c_str());
    return;
  }
  request->limits = packageLimits;
  request->cancel = operation;
  const PackageDownload download = downloadPackage(*request, package, [this, token](std::uint64_t got, std::uint64_t total) {
    if (total == 0) return;
    std::unique_lock lock(updateMu);
    if (updateStageToken != token || updateProgress.Status != "downloading") return;
    updateProgress = UpdateProgress{.Status = "downloading", .Percent = percentOf(got, total),
                                    .Downloaded = static_cast<std::int64_t>(got), .Total = static_cast<std::int64_t>(total),
                                    .SpeedStr = "Фоновое скачивание...", .DownloadedStr = formatMB(got),
                                    .TotalStr = formatMB(total)};
  });
  struct PackageRemover {
    fs::path path;
    ~PackageRemover() { (void)platform::deleteFile(path); }
  } removePackage{package};
  switch (download.failure) {
    case PackageDownload::Failure::None:
      break;
    case PackageDownload::Failure::Status:
      logf("[AutoUpdate] Staging server returned HTTP %ld", download.status);
      return;
    case PackageDownload::Failure::Transport:
      logf("[AutoUpdate] Staging download failed: %s", download.error.c_str());
      return;
    default:
      return;  // cancelled, or the package file could not be written: nothing to report
  }
  if (trim(expectedSha256).empty() || !sameDigest(trim(expectedSha256), download.sha256)) {
    logf("[AutoUpdate] Staging SHA-256 mismatch: expected %s, got %s", expectedSha256.c_str(), download.sha256.c_str());
    return;
  }
  const fs::path filesDir = staging / kStagedFilesName;
  fs::remove_all(filesDir, ec);
  fs::create_directories(filesDir, ec);
  if (Result<void> unzipped = unzipFile(package, filesDir); !unzipped) {
    logf("[AutoUpdate] Staging unzip failed: %s", unzipped.error().message.c_str());
    fs::remove_all(filesDir, ec);
    return;
  }
  StagedManifest manifest{.fileHashes = installableFileHashes(filesDir),
                          .sha256 = toLowerAscii(download.sha256),
                          .stagedAt = unixMillisNow() / 1000,
                          .version = version,
                          .versionCode = versionCode};
  if (!manifest.fileHashes.contains("Tavrix.exe") && !manifest.fileHashes.contains("tavrix.exe")) {
    logf("[AutoUpdate] The package of version %s holds no Tavrix.exe; not staged.", version.c_str());
    fs::remove_all(filesDir, ec);
    return;
  }
  const fs::path ready = staging / kStagedManifestName;
  const fs::path readyTmp = platform::withSuffix(ready, ".tmp");
  if (!platform::writeFile(readyTmp, stagedManifestText(manifest)) || !platform::replaceFile(readyTmp, ready)) {
    logf("[AutoUpdate] Could not record the staged manifest in %s", utf8Text(staging).c_str());
    (void)platform::deleteFile(readyTmp);
    fs::remove_all(filesDir, ec);
    return;
  }
  staged = true;
  const std::string received = formatMB(download.received);
  setUpdateProgress(UpdateProgress{.Status = "ready_to_restart", .Percent = 100, .SpeedStr = "Готово к перезапуску",
                                   .DownloadedStr = received, .TotalStr = received, .IsStaged = true});
  logf("[AutoUpdate] Version %s (build %lld) staged and verified. Ready for seamless restart.", version.c_str(),
       static_cast<long long>(versionCode));
  notifyUpdateStaged(version, versionCode);
}

void XrayManager::notifyUpdateStaged(const std::string& version, std::int64_t versionCode) {
  // A JSON string literal is a valid, escaped script string literal.
  runMainPageScript(pageEventScript(PageEvent::UpdateStaged, {Json(version).dump(), std::to_string(versionCode)}) + ";");
}

void XrayManager::SkipVersion(std::int64_t versionCode) {
  std::lock_guard lock(mu);
  settings.SkippedVersion = versionCode;
  saveSettings();
}

void XrayManager::CancelUpdate() {
  std::unique_lock lock(updateMu);
  if (updateCancel) updateCancel->cancel();
  updateCancel.reset();
  updateProgress = idleProgress();
}

UpdateProgress XrayManager::GetUpdateProgress() {
  std::shared_lock lock(updateMu);
  return updateProgress;
}

void XrayManager::setUpdateProgress(UpdateProgress progress) {
  std::unique_lock lock(updateMu);
  updateProgress = std::move(progress);
}

}  // namespace tavrix
