#pragma once
// Test support shared by the fixtures that run the Python services (the emulator, the demo):
// reading what they write, and finding the interpreter.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrix::testing {

// The whole file, or "" when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);
// One JSON document a line; lines that do not parse (a line being written) are left out.
std::vector<nlohmann::json> readJsonLines(const std::filesystem::path& path);
// The python3 of PATH, found before a fork so the child only calls exec. Throws when none.
std::string findPython3();

}  // namespace tavrix::testing
