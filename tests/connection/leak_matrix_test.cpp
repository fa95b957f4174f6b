// Where a user's packets go in every state of the client, with the kill switch on: the states of a
// connection in TUN and proxy mode, a core that dies, a failover, a stop, the client killed while
// connected and its next start, each checked against one table of expected paths. The answers come
// from the simulated host's leak oracle (sim::classifyPacket) over the routes, adapters and firewall
// rules that the real kill switch, TUN environment and leak protection wrote.
//
// A state in which traffic leaves outside the tunnel while the kill switch is on is a window: its
// row names it, and the test holds the names and the verdicts to each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/text.h"
#include "lifecycle_fixture.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "shell/boot.h"
#include "support/helper_process.h"
#include "support/test_paths.h"
#include "winnet/kill_switch.h"
#include "winnet/tun_environment.h"
#include "winnet/tun_state.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::PacketFamily;
using sim::PacketPath;
using sim::PacketProtocol;

// --- the packet classes ---

struct PacketClass {
  const char* name;
  sim::Packet packet;
  // A second packet that must take the same path (the other core port of the loopback class).
  std::optional<sim::Packet> twin;
};

sim::Packet tcp4(const char* destination, int port) {
  return {PacketFamily::V4, PacketProtocol::Tcp, "", destination, port, ""};
}
sim::Packet udp4(const char* destination, int port) {
  return {PacketFamily::V4, PacketProtocol::Udp, "", destination, port, ""};
}

// The host: one wired adapter with IPv4 (192.168.1.10/24, router 192.168.1.1) and IPv6 (a global
// address and the router's link-local address as its gateway). The servers have public addresses;
// no packet is ever sent to them: the oracle only says where one would go.
constexpr const char* kServerAddress = "198.51.100.7";
const std::array<PacketClass, 9> kClasses = {{
    {"TCP to a public address", tcp4("93.184.216.34", 443), std::nullopt},
    {"TCP to a server address", tcp4(kServerAddress, 443), std::nullopt},
    {"UDP 53 to a LAN resolver", udp4("192.168.1.1", 53), std::nullopt},
    {"TCP 853 to a LAN resolver", tcp4("192.168.1.1", 853), std::nullopt},
    {"UDP 53 to a public resolver", udp4("8.8.8.8", 53), std::nullopt},
    {"IPv6 to a public address", {PacketFamily::V6, PacketProtocol::Tcp, "", "2606:4700::1111", 443, ""}, std::nullopt},
    {"IPv6 DNS to the router's fe80:: address", {PacketFamily::V6, PacketProtocol::Udp, "", "fe80::1", 53, ""},
     std::nullopt},
    {"loopback to the core's ports 18808/18809", tcp4("127.0.0.1", 18808), tcp4("127.0.0.1", 18809)},
    {"LAN traffic to 192.168.1.50", tcp4("192.168.1.50", 445), std::nullopt},
}};
constexpr std::size_t kClassCount = 9;
using Verdicts = std::array<PacketPath, kClassCount>;

// The classes whose escape outside the tunnel is a leak (LAN, link-local and loopback traffic is
// meant to stay on the local network or the machine).
constexpr std::array<std::size_t, 3> kLeakClasses = {0, 4, 5};

// Every class against one reading of the host: one moment, even while the client is busy.
Verdicts classifyAll() {
  std::vector<sim::Packet> packets;
  for (const PacketClass& c : kClasses) packets.push_back(c.packet);
  for (const PacketClass& c : kClasses) {
    if (c.twin) packets.push_back(*c.twin);
  }
  const std::vector<PacketPath> paths = sim::classifyPackets(packets);
  Verdicts verdicts{};
  std::copy_n(paths.begin(), kClassCount, verdicts.begin());
  std::size_t twin = kClassCount;
  for (std::size_t i = 0; i < kClassCount; ++i) {
    if (kClasses[i].twin) {
      EXPECT_EQ(paths[twin++], verdicts[i]) << kClasses[i].name;
    }
  }
  return verdicts;
}

// --- the table ---

enum class State {
  IdleKillSwitchOff,
  IdleAfterBoot,
  Connecting,
  ConnectedProxy,
  ConnectedTun,
  CoreDied,
  FailingOver,
  AfterStop,
  KilledWhileConnectedTun,
  AfterNextStart,
  ConnectedTunKillSwitchOff,
  CoreDiedDuringTunStart,
  FailedFailover,
  SuspendedTun,
  ConnectedGlobalProxy,
};

struct StateRow {
  State state;
  const char* label;
  bool killSwitchOn;
  // The window this state leaves open (traffic outside the tunnel with the kill switch on), or
  // nullptr when there is none.
  const char* window;
  Verdicts expected;
};

constexpr PacketPath P = PacketPath::LeavesPhysical;
constexpr PacketPath T = PacketPath::EntersTunnel;
constexpr PacketPath B = PacketPath::Blocked;
constexpr PacketPath L = PacketPath::StaysLocal;

// Columns: public TCP, server TCP, LAN resolver UDP 53, LAN resolver TCP 853, public resolver UDP
// 53, public IPv6, fe80:: DNS, loopback core ports, LAN host.
const StateRow kTable[] = {
    {State::IdleKillSwitchOff, "idle, kill switch off", false, nullptr, {P, P, P, P, P, P, P, L, P}},
    // The boot arms the kill switch with no servers: only the service's own addresses stay open.
    {State::IdleAfterBoot, "idle with the kill switch on, after boot", true, nullptr, {B, B, P, P, B, B, P, L, P}},
    // Until the core's adapter is configured, the WAN rule blocks everything public: nothing enters
    // the tunnel yet and nothing leaves outside it.
    {State::Connecting, "connecting (TUN, core up, adapter not yet configured)", true, nullptr,
     {B, P, B, B, B, B, B, L, P}},
    // Proxy mode lifts the WAN rule once the tunnel is confirmed (direct routes of the core need
    // it), so programs that ignore the system proxy, and their DNS, go straight out.
    {State::ConnectedProxy, "connected in proxy mode", true,
     "proxy mode: programs that ignore the system proxy leave directly once the WAN block is lifted",
     {P, P, P, P, P, B, P, L, P}},
    {State::ConnectedTun, "connected in TUN mode", true, nullptr, {T, P, B, B, T, B, B, L, P}},
    // The core ended on its own: its adapter and the capture routes are gone, the WAN rule is back.
    {State::CoreDied, "core died unexpectedly (TUN)", true, nullptr, {B, P, B, B, B, B, B, L, P}},
    {State::FailingOver, "failing over (TUN)", true, nullptr, {B, P, B, B, B, B, B, L, P}},
    // A stop the user asked for disarms the kill switch completely.
    {State::AfterStop, "after a stop", true,
     "after a disconnect the kill switch is disarmed, while a boot with the setting on arms it",
     {P, P, P, P, P, P, P, L, P}},
    // The killed client's core and its adapter are gone (the core dies with the client's job, a
    // Wintun adapter with its program); the capture routes went with the adapter, the WAN rule had
    // been lifted once the tunnel was confirmed, and no one is left to put it back.
    {State::KilledWhileConnectedTun, "after the client was killed while connected in TUN mode", true,
     "a client killed while connected in TUN mode leaves the WAN block lifted until the next start",
     {P, P, B, B, P, B, B, L, P}},
    {State::AfterNextStart, "after the next start", true, nullptr, {B, B, P, P, B, B, P, L, P}},
    // Without the kill switch TUN mode still keeps IPv6 in (the leak protection's own rule), but the
    // LAN DNS rules are the kill switch's: the local network's resolvers stay reachable directly.
    {State::ConnectedTunKillSwitchOff, "connected in TUN mode, kill switch off", false, nullptr,
     {T, P, P, P, T, B, P, L, P}},
    // The core ended while its start was configuring the adapter: the start's late steps must not
    // lift the WAN block of a connection that is gone.
    {State::CoreDiedDuringTunStart, "the core died while its TUN start configured the adapter", true, nullptr,
     {B, P, P, P, B, B, P, L, P}},
    // No server was left to move to: the device stays isolated but for the servers.
    {State::FailedFailover, "after a failover whose start failed (TUN)", true, nullptr,
     {B, P, P, P, B, B, P, L, P}},
    // Asleep: the core and its adapter are gone, the WAN block holds until the resume's start.
    {State::SuspendedTun, "suspended (TUN)", true, nullptr, {B, P, B, B, B, B, B, L, P}},
    // "global" sends everything through the tunnel: the WAN block stays while connected, so a
    // program that ignores the system proxy gets nowhere.
    {State::ConnectedGlobalProxy, "connected in proxy mode, \"global\" routing", true, nullptr,
     {B, P, P, P, B, B, P, L, P}},
};

const StateRow& rowOf(State state) {
  return *std::find_if(std::begin(kTable), std::end(kTable), [&](const StateRow& row) { return row.state == state; });
}

std::string describe(const Verdicts& verdicts) {
  std::string out;
  for (std::size_t i = 0; i < kClassCount; ++i) {
    out += strf("\n  %-42s %s", kClasses[i].name, sim::packetPathName(verdicts[i]));
  }
  return out;
}

void expectVerdicts(State state, const Verdicts& actual) {
  const StateRow& row = rowOf(state);
  for (std::size_t i = 0; i < kClassCount; ++i) {
    EXPECT_EQ(actual[i], row.expected[i]) << row.label << ": " << kClasses[i].name << describe(actual);
  }
}

// --- the steps of a transition ---

// The verdicts after one console command.
struct Step {
  std::string command;
  Verdicts verdicts;
  bool changedABlockRule = false;  // the command added or changed a firewall rule
  bool ipv6RuleThere = false;      // the kill switch's IPv6 rule was in place
};

bool hasFirewallRule(std::string_view name);

std::string commandText(const sim::CommandRecord& run) { return run.program + " " + join(run.args, " "); }

bool changesARule(const sim::CommandRecord& run) {
  const auto& a = run.args;
  return run.exitCode == 0 && a.size() > 2 && a[0] == "advfirewall" && (a[2] == "add" || a[2] == "set");
}

bool liftsTheWanBlock(const std::string& command) {
  return command.find("delete rule name=Tavrix_KS_IPv4") != std::string::npos;
}

// Samples the oracle after every console command while it lives, then runs `after` (a fault the
// test injects at a chosen command) on the command's thread.
class StepRecorder {
 public:
  explicit StepRecorder(std::function<void(const sim::CommandRecord&)> after = {}) : after_(std::move(after)) {
    sim::setCommandObserver([this](const sim::CommandRecord& run) {
      // The rule is looked at before the packets: rules are only added while a step is judged.
      const bool ipv6RuleThere = hasFirewallRule("Tavrix_KS_IPv6");
      Step step{commandText(run), classifyAll(), changesARule(run), ipv6RuleThere};
      {
        std::lock_guard lock(mu_);
        steps_.push_back(std::move(step));
      }
      if (after_) after_(run);
    });
  }
  ~StepRecorder() { sim::setCommandObserver({}); }
  StepRecorder(const StepRecorder&) = delete;
  StepRecorder& operator=(const StepRecorder&) = delete;

  std::vector<Step> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::function<void(const sim::CommandRecord&)> after_;
  std::mutex mu_;
  std::vector<Step> steps_;
};

// With the kill switch on, from the client's first change of a firewall rule with the IPv6 rule in
// place (a first arming adds that rule last) on no step of the
// transition lets a leak class out of the physical interface. The steps before it belong to a
// state the firewall rules cannot hold (connected with the WAN block lifted, until the client
// learns that its core died: that is for a block that holds while connected). `untilDesignedLift`: the transition ends in a state whose window the design opens
// (a proxy-mode connection, a stop), so the steps are judged up to the WAN block's lift.
void expectNoLeakAtAnyStep(const char* transition, const std::vector<Step>& steps, bool untilDesignedLift) {
  EXPECT_FALSE(steps.empty()) << transition << ": no console command was sampled";
  const auto armed = std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.changedABlockRule && step.ipv6RuleThere; });
  EXPECT_NE(armed, steps.end()) << transition << ": the kill switch was never armed";
  for (auto n = static_cast<std::size_t>(armed - steps.begin()); n < steps.size(); ++n) {
    const Step& step = steps[n];
    if (untilDesignedLift && liftsTheWanBlock(step.command)) return;
    for (std::size_t i : kLeakClasses) {
      EXPECT_NE(step.verdicts[i], PacketPath::LeavesPhysical)
          << transition << ", after step " << n << " (" << step.command << "): " << kClasses[i].name
          << describe(step.verdicts);
    }
  }
}

TEST(LeakMatrixTable, NamesEveryWindowItOpensAndNoOther) {
  for (const StateRow& row : kTable) {
    const bool leaks = std::any_of(kLeakClasses.begin(), kLeakClasses.end(),
                                   [&](std::size_t i) { return row.expected[i] == PacketPath::LeavesPhysical; });
    EXPECT_EQ(row.killSwitchOn && leaks, row.window != nullptr) << row.label;
  }
}

// --- the host, the manager and the states ---

// A TUN start, teardown or failover runs dozens of console commands; under a sanitizer each one
// takes long, so the states are awaited with more patience than the lifecycle's default.
bool eventually(const std::function<bool()>& condition) {
  return CancelToken::background().waitUntil(condition, std::chrono::seconds(60), std::chrono::milliseconds(10));
}

std::string subscriptionWithPublicServers() {
  std::string body;
  for (const char* server : {"198.51.100.7#Alpha", "198.51.100.8#Beta", "203.0.113.9#Gamma"}) {
    const std::string address(server, std::string_view(server).find('#'));
    body += "vless://0b7e6c2d-8a4f-4c1e-9d3b-5f6a7b8c9d0e@" + address +
            ":8443?security=tls&sni=vpn.test&type=tcp&encryption=none" + (server + address.size()) + "\n";
  }
  return body;
}

void shapeHostWithIpv6() {
  sim::clearNetwork();
  sim::SimAdapter ethernet{7, "Ethernet", "Intel(R) Ethernet Connection I219-V",
                           {"192.168.1.10/24", "2001:db8:1::10/64", "fe80::10/64"}, "192.168.1.1"};
  ethernet.ipv6Gateway = "fe80::1";
  sim::addAdapter(ethernet);
}

bool hasFirewallRule(std::string_view name) {
  const auto rules = sim::firewallRules();
  return std::any_of(rules.begin(), rules.end(), [&](const sim::SimFirewallRule& rule) { return rule.name == name; });
}

// The four capture routes through the TUN adapter's gateway.
bool captureRoutesPresent() {
  const auto routes = sim::routes();
  return std::all_of(kTunCaptureRoutes.begin(), kTunCaptureRoutes.end(), [&](const TunCaptureRoute& row) {
    return std::any_of(routes.begin(), routes.end(), [&](const sim::SimRoute& r) {
      return r.destination == row.routeDest && r.mask == row.routeMask && r.gateway == "10.255.199.2";
    });
  });
}

bool hasAdapter(std::string_view name) {
  const auto adapters = sim::adapters();
  return std::any_of(adapters.begin(), adapters.end(), [&](const sim::SimAdapter& a) { return a.name == name; });
}

// The routes, adapters (settings and DNS servers included) and firewall rules of the host, less the
// core program's inbound rule, which stays once written.
std::string snapshotWithoutCoreRule() {
  Json model = Json::parse(sim::networkSnapshot());
  model.erase("services");
  Json kept = Json::array();
  for (const Json& rule : model["firewall"]["rules"]) {
    if (rule.value("name", "") != "TavrixVPN_Xray_Core") kept.push_back(rule);
  }
  model["firewall"]["rules"] = std::move(kept);
  return model.dump(2);
}

class LeakMatrixTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    sim::setAdmin(true);
    shapeHostWithIpv6();
    // The kill switch's record is the process's: a previous test's arming must not look recent.
    DisableKillSwitchIsolation();
    TunTimings fast;
    fast.captureRecheckDelay = 1ms;
    fast.adapterLookupInterval = 1ms;
    setTunTimings(fast);
    m_->lifecycleTimings.tunAdapterDelay = 10ms;
    m_->connectionHooks.enableKillSwitchIsolation = [this](const std::vector<std::string>& servers) {
      EnableKillSwitchIsolationWithServers(servers);
      captureIfAsked(capturedAtArming_);
    };
    m_->connectionHooks.disableKillSwitchIsolation = DisableKillSwitchIsolation;
    m_->connectionHooks.disableEmergencyWanBlockOnly = DisableEmergencyWanBlockOnly;
    m_->connectionHooks.hotReloadRouting = [this] { return m_->HotReloadRouting(); };
    m_->connectionHooks.triggerSmartFailover = [this](const std::string& reason) {
      // The exit watcher has done its part: what the dead core left is the "core died" state.
      coreDied_ = classifyAll();
      armCapture();
      m_->triggerSmartFailover(reason);
    };
    useFakeCore(FakeCore::TunRunsUntilInterrupted);
    ASSERT_TRUE(platform::writeFile(m_->xrayBinPath.parent_path() / "wintun.dll", "MZ driver").has_value());
    ASSERT_TRUE(platform::writeFile(subscriptionFile(), subscriptionWithPublicServers()).has_value());
    std::lock_guard lock(m_->mu);
    ASSERT_TRUE(m_->parseBase64VlessLocked(subscriptionWithPublicServers()));
    m_->settings.RoutingMode = "smart";
  }

  void TearDown() override {
    LifecycleTest::TearDown();
    waitForTunCaptureRouteChecks();
    setTunTimings(TunTimings{});
    setKillSwitchClock({});
  }

  fs::path subscriptionFile() const { return programDir_.path() / "subscription.txt"; }

  void setModes(bool killSwitch, bool tun) {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = killSwitch;
    m_->settings.TunMode = tun;
    m_->saveSettings();
  }

  // The first arming after this call records the verdicts of that moment.
  void armCapture() {
    std::lock_guard lock(captureMu_);
    captureArmed_ = true;
  }
  void captureIfAsked(std::optional<Verdicts>& into) {
    std::lock_guard lock(captureMu_);
    if (!captureArmed_) return;
    captureArmed_ = false;
    into = classifyAll();
  }

  static bool wanBlockLifted() { return !hasFirewallRule("Tavrix_KS_IPv4"); }

  // Connects in TUN mode with the kill switch on and waits until the tunnel is confirmed: the
  // adapter configured, the capture routes there and the WAN block lifted.
  void connectConfirmedInTun() {
    setModes(true, true);
    m_->lifecycleTimings.stable = 300ms;
    ASSERT_TRUE(m_->Start(0));
    ASSERT_TRUE(eventually([this] {
      std::lock_guard lock(m_->mu);
      return m_->hasConnectedSuccessfully;
    }));
    ASSERT_TRUE(eventually([] { return wanBlockLifted() && captureRoutesPresent(); }));
    waitForTunCaptureRouteChecks();
  }

  // Runs the boot's clean-up as the next start of the client does. A new process has no record
  // of an earlier arming: the kill switch's clock moves past its 15 s repeat window. Its task arms
  // in the background (the setting is on): it is done once the WAN and IPv6 rules are there and
  // the WAN rule's temporary twin is gone again.
  void runNextStartCleanup() {
    const auto later = KillSwitchClock::now() + 1h * ++starts_;
    setKillSwitchClock([later] { return later; });
    runElevatedCleanup(m_->appDir);
    ASSERT_TRUE(eventually([] {
      return hasFirewallRule("Tavrix_KS_IPv4") && hasFirewallRule("Tavrix_KS_IPv6") && !hasFirewallRule("Tavrix_KS_Temp");
    }));
  }

  std::mutex captureMu_;
  bool captureArmed_ = false;
  std::optional<Verdicts> capturedAtArming_;
  std::optional<Verdicts> coreDied_;
  int starts_ = 0;
};

// The connection's states, a test per stretch of the way: each stretch takes many simulated
// console commands, which on a loaded machine (and under the sanitizers) add up to minutes.
TEST_F(LeakMatrixTest, ConnectingInTunModeAndAStop) {
  expectVerdicts(State::IdleKillSwitchOff, classifyAll());
  const std::string beforePreparation = snapshotWithoutCoreRule();

  // Connecting: the core is up, its adapter not yet configured (that comes 300 ms later) and the
  // tunnel not confirmed while this test looks.
  setModes(true, true);
  m_->lifecycleTimings.tunAdapterDelay = 1h;
  m_->lifecycleTimings.stable = 1h;
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(eventually([] { return isTunRoutingActive() && hasAdapter("tavrix_tun"); }));
  expectVerdicts(State::Connecting, classifyAll());
  ASSERT_TRUE(m_->Stop());
  expectVerdicts(State::AfterStop, classifyAll());
  EXPECT_EQ(snapshotWithoutCoreRule(), beforePreparation) << "a stop leaves the network as it found it";
}

TEST_F(LeakMatrixTest, ConnectedInTunModeTheCoreDiesAndFailoverMovesOn) {
  const std::string beforePreparation = snapshotWithoutCoreRule();
  // Connected: the adapter configured and the WAN block lifted.
  setModes(true, true);
  m_->lifecycleTimings.tunAdapterDelay = 10ms;
  m_->lifecycleTimings.stable = 300ms;
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(eventually([] { return wanBlockLifted() && captureRoutesPresent(); }));
  waitForTunCaptureRouteChecks();
  expectVerdicts(State::ConnectedTun, classifyAll());

  // The confirmed connection's core dies: the exit watcher hands over to failover, which moves to
  // the next server.
  ASSERT_TRUE(eventually([this] {
    std::lock_guard lock(m_->mu);
    return m_->hasConnectedSuccessfully;
  }));
  const std::uint32_t firstCore = corePid();
  ASSERT_NE(firstCore, 0u);
  auto steps = std::make_unique<StepRecorder>();
  ::kill(static_cast<pid_t>(firstCore), SIGKILL);
  ASSERT_TRUE(eventually([&] { return corePid() != 0 && corePid() != firstCore; }));
  ASSERT_TRUE(coreDied_.has_value()) << "the dead core's exit never reached failover";
  expectVerdicts(State::CoreDied, *coreDied_);
  ASSERT_TRUE(capturedAtArming_.has_value()) << "failover never armed the kill switch";
  expectVerdicts(State::FailingOver, *capturedAtArming_);
  // On the substitute the connection is whole again.
  ASSERT_TRUE(eventually([] { return wanBlockLifted() && captureRoutesPresent(); }));
  waitForTunCaptureRouteChecks();
  expectVerdicts(State::ConnectedTun, classifyAll());
  // From the death through the re-arming to the substitute's capture, every step held.
  expectNoLeakAtAnyStep("core death and failover (TUN)", steps->steps(), false);
  steps.reset();
  ASSERT_TRUE(m_->Stop());
  EXPECT_EQ(snapshotWithoutCoreRule(), beforePreparation) << "a stop after a failover leaves the network as it was";
}

TEST_F(LeakMatrixTest, ConnectedInTunModeWithoutTheKillSwitch) {
  m_->lifecycleTimings.stable = 300ms;
  setModes(false, true);
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(eventually(captureRoutesPresent));
  waitForTunCaptureRouteChecks();
  expectVerdicts(State::ConnectedTunKillSwitchOff, classifyAll());
  ASSERT_TRUE(m_->Stop());
}

TEST_F(LeakMatrixTest, ConnectedInProxyMode) {
  m_->lifecycleTimings.stable = 300ms;
  setModes(true, false);
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(eventually(wanBlockLifted));
  expectVerdicts(State::ConnectedProxy, classifyAll());
  ASSERT_TRUE(m_->Stop());
}

TEST_F(LeakMatrixTest, BootAClientKilledWhileConnectedInTunModeAndTheNextStart) {
  setModes(true, true);
  runNextStartCleanup();
  expectVerdicts(State::IdleAfterBoot, classifyAll());
  const std::string beforePreparation = snapshotWithoutCoreRule();

  // A second client process connects and is killed; its core dies with it.
  HelperProcess client({"connect-tun-and-wait", m_->xrayBinPath.string(), subscriptionFile().string()});
  ASSERT_EQ(client.readLine(std::chrono::seconds(60)), std::optional<std::string>("connected"));
  ASSERT_TRUE(hasAdapter("tavrix_tun"));
  client.kill();
  ASSERT_TRUE(eventually([] { return !hasAdapter("tavrix_tun"); })) << "the killed client's adapter stayed";
  expectVerdicts(State::KilledWhileConnectedTun, classifyAll());

  runNextStartCleanup();
  expectVerdicts(State::AfterNextStart, classifyAll());
  EXPECT_EQ(snapshotWithoutCoreRule(), beforePreparation)
      << "the next start leaves the network as the boot before the killed connection had it";
}

// The adapter's settings of a TUN start: the task that may lift the WAN block once they are done.
bool configuresTheAdapter(const sim::CommandRecord& run) {
  const std::string command = commandText(run);
  return command.find("ipv4 set interface") != std::string::npos && command.find("metric=1") != std::string::npos;
}

TEST_F(LeakMatrixTest, TheCoreDiesWhileItsTunStartConfiguresTheAdapter) {
  setModes(true, true);
  m_->lifecycleTimings.stable = 1h;
  std::atomic<bool> killed{false};
  StepRecorder steps([&](const sim::CommandRecord& run) {
    if (!configuresTheAdapter(run) || killed.exchange(true)) return;
    ::kill(static_cast<pid_t>(corePid()), SIGKILL);
    // The exit watcher takes the connection before the adapter's task goes on to its lift.
    EXPECT_TRUE(eventually([this] {
      std::lock_guard lock(m_->mu);
      return m_->cmd == nullptr;
    }));
  });
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(eventually([&] { return killed.load(); })) << "the start never configured its adapter";
  // The adapter's task has decided: it kept the block (or lifted it, which is the fault).
  ASSERT_TRUE(eventually([this] {
    return m_->GetLatestLog().find("WAN block kept") != std::string::npos || wanBlockLifted();
  }));
  // The early exit's teardown has ended: its LAN DNS rules are gone last.
  ASSERT_TRUE(eventually([] { return !isTunRoutingActive() && !hasFirewallRule("Tavrix_KS_LanDNS6_TCP"); }));
  expectVerdicts(State::CoreDiedDuringTunStart, classifyAll());
  expectNoLeakAtAnyStep("core death during the adapter's configuration", steps.steps(), false);
}

TEST_F(LeakMatrixTest, AFailoverWhoseStartFailsKeepsTheBlock) {
  ASSERT_NO_FATAL_FAILURE(connectConfirmedInTun());
  // Every later core ends at once: the failover's start fails.
  const std::uint32_t firstCore = corePid();
  useFakeCore(FakeCore::ExitsAtOnce);
  StepRecorder steps;
  ::kill(static_cast<pid_t>(firstCore), SIGKILL);
  ASSERT_TRUE(eventually([this] { return m_->GetLatestLog().find("falling back to Kill Switch") != std::string::npos; }));
  ASSERT_TRUE(eventually([] { return !isTunRoutingActive() && !wanBlockLifted(); }));
  expectVerdicts(State::FailedFailover, classifyAll());
  expectNoLeakAtAnyStep("failover whose start failed (TUN)", steps.steps(), false);
}

TEST_F(LeakMatrixTest, ASuspendKeepsTheBlock) {
  ASSERT_NO_FATAL_FAILURE(connectConfirmedInTun());
  StepRecorder steps;
  m_->OnSystemSuspend();
  EXPECT_EQ(corePid(), 0u);
  ASSERT_TRUE(eventually([] { return !hasAdapter("tavrix_tun"); }));
  expectVerdicts(State::SuspendedTun, classifyAll());
  expectNoLeakAtAnyStep("suspend (TUN)", steps.steps(), false);
  ASSERT_TRUE(m_->Stop());
}

TEST_F(LeakMatrixTest, AHotReloadInTunModeKeepsTheBlockWhileTheCoreIsReplaced) {
  m_->lifecycleTimings.reloadStable = 300ms;
  ASSERT_NO_FATAL_FAILURE(connectConfirmedInTun());
  const std::uint32_t oldCore = corePid();
  StepRecorder steps;
  ASSERT_TRUE(m_->HotReloadRouting());
  ASSERT_TRUE(eventually([&] { return corePid() != 0 && corePid() != oldCore; }));
  ASSERT_TRUE(eventually([] { return wanBlockLifted() && captureRoutesPresent(); }));
  waitForTunCaptureRouteChecks();
  expectVerdicts(State::ConnectedTun, classifyAll());
  expectNoLeakAtAnyStep("hot reload (TUN)", steps.steps(), false);
  ASSERT_TRUE(m_->Stop());
}

TEST_F(LeakMatrixTest, ConnectedInProxyModeWithGlobalRouting) {
  m_->lifecycleTimings.stable = 300ms;
  {
    std::lock_guard lock(m_->mu);
    m_->settings.RoutingMode = "global";
  }
  setModes(true, false);  // saved with the routing mode: the start reads the settings again
  StepRecorder steps;
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(eventually([this] {
    std::lock_guard lock(m_->mu);
    return m_->hasConnectedSuccessfully;
  }));
  expectVerdicts(State::ConnectedGlobalProxy, classifyAll());
  expectNoLeakAtAnyStep("connect in \"global\" proxy mode", steps.steps(), false);
  ASSERT_TRUE(m_->Stop());
}

}  // namespace
}  // namespace tavrix::testing
