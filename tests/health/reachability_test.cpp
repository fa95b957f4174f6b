// The device's own internet check against the simulated host's network and small loopback HTTP
// servers: the physical link, the direct probes (answered, redirected, failing, silent) and
// Windows' own connection state.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/reachability.h"
#include "manager/xray_manager.h"
#include "winnet/physical_route.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

// Short enough for a table of silent probes, long enough for a loaded machine's loopback.
constexpr auto kProbeLimit = 400ms;

std::string loopbackUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

sim::SimAdapter wifiAdapter(std::vector<std::string> addresses) {
  return sim::SimAdapter{12, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", std::move(addresses), "192.168.0.1"};
}

TEST(PhysicalLink, IsUpOnlyWithAnUpPhysicalInterfaceHoldingAUsableIPv4Address) {
  ScopedSimHost host;
  struct Case {
    const char* label;
    std::function<void()> shape;
    bool expected;
  };
  const Case cases[] = {
      {"one wired adapter", [] { sim::shapeOneEthernet(); }, true},
      {"the wired adapter switched off", [] { sim::setAdapterUp(7, false); }, false},
      {"no adapters at all", [] { sim::clearNetwork(); }, false},
      {"only virtual adapters",
       [] {
         sim::shapeWifiWithVirtualAdapters();
         sim::setAdapterUp(12, false);
       },
       false},
      {"Wi-Fi beside virtual adapters", [] { sim::shapeWifiWithVirtualAdapters(); }, true},
      {"a link-local address only",
       [] {
         sim::clearNetwork();
         sim::addAdapter(wifiAdapter({"169.254.10.20/16", "fe80::1/64"}));
       },
       false},
      {"an IPv4-mapped IPv6 address",
       [] {
         sim::clearNetwork();
         sim::addAdapter(wifiAdapter({"::ffff:192.168.0.20/120"}));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::shapeOneEthernet();
    c.shape();
    EXPECT_EQ(isDevicePhysicalLinkUp(), c.expected);
  }
}

// What a probe server does with a request.
enum class ProbeAnswer { NoContent, Redirect, ServerError, SilentAfterConnect, NeverConnects };

// One probe target on loopback; a redirect points at `redirectTarget`, which must never be asked.
class ProbeTarget {
 public:
  ProbeTarget(ProbeAnswer answer, int redirectTarget) {
    if (answer == ProbeAnswer::NeverConnects) {
      stalled_ = std::make_unique<StalledListener>();
      return;
    }
    server_ = std::make_unique<LoopbackHttpServer>([answer, redirectTarget](const std::string&) {
      switch (answer) {
        case ProbeAnswer::NoContent:
          return CannedResponse{204, ""};
        case ProbeAnswer::Redirect:
          return rawResponse("HTTP/1.1 302 Found\r\nLocation: " + loopbackUrl(redirectTarget) +
                             "login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        case ProbeAnswer::ServerError:
          return CannedResponse{500, "down"};
        default:
          return CannedResponse{204, "", 10s};  // the answer comes long after the probe gave up
      }
    });
  }
  std::string url() const { return loopbackUrl(server_ ? server_->port() : stalled_->port()); }
  std::size_t requests() const { return server_ ? server_->requestLines().size() : 0; }

 private:
  std::unique_ptr<LoopbackHttpServer> server_;
  std::unique_ptr<StalledListener> stalled_;
};

class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = NewXrayManager();
    sim::shapeOneEthernet();
  }
  void TearDown() override { m_->shutdownForTests(); }

  ScopedSimHost host_;
  std::shared_ptr<XrayManager> m_;
  LoopbackHttpServer captivePortal_{[](const std::string&) { return CannedResponse{200, "portal"}; }};
};

TEST_F(ReachabilityTest, ProbeSucceedsForAnswersFrom200To399WithoutFollowingRedirectsAndLeavesThroughTheNic) {
  struct Case {
    ProbeAnswer answer;
    bool expected;
  };
  const Case cases[] = {
      {ProbeAnswer::NoContent, true},
      {ProbeAnswer::Redirect, true},  // a captive portal still means a network that answers
      {ProbeAnswer::ServerError, false},
      {ProbeAnswer::SilentAfterConnect, false},
      {ProbeAnswer::NeverConnects, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    ProbeTarget target(c.answer, captivePortal_.port());
    const std::size_t bindingsBefore = sim::socketBindings().size();
    EXPECT_EQ(probeDirectHTTPAccess(target.url(), kProbeLimit), c.expected);
    const std::vector<sim::SocketBinding> bindings = sim::socketBindings();
    ASSERT_GT(bindings.size(), bindingsBefore) << "the probe's socket was not tied to the physical interface";
    EXPECT_EQ(bindings.back().interfaceIndex, 7);
  }
  EXPECT_TRUE(captivePortal_.requestLines().empty()) << "the redirect was followed";
}

TEST_F(ReachabilityTest, InternetIsAliveByLinkThenEitherProbeThenWindowsOwnState) {
  using P = ProbeAnswer;
  struct Case {
    const char* label;
    bool linkUp;
    P first, second;
    bool windowsOffline;
    bool expected;
    bool secondAsked;
  };
  const Case cases[] = {
      {"no physical link", false, P::NoContent, P::NoContent, false, false, false},
      {"the first probe answers", true, P::NoContent, P::ServerError, false, true, false},
      {"the first probe is redirected", true, P::Redirect, P::ServerError, true, true, false},
      {"only the second probe answers", true, P::ServerError, P::NoContent, true, true, true},
      {"both probes fail, Windows online", true, P::ServerError, P::SilentAfterConnect, false, true, true},
      {"both probes fail, Windows offline", true, P::NeverConnects, P::ServerError, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::shapeOneEthernet();
    if (!c.linkUp) sim::setAdapterUp(7, false);
    sim::setConnectedState(c.windowsOffline ? std::optional(sim::SimConnectedState{false, 0}) : std::nullopt);
    ProbeTarget first(c.first, captivePortal_.port());
    ProbeTarget second(c.second, captivePortal_.port());
    m_->directProbeTargets = DirectProbeTargets{{first.url(), second.url()}, kProbeLimit};

    EXPECT_EQ(m_->isDeviceInternetAlive(), c.expected);
    EXPECT_EQ(second.requests() > 0, c.secondAsked && c.second != P::NeverConnects);
    if (!c.linkUp) {
      EXPECT_EQ(first.requests(), 0u) << "no probe without a physical link";
    }
  }
}

TEST(DirectProbeTargets, AreTheYandexAndVkSitesOfTheBuildProfileAtTheirRoot) {
  const DirectProbeTargets targets = defaultDirectProbeTargets();
  const BuildProfile& profile = buildProfile();
  EXPECT_EQ(targets.urls, (std::vector<std::string>{"http://" + std::string(profile.yandexShortDomain) + "/",
                                                    "http://" + std::string(profile.vkMainDomain) + "/"}));
  EXPECT_EQ(targets.limit, 2s);
}

}  // namespace
}  // namespace tavrix::testing
