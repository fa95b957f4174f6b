#include "update/update_files.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/app_version.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/signature.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace fs = std::filesystem;
using platform::FileKind;

namespace {

constexpr std::string_view kInstalledExecutable = "Tavrix.exe";
constexpr std::string_view kVersionOverrideFile = "version_override.json";
constexpr std::size_t kHashBlock = 131'072;
constexpr int kShowNormal = 1;

bool isFile(const fs::path& path) { return platform::fileKind(path) == FileKind::File; }

void removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integerMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The copy that will become the executable, written beside it before the old one moves aside,
// so that the executable's name is without a file only between two renames.
fs::path incomingName(const fs::path& target) { return platform::withSuffix(target, ".new.tmp"); }

// The most recent previous copy of `target`: ".old", else the ".old.N" with the largest N.
std::optional<fs::path> latestOldCopy(const fs::path& target) {
  const fs::path plain = platform::withSuffix(target, ".old");
  if (isFile(plain)) return plain;
  const std::string prefix = utf8Text(target.filename()) + ".old.";
  std::optional<fs::path> best;
  long long bestNumber = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = utf8Text(entry.path().filename());
    if (!startsWith(name, prefix)) continue;
    long long number = 0;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (err == std::errc() && end == digits.data() + digits.size() && number > bestNumber) {
      bestNumber = number;
      best = entry.path();
    }
  }
  return best;
}

// A replacement interrupted between moving the old executable aside and moving the new one in
// left no executable: the previous copy goes back, and the staging (still recorded) is installed
// again afterwards.
void restoreMissingExecutable(const fs::path& target) {
  if (platform::fileKind(target) != FileKind::Missing) return;
  const std::optional<fs::path> old = latestOldCopy(target);
  if (!old) return;
  if (auto restored = platform::renameFile(*old, target); restored) {
    logf("[AutoUpdate] Restored %s from %s after an interrupted update.", utf8Text(target).c_str(),
         utf8Text(old->filename()).c_str());
  } else {
    logf("[AutoUpdate] Could not restore %s: %s", utf8Text(target).c_str(), restored.error().message.c_str());
  }
  (void)platform::deleteFile(incomingName(target));
}

bool stopHere(const StagedInstallOptions& options, std::string_view step) {
  return options.stopAfter && options.stopAfter(step);
}

// Moves the installed executable aside: to ".old" (a previous ".old" deleted first), or to a
// numbered ".old.N" when that name stays taken. The name used, or nothing when it could not move.
std::optional<fs::path> moveAside(const fs::path& target) {
  const fs::path old = platform::withSuffix(target, ".old");
  (void)platform::deleteFile(old);
  if (platform::renameFile(target, old)) return old;
  const fs::path numbered = numberedOldName(target);
  if (platform::renameFile(target, numbered)) return numbered;
  return std::nullopt;
}

// Installs the dependency files of the staging whose digests match their entries.
void installStagedDependencies(const fs::path& filesDir, const fs::path& exeDir, const StagedManifest& manifest) {
  for (const std::string_view name : kDependencyFiles) {
    const fs::path staged = filesDir / name;
    if (!isFile(staged)) continue;
    const auto hash = manifest.fileHashes.find(std::string(name));
    if (hash == manifest.fileHashes.end() || !verifyFileSha256(staged, hash->second)) {
      logf("[AutoUpdate] Skipped staged %.*s: its SHA-256 does not match the staged manifest.",
           static_cast<int>(name.size()), name.data());
      continue;
    }
    const fs::path installed = exeDir / name;
    if (name == "xray.exe") {
      const fs::path old = platform::withSuffix(installed, ".old");
      (void)platform::deleteFile(old);
      (void)platform::renameFile(installed, old);
    }
    if (auto copied = platform::copyFile(staged, installed); !copied) {
      logf("[AutoUpdate] Could not install %.*s: %s", static_cast<int>(name.size()), name.data(),
           copied.error().message.c_str());
    }
  }
}

// The replacement of the executable by the verified staged one. False when the executable stayed
// as it was.
bool replaceExecutable(const fs::path& staged, const std::string& expected, const fs::path& target,
                       const StagedInstallOptions& options, bool& stopped) {
  const fs::path incoming = incomingName(target);
  if (auto copied = platform::copyFile(staged, incoming); !copied) {
    logf("[AutoUpdate] Could not copy the staged executable: %s", copied.error().message.c_str());
    return false;
  }
  // The copy is checked too: nothing but the verified bytes takes the executable's name.
  if (!verifyFileSha256(incoming, expected)) {
    logf("[AutoUpdate] The copy of the staged executable does not match its SHA-256; not installed.");
    (void)platform::deleteFile(incoming);
    return false;
  }
  if ((stopped = stopHere(options, "prepared"))) return false;
  const bool hadExecutable = platform::fileKind(target) != FileKind::Missing;
  std::optional<fs::path> old;
  if (hadExecutable) {
    old = moveAside(target);
    if (!old) {
      logf("[AutoUpdate] Could not move %s aside; the update waits for the next start.", utf8Text(target).c_str());
      (void)platform::deleteFile(incoming);
      return false;
    }
    if ((stopped = stopHere(options, "moved-aside"))) return false;
  }
  if (auto placed = platform::renameFile(incoming, target); !placed) {
    logf("[AutoUpdate] Could not put the new executable in place: %s", placed.error().message.c_str());
    if (old) (void)platform::renameFile(*old, target);
    (void)platform::deleteFile(incoming);
    return false;
  }
  stopped = stopHere(options, "installed");
  return true;
}

}  // namespace

std::optional<AppVersion> versionOverrideFor(const fs::path& program, std::string_view overrideText) {
  Result<Json> doc = parseJson(overrideText);
  if (!doc || !doc->is_object()) return std::nullopt;
  Result<std::string> digest = fileSha256Hex(program);
  if (!digest) return std::nullopt;
  const auto entry = doc->find(*digest);
  if (entry == doc->end() || !entry->is_object()) return std::nullopt;
  AppVersion version{stringMember(*entry, "version"), integerMember(*entry, "version_code")};
  if (version.text.empty() || version.code <= 0) return std::nullopt;
  return version;
}

const AppVersion& currentAppVersion() {
  static const AppVersion version = [] {
    AppVersion own{std::string(kAppVersion), kAppBuildNumber};
    if (!buildProfile().developerAids) return own;
    Result<fs::path> program = platform::programPath();
    if (!program) return own;
    Result<std::string> text = platform::readFile(program->parent_path() / kVersionOverrideFile);
    if (!text) return own;
    return versionOverrideFor(*program, *text).value_or(own);
  }();
  return version;
}

Result<UpdateManifest> parseUpdateManifest(std::string_view body) {
  Result<Json> doc = parseJson(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("the update manifest is not a JSON object");
  const auto pc = doc->find("pc");
  if (pc == doc->end() || !pc->is_object()) return fail("the update manifest has no \"pc\" object");
  const auto code = pc->find("version_code");
  if (code != pc->end() && !code->is_number_integer()) return fail("\"version_code\" of the update manifest is not an integer");
  for (const char* key : {"version", "download_url", "changelog", "sha256"}) {
    const auto member = pc->find(key);
    if (member != pc->end() && !member->is_string()) return fail(strf("\"%s\" of the update manifest is not a string", key));
  }
  return UpdateManifest{.version = stringMember(*pc, "version"),
                        .versionCode = integerMember(*pc, "version_code"),
                        .downloadUrl = stringMember(*pc, "download_url"),
                        .changelog = stringMember(*pc, "changelog"),
                        .sha256 = stringMember(*pc, "sha256")};
}

Result<SignedManifest> verifySignedManifest(std::string_view body, std::string_view signatureText,
                                            std::string_view publicKeyBase64) {
  const std::string text = trim(signatureText);
  if (text.empty()) return fail(std::string(kUnsignedManifestMessage));
  Result<std::string> signature = base64Decode(text);
  Result<std::string> key = base64Decode(trim(publicKeyBase64));
  if (!signature || !key || !platform::verifySignature(*key, body, *signature)) return fail(std::string(kBadSignatureMessage));
  Result<UpdateManifest> app = parseUpdateManifest(body);
  if (!app) return fail("Сбой манифеста [SEC-01]: " + app.error().message);
  SignedManifest manifest{.app = std::move(*app)};
  const Json doc = parseJson(body).value();
  if (const auto files = doc.find("core_files"); files != doc.end() && files->is_object()) {
    for (const auto& [name, digest] : files->items()) {
      if (digest.is_string()) manifest.coreFiles[name] = toLowerAscii(trim(digest.get<std::string>()));
    }
  }
  return manifest;
}

Result<StagedManifest> parseStagedManifest(std::string_view text) {
  Result<Json> doc = parseJson(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("the staged manifest is not a JSON object");
  StagedManifest manifest{.sha256 = stringMember(*doc, "sha256"),
                          .stagedAt = integerMember(*doc, "staged_at"),
                          .version = stringMember(*doc, "version"),
                          .versionCode = integerMember(*doc, "version_code")};
  if (const auto hashes = doc->find("file_hashes"); hashes != doc->end() && hashes->is_object()) {
    for (const auto& [name, value] : hashes->items()) {
      if (value.is_string()) manifest.fileHashes[name] = value.get<std::string>();
    }
  }
  return manifest;
}

std::string stagedManifestText(const StagedManifest& manifest) {
  // nlohmann's object keeps its keys sorted by byte value: the order the file is written in.
  Json hashes = Json::object();
  for (const auto& [name, digest] : manifest.fileHashes) hashes[name] = digest;
  return Json{{"file_hashes", hashes},
              {"sha256", manifest.sha256},
              {"staged_at", manifest.stagedAt},
              {"version", manifest.version},
              {"version_code", manifest.versionCode}}
      .dump();
}

fs::path GetSafeStagingDir(const fs::path& exeDir, const fs::path& appDir) {
  if (!exeDir.empty()) {
    const fs::path staging = exeDir / "_staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    const fs::path probe = staging / ".acl_probe";
    if (!ec && platform::writeFilePrivate(probe, "1")) {
      (void)platform::deleteFile(probe);
      return staging;
    }
  }
  return appDir / "staging";
}

bool discardStagedUpdate(const fs::path& staging) {
  const fs::path ready = staging / kStagedManifestName;
  if (platform::fileKind(ready) == FileKind::Missing) return false;
  (void)platform::deleteFile(ready);
  removeTree(staging / kStagedFilesName);
  return true;
}

Result<std::string> fileSha256Hex(const fs::path& path) {
  Result<platform::File> file = platform::openFileForReading(path);
  if (!file) return std::unexpected(file.error());
  platform::Sha256 digest;
  std::vector<char> block(kHashBlock);
  for (;;) {
    Result<std::size_t> n = file->read(std::span(block));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(std::string_view(block.data(), *n));
  }
  const auto bytes = digest.finish();
  return toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool sameDigest(std::string_view a, std::string_view b) { return iequalsAscii(a, b); }

bool verifyFileSha256(const fs::path& path, std::string_view expected) {
  const std::string wanted = trim(expected);
  if (wanted.empty()) return false;
  Result<std::string> actual = fileSha256Hex(path);
  return actual && sameDigest(*actual, wanted);
}

std::optional<fs::path> packageExecutable(const fs::path& filesDir) {
  for (const char* name : {"Tavrix.exe", "tavrix.exe"}) {
    if (isFile(filesDir / name)) return filesDir / name;
  }
  return std::nullopt;
}

std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path numberedOldName(const fs::path& file) {
  return platform::withSuffix(file, strf(".old.%lld", static_cast<long long>(unixNanosNow())));
}

bool ApplyPendingStagedUpdate(fs::path exeDir, fs::path appDir, const StagedInstallOptions& options) {
  if (appDir.empty()) appDir = GetSafeAppDir();
  if (exeDir.empty()) {
    Result<fs::path> program = platform::programPath();
    exeDir = program ? program->parent_path() : appDir;
  }
  const fs::path target = exeDir / kInstalledExecutable;
  restoreMissingExecutable(target);

  const fs::path staging = GetSafeStagingDir(exeDir, appDir);
  const fs::path ready = staging / kStagedManifestName;
  Result<std::string> text = platform::readFile(ready);
  if (!text) {
    std::error_code ec;
    const fs::path appStaging = appDir / "staging";
    if (!fs::equivalent(appStaging, staging, ec)) removeTree(appStaging);
    return false;
  }
  Result<StagedManifest> manifest = parseStagedManifest(*text);
  if (!manifest || trim(manifest->sha256).empty() || manifest->fileHashes.empty()) {
    logLine("[AutoUpdate] The staged manifest is unusable; discarded.");
    (void)platform::deleteFile(ready);
    return false;
  }
  const fs::path filesDir = staging / kStagedFilesName;
  if (manifest->versionCode <= currentAppVersion().code) {
    logf("[AutoUpdate] The staged build %lld is not newer than the running %lld; the staging is deleted.",
         static_cast<long long>(manifest->versionCode), static_cast<long long>(currentAppVersion().code));
    discardStagedUpdate(staging);
    return false;
  }
  const std::optional<fs::path> staged = packageExecutable(filesDir);
  if (!staged) {
    logLine("[AutoUpdate] The staging holds no executable; discarded.");
    (void)platform::deleteFile(ready);
    return false;
  }
  auto hash = manifest->fileHashes.find(utf8Text(staged->filename()));
  if (hash == manifest->fileHashes.end() || trim(hash->second).empty()) hash = manifest->fileHashes.find("Tavrix.exe");
  const std::string expected = hash == manifest->fileHashes.end() ? std::string() : hash->second;
  if (!verifyFileSha256(*staged, expected)) {
    logf("[AutoUpdate] The staged executable of version %s does not match its SHA-256; the staging is deleted.",
         manifest->version.c_str());
    (void)platform::deleteFile(ready);
    removeTree(filesDir);
    return false;
  }

  bool stopped = false;
  if (!replaceExecutable(*staged, expected, target, options, stopped) || stopped) return false;
  installStagedDependencies(filesDir, exeDir, *manifest);
  if (stopHere(options, "dependencies")) return false;
  (void)platform::deleteFile(ready);
  removeTree(filesDir);
  logf("[AutoUpdate] Version %s (build %lld) installed from the staging.", manifest->version.c_str(),
       static_cast<long long>(manifest->versionCode));
  return true;
}

void cleanupOldBinaries(const fs::path& directory) {
  if (directory.empty()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (platform::fileKind(entry.path()) == FileKind::Directory) continue;
    const std::string name = utf8Text(entry.path().filename());
    if (name.find(".old") != std::string::npos || endsWith(name, ".tmp")) (void)platform::deleteFile(entry.path());
  }
}

void runUpdateSupervisor(std::string_view pidText, const SupervisorTimings& timings) {
  std::uint32_t pid = 0;
  const auto [end, err] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (err == std::errc() && end == pidText.data() + pidText.size() && pid > 0) {
    if (!platform::waitForProcessExit(pid, static_cast<std::uint32_t>(timings.processWait.count()))) {
      logf("[Supervisor] Process %u still runs after the wait; installing anyway.", pid);
    }
  }
  std::this_thread::sleep_for(timings.settle);
  // The path is taken before the installation: the running file may be renamed by it.
  Result<fs::path> program = platform::programPath();
  if (!program) return;
  const fs::path directory = program->parent_path();
  if (ApplyPendingStagedUpdate(directory, GetSafeAppDir())) logLine("[Supervisor] Staged update installed.");
  const std::intptr_t started =
      platform::shellExecute(0, "runas", utf8Text(*program), "", utf8Text(directory), kShowNormal);
  if (started <= 32) logf("[Supervisor] Could not start %s: %s", utf8Text(*program).c_str(), platform::lastErrorText().c_str());
}

}  // namespace tavrix
