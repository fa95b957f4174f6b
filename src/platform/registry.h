#pragma once
// The Windows registry: text (REG_SZ) and 32-bit (REG_DWORD) values under three hives.
// Key paths use backslashes and compare case-insensitively, as on Windows.
// A value name of "" is the key's default value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

enum class Hive { CurrentUser, LocalMachine, Users };

// Opens or creates the key (RegCreateKeyEx).
Result<void> regCreateKey(Hive hive, std::string_view key);
// Both create the key when it is missing.
Result<void> regSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value);
Result<void> regSetDword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value);
// Fail when the key or value is missing, or the value has the other type.
Result<std::string> regGetString(Hive hive, std::string_view key, std::string_view name);
Result<std::uint32_t> regGetDword(Hive hive, std::string_view key, std::string_view name);
bool regKeyExists(Hive hive, std::string_view key);
// Fails when the value is missing.
Result<void> regDeleteValue(Hive hive, std::string_view key, std::string_view name);
// Deletes the key with everything under it; fails when it is missing.
Result<void> regDeleteTree(Hive hive, std::string_view key);
std::vector<std::string> regValueNames(Hive hive, std::string_view key);
std::vector<std::string> regSubKeyNames(Hive hive, std::string_view key);

}  // namespace tavrix::platform
