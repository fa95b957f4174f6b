// The parts of starting a child that do not depend on the operating system.
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace tavrix::platform {

namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Quotes one argument: backslashes are literal except in front of a quote, where 2n+1 of them
// give n backslashes and a literal quote; a run at the end is doubled so the closing quote stays
// a delimiter.
std::string quoteArgument(std::string_view arg) {
  return needsQuotes(arg) ? quoteWindowsArgument(arg) : std::string(arg);
}

std::string_view nameOf(std::string_view entry) {
  // Windows keeps per-drive folders in hidden entries such as "=C:=C:\dir": their name starts
  // after the first character.
  const std::size_t equals = entry.find('=', entry.empty() ? 0 : 1);
  return entry.substr(0, equals);
}

bool sameName(std::string_view a, std::string_view b, EnvNames names) {
  return names == EnvNames::IgnoreCase ? iequalsAscii(a, b) : a == b;
}

}  // namespace

Result<std::string> systemProgramFileName(std::string_view program) {
  const std::string name(program);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos) {
    return fail(strf("cannot start %s: a system program is named without a folder or drive", name.c_str()));
  }
  return endsWith(toLowerAscii(name), ".exe") ? name : name + ".exe";
}

std::string joinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line.push_back(' ');
    line += quoteArgument(arg);
  }
  return line;
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                          EnvNames names) {
  std::vector<std::string> all = base;
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> merged;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string_view name = nameOf(all[i]);
    bool setLater = false;
    for (std::size_t j = i + 1; j < all.size() && !setLater; ++j) setLater = sameName(name, nameOf(all[j]), names);
    if (!setLater) merged.push_back(all[i]);
  }
  return merged;
}

}  // namespace tavrix::platform
