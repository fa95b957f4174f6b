#pragma once
// Test support: a manager on a private simulated host whose server list a test sets directly, and
// server rows made of the few fields such a test decides by.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/xray_manager.h"
#include "shell/new_manager.h"
#include "support/temp_dir.h"

namespace tavrix::testing {

inline ServerProfile serverRow(std::string name, std::string address, int port, bool available = true, int ping = 50) {
  ServerProfile s;
  s.Name = std::move(name);
  s.Address = std::move(address);
  s.Port = port;
  s.Available = available;
  s.PingMs = ping;
  return s;
}

class ServerListTest : public ::testing::Test {
 protected:
  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
  // The list and as many raw core documents ("{}"), which may be fewer than the rows.
  void setServers(std::vector<ServerProfile> list, std::size_t rawCount) {
    m->servers = std::move(list);
    m->rawConfigs.assign(rawCount, "{}");
  }
  void TearDown() override { m->shutdownForTests(); }
};

}  // namespace tavrix::testing
