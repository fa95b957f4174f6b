// Building the core's configuration document in "smart" mode: the direct domain list (over 400
// entries plus servers and remote rules) is written four times, and the whole document is
// serialised with sorted members. Reports the time per build and the document size.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/text.h"
#include "coreconfig/core_config.h"

namespace {

using namespace tavrix;

std::string rawRealityConfiguration() {
  return R"({"outbounds":[{"tag":"main","protocol":"vless","settings":{"vnext":[{"address":"kyravel.tavrix.test",
    "port":443,"users":[{"id":"0b0c0d0e-1111-4222-8333-944455556666","flow":"xtls-rprx-vision"}]}]},
    "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"apple.probe.test",
    "publicKey":"LocalTestRealityKeyA00000000000000000000000","shortId":"1a2b3c4d"}}},
    {"tag":"direct","protocol":"freedom"}]})";
}

// A subscription-sized input: 30 servers (half named by host), remote rules with 200 direct and
// 100 proxy domains, anti-DPI, TUN and a named interface.
CoreConfigInput smartInput() {
  CoreConfigInput in;
  in.settings = createdSettings();
  in.settings.RoutingMode = "smart";
  in.settings.SplitTunneling = true;
  in.settings.SplitMode = "exclude";
  in.settings.SplitApps = {"C:\\Games\\game.exe", "steam"};
  in.rawConfig = rawRealityConfiguration();
  for (int i = 0; i < 30; ++i) {
    ServerProfile server;
    server.Address = i % 2 == 0 ? strf("node-%d.tavrix.test", i) : strf("127.0.%d.1", i);
    in.servers.push_back(server);
    if (i % 2 == 0) in.serverDomains.push_back("domain:" + server.Address);
  }
  for (int i = 0; i < 200; ++i) in.remoteRules.Direct.Domains.push_back(strf("direct-%d.remote.test", i));
  for (int i = 0; i < 100; ++i) in.remoteRules.Proxy.Domains.push_back(strf("proxy-%d.remote.test", i));
  in.remoteRules.Direct.IPs = {"127.0.77.0/24"};
  in.physIfaceName = "Ethernet";
  in.physIPv4 = "192.168.1.20";
  in.tun = true;
  return in;
}

void BM_BuildSmartDocument(benchmark::State& state) {
  const CoreConfigInput input = smartInput();
  std::size_t size = 0;
  for (auto _ : state) {
    CoreConfigDocument document = buildCoreConfigDocument(input);
    size = document.bytes.size();
    benchmark::DoNotOptimize(document);
  }
  state.counters["documentBytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildSmartDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
