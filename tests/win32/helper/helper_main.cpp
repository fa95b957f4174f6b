// tavrix_win32_helper.exe COMMAND [ARGUMENTS...]: runs one command (helper_commands.h) and exits
// with its code; 64 for an unknown command or wrong arguments.
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "helper_commands.h"
#include "platform/process.h"

namespace {

using tavrix::win32helper::Args;
using Command = int (*)(const Args&);

const std::map<std::string, Command>& commands() {
  using namespace tavrix::win32helper;
  static const std::map<std::string, Command> table = {
      {"args", printArguments},
      {"args-to-file", writeArgumentsToFile},
      {"exit", exitWithCode},
      {"sleep", sleepAfterPrintingPid},
      {"env", printEnvironmentValue},
      {"cwd", printCurrentFolder},
      {"startup", printStartupWindow},
      {"job-grandchild", startGrandchildInJob},
      {"await-break", awaitConsoleBreak},
      {"reg-set", setRegistryValue},
      {"reg-get", printRegistryValue},
      {"mutex-abandon", takeMutexAndExit},
      {"mutex-hold", holdMutex},
      {"copydata", sendCopyData},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all = tavrix::platform::processArguments(argc, argv);
  if (all.size() < 2) {
    std::fprintf(stderr, "usage: tavrix_win32_helper COMMAND [ARGUMENTS...]\n");
    return 64;
  }
  const auto command = commands().find(all[1]);
  if (command == commands().end()) {
    std::fprintf(stderr, "unknown command: %s\n", all[1].c_str());
    return 64;
  }
  int code = 64;
  try {
    code = command->second(Args(all.begin() + 2, all.end()));
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
  }
  std::fflush(nullptr);
  return code;
}
