// The console tools "sc.exe" (config ... start=), "net.exe" (start) and "ipconfig" (/flushdns) of
// the simulated host. Services live in state["services"]; a fresh host has the Network Setup
// Service, set to start on demand and stopped. sc.exe exits with the Windows error code of a
// failure, net.exe with 2, as the real tools do. A DNS cache flush is recorded, not modelled.
#include <algorithm>

#include "common/text.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim::detail {

namespace {

constexpr int kErrorAccessDenied = 5;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorInvalidCommandLine = 1639;
constexpr int kNetFailure = 2;
constexpr const char* kStartTypes[] = {"boot", "system", "auto", "demand", "disabled", "delayed-auto"};

std::vector<SimService> defaultServices() { return {SimService{"NetSetupSvc", "Network Setup Service", "demand", false}}; }

Json serviceJson(const SimService& s) {
  return Json{{"name", s.name}, {"displayName", s.displayName}, {"startType", s.startType}, {"running", s.running}};
}

std::vector<SimService> servicesOf(const Json& state) {
  const Json* list = findMember(state, "services");
  if (list == nullptr || !list->is_array()) return defaultServices();
  std::vector<SimService> out;
  for (const Json& item : *list) {
    out.push_back(SimService{item.value("name", std::string()), item.value("displayName", std::string()),
                             item.value("startType", std::string("demand")), item.value("running", false)});
  }
  return out;
}

void storeServices(Json& state, const std::vector<SimService>& services) {
  Json list = Json::array();
  for (const auto& s : services) list.push_back(serviceJson(s));
  state["services"] = std::move(list);
}

// Runs fn on the service table under the state lock and keeps what it changed when it succeeded.
ToolRun changeServices(const std::function<ToolRun(std::vector<SimService>&)>& fn) {
  ToolRun run;
  withState([&](Json& state) {
    std::vector<SimService> services = servicesOf(state);
    run = fn(services);
    if (run.exitCode == 0) storeServices(state, services);
  });
  return run;
}

SimService* findService(std::vector<SimService>& services, const std::string& name, bool displayNameToo) {
  for (auto& s : services) {
    if (iequalsAscii(s.name, name) || (displayNameToo && iequalsAscii(s.displayName, name))) return &s;
  }
  return nullptr;
}

ToolRun scFailed(const char* call, int code, const char* text) {
  return ToolRun{strf("[SC] %s FAILED %d:\n\n%s\n\n", call, code, text), code};
}

ToolRun netSystemError(int code, const char* text) {
  return ToolRun{strf("System error %d has occurred.\n\n%s\n\n", code, text), kNetFailure};
}

}  // namespace

// sc.exe config NAME start= TYPE ("start=" and its value are two words, as sc.exe wants them).
ToolRun runScTool(const std::vector<std::string>& args) {
  const std::string type = args.size() == 4 ? toLowerAscii(args[3]) : std::string();
  const bool known = std::find(std::begin(kStartTypes), std::end(kStartTypes), type) != std::end(kStartTypes);
  if (args.size() != 4 || !iequalsAscii(args[0], "config") || !iequalsAscii(args[2], "start=") || !known) {
    return ToolRun{"DESCRIPTION:\n        Modifies a service entry in the registry and Service Database.\n"
                   "USAGE:\n        sc <server> config [service name] start= <boot|system|auto|demand|disabled|"
                   "delayed-auto>\n",
                   kErrorInvalidCommandLine};
  }
  if (!platform::isUserAnAdmin()) return scFailed("OpenService", kErrorAccessDenied, kTextAccessDenied);
  return changeServices([&](std::vector<SimService>& services) {
    SimService* service = findService(services, args[1], false);
    if (service == nullptr) {
      return scFailed("OpenService", kErrorServiceDoesNotExist,
                      "The specified service does not exist as an installed service.");
    }
    service->startType = type;
    return ToolRun{"[SC] ChangeServiceConfig SUCCESS\n", 0};
  });
}

// net.exe start NAME (the service name or its display name).
ToolRun runNetTool(const std::vector<std::string>& args) {
  if (args.size() != 2 || !iequalsAscii(args[0], "start")) {
    return ToolRun{"The syntax of this command is:\n\nNET START [service]\n\n", 1};
  }
  if (!platform::isUserAnAdmin()) return netSystemError(kErrorAccessDenied, kTextAccessDenied);
  return changeServices([&](std::vector<SimService>& services) {
    SimService* service = findService(services, args[1], true);
    if (service == nullptr) {
      return ToolRun{"The service name is invalid.\n\nMore help is available by typing NET HELPMSG 2185.\n\n",
                     kNetFailure};
    }
    if (service->running) {
      return ToolRun{"The requested service has already been started.\n\nMore help is available by typing NET "
                     "HELPMSG 2182.\n\n",
                     kNetFailure};
    }
    if (service->startType == "disabled") {
      return netSystemError(1058, "The service cannot be started, either because it is disabled or because it has "
                                  "no enabled devices associated with it.");
    }
    service->running = true;
    const char* shown = service->displayName.c_str();
    return ToolRun{strf("The %s service is starting.\nThe %s service was started successfully.\n\n", shown, shown), 0};
  });
}

// ipconfig /flushdns.
ToolRun runIpconfigTool(const std::vector<std::string>& args) {
  if (args.size() != 1 || !iequalsAscii(args[0], "/flushdns")) {
    return ToolRun{"\nError: unrecognized or incomplete command line.\n\nUSAGE:\n    ipconfig [/flushdns]\n", 1};
  }
  appendRecord("dnsCacheFlushes", Json(true));
  return ToolRun{"\nWindows IP Configuration\n\nSuccessfully flushed the DNS Resolver Cache.\n", 0};
}

std::vector<SimService> serviceTable(const Json& state) { return servicesOf(state); }

}  // namespace tavrix::sim::detail

namespace tavrix::sim {

std::vector<SimService> services() { return detail::servicesOf(*detail::stateSnapshot()); }

void setService(const SimService& service) {
  withState([&](Json& state) {
    std::vector<SimService> table = detail::servicesOf(state);
    std::erase_if(table, [&](const SimService& s) { return iequalsAscii(s.name, service.name); });
    table.push_back(service);
    detail::storeServices(state, table);
  });
}

int dnsCacheFlushes() { return static_cast<int>(detail::recordItems("dnsCacheFlushes").size()); }

}  // namespace tavrix::sim
