// Helper commands that write and read registry values in a process of their own.
#include <cstdint>
#include <cstdio>
#include <string>

#include "helper_commands.h"
#include "platform/registry.h"

namespace tavrix::win32helper {

namespace {

using platform::Hive;

bool parseHive(const std::string& text, Hive& hive) {
  if (text == "HKCU") hive = Hive::CurrentUser;
  else if (text == "HKLM") hive = Hive::LocalMachine;
  else return false;
  return true;
}

int report(const Result<void>& outcome) {
  if (outcome) return 0;
  std::printf("error: %s\n", outcome.error().message.c_str());
  return 1;
}

}  // namespace

// reg-set HIVE KEY NAME sz|dword VALUE
int setRegistryValue(const Args& args) {
  Hive hive;
  if (args.size() != 5 || !parseHive(args[0], hive)) return 64;
  if (args[3] == "sz") return report(platform::regSetString(hive, args[1], args[2], args[4]));
  if (args[3] == "dword") {
    return report(platform::regSetDword(hive, args[1], args[2], static_cast<std::uint32_t>(std::stoul(args[4]))));
  }
  return 64;
}

// reg-get HIVE KEY NAME sz|dword: prints the value, or "error: " and why it cannot be read.
int printRegistryValue(const Args& args) {
  Hive hive;
  if (args.size() != 4 || !parseHive(args[0], hive)) return 64;
  Result<std::string> value = fail("unknown value type " + args[3]);
  if (args[3] == "sz") value = platform::regGetString(hive, args[1], args[2]);
  if (args[3] == "dword") {
    const Result<std::uint32_t> number = platform::regGetDword(hive, args[1], args[2]);
    value = number ? Result<std::string>(std::to_string(*number)) : std::unexpected(number.error());
  }
  if (!value) {
    std::printf("error: %s\n", value.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", value->c_str());
  return 0;
}

}  // namespace tavrix::win32helper
