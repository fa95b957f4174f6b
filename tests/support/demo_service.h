#pragma once
// Test support: the offline demo (tools/demo/demo_service.py) for one test, in a private folder.
// It is the same service that tools/run-client.sh brings up for a person: a test certificate
// authority, real v2ray VLESS+TLS servers on loopback, the service emulator with the demo
// subscription and the core's files, and a web page that only the servers can reach.
//
//   testing::ScopedSimHost host;          // a private simulated host first
//   testing::DemoService demo;            // throws std::runtime_error when it cannot start
//   auto m = NewXrayManager();
//   m->FetchServersWithURL(demo.key());   // the demo servers, in the order of demo.servers()
//   m->EnsureCoreBinaries();              // the stand-in core and routing databases, downloaded
//   ... start the core with the document of server i, then
//   GET demo.targetUrl() through 127.0.0.1:18809 -> 200, a page naming demo.servers()[i].serverName;
//   demo.targetRequests().back()["server"] == demo.servers()[i].serverName
//
// What holds while the object lives:
//  - TAVRIX_SERVICE_PORT and TAVRIX_SERVICE_CA point the local build at the demo's service, and
//    SSL_CERT_FILE lets the cores (Go programs) trust the demo's authority. All three are restored
//    when the object goes.
//  - The target's name (targetName(), "demo.test") is known only to the demo servers ("dns" →
//    "hosts"), so an answer for targetUrl() through the core's HTTP (18809) or SOCKS (18808,
//    remote name resolution) inbound proves the bytes went through a tunnel. Each server sends
//    from its own loopback address, so the target records which server carried each request.
//    Asked directly (the local build dials every *.test name at 127.0.0.1), the page says it was
//    not carried by any server and its record's "server" is null.
//  - "/bytes/N" of the target answers N bytes, for traffic counters; "/generate_204" answers 204
//    with no body, as the connectivity checks of the client's tunnel watchdog expect. checkUrl() is
//    such a check by demo.test; the servers also know the names of the local build's check URLs
//    (checkNames()), which name port 18480, the target's port for a person (tools/run-client.sh).
//  - pauseServer(i) stops server i's v2ray (SIGSTOP): the kernel still accepts connections on its
//    port, but no TLS handshake is answered, as with a server a censor black-holes;
//    resumeServer(i) lets it answer again. Paused servers are resumed before the service stops.
//
// The service runs in its own process group (the script and every process it starts). The
// destructor (or stop()) asks the script to stop them (SIGTERM, by its pid), then kills the group
// by its id. The script also gets SIGTERM should the test program die. Create the object on the
// thread that runs the test: that signal follows the thread that started it.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix::testing {

struct DemoServer {
  std::string name;                  // the share link's name, e.g. "Демо A"
  std::string serverName;            // its TLS name and the link's "sni", e.g. "demo-a.test"
  int port = 0;                      // it listens on 127.0.0.1:port
  pid_t pid = -1;                    // its v2ray process
  std::string sourceAddress;         // the loopback address it sends from, e.g. "127.0.0.11"
  std::string shareLink;             // its line of the subscription
  std::filesystem::path log;         // v2ray's output
  std::filesystem::path accessLog;   // v2ray's access log: one line per carried connection
};

struct DemoServiceOptions {
  int serverCount = 3;    // 1 to 3
  int emulatorPort = 0;   // 0: a free port (the demo of tools/run-client.sh uses 18443)
  bool serveCore = true;  // the stand-in core as the service's "xray.exe" (when it was built)
};

class DemoService {
 public:
  explicit DemoService(DemoServiceOptions options = {});
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // The key a user enters: the demo user id (a UUID), which is also the servers' VLESS user.
  const std::string& key() const { return userId_; }
  const std::string& userId() const { return userId_; }
  // "http://demo.test:PORT/": the page that says which demo server carried it.
  const std::string& targetUrl() const { return targetUrl_; }
  // "http://demo.test:PORT/generate_204": a connectivity check answered by this target (204).
  const std::string& checkUrl() const { return checkUrl_; }
  // The names of the local build's connectivity checks, which the servers also resolve to the target.
  const std::vector<std::string>& checkNames() const { return checkNames_; }
  const std::string& targetName() const { return targetName_; }
  int targetPort() const { return targetPort_; }
  int emulatorPort() const { return emulatorPort_; }
  pid_t emulatorPid() const { return emulatorPid_; }
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::vector<DemoServer>& servers() const { return servers_; }
  // The script's process id, which is also its process group's id.
  pid_t pid() const { return pid_; }
  // Every process the script started (servers and emulator).
  const std::vector<pid_t>& childPids() const { return childPids_; }
  // The whole ready file (see tools/demo/demo_service.py).
  const nlohmann::json& ready() const { return ready_; }

  // The requests that reached the service emulator so far, oldest first: {"method", "path",
  // "query", "headers", "sni"} (as ServiceEmulator::requests()).
  std::vector<nlohmann::json> emulatorRequests() const;
  // The requests that reached the target so far, oldest first: {"path", "peer", "server" (the
  // carrying server's serverName, null when none did), "host"}.
  std::vector<nlohmann::json> targetRequests() const;
  // What the script and its processes said (for failure messages).
  std::string output() const;

  // Switches the service's answer for "/dl/smart_rules.json" to one of the demo's variants
  // ("same", "changed", "version0", "oversized", "malformed", "error500"; see
  // tools/demo/demo_service.py); it applies from the next request on. Throws std::out_of_range for
  // an unknown name.
  void setSmartRulesVariant(const std::string& name) const;
  // The document the service serves as "same" (the bytes of its "/dl/smart_rules.json").
  std::string smartRulesDocument() const;

  // Stops (SIGSTOP) or continues (SIGCONT) the v2ray of servers()[index]; throws std::out_of_range
  // for an index past servers(), std::runtime_error when the signal cannot be sent.
  void pauseServer(std::size_t index);
  void resumeServer(std::size_t index);

  // Stops the service now (the destructor does it otherwise); the environment stays set until
  // the object goes.
  void stop();

 private:
  void start(const DemoServiceOptions& options);
  void waitUntilReady();
  void readReadyFile();
  void signalServer(std::size_t index, int signal);

  TempDir dir_;
  std::filesystem::path stateDir_;
  std::filesystem::path readyFile_;
  std::filesystem::path outputFile_;
  pid_t pid_ = -1;
  nlohmann::json ready_;
  std::string userId_;
  std::string targetUrl_;
  std::string checkUrl_;
  std::vector<std::string> checkNames_;
  std::string targetName_;
  int targetPort_ = 0;
  int emulatorPort_ = 0;
  pid_t emulatorPid_ = -1;
  std::filesystem::path caFile_;
  std::filesystem::path emulatorRequestsFile_;
  std::filesystem::path targetRequestsFile_;
  std::vector<DemoServer> servers_;
  std::vector<pid_t> childPids_;
  std::vector<bool> paused_;  // per server, by pauseServer()
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace tavrix::testing
