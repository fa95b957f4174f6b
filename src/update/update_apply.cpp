// The interactive update (download, verify, install in place) and the restart through the
// supervisor instance that a staged update needs.
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "manager/traffic_stats.h"
#include "manager/xray_manager.h"
#include "net/service_endpoints.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "update/package_download.h"
#include "update/update_apply.h"
#include "update/update_files.h"
#include "update/zip_extract.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// A package smaller than this is not a whole build.
constexpr std::uint64_t kMinPackageBytes = 1'048'576;
constexpr int kShowNormal = 1;

UpdateProgress stageRecord(const char* status, const char* text, const std::string& size) {
  return UpdateProgress{.Status = status, .Percent = 100, .SpeedStr = text, .DownloadedStr = size, .TotalStr = size};
}

// The folder the package is unpacked into: next to the executable when the process is elevated
// and may write there, else the temporary folder.
fs::path extractionDir(const fs::path& installDir) {
  const std::string name = strf("_tavrix_extracted_%lld", static_cast<long long>(unixNanosNow()));
  if (platform::isUserAnAdmin()) {
    const fs::path probe = installDir / ".upd_acl_probe";
    if (platform::writeFilePrivate(probe, "1")) {
      (void)platform::deleteFile(probe);
      return installDir / name;
    }
  }
  return platform::tempFolder() / name;
}

// The previous copy's name: ".old", or ".old.N" when an existing ".old" cannot be deleted.
fs::path previousCopyName(const fs::path& file) {
  const fs::path old = platform::withSuffix(file, ".old");
  if (!platform::deleteFile(old) && platform::fileKind(old) != platform::FileKind::Missing) return numberedOldName(file);
  return old;
}

void installDependencies(const fs::path& extracted, const fs::path& installDir) {
  for (const std::string_view name : kDependencyFiles) {
    const fs::path fresh = extracted / name;
    if (platform::fileKind(fresh) != platform::FileKind::File) continue;
    const fs::path installed = installDir / name;
    if (name == "xray.exe" || name == "wintun.dll") (void)platform::renameFile(installed, previousCopyName(installed));
    if (Result<void> copied = platform::copyFile(fresh, installed); !copied) {
      logf("[Update] Failed to copy dependency %.*s: %s", static_cast<int>(name.size()), name.data(),
           copied.error().message.c_str());
    }
  }
}

}  // namespace

void RelaunchAppAfterUpdate(const fs::path& executable, const fs::path& directory, const UpdateHooks& hooks,
                            const UpdateTimings& timings) {
  const std::string pid = std::to_string(platform::currentProcessId());
  if (Result<void> started = platform::startProgramHidden(executable, {"--supervisor", pid}, directory); !started) {
    logf("[Update] Could not start the update supervisor (%s); starting the program elevated instead.",
         started.error().message.c_str());
    platform::shellExecute(0, "runas", utf8Text(executable), "", utf8Text(directory), kShowNormal);
  }
  std::this_thread::sleep_for(timings.beforeExit);
  if (hooks.beginGracefulAppExit) hooks.beginGracefulAppExit();
}

Result<void> XrayManager::RestartAndApplyUpdate() {
  Result<fs::path> program = platform::programPath();
  if (!program) return std::unexpected(program.error());
  if (updateHooks.stopConnectionKeepingKillSwitch) updateHooks.stopConnectionKeepingKillSwitch();
  std::this_thread::sleep_for(updateTimings.afterConnectionStop);
  RelaunchAppAfterUpdate(*program, program->parent_path(), updateHooks, updateTimings);
  return ok();
}

Result<void> XrayManager::PerformUpdate(const std::string& url) {
  if (IsUpdateStaged(0)) {
    setUpdateProgress(UpdateProgress{.Status = "installing", .Percent = 100, .SpeedStr = "Применение обновления...",
                                     .DownloadedStr = "Готово", .TotalStr = "Готово", .IsStaged = true});
    return RestartAndApplyUpdate();
  }
  // Every failure: the log line, then the user's message as the error and in the progress.
  auto failWith = [this](const std::string& message) -> Result<void> {
    setUpdateProgress(UpdateProgress{.Status = "error", .Error = message});
    return fail(message);
  };
  if (!isServiceDownloadUrl(url)) {
    logf("[Update] Untrusted download URL: %s", url.c_str());
    return failWith("Недопустимый источник обновления [SEC-03]");
  }
  // The package's digest comes from the last manifest whose signature was verified.
  std::string expected;
  {
    std::lock_guard lock(mu);
    expected = trim(latestUpdateSha256);
  }
  if (expected.empty()) {
    logLine("SECURITY ALERT: no signed manifest offers an update; nothing is downloaded.");
    return failWith("Обновление не предлагается подписанным манифестом сервиса: проверьте обновления снова [SEC-01]");
  }
  Result<fs::path> program = platform::programPath();
  if (!program) {
    logf("[Update] Executable path detection failed: %s", program.error().message.c_str());
    return failWith("Ошибка файловой системы [FS-01]");
  }
  const fs::path executable = *program;
  const fs::path installDir = executable.parent_path();
  const fs::path package = platform::tempFolder() / strf("tavrix_update_%lld.zip", static_cast<long long>(unixNanosNow()));

  const CancelToken operation = CancelToken::background().child();
  std::int64_t token = 0;
  {
    std::unique_lock lock(updateMu);
    if (updateCancel) updateCancel->cancel();  // a running background staging gives way
    updateCancel = operation;
    token = updateStageToken = unixNanosNow();
    updateProgress = UpdateProgress{.Status = "downloading", .SpeedStr = "Подключение к серверу...",
                                    .DownloadedStr = "0.0 МБ", .TotalStr = "Оценка..."};
  }
  fs::path extracted;
  struct Cleanup {
    XrayManager& m;
    const CancelToken& operation;
    std::int64_t token;
    const fs::path& package;
    const fs::path& extracted;
    ~Cleanup() {
      operation.cancel();
      (void)platform::deleteFile(package);
      std::error_code ec;
      if (!extracted.empty()) fs::remove_all(extracted, ec);
      std::unique_lock lock(m.updateMu);
      if (m.updateStageToken == token) m.updateCancel.reset();
    }
  } cleanup{*this, operation, token, package, extracted};

  Result<HttpRequest> request = packageRequest(url, true);
  if (!request) {
    logf("[Update] Request creation failed: %s", request.error().message.c_str());
    return failWith("Сбой формирования запроса [NET-01]");
  }
  request->limits = packageLimits;
  request->cancel = operation;

  // The speed is measured over a window that starts again every 0.35 s or more.
  SteadyClock::time_point windowStart = SteadyClock::now();
  SteadyClock::time_point lastRecord{};
  std::uint64_t windowStartBytes = 0;
  const PackageDownload download = downloadPackage(*request, package, [&](std::uint64_t got, std::uint64_t total) {
    const auto now = SteadyClock::now();
    if (now - lastRecord <= std::chrono::milliseconds(150)) return;
    lastRecord = now;
    const double window = std::chrono::duration<double>(now - windowStart).count();
    const double speed = window > 0.05 ? static_cast<double>(got - windowStartBytes) / window : 0;
    if (window >= 0.35) {
      windowStart = now;
      windowStartBytes = got;
    }
    const double percent = total > 0 ? std::min(99.0, std::round(static_cast<double>(got) * 1000.0 / total) / 10.0) : 0;
    std::unique_lock lock(updateMu);
    if (updateStageToken != token) return;
    updateProgress = UpdateProgress{.Status = "downloading", .Percent = percent, .Downloaded = static_cast<std::int64_t>(got),
                                    .Total = static_cast<std::int64_t>(total), .SpeedStr = formatSpeed(speed),
                                    .DownloadedStr = formatMB(got), .TotalStr = total > 0 ? formatMB(total) : "28 МБ"};
  });
  switch (download.failure) {
    case PackageDownload::Failure::None:
      break;
    case PackageDownload::Failure::Cancelled:
      setUpdateProgress(UpdateProgress{});
      return ok();
    case PackageDownload::Failure::Transport:
      logf("[Update] Download network error: %s", download.error.c_str());
      return failWith("Сбой загрузки обновления [NET-01]");
    case PackageDownload::Failure::Status:
      logf("[Update] Server returned HTTP %ld for %s", download.status, url.c_str());
      return failWith(strf("Сервер вернул ошибку %ld [NET-02]", download.status));
    case PackageDownload::Failure::CreateFile:
      logf("[Update] Temp file creation failed: %s", download.error.c_str());
      return failWith("Сбой записи временного файла [FS-02]");
    case PackageDownload::Failure::Write:
      logf("[Update] Write failed: %s", download.error.c_str());
      return failWith("Ошибка записи обновления [FS-02]");
  }
  if (download.received < kMinPackageBytes) {
    logf("Update download truncated: %llu bytes", static_cast<unsigned long long>(download.received));
    return failWith("Неполная загрузка пакета [NET-03]");
  }
  const std::string size = formatMB(download.received);
  setUpdateProgress(UpdateProgress{.Status = "verifying", .Percent = 100, .Downloaded = static_cast<std::int64_t>(download.received),
                                   .Total = static_cast<std::int64_t>(download.received),
                                   .SpeedStr = "Проверка целостности...", .DownloadedStr = size, .TotalStr = size});
  logf("Update download completed. Computed SHA-256: %s, expected: %s", download.sha256.c_str(), expected.c_str());
  if (!sameDigest(download.sha256, expected)) {
    logf("SECURITY ALERT: SHA-256 mismatch! Expected: %s, got: %s", expected.c_str(), download.sha256.c_str());
    return failWith("Сбой проверки целостности [SEC-02]");
  }
  logLine("SHA-256 integrity verified successfully!");
  setUpdateProgress(stageRecord("extracting", "Распаковка компонентов...", size));

  extracted = extractionDir(installDir);
  std::error_code ec;
  fs::remove_all(extracted, ec);
  if (Result<void> unzipped = unzipFile(package, extracted); !unzipped) {
    logf("[Update] Unzip failed: %s", unzipped.error().message.c_str());
    return failWith("Ошибка распаковки архива [FS-03]");
  }
  const std::optional<fs::path> fresh = packageExecutable(extracted);
  if (!fresh) {
    logLine("[Update] Tavrix.exe not found in extracted archive");
    return failWith("Повреждённый архив обновления [FS-03]");
  }
  setUpdateProgress(stageRecord("installing", "Установка и перезапуск...", size));

  const fs::path old = previousCopyName(executable);
  if (Result<void> moved = platform::renameFile(executable, old); !moved) {
    logf("[Update] Rename currentExe to oldExePath failed: %s", moved.error().message.c_str());
    return failWith("Сбой ротации файлов [FS-04]");
  }
  if (Result<void> copied = platform::copyFile(*fresh, executable); !copied) {
    logf("[Update] Copy newExePath to currentExe failed: %s", copied.error().message.c_str());
    (void)platform::renameFile(old, executable);
    return failWith("Сбой установки файла [FS-04]");
  }
  if (updateHooks.stopConnectionKeepingKillSwitch) updateHooks.stopConnectionKeepingKillSwitch();
  std::this_thread::sleep_for(updateTimings.afterConnectionStop);
  installDependencies(extracted, installDir);
  setUpdateProgress(UpdateProgress{.Status = "done", .Percent = 100, .SpeedStr = "Готово!"});
  RelaunchAppAfterUpdate(executable, installDir, updateHooks, updateTimings);
  return ok();
}

}  // namespace tavrix
