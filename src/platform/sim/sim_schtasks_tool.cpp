// The console tool "schtasks.exe" of the simulated host, as far as the client uses it: /create of
// a task from an XML file (UTF-16 with its byte-order mark, as the Task Scheduler wants it) or
// from a /tr command line, /query ... /fo LIST, /delete, and /change /enable|/disable. Tasks live
// in state["scheduledTasks"]; names compare without regard to letter case. Failures exit with 1
// and an "ERROR:" line, as the real tool does.
#include <algorithm>
#include <optional>

#include "common/text.h"
#include "common/utf16.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim {

namespace {

constexpr const char* kTaskList = "scheduledTasks";
constexpr const char* kDeniedFlag = "taskCreationDenied";
constexpr std::string_view kUtf16Bom = "\xFF\xFE";

detail::ToolRun failed(const std::string& text) { return detail::ToolRun{"ERROR: " + text + "\n", 1}; }

std::vector<SimScheduledTask> tasksOf(const Json& state) {
  std::vector<SimScheduledTask> out;
  const Json* list = detail::findMember(state, kTaskList);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    out.push_back(SimScheduledTask{item.value("name", std::string()), item.value("xml", std::string()),
                                   item.value("command", std::string()), item.value("enabled", true)});
  }
  return out;
}

void storeTasks(Json& state, const std::vector<SimScheduledTask>& tasks) {
  Json list = Json::array();
  for (const auto& t : tasks) {
    list.push_back(Json{{"name", t.name}, {"xml", t.xml}, {"command", t.command}, {"enabled", t.enabled}});
  }
  state[kTaskList] = std::move(list);
}

std::vector<SimScheduledTask>::iterator findTask(std::vector<SimScheduledTask>& tasks, const std::string& name) {
  return std::find_if(tasks.begin(), tasks.end(), [&](const SimScheduledTask& t) { return iequalsAscii(t.name, name); });
}

// The value after `option` ("/tn"), nullopt when the option is missing or has no value.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (iequalsAscii(args[i], option)) return args[i + 1];
  }
  return std::nullopt;
}

bool hasOption(const std::vector<std::string>& args, std::string_view option) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return iequalsAscii(a, option); });
}

// Runs fn on the task table under the state lock and keeps what it changed when it succeeded.
detail::ToolRun changeTasks(const std::function<detail::ToolRun(std::vector<SimScheduledTask>&)>& fn) {
  detail::ToolRun run;
  withState([&](Json& state) {
    std::vector<SimScheduledTask> tasks = tasksOf(state);
    run = fn(tasks);
    if (run.exitCode == 0) storeTasks(state, tasks);
  });
  return run;
}

// The task document of /xml: UTF-16 LE with its mark, holding a <Task> element.
std::optional<std::string> readTaskDocument(const std::string& file) {
  auto bytes = platform::readFile(utf8Path(file));
  if (!bytes || !startsWith(*bytes, kUtf16Bom)) return std::nullopt;
  std::string xml = utf16LeToUtf8(std::string_view(*bytes).substr(kUtf16Bom.size()));
  if (xml.find("<Task") == std::string::npos || xml.find("</Task>") == std::string::npos) return std::nullopt;
  return xml;
}

detail::ToolRun createTask(const std::vector<std::string>& args) {
  const auto name = optionValue(args, "/tn");
  const auto xmlFile = optionValue(args, "/xml");
  const auto command = optionValue(args, "/tr");
  if (!name || (!xmlFile && !command)) return failed("Invalid syntax. Type \"SCHTASKS /CREATE /?\" for usage.");
  if (detail::hostFlag(kDeniedFlag, false)) return failed("Access is denied.");
  SimScheduledTask task{*name, "", command.value_or(""), true};
  if (xmlFile) {
    auto xml = readTaskDocument(*xmlFile);
    if (!xml) return failed("The task XML is malformed.");
    task.xml = std::move(*xml);
  }
  const bool force = hasOption(args, "/f");
  return changeTasks([&](std::vector<SimScheduledTask>& tasks) {
    auto existing = findTask(tasks, task.name);
    if (existing != tasks.end() && !force) return failed("Cannot create a file when that file already exists.");
    if (existing != tasks.end()) tasks.erase(existing);
    tasks.push_back(task);
    return detail::ToolRun{strf("SUCCESS: The scheduled task \"%s\" has successfully been created.\n", task.name.c_str()), 0};
  });
}

detail::ToolRun queryTask(const std::vector<std::string>& args) {
  const auto name = optionValue(args, "/tn");
  if (!name) return failed("Invalid syntax. Type \"SCHTASKS /QUERY /?\" for usage.");
  std::vector<SimScheduledTask> tasks = tasksOf(*detail::stateSnapshot());
  auto task = findTask(tasks, *name);
  if (task == tasks.end()) return failed("The system cannot find the file specified.");
  return detail::ToolRun{strf("\nFolder: \\\nHostName:      TAVRIX-SIM\nTaskName:      \\%s\nNext Run Time: N/A\n"
                              "Status:        %s\nLogon Mode:    Interactive only\n",
                              task->name.c_str(), task->enabled ? "Ready" : "Disabled"),
                         0};
}

detail::ToolRun deleteTask(const std::vector<std::string>& args) {
  const auto name = optionValue(args, "/tn");
  if (!name) return failed("Invalid syntax. Type \"SCHTASKS /DELETE /?\" for usage.");
  return changeTasks([&](std::vector<SimScheduledTask>& tasks) {
    auto task = findTask(tasks, *name);
    if (task == tasks.end()) return failed("The system cannot find the file specified.");
    tasks.erase(task);
    return detail::ToolRun{strf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name->c_str()), 0};
  });
}

detail::ToolRun changeTask(const std::vector<std::string>& args) {
  const auto name = optionValue(args, "/tn");
  const bool enable = hasOption(args, "/enable");
  if (!name || enable == hasOption(args, "/disable")) return failed("Invalid syntax. Type \"SCHTASKS /CHANGE /?\" for usage.");
  return setScheduledTaskEnabled(*name, enable)
             ? detail::ToolRun{strf("SUCCESS: The parameters of scheduled task \"%s\" have been changed.\n", name->c_str()), 0}
             : failed("The system cannot find the file specified.");
}

}  // namespace

std::vector<SimScheduledTask> scheduledTasks() { return tasksOf(*detail::stateSnapshot()); }

bool setScheduledTaskEnabled(const std::string& name, bool enabled) {
  const detail::ToolRun run = changeTasks([&](std::vector<SimScheduledTask>& tasks) {
    auto task = findTask(tasks, name);
    if (task == tasks.end()) return detail::ToolRun{"", 1};
    task->enabled = enabled;
    return detail::ToolRun{"", 0};
  });
  return run.exitCode == 0;
}

void setTaskCreationDenied(bool denied) { detail::setHostValue(kDeniedFlag, denied); }

namespace detail {

ToolRun runSchtasksTool(const std::vector<std::string>& args) {
  if (args.empty()) return failed("Invalid syntax. Type \"SCHTASKS /?\" for usage.");
  const std::string verb = toLowerAscii(args[0]);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "/create") return createTask(rest);
  if (verb == "/query") return queryTask(rest);
  if (verb == "/delete") return deleteTask(rest);
  if (verb == "/change") return changeTask(rest);
  return failed(strf("Invalid argument/option - '%s'.", args[0].c_str()));
}

}  // namespace detail

}  // namespace tavrix::sim
