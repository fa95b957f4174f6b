// The probing rules over server rows: targets, the front penalty, smoothing, load figures, the
// direct-reference adjustment and the record key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "health/probe_rules.h"
#include "profile/build_profile.h"
#include "support/server_list_fixture.h"

namespace tavrix {
namespace {

using testing::serverRow;

ServerProfile rulesRow(std::string name, std::string address, int port, std::string country = "",
                       std::string city = "") {
  ServerProfile s = serverRow(std::move(name), std::move(address), port);
  s.Country = std::move(country);
  s.City = std::move(city);
  return s;
}

TEST(ProbeRules, TargetsOfDirectAndFrontServers) {
  const std::string front(buildProfile().serviceFallbackIP);
  const std::string kyravel(buildProfile().nodes[0].address);
  const std::string dramon(buildProfile().nodes[1].address);
  const std::string velcor(buildProfile().nodes[2].address);
  const struct {
    ServerProfile server;
    ProbeTarget probe;
    ProbeTarget live;
  } cases[] = {
      // Through the front: the front's address whatever the row says; 8450 without a port.
      {rulesRow("Velcor 1", "127.9.9.9", 8450), {front, 8450, false}, {front, 443, false}},
      {rulesRow("Velcor 2", "", 0), {front, 8450, false}, {front, 443, false}},
      // Direct by port or by name: the row's own address; 8443 without a port.
      {rulesRow("Node", "127.9.9.9", 8443), {"127.9.9.9", 8443, true}, {"127.9.9.9", 8443, true}},
      {rulesRow("Tamsel X", "127.9.9.9", 0), {"127.9.9.9", 8443, true}, {"127.9.9.9", 8443, true}},
      {rulesRow("EMERGENCY", "127.9.9.9", 9000), {"127.9.9.9", 9000, true}, {"127.9.9.9", 9000, true}},
      // A direct server without an address of its own goes to its node, chosen by name.
      {rulesRow("NL direct", "", 8443), {kyravel, 8443, true}, {kyravel, 8443, true}},
      {rulesRow("Kyravel direct", front, 8443), {kyravel, 8443, true}, {kyravel, 8443, true}},
      {rulesRow("Dramon direct", front, 8443), {dramon, 8443, true}, {dramon, 8443, true}},
      {rulesRow("Другой direct", "", 8443), {velcor, 8443, true}, {velcor, 8443, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyProbeTarget(c.server), c.probe) << c.server.Name;
    EXPECT_EQ(liveLinkTarget(c.server), c.live) << c.server.Name;
  }
}

TEST(ProbeRules, TheFailbackProbeGoesToTheRowsOwnAddressOnlyAtPort8443) {
  const BuildProfile& profile = buildProfile();
  const std::string front(profile.serviceFallbackIP);
  const auto withSni = [](ServerProfile row, std::string sni) {
    row.SNI = std::move(sni);
    return row;
  };
  const struct {
    ServerProfile server;
    ProbeTarget target;
    std::string camouflage;
  } cases[] = {
      // Port 8443 with an address: straight there; the row's own name, trimmed.
      {withSni(rulesRow("Emergency", "127.9.9.9", 8443), "  cdn.test "), {"127.9.9.9", 8443, true}, "cdn.test"},
      // Port 8443 without an address, or any other port: the front, 8450 without a port. A name
      // direct by its words alone ("Tamsel") still goes through the front here.
      {rulesRow("Node", "", 8443), {front, 8443, false}, std::string(profile.jetbrainsMainHost)},
      {rulesRow("Tamsel X", "127.9.9.9", 0), {front, 8450, false}, std::string(profile.jetbrainsMainHost)},
      {rulesRow("🌌 Velcor │ DE", "127.9.9.9", 8450), {front, 8450, false}, std::string(profile.cloudflareBlogHost)},
      {rulesRow("💥 KYRAVEL │ NL", "", 0), {front, 8450, false}, std::string(profile.appleMainHost)},
      {rulesRow("Kyravel Velcor", "", 9000), {front, 9000, false}, std::string(profile.appleMainHost)},
      {withSni(rulesRow("Velcor", "", 8450), " \t"), {front, 8450, false}, std::string(profile.cloudflareBlogHost)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failbackProbeTarget(c.server), c.target) << c.server.Name;
    EXPECT_EQ(failbackCamouflageName(c.server), c.camouflage) << c.server.Name;
  }
}

TEST(ProbeRules, FrontPenaltyDependsOnTheNode) {
  EXPECT_EQ(frontPenaltyMs(rulesRow("NL 1", "", 8450)), 48);
  EXPECT_EQ(frontPenaltyMs(rulesRow("Kyravel", "", 8450)), 48);
  EXPECT_EQ(frontPenaltyMs(rulesRow("Dramon", "", 8450)), 45);
  EXPECT_EQ(frontPenaltyMs(rulesRow("Velcor", "", 8450)), 45);
}

TEST(ProbeRules, SmoothingTakesRisesSlowlyAndFallsQuickly) {
  const struct {
    int smoothed;
    int sample;
    int result;
  } cases[] = {
      {0, 77, 77},     // nothing yet: the sample
      {-1, 50, 50},    // judged unreachable before: the sample
      {100, 200, 125}, // a rise of more than 60: a quarter of the sample
      {100, 160, 121}, // a rise of exactly 60: the ordinary weight
      {100, 50, 70},   // a fall of more than 40: 0.6 of the sample
      {100, 60, 86},   // a fall of exactly 40: the ordinary weight
      {100, 110, 103}, // otherwise 0.35 of the sample, truncated
      {100, 141, 114},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smoothLatency(c.smoothed, c.sample), c.result) << c.smoothed << " with " << c.sample;
  }
}

TEST(ProbeRules, LoadFollowsTheNodeThePositionAndTheLatency) {
  auto withPing = [](ServerProfile s, int ping) {
    s.PingMs = ping;
    return s;
  };
  const struct {
    ServerProfile server;
    std::size_t position;
    int load;
  } cases[] = {
      {withPing(rulesRow("NL 1", "", 8450), 60), 0, 23},                         // 22 + (60 % 7) - 3
      {withPing(rulesRow("Front", "", 8450, "Нидерланды"), 60), 0, 23},          // kyravel by country
      {withPing(rulesRow("NL direct", "", 8443), 60), 0, 19},                    // 18 + 1
      {withPing(rulesRow("Front", "", 8450, "", "Фалькенштайн"), 61), 2, 15},    // 14 + (67 % 7) - 3
      {withPing(rulesRow("Dramon tamsel", "", 8443), 61), 2, 13},                // 12 + 1
      {withPing(rulesRow("Velcor", "", 8450), 3), 0, 16},                        // 16 + 0
      {withPing(rulesRow("Velcor direct", "", 8443), 4), 1, 12},                 // 15 + (7 % 7) - 3
      {withPing(rulesRow("Dramon direct", "", 8443), 7), 0, 9},                  // 12 + 0 - 3
  };
  for (const auto& c : cases) EXPECT_EQ(serverLoad(c.server, c.position), c.load) << c.server.Name;
}

TEST(ProbeRules, FrontServersAreNeverShownFasterThanTheDirectRouteToTheirNode) {
  const struct {
    const char* what;
    std::vector<ServerProfile> servers;
    std::vector<int> pings;
  } cases[] = {
      {"dramon front 40 behind direct 70",
       {serverRow("Dramon front", "f", 8450, true, 40), serverRow("Dramon direct", "d", 8443, true, 70)},
       {80, 70}},
      {"kyravel front behind its direct server",
       {serverRow("NL front", "f", 8450, true, 40), serverRow("Kyravel direct", "d", 8443, true, 50)},
       {58, 50}},
      {"a front server already slower keeps its latency",
       {serverRow("Dramon front", "f", 8450, true, 120), serverRow("Dramon direct", "d", 8443, true, 70)},
       {120, 70}},
      {"velcor is not adjusted",
       {serverRow("Velcor front", "f", 8450, true, 40), serverRow("Velcor direct", "d", 8443, true, 70)},
       {40, 70}},
      {"an unavailable direct server is no reference",
       {serverRow("Dramon front", "f", 8450, true, 40), serverRow("Dramon direct", "d", 8443, false, 70)},
       {40, 70}},
      {"an unavailable front server is left",
       {serverRow("Dramon front", "f", 8450, false, 40), serverRow("Dramon direct", "d", 8443, true, 70)},
       {40, 70}},
      {"the last direct server is the reference",
       {serverRow("Dramon direct", "d", 8443, true, 90), serverRow("Dramon front", "f", 8450, true, 40),
        serverRow("Dramon tamsel", "t", 9000, true, 60)},
       {90, 70, 60}},
  };
  for (const auto& c : cases) {
    std::vector<ServerProfile> servers = c.servers;
    raiseFrontLatenciesToDirectReferences(servers);
    std::vector<int> pings;
    for (const ServerProfile& s : servers) pings.push_back(s.PingMs);
    EXPECT_EQ(pings, c.pings) << c.what;
  }
}

TEST(ProbeRules, TheRecordKeyIsAddressPortSniAndName) {
  ServerProfile s = rulesRow("Velcor 1", "127.0.0.1", 8450);
  s.SNI = "blog.example.test";
  EXPECT_EQ(serverTelemetryKey(s), "127.0.0.1:8450|blog.example.test|Velcor 1");
}

}  // namespace
}  // namespace tavrix
