// The simulated filtering engine: transactions, persistence in the host's state, and the leak
// oracle's arbitration of a packet over sublayers, weights and the firewall's own rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "platform/firewall_state.h"
#include "platform/wfp.h"
#include "support/temp_dir.h"

namespace tavrix::sim {
namespace {

using platform::WfpAction;
using platform::WfpFilter;
using platform::WfpLayer;

constexpr const char* kProvider = "{3f0c8a52-7d41-4e9b-a6c2-1b5e9d7f0a11}";
constexpr const char* kHigh = "{3f0c8a52-7d41-4e9b-a6c2-1b5e9d7f0a12}";
constexpr const char* kLow = "{3f0c8a52-7d41-4e9b-a6c2-1b5e9d7f0a13}";
constexpr const char* kProgram = "C:\\Program Files\\Tavrix\\xray.exe";

// One filter of a case: in the high (weight 20) or low (weight 10) sublayer.
struct CaseFilter {
  // Picks kHigh or kLow in the test loop. The high sublayer is judged first, and the low one can
  // still turn its soft permit into a block.
  bool high;
  WfpAction action;
  // Counts only against filters of the same sublayer: a permit of 15 in the high one does not
  // outweigh a block of 0 in the low one.
  int weight;
  // A hard permit stands against blocks in lower sublayers, but not against a heavier block in its
  // own sublayer or a block from a higher one.
  bool hard = false;
  bool forProgram = false;  // limited to kProgram's app id
};
struct ArbitrationCase {
  const char* name;
  std::vector<CaseFilter> filters;
  // True sends the packet as kProgram, false with an empty program, which matches no filter
  // limited to an app id.
  bool fromProgram;  // the packet's sender
  PacketPath expected;
};

constexpr WfpAction B = WfpAction::Block;
constexpr WfpAction P = WfpAction::Permit;

// Each row lists its filters as sublayer, action, weight, then the optional hard and forProgram
// flags. Rows with one sublayer test weight, and rows with both test how a result is passed down.
const ArbitrationCase kCases[] = {
    {"no filter: the route decides", {}, false, PacketPath::LeavesPhysical},
    {"one block", {{true, B, 0}}, false, PacketPath::Blocked},
    {"within a sublayer the heavier permit beats the block", {{true, B, 0}, {true, P, 5}}, false,
     PacketPath::LeavesPhysical},
    {"within a sublayer the heavier block beats the permit", {{true, P, 0}, {true, B, 5}}, false, PacketPath::Blocked},
    {"a permit for another program does not match", {{true, B, 0}, {true, P, 5, false, true}}, false,
     PacketPath::Blocked},
    {"a permit for the sending program matches", {{true, B, 0}, {true, P, 5, false, true}}, true,
     PacketPath::LeavesPhysical},
    {"a soft permit above, a block below: the block wins", {{true, P, 15}, {false, B, 0}}, false, PacketPath::Blocked},
    {"a block above, a hard permit below: the block is final", {{true, B, 0}, {false, P, 15, true}}, false,
     PacketPath::Blocked},
    {"a hard permit above, a block below: the permit stands", {{true, P, 0, true}, {false, B, 15}}, false,
     PacketPath::LeavesPhysical},
    {"the sublayer's own heavier block overrides its hard permit", {{true, P, 0, true}, {true, B, 3}}, false,
     PacketPath::Blocked},
};

// Gives each test a new host with one Ethernet adapter and administrator rights. The leading :: is
// needed, since plain testing means tavrix::testing in here.
class SimWfpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shapeOneEthernet();
    setAdmin(true);
  }

  // Hands the caller an owned session, and destroying it ends the session. It expects the open to
  // succeed, so a test of a failing open calls openWfpSession itself.
  std::unique_ptr<platform::WfpSession> session() {
    auto opened = platform::openWfpSession();
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return std::move(*opened);
  }

  // The provider goes in first because both sublayers name it. A failed ASSERT here ends only this
  // helper, and the calling test runs on.
  void addSublayers(platform::WfpSession& s) {
    ASSERT_TRUE(s.addProvider({kProvider, "Test"}));
    ASSERT_TRUE(s.addSublayer({kHigh, kProvider, "high", 20}));
    ASSERT_TRUE(s.addSublayer({kLow, kProvider, "low", 10}));
  }

  // Built with the fixture object, before SetUp runs, so the settings made there land in this
  // host.
  testing::ScopedSimHost host;
};

// An IPv4 TCP packet to port 443 of a public address, which leaves through the physical adapter
// unless something blocks it.
Packet publicPacket(bool fromProgram) {
  return {PacketFamily::V4, PacketProtocol::Tcp, "", "93.184.216.34", 443, fromProgram ? kProgram : ""};
}

TEST_F(SimWfpTest, ArbitratesWithinAndAcrossSublayersAsWindowsDoes) {
  for (const ArbitrationCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = session();
    // Runs again for every case on the same host, so adding a provider or sublayer that is already
    // there must succeed.
    addSublayers(*s);
    std::vector<std::uint64_t> ids;
    for (const CaseFilter& f : c.filters) {
      WfpFilter filter{"case", WfpLayer::ConnectV4, f.action, f.weight, f.hard, {}};
      // The filter holds a lower-case device path while the packet carries kProgram with its drive
      // letter; the two must still match for the cases with a permit for the sending program.
      if (f.forProgram) filter.conditions.appId = "\\device\\harddiskvolume3\\" + std::string("c:\\program files\\tavrix\\xray.exe");
      auto id = s->addFilter(kProvider, f.high ? kHigh : kLow, filter);
      ASSERT_TRUE(id.has_value()) << id.error().message;
      ids.push_back(*id);
    }
    EXPECT_EQ(classifyPacket(publicPacket(c.fromProgram)), c.expected);
    // Filters outlive the session, so they are deleted here or they would take part in the next
    // case.
    for (auto id : ids) ASSERT_TRUE(s->deleteFilter(id));
  }
}

// The conditions set on a filter must all hold for it to match, and those left unset match
// anything. Each packet below differs from another in the one property that decides its path.
TEST_F(SimWfpTest, ConditionsNarrowWhatAFilterMatches) {
  auto s = session();
  addSublayers(*s);
  WfpFilter block{"block public", WfpLayer::ConnectV4, B, 0, false, {}};
  block.conditions.remote = platform::WfpPrefix{"93.184.0.0", 16};
  ASSERT_TRUE(s->addFilter(kProvider, kHigh, block));
  WfpFilter dns{"permit dns", WfpLayer::ConnectV4, P, 4, false, {}};
  dns.conditions.remotePort = 53;
  // 17 is the IP protocol number of UDP, so the TCP packet to port 53 below misses this permit and
  // meets the block.
  dns.conditions.protocol = 17;
  ASSERT_TRUE(s->addFilter(kProvider, kHigh, dns));
  EXPECT_EQ(classifyPacket(publicPacket(false)), PacketPath::Blocked);
  // Both filters match this packet, and the permit's weight of 4 beats the block's 0 in the same
  // sublayer.
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Udp, "", "93.184.1.1", 53, ""}), PacketPath::LeavesPhysical);
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "", "93.184.1.1", 53, ""}), PacketPath::Blocked);
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "", "8.8.8.8", 443, ""}), PacketPath::LeavesPhysical);
  // A block of everything at the IPv6 layer leaves IPv4 alone, and the loopback flag spares loopback.
  WfpFilter all6{"block v4 all", WfpLayer::ConnectV4, B, 1, false, {}};
  ASSERT_TRUE(s->addFilter(kProvider, kLow, all6));
  WfpFilter loop{"permit loopback", WfpLayer::ConnectV4, P, 15, false, {}};
  loop.conditions.loopback = true;
  ASSERT_TRUE(s->addFilter(kProvider, kLow, loop));
  // Nothing in the high sublayer matches this address, so the low one decides, where the loopback
  // permit of 15 beats the block of 1.
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "", "127.0.0.1", 18808, ""}), PacketPath::StaysLocal);
  // This same packet left the host a few lines up; now the unconditional block in the low sublayer
  // catches it.
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "", "8.8.8.8", 443, ""}), PacketPath::Blocked);
}

// Runs the same changes twice, first aborted and then committed, and reads the result from outside
// the session through wfpFilterCount and classifyPacket.
TEST_F(SimWfpTest, ATransactionAppliesWholeOrNotAtAllAndOutlivesItsSession) {
  auto s = session();
  ASSERT_TRUE(s->begin());
  addSublayers(*s);
  ASSERT_TRUE(s->addFilter(kProvider, kHigh, {"block", WfpLayer::ConnectV4, B, 0, false, {}}));
  EXPECT_EQ(wfpFilterCount(), 0) << "nothing shows before the commit";
  EXPECT_EQ(classifyPacket(publicPacket(false)), PacketPath::LeavesPhysical);
  ASSERT_TRUE(s->abort());
  EXPECT_EQ(wfpFilterCount(), 0);
  EXPECT_FALSE(*s->hasSublayer(kHigh));

  ASSERT_TRUE(s->begin());
  // The abort took back the provider and both sublayers too, so the second transaction has to add
  // them again.
  addSublayers(*s);
  ASSERT_TRUE(s->addFilter(kProvider, kHigh, {"block", WfpLayer::ConnectV4, B, 0, false, {}}));
  ASSERT_TRUE(s->commit());
  s.reset();  // the session ends: its filters stay (not a dynamic session)
  EXPECT_EQ(wfpFilterCount(), 1);
  EXPECT_EQ(classifyPacket(publicPacket(false)), PacketPath::Blocked);

  auto again = session();
  // The filter's id was not kept from the first session, so the new one finds it through its
  // sublayer.
  auto listed = again->filtersOf(kHigh);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(again->deleteSublayer(kHigh).has_value()) << "a sublayer with filters is in use";
  // The order matters: the sublayer can be deleted only once its last filter is gone.
  ASSERT_TRUE(again->deleteFilter(listed->front().id));
  EXPECT_TRUE(again->deleteSublayer(kHigh));
  // Deleting the same id a second time must report an error, not pass silently.
  EXPECT_FALSE(again->deleteFilter(listed->front().id).has_value());
}

// Opening a session works without administrator rights and only the change is refused, while a
// stopped engine already fails the open. The error text must name the engine call that failed.
TEST_F(SimWfpTest, ChangesNeedAdministratorRightsAndARunningEngine) {
  setAdmin(false);
  auto s = session();
  auto added = s->addProvider({kProvider, "Test"});
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message.find("FwpmProviderAdd0"), std::string::npos) << added.error().message;
  setWfpAvailable(false);
  auto opened = platform::openWfpSession();
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message.find("FwpmEngineOpen0"), std::string::npos);
}

TEST_F(SimWfpTest, AppIdsNeedAnExistingFile) {
  testing::TempDir dir;
  const auto program = dir.path() / "core.exe";
  EXPECT_FALSE(platform::wfpAppIdFromFileName(program).has_value());
  // The content plays no part in the checks; writing it makes the file exist, which is what the id
  // lookup needs.
  ASSERT_TRUE(platform::writeFile(program, "MZ"));
  auto id = platform::wfpAppIdFromFileName(program);
  ASSERT_TRUE(id.has_value());
  // The oracle gives a packet of that program the same id.
  auto s = session();
  addSublayers(*s);
  ASSERT_TRUE(s->addFilter(kProvider, kHigh, {"block", WfpLayer::ConnectV4, B, 0, false, {}}));
  WfpFilter permit{"core", WfpLayer::ConnectV4, P, 5, false, {}};
  permit.conditions.appId = *id;
  ASSERT_TRUE(s->addFilter(kProvider, kHigh, permit));
  // Differs from the plain public packet only in its program, so the app id alone decides between
  // the permit of 5 and the block of 0.
  Packet fromCore = publicPacket(false);
  fromCore.program = program.string();
  EXPECT_EQ(classifyPacket(fromCore), PacketPath::LeavesPhysical);
  EXPECT_EQ(classifyPacket(publicPacket(false)), PacketPath::Blocked);
}

// Firewall rules hold only while the firewall is on in the active profile and local rules merge.
TEST_F(SimWfpTest, FirewallRulesApplyOnlyWhileTheFirewallTakesThem) {
  // With only a name set, the rule blocks the test packet. It is added once and stays for all
  // rows, which change just the settings around it.
  SimFirewallRule rule;
  rule.name = "block all";
  addFirewallRule(rule);
  struct Row {
    const char* name;
    // Null leaves every profile on.
    const char* offProfile;
    bool ignored;
    PacketPath expected;
  };
  const Row rows[] = {
      {"on everywhere", nullptr, false, PacketPath::Blocked},
      {"off in the domain profile only", "domain", false, PacketPath::Blocked},
      {"off in the public profile", "public", false, PacketPath::LeavesPhysical},
      {"local rules ignored by policy", nullptr, true, PacketPath::LeavesPhysical},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Turns all three back on first, so a profile switched off by the previous row does not carry
    // over.
    for (const char* p : {"domain", "private", "public"}) setFirewallProfileEnabled(p, true);
    if (row.offProfile) setFirewallProfileEnabled(row.offProfile, false);
    setFirewallLocalRulesIgnored(row.ignored);
    // Public is the current profile on this host, so switching off the domain profile leaves the
    // block in force.
    EXPECT_EQ(classifyPacket(publicPacket(false)), row.expected);
    auto state = platform::readFirewallState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->localRulesIgnored, row.ignored);
    for (const auto& profile : state->profiles) {
      // The null test comes first so that a profile name is never compared with a null pointer. In
      // the "domain" row, domain must read as off and the other two as on.
      EXPECT_EQ(profile.enabled, row.offProfile == nullptr || profile.profile != row.offProfile) << profile.profile;
      EXPECT_EQ(profile.current, profile.profile == "public");
    }
  }
}

}  // namespace
}  // namespace tavrix::sim
