// The simulated host's firewall through "netsh advfirewall firewall": rules added, changed, shown and
// deleted as on Windows, including repeated names and the texts and exit codes of failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/hidden_cmd.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kNoRulesText = "No rules match the specified criteria.";

// Runs "netsh advfirewall firewall" with the words after it.
HiddenCmdResult runFirewallNetsh(std::vector<std::string> words) {
  words.insert(words.begin(), {"advfirewall", "firewall"});
  return runHiddenCmd(3s, "netsh", words);
}

int lastExitCode() { return sim::commandRuns().back().exitCode; }

class SimFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::setAdmin(true); }
  testing::ScopedSimHost host;
};

TEST_F(SimFirewallTest, RulesOfOneNameAreSetShownAndDeletedTogether) {
  struct Step {
    std::string what;
    std::vector<std::string> words;
    int exitCode;
    std::string output;  // a part of it
    std::size_t rulesAfter;
  };
  const std::vector<Step> steps = {
      {"set before any rule exists", {"set", "rule", "name=KS", "new", "enable=yes"}, 1, kNoRulesText, 0},
      {"delete before any rule exists", {"delete", "rule", "name=KS"}, 1, kNoRulesText, 0},
      {"show before any rule exists", {"show", "rule", "name=KS"}, 1, kNoRulesText, 0},
      {"add", {"add", "rule", "name=KS", "dir=out", "action=block", "profile=any", "enable=yes", "remoteip=1.0.0.0-9.255.255.255"}, 0, "Ok.", 1},
      {"add the same name again", {"add", "rule", "name=KS", "dir=out", "action=block", "enable=no"}, 0, "Ok.", 2},
      {"add another name", {"add", "rule", "name=Other", "dir=in", "action=allow"}, 0, "Ok.", 3},
      {"set changes both rules of the name", {"set", "rule", "name=ks", "new", "enable=yes", "remoteip=8.8.8.8"}, 0, "Updated 2 rule(s).", 3},
      {"set with a direction no rule of the name has", {"set", "rule", "name=KS", "dir=in", "new", "enable=no"}, 1, kNoRulesText, 3},
      {"show lists both", {"show", "rule", "name=KS"}, 0, "RemoteIP:                             8.8.8.8\n", 3},
      {"delete removes both", {"delete", "rule", "name=KS"}, 0, "Deleted 2 rule(s).", 1},
      {"delete again", {"delete", "rule", "name=KS"}, 1, kNoRulesText, 1},
      {"the other rule is untouched", {"show", "rule", "name=Other"}, 0, "Action:                               Allow\n", 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto run = runFirewallNetsh(step.words);
    EXPECT_EQ(run.ok(), step.exitCode == 0);
    EXPECT_EQ(lastExitCode(), step.exitCode);
    EXPECT_THAT(run.output, HasSubstr(step.output));
    EXPECT_EQ(sim::firewallRules().size(), step.rulesAfter);
  }
  const auto rules = sim::firewallRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Other");
}

TEST_F(SimFirewallTest, AddedRulesKeepEveryFieldTheClientGives) {
  ASSERT_TRUE(runFirewallNetsh({"add", "rule", "name=Tavrix_KS_LanDNS", "dir=out", "action=block", "profile=any",
                                "enable=yes", "protocol=UDP", "remoteport=53,853",
                                "remoteip=10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16",
                                "localip=0.0.0.0-10.255.199.0,10.255.199.4-255.255.255.255"})
                  .ok());
  ASSERT_TRUE(runFirewallNetsh({"add", "rule", "name=TavrixVPN_Xray_Core", "dir=in", "action=allow",
                                "program=C:\\Program Files\\Tavrix VPN\\xray.exe", "enable=yes", "profile=any"})
                  .ok());
  sim::SimFirewallRule lanDns;
  lanDns.name = "Tavrix_KS_LanDNS";
  lanDns.protocol = "udp";
  lanDns.remotePorts = "53,853";
  lanDns.remoteAddresses = "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";
  lanDns.localAddresses = "0.0.0.0-10.255.199.0,10.255.199.4-255.255.255.255";
  sim::SimFirewallRule core;
  core.name = "TavrixVPN_Xray_Core";
  core.direction = "in";
  core.action = "allow";
  core.program = "C:\\Program Files\\Tavrix VPN\\xray.exe";
  EXPECT_EQ(sim::firewallRules(), (std::vector<sim::SimFirewallRule>{lanDns, core}));

  const auto shown = runFirewallNetsh({"show", "rule", "name=all"});
  ASSERT_TRUE(shown.ok());
  EXPECT_THAT(shown.output, HasSubstr("Rule Name:                            Tavrix_KS_LanDNS\n"));
  EXPECT_THAT(shown.output, HasSubstr("RemotePort:                           53,853\n"));
  EXPECT_THAT(shown.output, HasSubstr("Program:                              C:\\Program Files\\Tavrix VPN\\xray.exe\n"));
}

TEST_F(SimFirewallTest, FaultyCommandsFailAndChangeNothing) {
  const std::vector<std::string> ipv6Rule = {"add", "rule", "name=V6", "dir=out", "action=block",
                                             "remoteip=0000::-0000:0000:0000:0000:0000:0000:0000:0000,"
                                             "0000:0000:0000:0000:0000:0000:0000:0002-fe7f:ffff:ffff:ffff:ffff:"
                                             "ffff:ffff:ffff,fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  ASSERT_TRUE(runFirewallNetsh(ipv6Rule).ok()) << "the client's IPv6 block list is a valid address list";
  const auto before = sim::firewallRules();
  struct Case {
    std::string what;
    std::vector<std::string> words;
    std::string output;  // a part of it
  };
  const std::vector<Case> cases = {
      {"add without a direction", {"add", "rule", "name=X", "action=block"}, "Usage: add rule name=<string>"},
      {"add without an action", {"add", "rule", "name=X", "dir=out"}, "Usage: add rule name=<string>"},
      {"add without a name", {"add", "rule", "dir=out", "action=block"}, "Usage: add rule name=<string>"},
      {"add with a word that is no parameter", {"add", "rule", "name=X", "dir=out", "action=block", "now"},
       "Usage: add rule name=<string>"},
      {"add named all", {"add", "rule", "name=all", "dir=out", "action=block"}, "A specified value is not valid."},
      {"add with a bad direction", {"add", "rule", "name=X", "dir=up", "action=block"}, "A specified value is not valid."},
      {"add with a bad address", {"add", "rule", "name=X", "dir=out", "action=block", "remoteip=1.2.3"},
       "A specified IP address or address keyword is not valid."},
      {"add with a backwards range", {"add", "rule", "name=X", "dir=out", "action=block", "remoteip=9.0.0.0-1.0.0.0"},
       "A specified IP address or address keyword is not valid."},
      {"add with a mixed-family range", {"add", "rule", "name=X", "dir=out", "action=block", "remoteip=1.0.0.0-::1"},
       "A specified IP address or address keyword is not valid."},
      {"add with ports but no protocol", {"add", "rule", "name=X", "dir=out", "action=block", "remoteport=53"},
       "A specified port value is not valid."},
      {"add with a bad protocol", {"add", "rule", "name=X", "dir=out", "action=block", "protocol=sctp"},
       "A specified protocol value is not valid."},
      {"set without new", {"set", "rule", "name=V6", "enable=no"}, "Usage: set rule"},
      {"set with a bad value", {"set", "rule", "name=V6", "new", "remoteip=::1-::"},
       "A specified IP address or address keyword is not valid."},
      {"delete without a name", {"delete", "rule", "dir=out"}, "Usage: delete rule"},
      {"an unknown verb", {"remove", "rule", "name=V6"}, "The following commands are available:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = runFirewallNetsh(c.words);
    EXPECT_FALSE(run.ok());
    EXPECT_EQ(lastExitCode(), 1);
    EXPECT_THAT(run.output, HasSubstr(c.output));
    EXPECT_EQ(sim::firewallRules(), before);
  }
}

TEST_F(SimFirewallTest, ChangingRulesNeedsElevation) {
  sim::setAdmin(false);
  const auto added = runFirewallNetsh({"add", "rule", "name=X", "dir=out", "action=block"});
  EXPECT_FALSE(added.ok());
  EXPECT_THAT(added.output, HasSubstr("requires elevation"));
  EXPECT_TRUE(sim::firewallRules().empty());

  sim::addFirewallRule(sim::SimFirewallRule{"X"});
  EXPECT_FALSE(runFirewallNetsh({"delete", "rule", "name=X"}).ok());
  EXPECT_EQ(sim::firewallRules().size(), 1u);
  EXPECT_TRUE(runFirewallNetsh({"show", "rule", "name=X"}).ok()) << "reading rules needs no elevation";
}

}  // namespace
}  // namespace tavrix::platform
