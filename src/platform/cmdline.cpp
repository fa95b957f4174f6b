// Windows command-line splitting, shared by the real and the simulated platform layer.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tavrix::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument starting at `i` (not at a blank) and leaves `i` after it. Rules:
//  - blanks outside quotes end the argument; a quote starts or ends a quoted part;
//  - 2n backslashes before a quote give n backslashes, and the quote does its usual job;
//  - 2n+1 backslashes before a quote give n backslashes and a literal quote;
//  - backslashes not before a quote are kept as they are;
//  - inside quotes, "" gives a literal quote and ends the quoted part.
std::string readArgument(std::string_view line, std::size_t& i) {
  std::string arg;
  bool quoted = false;
  while (i < line.size()) {
    const char c = line[i];
    if (!quoted && isBlank(c)) break;
    if (c == '\\') {
      const std::size_t runEnd = line.find_first_not_of('\\', i);
      const std::size_t run = (runEnd == std::string_view::npos ? line.size() : runEnd) - i;
      i += run;
      if (i < line.size() && line[i] == '"') {
        arg.append(run / 2, '\\');
        if (run % 2 == 1) {
          arg.push_back('"');
          ++i;
        }
      } else {
        arg.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        arg.push_back('"');
        ++i;
        quoted = false;
      } else {
        quoted = !quoted;
      }
      ++i;
      continue;
    }
    arg.push_back(c);
    ++i;
  }
  return arg;
}

}  // namespace

std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < commandLine.size() && isBlank(commandLine[i])) ++i;
    if (i == commandLine.size()) break;
    args.push_back(readArgument(commandLine, i));
  }
  return args;
}

std::string quoteWindowsArgument(std::string_view arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote (or the closing quote) are doubled; the quote itself escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace tavrix::platform
