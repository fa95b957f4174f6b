// The automatic server choice over the server list.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "support/server_list_fixture.h"

namespace tavrix {
namespace {

using testing::serverRow;
using testing::ServerListTest;

TEST_F(ServerListTest, BestServerSkipsWhitelistAndUnavailableRows) {
  struct Case {
    const char* what;
    std::vector<ServerProfile> servers;
    std::size_t rawCount;
    int best;
  } cases[] = {
      {"all unavailable", {serverRow("a", "1.1.1.1", 443, false), serverRow("b", "1.1.1.2", 443, false)}, 2, 0},
      {"first of a tie",
       {serverRow("a", "x", 443, true, 80), serverRow("b", "x", 443, true, 60), serverRow("c", "x", 443, true, 60)}, 3, 1},
      {"whitelist skipped", {serverRow("a", "x", 443, true, 90), serverRow("NL Whitelist", "x", 443, true, 10)}, 2, 0},
      {"белый skipped",
       {serverRow("a", "x", 443, true, 90), serverRow("b", "x", 443, true, 70), serverRow("сервер белый", "x", 443, true, 5)},
       3, 1},
      {"no latency", {serverRow("a", "x", 443, true, -1), serverRow("b", "x", 443, true, 0)}, 2, 0},
      {"beyond the raw list", {serverRow("a", "x", 443, true, 90), serverRow("b", "x", 443, true, 20)}, 1, 0},
  };
  for (Case& c : cases) {
    setServers(c.servers, c.rawCount);
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->findBestServerIndexLocked(), c.best) << c.what;
  }
}

}  // namespace
}  // namespace tavrix
