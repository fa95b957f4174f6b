#pragma once
// Pieces the simulated host's parts share; not for use outside src/platform/sim.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tavrix::sim::detail {

// Texts of the Windows system messages the simulated functions report (FormatMessage wording).
inline constexpr const char* kTextSuccess = "The operation completed successfully.";
inline constexpr const char* kTextFileNotFound = "The system cannot find the file specified.";
inline constexpr const char* kTextPathNotFound = "The system cannot find the path specified.";
inline constexpr const char* kTextAccessDenied = "Access is denied.";
inline constexpr const char* kTextInvalidHandle = "The handle is invalid.";
inline constexpr const char* kTextInvalidData = "The data is invalid.";
inline constexpr const char* kTextProcNotFound = "The specified procedure could not be found.";
inline constexpr const char* kTextBadPathname = "The specified path is invalid.";
inline constexpr const char* kTextInvalidName = "The filename, directory name, or volume label syntax is incorrect.";
inline constexpr const char* kTextNotOwner = "Attempt to release mutex not owned by caller.";
inline constexpr const char* kTextCancelled = "The operation was canceled by the user.";
inline constexpr const char* kTextUnsupportedType = "Data of this type is not supported.";
inline constexpr const char* kTextBadKeyState = "Key not valid for use in specified state.";
inline constexpr const char* kTextFileExists = "The file exists.";
inline constexpr const char* kTextAlreadyExists = "Cannot create a file when that file already exists.";
inline constexpr const char* kTextDirNotEmpty = "The directory is not empty.";
inline constexpr const char* kTextDiskFull = "There is not enough space on the disk.";
inline constexpr const char* kTextNotSameDevice = "The system cannot move the file to a different disk drive.";
inline constexpr const char* kTextFilenameTooLong = "The filename or extension is too long.";
inline constexpr const char* kTextSharingViolation =
    "The process cannot access the file because it is being used by another process.";

// The simulated host's system folder (System32), where its console tools live.
inline constexpr const char* kSystemFolder = "C:\\Windows\\System32";

// The member `key` of an object, or nullptr when `object` is no object or lacks it.
const Json* findMember(const Json& object, std::string_view key);
// The member `key` of `object`, created as an empty object when missing or not an object.
Json& objectMember(Json& object, std::string_view key);

// A boolean host setting (state["host"][name]); `fallback` when unset or not a boolean.
bool hostFlag(std::string_view name, bool fallback);
// An optional boolean host setting: nullopt when unset or null.
std::optional<bool> hostOptionalFlag(std::string_view name);
void setHostValue(std::string_view name, Json value);

// The state as it is now, shared and not to be changed: the cached document while no process has
// written the file since (no records; readState merges those in).
std::shared_ptr<const Json> stateSnapshot();

// Appends one record to the list `list` of the records log (root/records.jsonl, one line each,
// the oldest dropped once it grows past its cap); readState shows them as state["records"][list].
void appendRecord(std::string_view list, Json record);
// The records of the list `list`, oldest first (none when the list is missing).
std::vector<Json> recordItems(std::string_view list);

// The simulated machine's random identity, created in the state file on first use.
std::string machineGuid();
// The machine GUID of an already loaded state document, created in it when missing.
std::string machineGuidIn(Json& state);

// A stable 64-bit FNV-1a hash: names derived from it stay the same across processes and runs.
inline std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The calling thread's last-error text, as lastErrorText() reports it.
void setLastErrorText(std::string text);

}  // namespace tavrix::sim::detail
