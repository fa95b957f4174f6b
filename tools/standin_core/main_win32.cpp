// The stand-in proxy core for the Windows tests: "xray.exe" with the real core's command line
// ("run -c FILE", "run -test -c FILE", "version") that carries the traffic with v2ray 4.34 built
// for Windows from Debian's source package (tools/windows-core.sh).
//
//   - reads the client's core document, adapts it to what v2ray accepts (adapt.h, the same
//     translation as the Linux stand-in) and writes it next to the original, removing it again
//     once v2ray's statistics API answers (v2ray then runs completely);
//   - runs v2ray ($TAVRIX_V2RAY, else v2ray.exe next to this program) as its child through the
//     client's own child-process layer: hidden, in this program's job (it dies with this program),
//     on this program's console in a group of its own; v2ray's output goes to this program's
//     standard error (the client's session log);
//   - on a console control event (the client's CTRL_BREAK) passes the break on to v2ray, ends it
//     when it has not stopped within 3 s and exits 0; when v2ray ends by itself, exits with its
//     code.
// There is no metrics listener here: the client reads the traffic figures as zero.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "standin_core/adapt.h"

namespace {

using namespace tavrix;
using namespace tavrix::standin;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kExitStartFailed = 23;  // the real core's code for "failed to start"
constexpr milliseconds kStartLimit{10000};
constexpr milliseconds kV2rayStopLimit{3000};
constexpr milliseconds kPollStep{50};

void say(const std::string& line) { std::cerr << "xray stand-in: " << line << '\n' << std::flush; }

int usage() {
  std::cerr << "usage: xray run [-test] -c FILE\n       xray version\n";
  return 2;
}

// A loopback port the system hands out as free right now (for v2ray's statistics API).
Result<int> freeLoopbackPort() {
  auto socket = platform::openBoundDatagramSocket({"127.0.0.1", 0});
  if (!socket) return fail("cannot find a free loopback port: " + socket.error().message);
  auto local = platform::datagramLocalEndpoint(*socket);
  platform::closeSocket(*socket);
  if (!local) return fail("cannot find a free loopback port: " + local.error().message);
  return local->port;
}

// Whether one of this host's interfaces carries the address: only then can a socket bind to it.
bool isLocalAddress(const std::string& address) {
  auto socket = platform::openBoundDatagramSocket({address, 0});
  if (!socket) return false;
  platform::closeSocket(*socket);
  return true;
}

fs::path v2rayProgram() {
  if (auto override = platform::getEnv("TAVRIX_V2RAY"); override && !override->empty()) {
    return fs::path(std::u8string(override->begin(), override->end()));
  }
  auto self = platform::programPath();
  return self ? self->parent_path() / "v2ray.exe" : fs::path("v2ray.exe");
}

fs::path v2rayAssetDir() {
  if (auto assets = platform::getEnv("XRAY_LOCATION_ASSET"); assets && !assets->empty()) {
    return fs::path(std::u8string(assets->begin(), assets->end()));
  }
  return v2rayProgram().parent_path();
}

bool fileExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

struct Prepared {
  fs::path adaptedPath;
  int apiPort = 0;
};

Result<Prepared> prepare(const fs::path& configPath) {
  auto text = platform::readFile(configPath);
  if (!text) return fail("cannot read the configuration: " + text.error().message);
  auto document = parseJson(*text);
  if (!document) return fail("the configuration is not valid JSON: " + document.error().message);
  auto apiPort = freeLoopbackPort();
  if (!apiPort) return std::unexpected(apiPort.error());
  AdaptOptions options;
  options.apiPort = *apiPort;
  options.isLocalAddress = isLocalAddress;
  const fs::path assets = v2rayAssetDir();
  options.hasGeoSite = fileExists(assets / "geosite.dat");
  options.hasGeoIp = fileExists(assets / "geoip.dat");
  auto adapted = adaptForV2ray(*document, options);
  if (!adapted) return std::unexpected(adapted.error());
  Prepared prepared{configPath.parent_path() / (configPath.stem().string() + ".v2ray.json"), *apiPort};
  if (auto written = platform::writeFilePrivate(prepared.adaptedPath, toIndentedJson(adapted->document)); !written) {
    return fail("cannot write the adapted configuration: " + written.error().message);
  }
  return prepared;
}

// v2ray as this program's child; the environment passes through, the geodata folder under
// v2ray's own name for it.
Result<std::unique_ptr<platform::ChildProcess>> startV2ray(const fs::path& config, bool testOnly) {
  platform::ChildProcessSpec spec;
  spec.program = v2rayProgram();
  if (testOnly) spec.args.push_back("-test");
  spec.args.insert(spec.args.end(), {"-config", config.string()});
  spec.output = stderr;
  if (auto assets = platform::getEnv("XRAY_LOCATION_ASSET")) spec.extraEnv.push_back("V2RAY_LOCATION_ASSET=" + *assets);
  return platform::startChildProcess(spec);
}

// v2ray answers on its statistics API once every part of it runs.
bool waitUntilRunning(platform::ChildProcess& v2ray, int apiPort) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline && !v2ray.exitCode()) {
    platform::StreamSocket socket = platform::openStreamSocket("127.0.0.1");
    const bool answered = socket.handle != platform::kInvalidSocket &&
                          platform::connectSocket(socket.handle, "127.0.0.1", apiPort, kPollStep).has_value();
    if (socket.handle != platform::kInvalidSocket) platform::closeSocket(socket.handle);
    if (answered) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

int run(const fs::path& configPath) {
  platform::installTerminationNotifications();  // before v2ray starts: no break may be lost
  auto prepared = prepare(configPath);
  if (!prepared) {
    say("failed to start: " + prepared.error().message);
    return kExitStartFailed;
  }
  auto started = startV2ray(prepared->adaptedPath, false);
  if (!started) {
    removeFile(prepared->adaptedPath);
    say("failed to start v2ray: " + started.error().message);
    return kExitStartFailed;
  }
  std::shared_ptr<platform::ChildProcess> v2ray = std::move(*started);
  // v2ray ending by itself ends this program with its code.
  std::thread([v2ray] {
    while (!v2ray->waitForExit(milliseconds(60000))) {
    }
    const int code = v2ray->exitCode().value_or(1);
    say(strf("v2ray ended with code %d", code));
    std::fflush(nullptr);
    platform::exitProcess(code);
  }).detach();
  if (!waitUntilRunning(*v2ray, prepared->apiPort)) say("v2ray's API does not answer yet; going on");
  removeFile(prepared->adaptedPath);

  const std::string event = platform::waitForTerminationNotification();
  say("stopping v2ray (" + event + ")");
  if (auto sent = v2ray->sendCtrlBreak(); !sent) say(sent.error().message);
  if (!v2ray->waitForExit(kV2rayStopLimit)) (void)v2ray->kill();
  std::fflush(nullptr);
  platform::exitProcess(0);
}

int testDocument(const fs::path& configPath) {
  auto prepared = prepare(configPath);
  if (!prepared) {
    say("configuration rejected: " + prepared.error().message);
    return kExitStartFailed;
  }
  auto v2ray = startV2ray(prepared->adaptedPath, true);
  if (!v2ray) {
    removeFile(prepared->adaptedPath);
    say("failed to start v2ray: " + v2ray.error().message);
    return kExitStartFailed;
  }
  (*v2ray)->waitForExit(milliseconds(60000));
  const int code = (*v2ray)->exitCode().value_or(1);
  removeFile(prepared->adaptedPath);
  if (code != 0) {
    say(strf("configuration rejected (v2ray test mode ended with code %d)", code));
    return kExitStartFailed;
  }
  return 0;
}

fs::path utf8Path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all = platform::processArguments(argc, argv);
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (args.size() == 1 && args[0] == "version") {
    std::cout << "Xray stand-in (Tavrix test core), carrying traffic with V2Ray 4.34\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "run" && args[1] == "-c") return run(utf8Path(args[2]));
  if (args.size() == 4 && args[0] == "run" && args[1] == "-test" && args[2] == "-c") return testDocument(utf8Path(args[3]));
  if (args.size() == 4 && args[0] == "run" && args[1] == "-c" && args[3] == "-test") return testDocument(utf8Path(args[2]));
  return usage();
}
