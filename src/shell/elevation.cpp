#include "shell/elevation.h"

#include "common/text.h"
#include "platform/process.h"
#include "shell/process_state.h"

namespace tavrix {

std::string buildElevationParameters(const std::vector<std::string>& args) {
  // A deep link comes from outside: a quote or backslash in it must not split it into more
  // arguments of the elevated process.
  std::vector<std::string> quoted{platform::quoteWindowsArgument("--elevated")};
  for (const auto& arg : args) {
    if (arg != "--elevated") quoted.push_back(platform::quoteWindowsArgument(arg));
  }
  return join(quoted, " ");
}

Result<void> RestartAsAdmin() {
  if (platform::isUserAnAdmin()) return ok();
  const auto& argv = processArguments();
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  for (const auto& arg : args) {
    if (arg == "--elevated") return fail("already attempted elevation");
  }
  auto program = platform::programPath();
  if (!program) return fail("ShellExecute failed: cannot determine the program path: " + program.error().message);
  const std::intptr_t result =
      platform::shellExecute(0, "runas", utf8Text(*program), buildElevationParameters(args),
                             utf8Text(program->parent_path()), 1);
  if (result > 32) platform::exitProcess(0);
  return fail(strf("ShellExecute failed (code %lld): %s", static_cast<long long>(result),
                   platform::lastErrorText().c_str()));
}

}  // namespace tavrix
