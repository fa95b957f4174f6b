#pragma once
// The files of an application update: the manifest the service offers, the staging folder and
// its manifest, digests, the staged installation the supervisor and every start run, and the
// removal of replaced files.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

// The running build's version. A local build reads "version_override.json" next to its program
// file, {"<lower-case SHA-256 of a program file>": {"version": "1.0.186", "version_code": 186}},
// and takes the entry of its own file when there is one (tests mark a copy of the program as a
// newer build this way). A production build always reports its own version.
struct AppVersion {
  std::string text;
  std::int64_t code = 0;
};
const AppVersion& currentAppVersion();
// The override lookup itself, for a given program file and override document.
std::optional<AppVersion> versionOverrideFor(const std::filesystem::path& program, std::string_view overrideText);

// "version.json" of the service: its "pc" member.
struct UpdateManifest {
  std::string version;
  std::int64_t versionCode = 0;
  std::string downloadUrl;
  std::string changelog;
  std::string sha256;
};
Result<UpdateManifest> parseUpdateManifest(std::string_view body);

// The manifest as the service signs it: "version.json" with a detached signature beside it
// ("version.json.sig": the standard base64 of the raw ECDSA P-256 signature r || s of the
// manifest's exact bytes, see platform/signature.h). Besides the update ("pc"), its "core_files"
// object lists the SHA-256 of the core files ("xray.exe", "wintun.dll", "tavrix.zip",
// "geoip.dat", "geosite.dat").
struct SignedManifest {
  UpdateManifest app;
  std::map<std::string, std::string> coreFiles;  // file name -> lower-case hex SHA-256
};
// The user's messages of a refused manifest.
inline constexpr std::string_view kUnsignedManifestMessage = "Обновление отклонено: манифест обновления не подписан [SEC-04]";
inline constexpr std::string_view kBadSignatureMessage =
    "Обновление отклонено: подпись манифеста обновления недействительна [SEC-04]";
// Checks the signature of the body's exact bytes against the public key (base64 of X || Y), then
// reads it. The error's text is the user's message.
Result<SignedManifest> verifySignedManifest(std::string_view body, std::string_view signatureText,
                                            std::string_view publicKeyBase64);

// "ready.json" of the staging folder. Its text has the keys in byte order, file names too.
struct StagedManifest {
  std::map<std::string, std::string> fileHashes;  // file name -> lower-case hex SHA-256
  std::string sha256;                             // the package's
  std::int64_t stagedAt = 0;                      // Unix seconds
  std::string version;
  std::int64_t versionCode = 0;
};
Result<StagedManifest> parseStagedManifest(std::string_view text);
std::string stagedManifestText(const StagedManifest& manifest);

inline constexpr std::string_view kStagedManifestName = "ready.json";
inline constexpr std::string_view kStagedFilesName = "files";
// The files an update may install, in the order they are looked for.
inline constexpr std::array<std::string_view, 6> kInstallableFiles{"Tavrix.exe", "tavrix.exe", "xray.exe",
                                                                   "geoip.dat",  "geosite.dat", "wintun.dll"};
// The files installed with the executable, in order.
inline constexpr std::array<std::string_view, 4> kDependencyFiles{"xray.exe", "geoip.dat", "geosite.dat", "wintun.dll"};

// "_staging" in exeDir when it can be created there and written to, else "staging" in appDir
// (not created here).
std::filesystem::path GetSafeStagingDir(const std::filesystem::path& exeDir, const std::filesystem::path& appDir);
// Deletes the staging's record and files; true when a record was there.
bool discardStagedUpdate(const std::filesystem::path& staging);
// Lower-case hex SHA-256 of a file's bytes.
Result<std::string> fileSha256Hex(const std::filesystem::path& path);
// Whether the file's digest equals the expected one (trimmed, any letter case); false for an
// empty expectation or a file that cannot be read.
bool verifyFileSha256(const std::filesystem::path& path, std::string_view expected);
// Hex digests compared without letter case.
bool sameDigest(std::string_view a, std::string_view b);
// The new executable in an unpacked package: "Tavrix.exe", else "tavrix.exe"; nullopt for neither.
std::optional<std::filesystem::path> packageExecutable(const std::filesystem::path& filesDir);
// A unique name "<file>.old.<Unix nanoseconds>" for a previous copy whose ".old" is taken.
std::filesystem::path numberedOldName(const std::filesystem::path& file);
// Unix nanoseconds now (names of packages and previous copies).
std::int64_t unixNanosNow();

// The staged installation. `stopAfter` (tests) is asked after each step of the replacement with
// the step's name; true ends the installation there, as a crash would.
struct StagedInstallOptions {
  std::function<bool(std::string_view step)> stopAfter;
};
// Installs a verified staging into exeDir (empty: the program's folder) and returns true when it
// did. A staging whose executable fails its digest is deleted; one whose copy failed is kept for
// the next start. A replacement interrupted earlier is completed or undone first, so that a
// "Tavrix.exe" is always there.
bool ApplyPendingStagedUpdate(std::filesystem::path exeDir, std::filesystem::path appDir,
                              const StagedInstallOptions& options = {});

// Deletes every file of the folder whose name contains ".old" or ends with ".tmp"; folders and
// errors are left alone.
void cleanupOldBinaries(const std::filesystem::path& directory);

// The whole run of a "--supervisor PID" instance: waits for that process, installs the staged
// update, starts the program again (elevated) and returns.
struct SupervisorTimings {
  std::chrono::milliseconds processWait{10000};
  std::chrono::milliseconds settle{500};
};
void runUpdateSupervisor(std::string_view pidText, const SupervisorTimings& timings = {});

}  // namespace tavrix
