// A small program the tests start as a second process. Usage: tavrix_test_helper COMMAND ARGS...
// Each command is one entry of the table in main(); add new ones there.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "manager/core_process.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "common/app_version.h"
#include "platform/window.h"
#include "shell/new_manager.h"
#include "shell/single_instance.h"
#include "shell/tray_broker.h"
#include "winnet/kill_switch.h"
#include "winnet/system_proxy.h"

extern char** environ;

namespace {

using namespace tavrix;
using Args = std::vector<std::string>;

void say(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

[[noreturn]] void sleepUntilKilled() {
  for (;;) ::pause();
}

// Blocks until the test writes a line (or closes our standard input).
void awaitGo() {
  std::string line;
  std::getline(std::cin, line);
}

// Creates the mutex asking for ownership; says "held" when it owns it, "busy" when it exists
// already and "error CODE" when it cannot be created or opened.
bool holdMutex(const std::string& name, platform::Handle& handle,
               platform::MutexSecurity security = platform::MutexSecurity::CreatorDefault) {
  const auto created = platform::createMutex(name, true, security);
  handle = created.handle;
  const bool held = created.handle != 0 && created.lastError != platform::kErrorAlreadyExists;
  say(held ? "held" : created.handle != 0 ? "busy" : "error " + std::to_string(created.lastError));
  return held;
}

// hold-mutex NAME [interactive-users]: holds it until killed; made with the creator's default
// security, or open to the interactive users' standard processes.
int holdMutexUntilKilled(const Args& args) {
  platform::Handle handle = 0;
  const bool openToUsers = args.size() > 1 && args[1] == "interactive-users";
  holdMutex(args[0], handle,
            openToUsers ? platform::MutexSecurity::InteractiveUsers : platform::MutexSecurity::CreatorDefault);
  sleepUntilKilled();
}

// hold-mutex-then-release NAME: holds it until told to go on, then releases it, closes the
// handle, says "released" and exits.
int holdMutexThenRelease(const Args& args) {
  platform::Handle handle = 0;
  if (!holdMutex(args[0], handle)) return 1;
  awaitGo();
  const bool released = platform::releaseMutex(handle);
  platform::closeMutexHandle(handle);
  say(released ? "released" : "release failed");
  return released ? 0 : 1;
}

// hold-mutex-then-close NAME: holds it until told to go on, then closes the handle while still
// owning it, says "closed" and stays alive until its standard input closes.
int holdMutexThenClose(const Args& args) {
  platform::Handle handle = 0;
  if (!holdMutex(args[0], handle)) return 1;
  awaitGo();
  say(platform::closeMutexHandle(handle) ? "closed" : "close failed");
  awaitGo();
  return 0;
}

// print-admin OUTFILE [ARGS...]: writes {"admin", "cwd", "args"} as JSON to OUTFILE, atomically.
int printAdmin(const Args& args) {
  Json report{{"admin", platform::isUserAnAdmin()},
              {"cwd", std::filesystem::current_path().string()},
              {"args", Args(args.begin() + 1, args.end())}};
  auto written = platform::writeFileAtomic(args[0], toIndentedJson(report));
  if (!written) std::cerr << written.error().message << '\n';
  return written ? 0 : 1;
}

// reg-get-string HKCU|HKLM|HKU KEY NAME: prints the value, or "error: <message>".
int regGetString(const Args& args) {
  const std::string& hiveName = args[0];
  platform::Hive hive = platform::Hive::CurrentUser;
  if (hiveName == "HKLM") hive = platform::Hive::LocalMachine;
  if (hiveName == "HKU") hive = platform::Hive::Users;
  auto value = platform::regGetString(hive, args[1], args[2]);
  say(value ? *value : "error: " + value.error().message);
  return value ? 0 : 1;
}

// state-increment COUNT: adds 1 to state["test"]["counter"] COUNT times, one locked update each.
int stateIncrement(const Args& args) {
  const int count = std::atoi(args[0].c_str());
  for (int i = 0; i < count; ++i) {
    sim::withState([](Json& state) {
      Json& counter = state["test"]["counter"];
      counter = counter.is_number_integer() ? counter.get<int>() + 1 : 1;
    });
  }
  return 0;
}

// --- child processes and the proxy core ---

// Writes {"args", "cwd", "env" (every entry, in order), "pid", "pgid"} as JSON to `outfile`,
// atomically; then one line to standard output and one to standard error.
int describeSelfTo(const std::string& outfile, const Args& reportedArgs) {
  Json env = Json::array();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.push_back(*entry);
  Json report{{"args", reportedArgs},
              {"cwd", std::filesystem::current_path().string()},
              {"env", std::move(env)},
              {"pid", ::getpid()},
              {"pgid", ::getpgrp()}};
  auto written = platform::writeFileAtomic(outfile, toIndentedJson(report));
  if (!written) std::cerr << written.error().message << '\n';
  std::cout << "describe-self on stdout" << std::endl;
  std::cerr << "describe-self on stderr" << std::endl;
  return written ? 0 : 1;
}

// describe-self OUTFILE [ARGS...]: describes itself (above) into OUTFILE; "args" are ARGS.
int describeSelf(const Args& args) { return describeSelfTo(args[0], Args(args.begin() + 1, args.end())); }

// run -c FILE: takes the proxy core's command line and describes itself into FILE.launch.json.
int runAsCore(const Args& args) {
  if (args[0] != "-c") return 2;
  return describeSelfTo(args[1] + ".launch.json", Args{"run", "-c", args[1]});
}

// wait-for-break: says "waiting" and sleeps; CTRL_BREAK (SIGINT) ends it the default way.
int waitForBreak(const Args&) {
  say("waiting");
  sleepUntilKilled();
}

// ignore-break: ignores CTRL_BREAK (SIGINT), says "ignoring" and sleeps until killed.
int ignoreBreak(const Args&) {
  ::signal(SIGINT, SIG_IGN);
  say("ignoring");
  sleepUntilKilled();
}

// launch-core APPDIR XRAYBIN: starts the proxy core as the client does, says its process id and
// stays until killed.
int launchCore(const Args& args) {
  auto core = CoreProcess::launch(coreLaunchPlan(args[1], args[0]), nullptr);
  if (!core) {
    say("error: " + core.error().message);
    return 1;
  }
  say(std::to_string((*core)->pid()));
  sleepUntilKilled();
}

// set-system-proxy: points the system proxy at the core's local inbound as a connect does, says
// "set" (or the error) and stays until killed, the way a crashed client leaves it behind.
int setSystemProxy(const Args&) {
  auto set = SetSystemProxyWithDirect(kLocalProxyServer, true, "");
  say(set ? "set" : "error: " + set.error().message);
  if (!set) return 1;
  sleepUntilKilled();
}

// The TUN adapter a core brings up in the host's network model, as the real core's Wintun adapter.
constexpr const char* kTunAdapterName = "tavrix_tun";
constexpr int kTunAdapterIndex = 40;

// tun-adapter-up OWNERPID: adds "tavrix_tun" (10.255.199.1/30) owned by that process, so that it
// goes when the process ends, as a Wintun adapter goes with the program that opened it.
int tunAdapterUp(const Args& args) {
  sim::SimAdapter tun{kTunAdapterIndex, kTunAdapterName, "Wintun Userspace Tunnel", {"10.255.199.1/30"}, ""};
  tun.ownerPid = std::stoi(args[0]);
  sim::addAdapter(tun);
  return 0;
}

// tun-adapter-down: removes "tavrix_tun" with its routes (the core's orderly end).
int tunAdapterDown(const Args&) {
  for (const auto& adapter : sim::adapters()) {
    if (adapter.name == kTunAdapterName) sim::removeAdapter(adapter.index);
  }
  return 0;
}

// connect-tun-and-wait XRAYBIN SUBSCRIPTIONFILE: a client with the kill switch on connects in TUN
// mode to the first server of the subscription with the core at XRAYBIN, says "connected" once
// the tunnel is confirmed (the WAN block lifted) and stays until killed: a client killed while
// connected.
int connectTunAndWait(const Args& args) {
  auto m = NewXrayManager();
  m->exeDir = std::filesystem::path(args[0]).parent_path();
  m->xrayBinPath = args[0];
  m->lifecycleTimings.stable = std::chrono::milliseconds(300);
  m->connectionHooks.enableKillSwitchIsolation = EnableKillSwitchIsolationWithServers;
  m->connectionHooks.disableKillSwitchIsolation = DisableKillSwitchIsolation;
  m->connectionHooks.disableEmergencyWanBlockOnly = DisableEmergencyWanBlockOnly;
  {
    std::lock_guard lock(m->mu);
    m->settings.KillSwitch = true;
    m->settings.TunMode = true;
    const auto body = platform::readFile(args[1]);
    if (!body || !m->parseBase64VlessLocked(*body)) {
      say("error: no servers in " + args[1]);
      return 1;
    }
  }
  if (auto started = m->Start(0); !started) {
    say("error: " + started.error().message);
    return 1;
  }
  for (;;) {
    const auto rules = sim::firewallRules();
    const bool wanBlocked = std::any_of(rules.begin(), rules.end(), [](const auto& r) { return r.name == "Tavrix_KS_IPv4"; });
    if (!wanBlocked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  say("connected");
  sleepUntilKilled();
}

platform::Hwnd createPlainWindow(std::string_view className, std::string_view title) {
  return platform::createWindow(className, title, platform::defWindowProc, 0, 0, 1020, 660);
}

// frozen-instance: a client whose UI thread stopped: it owns the single-instance mutex, a broker
// window and a main window, says "frozen" and never takes another message.
int frozenInstance(const Args&) {
  if (!AcquireSingleInstanceMutex().acquired) {
    say("mutex busy");
    return 1;
  }
  if (createPlainWindow(kBrokerClassName, kBrokerWindowTitle) == 0 ||
      createPlainWindow("TavrixMainWindow", kAppWindowTitle) == 0) {
    say("no window");
    return 1;
  }
  say("frozen");
  sleepUntilKilled();
}

// window-titled TITLE: a hidden top-level window with this title on a thread that takes its
// messages; says "ready" and runs until killed.
int windowTitled(const Args& args) {
  if (createPlainWindow("TavrixMainWindow", args[0]) == 0) return 1;
  say("ready");
  platform::Msg msg;
  while (platform::getMessage(msg) > 0) platform::dispatchMessage(msg);
  return 0;
}

struct Command {
  const char* name;
  std::size_t argCount;  // at least this many arguments
  const char* usage;
  int (*run)(const Args& args);
};

constexpr Command kCommands[] = {
    {"hold-mutex", 1, "NAME [interactive-users]", holdMutexUntilKilled},
    {"hold-mutex-then-release", 1, "NAME", holdMutexThenRelease},
    {"hold-mutex-then-close", 1, "NAME", holdMutexThenClose},
    {"print-admin", 1, "OUTFILE [ARGS...]", printAdmin},
    {"reg-get-string", 3, "HKCU|HKLM|HKU KEY NAME", regGetString},
    {"state-increment", 1, "COUNT", stateIncrement},
    {"describe-self", 1, "OUTFILE [ARGS...]", describeSelf},
    {"wait-for-break", 0, "", waitForBreak},
    {"ignore-break", 0, "", ignoreBreak},
    {"launch-core", 2, "APPDIR XRAYBIN", launchCore},
    {"run", 2, "-c FILE", runAsCore},
    {"set-system-proxy", 0, "", setSystemProxy},
    {"tun-adapter-up", 1, "OWNERPID", tunAdapterUp},
    {"tun-adapter-down", 0, "", tunAdapterDown},
    {"connect-tun-and-wait", 2, "XRAYBIN SUBSCRIPTIONFILE", connectTunAndWait},
    {"frozen-instance", 0, "", frozenInstance},
    {"window-titled", 1, "TITLE", windowTitled},
};

int usage() {
  std::cerr << "usage: tavrix_test_helper COMMAND ARGS...\n";
  for (const Command& command : kCommands) std::cerr << "  " << command.name << ' ' << command.usage << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  const Args args(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    if (args.size() < command.argCount) return usage();
    return command.run(args);
  }
  return usage();
}
