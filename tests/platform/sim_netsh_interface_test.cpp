// "netsh interface", sc.exe, net.exe and ipconfig on the simulated host: settings, DNS servers,
// routes and services land in the model, and failures print Windows' texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/hidden_cmd.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

sim::SimAdapter adapterNumbered(int index) {
  for (const auto& a : sim::adapters()) {
    if (a.index == index) return a;
  }
  ADD_FAILURE() << "no adapter " << index;
  return {};
}

class SimNetshInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::setAdmin(true);
    sim::shapeWifiWithVirtualAdapters();
  }
  testing::ScopedSimHost host;
};

TEST_F(SimNetshInterfaceTest, InterfaceSettingsAndDnsServersRoundTrip) {
  const std::vector<std::vector<std::string>> commands = {
      {"interface", "ipv4", "set", "interface", "30", "forwarding=disabled", "metric=1"},
      {"interface", "ipv6", "set", "interface", "30", "forwarding=disabled", "metric=1"},
      {"interface", "ipv6", "set", "interface", "30", "routerdiscovery=disabled"},
      {"interface", "ipv4", "set", "interface", "30", "netbios=disabled"},
      {"interface", "ipv4", "set", "dnsservers", "30", "static", "10.255.199.2", "primary", "validate=no"},
      {"interface", "ipv6", "set", "dnsservers", "30", "static", "::1", "primary", "validate=no"},
      {"interface", "ipv4", "set", "interface", "Wi-Fi", "weakhostsend=disabled", "forwarding=disabled"},
      {"interface", "ipv4", "set", "dnsservers", "name=wi-fi", "source=static", "address=192.168.0.1"},
      {"interface", "ipv4", "set", "dnsservers", "name=Wi-Fi", "source=dhcp"},
  };
  for (const auto& words : commands) {
    const auto run = runHiddenCmd(2s, "netsh", words);
    EXPECT_TRUE(run.ok()) << words[4] << ": " << run.output;
  }
  const auto tun = adapterNumbered(30);
  EXPECT_EQ(tun.interfaceMetric, 1);
  EXPECT_EQ(tun.ipv6InterfaceMetric, 1);
  EXPECT_EQ(tun.ipv4Settings, (std::map<std::string, std::string>{{"forwarding", "disabled"}, {"netbios", "disabled"}}));
  EXPECT_EQ(tun.ipv6Settings,
            (std::map<std::string, std::string>{{"forwarding", "disabled"}, {"routerdiscovery", "disabled"}}));
  EXPECT_THAT(tun.ipv4DnsServers, ElementsAre("10.255.199.2"));
  EXPECT_THAT(tun.ipv6DnsServers, ElementsAre("::1"));
  const auto wifi = adapterNumbered(12);
  EXPECT_EQ(wifi.ipv4Settings.at("weakhostsend"), "disabled");
  EXPECT_TRUE(wifi.ipv4DnsServers.empty()) << "source=dhcp empties the static list";
}

TEST_F(SimNetshInterfaceTest, UnknownInterfacesAndBadValuesFailAndChangeNothing) {
  const std::string before = sim::networkSnapshot();
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"interface", "ipv4", "set", "interface", "99", "metric=1"}, "Element not found."},
      {{"interface", "ipv4", "set", "interface", "Nope", "metric=1"},
       "The filename, directory name, or volume label syntax is incorrect."},
      {{"interface", "ipv6", "set", "dnsservers", "Nope", "static", "::1", "primary"},
       "The filename, directory name, or volume label syntax is incorrect."},
      {{"interface", "ipv4", "add", "route", "0.0.0.0/1", "nope", "10.255.199.2"},
       "The filename, directory name, or volume label syntax is incorrect."},
      {{"interface", "ipv4", "set", "interface", "30", "forwarding=maybe"}, "The parameter is incorrect."},
      {{"interface", "ipv4", "set", "interface", "30", "colour=red"}, "The parameter is incorrect."},
      {{"interface", "ipv4", "set", "dnsservers", "30", "static", "::1", "primary"}, "The parameter is incorrect."},
      {{"interface", "ipv4", "delete", "route", "64.0.0.0/2", "tavrix_tun"}, "Element not found."},
      {{"interface", "ipv4", "frob", "route"}, "The following command was not found: interface ipv4 frob route."},
  };
  for (const auto& c : cases) {
    const auto run = runHiddenCmd(2s, "netsh", c.words);
    EXPECT_FALSE(run.ok()) << c.output;
    EXPECT_EQ(sim::commandRuns().back().exitCode, 1);
    EXPECT_THAT(run.output, HasSubstr(c.output));
  }
  EXPECT_EQ(sim::networkSnapshot(), before);
}

TEST_F(SimNetshInterfaceTest, CaptureRoutesAreAddedListedAndDeleted) {
  const std::string before = sim::networkSnapshot();
  const std::vector<std::string> prefixes = {"0.0.0.0/1", "0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/1"};
  for (const auto& prefix : prefixes) {
    EXPECT_TRUE(runHiddenCmd(2s, "netsh",
                             {"interface", "ipv4", "add", "route", prefix, "tavrix_tun", "10.255.199.2", "metric=1",
                              "store=active"})
                    .ok());
  }
  const auto again = runHiddenCmd(2s, "netsh", {"interface", "ipv4", "add", "route", "64.0.0.0/2", "tavrix_tun",
                                                "10.255.199.2", "metric=1", "store=active"});
  EXPECT_THAT(again.output, HasSubstr("The object already exists."));
  const auto listing = runHiddenCmd(2s, "netsh", {"interface", "ipv4", "show", "route"});
  ASSERT_TRUE(listing.ok());
  for (const auto& prefix : prefixes) EXPECT_THAT(listing.output, HasSubstr(" " + prefix + " "));
  EXPECT_THAT(listing.output, HasSubstr("No       Manual    1    64.0.0.0/2                 30  10.255.199.2\n"));

  for (const auto& prefix : prefixes) {
    EXPECT_TRUE(runHiddenCmd(500ms, "netsh", {"interface", "ipv4", "delete", "route", prefix, "tavrix_tun"}).ok());
  }
  EXPECT_EQ(sim::networkSnapshot(), before) << "deleting what was added leaves the model as it was";
  EXPECT_THAT(runHiddenCmd(2s, "netsh", {"interface", "ipv4", "show", "route"}).output,
              ::testing::Not(HasSubstr("64.0.0.0/2")));
}

TEST_F(SimNetshInterfaceTest, ServicesStartOnceAndFlushesAreCounted) {
  struct Step {
    std::string program;
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  const std::vector<Step> steps = {
      {"sc.exe", {"config", "NetSetupSvc", "start=", "demand"}, 0, "[SC] ChangeServiceConfig SUCCESS"},
      {"sc.exe", {"config", "NoSuchSvc", "start=", "demand"}, 1060, "does not exist as an installed service"},
      {"net.exe", {"start", "NetSetupSvc"}, 0, "The Network Setup Service service was started successfully."},
      {"net.exe", {"start", "NetSetupSvc"}, 2, "The requested service has already been started."},
      {"net.exe", {"start", "NoSuchSvc"}, 2, "The service name is invalid."},
      {"ipconfig", {"/flushdns"}, 0, "Successfully flushed the DNS Resolver Cache."},
      {"ipconfig", {"/flushdns"}, 0, "Successfully flushed the DNS Resolver Cache."},
  };
  for (const auto& step : steps) {
    const auto run = runHiddenCmd(2s, step.program, step.args);
    EXPECT_EQ(sim::commandRuns().back().exitCode, step.exitCode) << step.output;
    EXPECT_THAT(run.output, HasSubstr(step.output));
  }
  EXPECT_THAT(sim::services(), ElementsAre(sim::SimService{"NetSetupSvc", "Network Setup Service", "demand", true}));
  EXPECT_EQ(sim::dnsCacheFlushes(), 2);

  sim::setService({"Disabled", "Disabled Service", "disabled", false});
  EXPECT_THAT(runHiddenCmd(2s, "net.exe", {"start", "Disabled"}).output, HasSubstr("System error 1058"));
}

}  // namespace
}  // namespace tavrix::platform
