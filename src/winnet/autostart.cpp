#include "winnet/autostart.h"

#include <random>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/utf16.h"
#include "platform/files.h"
#include "platform/hidden_cmd.h"
#include "platform/interactive_user.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tavrix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTaskChangeLimit = 5s;
constexpr auto kTaskQueryLimit = 3s;
constexpr const char* kSchtasks = "schtasks.exe";
constexpr const char* kUrlSchemeKey = "Software\\Classes\\tavrix";
constexpr const char* kUrlCommandKey = "Software\\Classes\\tavrix\\shell\\open\\command";

std::string quotedCommandLine(const fs::path& executable) {
  return "\"" + utf8Text(executable) + "\" " + kAutostartArguments;
}

void deleteRunValues() {
  for (const char* name : {kRunValueName, kLegacyRunValueName}) {
    (void)platform::regDeleteValue(platform::Hive::CurrentUser, kRunKeyPath, name);
  }
}

// The user the task runs for: the account name, else nothing (the Administrators group).
std::string taskUser() {
  auto name = platform::currentUserName();
  return name ? *name : std::string();
}

std::string principalBlock(const std::string& user) {
  if (user.empty()) {
    return "  <Principals>\n    <Principal id=\"Author\">\n      <GroupId>S-1-5-32-544</GroupId>\n"
           "      <RunLevel>HighestAvailable</RunLevel>\n    </Principal>\n  </Principals>";
  }
  return strf("  <Principals>\n    <Principal id=\"Author\">\n      <UserId>%s</UserId>\n"
              "      <LogonType>InteractiveToken</LogonType>\n      <RunLevel>HighestAvailable</RunLevel>\n"
              "    </Principal>\n  </Principals>",
              escapeXmlText(user).c_str());
}

// "tavrix_autostart_<random>.xml" in `dir`.
fs::path temporaryTaskFile(const fs::path& dir) {
  std::random_device device;
  return dir / strf("tavrix_autostart_%08x%08x.xml", device(), device());
}

bool runSchtasks(std::chrono::milliseconds limit, const std::vector<std::string>& args) {
  const platform::HiddenCmdResult run = platform::runHiddenCmd(limit, kSchtasks, args);
  if (!run.ok()) logf("Autostart: schtasks %s failed: %s", args.front().c_str(), run.error->message.c_str());
  return run.ok();
}

bool createTaskFromXml(const fs::path& executable, const fs::path& file) {
  if (auto written = writeUtf16LeWithBom(file, autostartTaskXml(executable, taskUser())); !written) {
    logf("Autostart: task document not written: %s", written.error().message.c_str());
    std::error_code ec;
    fs::remove(file, ec);
    return false;
  }
  return runSchtasks(kTaskChangeLimit, {"/create", "/tn", kAutostartTaskName, "/xml", utf8Text(file), "/f"});
}

void createTaskFromCommandLine(const fs::path& executable) {
  (void)runSchtasks(kTaskChangeLimit, {"/create", "/tn", kAutostartTaskName, "/tr", quotedCommandLine(executable),
                                       "/sc", "ONLOGON", "/rl", "HIGHEST", "/it", "/f"});
}

Result<void> enableAutoStart() {
  deleteRunValues();
  auto program = platform::programPath();
  if (!program) return fail("cannot find the program's own path: " + program.error().message);
  const fs::path executable = *program;
  const fs::path file = temporaryTaskFile(executable.parent_path());
  const bool fromXml = createTaskFromXml(executable, file);
  if (!fromXml || !GetAutoStart()) {
    createTaskFromCommandLine(executable);
    if (!GetAutoStart()) {
      logLine("Autostart: no scheduled task could be created; using the Run value.");
      if (auto set = platform::regSetString(platform::Hive::CurrentUser, kRunKeyPath, kRunValueName,
                                            quotedCommandLine(executable));
          !set) {
        logf("Autostart: Run value not set: %s", set.error().message.c_str());
      }
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  return ok();
}

void disableAutoStart() {
  (void)runSchtasks(kTaskChangeLimit, {"/delete", "/tn", kAutostartTaskName, "/f"});
  deleteRunValues();
}

}  // namespace

std::string escapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<void> writeUtf16LeWithBom(const fs::path& path, std::string_view text) {
  return platform::writeFile(path, "\xFF\xFE" + utf8ToUtf16Le(text));
}

std::string autostartTaskXml(const fs::path& executable, const std::string& user) {
  const std::string triggerUser = user.empty() ? std::string() : strf("      <UserId>%s</UserId>\n", escapeXmlText(user).c_str());
  return strf(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "%s"
      "      <Delay>PT2S</Delay>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "%s\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>4</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>%s</Command>\n"
      "      <Arguments>%s</Arguments>\n"
      "      <WorkingDirectory>%s</WorkingDirectory>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      triggerUser.c_str(), principalBlock(user).c_str(), escapeXmlText(utf8Text(executable)).c_str(),
      kAutostartArguments, escapeXmlText(utf8Text(executable.parent_path())).c_str());
}

Result<void> SetAutoStart(bool enable) {
  if (enable) return enableAutoStart();
  disableAutoStart();
  return ok();
}

bool GetAutoStart() {
  const platform::HiddenCmdResult query =
      platform::runHiddenCmd(kTaskQueryLimit, kSchtasks, {"/query", "/tn", kAutostartTaskName, "/fo", "LIST"});
  if (query.ok() && query.output.find(kAutostartTaskName) != std::string::npos) {
    const std::string lower = toLowerAscii(query.output);
    // The localised status of a disabled task on a Russian Windows.
    return lower.find("disabled") == std::string::npos && query.output.find("отключен") == std::string::npos &&
           query.output.find("Отключен") == std::string::npos;
  }
  auto value = platform::regGetString(platform::Hive::CurrentUser, kRunKeyPath, kRunValueName);
  return value && !value->empty();
}

void EnsureAutoStartHealth(bool wanted) {
  const bool present = GetAutoStart();
  if (wanted && !present) {
    logLine("Autostart: the logon task is missing or disabled; creating it again.");
    (void)SetAutoStart(true);
  } else if (!wanted && present) {
    logLine("Autostart: a logon task exists though start at logon is off; removing it.");
    (void)SetAutoStart(false);
  }
}

void RegisterDeepLink() {
  auto program = platform::programPath();
  if (!program) return;
  using platform::Hive;
  if (!platform::regSetString(Hive::CurrentUser, kUrlSchemeKey, "", "URL:Tavrix Protocol")) return;
  if (!platform::regSetString(Hive::CurrentUser, kUrlSchemeKey, "URL Protocol", "")) return;
  (void)platform::regSetString(Hive::CurrentUser, kUrlCommandKey, "", "\"" + utf8Text(*program) + "\" \"%1\"");
}

}  // namespace tavrix
