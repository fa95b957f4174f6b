// The manager's server list: committing parsed bodies, the purge, the two cache files, the
// built-in servers and the built-in share links for a known user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "model/app_dirs.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "profile/build_profile.h"
#include "subscription/builtin_servers.h"
#include "subscription/server_cache.h"
#include "subscription/share_links.h"
#include "subscription/subscription_test_data.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedSimHost;

using testing::kUser;
// "Белый список" (whitelist)
const std::string kWhitelist = "%D0%91%D0%B5%D0%BB%D1%8B%D0%B9%20%D1%81%D0%BF%D0%B8%D1%81%D0%BE%D0%BA";

std::string link(const std::string& host, const std::string& name) {
  return "vless://" + kUser + "@" + host + ":443?security=reality&pbk=KEY&sni=" + host + "#" + name;
}

std::string body(int count, const std::string& prefix = "srv") {
  std::string out;
  for (int i = 0; i < count; ++i) out += link("h" + std::to_string(i) + ".example", prefix + std::to_string(i)) + "\n";
  return out;
}

unsigned fileMode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ServerListCommitTest : public ::testing::Test {
 protected:
  ~ServerListCommitTest() override { m->shutdownForTests(); }
  fs::path appDir() const { return m->appDir; }

  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(ServerListCommitTest, StartsWithTheBuiltInTable) {
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->servers, XrayManager::GetDefaultServers());
  EXPECT_TRUE(m->rawConfigs.empty());
}

TEST_F(ServerListCommitTest, BuiltInTableRows) {
  const BuildProfile& p = buildProfile();
  const auto rows = XrayManager::GetDefaultServers();
  ASSERT_EQ(rows.size(), 6u);
  const std::string fallback(p.serviceFallbackIP);
  struct Expected {
    std::string name, address;
    int port, load;
    bool available;
    std::string_view sni, city;
  } expected[] = {
      {"🌌 Velcor │ DE", fallback, 8450, 15, true, p.cloudflareBlogHost, "Франкфурт"},
      {"🌠 Dramon │ DE", fallback, 8450, 12, true, p.jetbrainsMainHost, "Фалькенштайн"},
      {"💥 Kyravel │ NL", fallback, 8450, 22, true, p.appleMainHost, "Амстердам"},
      {"⚡ Kyravel │ NL • Tamsel", std::string(p.nodes[0].address), 8443, 18, true, p.appleMainHost, "Амстердам"},
      {"⚡ Velcor │ DE • Tamsel", std::string(p.nodes[2].address), 8443, 14, false, p.cloudflareBlogHost, "Франкфурт"},
      {"⚡ Dramon │ DE • Tamsel", std::string(p.nodes[1].address), 8443, 16, true, p.jetbrainsMainHost, "Фалькенштайн"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Index, static_cast<int>(i));
    EXPECT_EQ(rows[i].Name, expected[i].name);
    EXPECT_EQ(rows[i].Address, expected[i].address) << i;
    EXPECT_EQ(rows[i].Port, expected[i].port) << i;
    EXPECT_EQ(rows[i].Load, expected[i].load) << i;
    EXPECT_EQ(rows[i].Available, expected[i].available) << i;
    EXPECT_EQ(rows[i].SNI, expected[i].sni) << i;
    EXPECT_EQ(rows[i].City, expected[i].city) << i;
    EXPECT_EQ(rows[i].PingMs, 0) << i;
  }
}

TEST_F(ServerListCommitTest, ParseReplacesBothListsAndSavesTheCache) {
  auto result = m->parseBase64Vless(body(3));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->size(), 3u);
  {
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->servers, *result);
    ASSERT_EQ(m->rawConfigs.size(), 3u);
    EXPECT_EQ(Json::parse(m->rawConfigs[2])["remarks"], "srv2");
    EXPECT_TRUE(m->subInfo.HasKey);
    EXPECT_EQ(m->subInfo.StatusText, "Подписка активна");
  }
  auto cached = platform::readFile(serversCachePath(appDir()));
  ASSERT_TRUE(cached.has_value());
  auto rows = decodeServerRows(*cached);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, *result);
  auto raw = platform::readFile(rawConfigsCachePath(appDir()));
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("dpapi:")) << "the documents carry the user id and are never stored in clear";
  EXPECT_EQ(raw->find(kUser), std::string::npos);
  EXPECT_EQ(fileMode(rawConfigsCachePath(appDir())), 0600u);
  EXPECT_FALSE(fs::exists(platform::withSuffix(rawConfigsCachePath(appDir()), ".tmp")));
}

TEST_F(ServerListCommitTest, BodyWithoutServersChangesNothing) {
  ASSERT_TRUE(m->parseBase64Vless(body(2)).has_value());
  std::vector<ServerProfile> before;
  std::vector<std::string> docsBefore;
  {
    std::lock_guard lock(m->mu);
    before = m->servers;
    docsBefore = m->rawConfigs;
    m->subInfo.StatusText = "marker";
  }
  const std::string cacheBefore = platform::readFile(serversCachePath(appDir())).value_or("");
  for (const std::string& bad : {std::string("garbage"), std::string(""), "vless://" + kUser + "@h:1?sni=a#noPbk"}) {
    auto result = m->parseBase64Vless(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "не удалось распознать формат подписки");
  }
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->servers, before);
  EXPECT_EQ(m->rawConfigs, docsBefore);
  EXPECT_EQ(m->subInfo.StatusText, "marker");
  EXPECT_EQ(platform::readFile(serversCachePath(appDir())).value_or(""), cacheBefore);
}

TEST_F(ServerListCommitTest, RefreshKeepsMeasuredLatencies) {
  ASSERT_TRUE(m->parseBase64Vless(body(3)).has_value());
  {
    std::lock_guard lock(m->mu);
    m->servers[0].PingMs = 33;  // measured by a probe round
    m->servers[0].Load = 9;
    m->servers[1].PingMs = -1;  // found unreachable
    m->servers[1].Available = false;
    m->servers[2].PingMs = 900;  // measured, but too slow to keep
  }
  auto again = m->parseBase64Vless(body(3));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].PingMs, 33);
  EXPECT_EQ((*again)[0].Load, 9);
  EXPECT_EQ((*again)[1].PingMs, -1);
  EXPECT_FALSE((*again)[1].Available);
  EXPECT_EQ((*again)[2].PingMs, 60 + 3 * 2) << "the placeholder of a custom server at index 2";
  EXPECT_TRUE((*again)[2].Available);
}

TEST_F(ServerListCommitTest, AllWhitelistServersLeaveTheBuiltInTable) {
  {
    std::lock_guard lock(m->mu);
    m->settings.SelectedServer = 7;  // a row of the longer list the user had chosen
    // Rows as an older cache could hold them; the purge judges names and documents.
    m->servers = {XrayManager::GetDefaultServers()[0], XrayManager::GetDefaultServers()[1]};
    m->servers[0].Name = "Белый список 1";
    m->servers[1].Name = "ok";
    m->rawConfigs = {"{}", R"({"outbounds":[{"tag":"proxy_cheburnet"}]})"};
    m->purgeCheburnetAndWhitelistLocked();
    EXPECT_EQ(m->servers, XrayManager::GetDefaultServers());
    EXPECT_TRUE(m->rawConfigs.empty());
    EXPECT_EQ(m->settings.SelectedServer, 0);
  }
}

TEST_F(ServerListCommitTest, PurgeKeepsPairsTogetherAndRenumbers) {
  std::lock_guard lock(m->mu);
  m->servers = XrayManager::GetDefaultServers();
  m->servers.resize(4);
  m->servers[1].Name = "VK Media calls";
  m->rawConfigs = {"{\"n\":0}", "{\"n\":1}", "{\"tag\":\"x_csqtt\"}", "{\"n\":3}"};
  m->settings.SelectedServer = 1;
  m->purgeCheburnetAndWhitelistLocked();
  ASSERT_EQ(m->servers.size(), 2u);
  EXPECT_EQ(m->rawConfigs, (std::vector<std::string>{"{\"n\":0}", "{\"n\":3}"}));
  EXPECT_EQ(m->servers[1].Index, 1);
  EXPECT_EQ(m->servers[1].Name, XrayManager::GetDefaultServers()[3].Name);
  EXPECT_EQ(m->settings.SelectedServer, 1) << "still in range";
}

TEST_F(ServerListCommitTest, CacheRoundTripThroughANewManager) {
  ASSERT_TRUE(m->parseBase64Vless(body(8)).has_value());
  std::vector<ServerProfile> saved;
  std::vector<std::string> savedDocs;
  {
    std::lock_guard lock(m->mu);
    m->servers[0].PingMs = 600;  // loaded as 0
    m->servers[0].Load = 55;     // loaded as 18
    m->saveServersCacheLocked();
    saved = m->servers;
    savedDocs = m->rawConfigs;
  }
  auto next = NewXrayManager();
  std::lock_guard lock(next->mu);
  ASSERT_EQ(next->servers.size(), 8u);
  EXPECT_EQ(next->servers[0].PingMs, 0);
  EXPECT_EQ(next->servers[0].Load, 18);
  EXPECT_EQ(next->servers[1], saved[1]);
  ASSERT_EQ(next->rawConfigs.size(), 8u);
  for (std::size_t i = 0; i < savedDocs.size(); ++i) EXPECT_EQ(Json::parse(next->rawConfigs[i]), Json::parse(savedDocs[i]));
  EXPECT_TRUE(next->subInfo.HasKey);
  next->shutdownForTests();
}

TEST_F(ServerListCommitTest, CorruptedOrOddCacheFilesAreIgnored) {
  ASSERT_TRUE(m->parseBase64Vless(body(7)).has_value());
  std::vector<ServerProfile> inMemory;
  std::vector<std::string> docsInMemory;
  {
    std::lock_guard lock(m->mu);
    inMemory = m->servers;
    docsInMemory = m->rawConfigs;
  }
  struct Case {
    std::string what, servers, raw;
  } cases[] = {
      {"Truncated", "[{\"index\":0,\"name\":\"a\"", "dpapi:AAAA"},
      {"NotAnArray", "{\"index\":0}", "{}"},
      {"WrongMemberType", R"([{"index":0,"name":"a","address":"b","port":"443"}])", "[]"},
      {"RowsWithoutAddress", R"([{"index":0,"name":"a","address":""}])", "   "},
      {"Empty", "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::writeFile(serversCachePath(appDir()), c.servers));
    ASSERT_TRUE(platform::writeFile(rawConfigsCachePath(appDir()), c.raw));
    m->loadServersCache();
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->servers, inMemory) << c.what;
    EXPECT_EQ(m->rawConfigs, docsInMemory) << c.what;
  }
}

TEST_F(ServerListCommitTest, PlainRawCacheFromAnOlderVersionIsReadAndRowsKeepTheirDocuments) {
  ASSERT_TRUE(platform::writeFile(serversCachePath(appDir()),
                        R"([{"index":5,"name":"a","address":"h.example","port":443,"pingMs":10,"available":true},
                            {"index":6,"name":"   ","address":"s.example","port":443},
                            {"index":9,"name":"b","address":"","port":443},
                            {"index":11,"name":"c","address":"c.example","port":443}])"));
  ASSERT_TRUE(platform::writeFile(rawConfigsCachePath(appDir()),
                                  R"(  [{"remarks":"a"},{"remarks":"s"},{"remarks":"b"},{"remarks":"c"}])"
                                  "\n"));
  m->loadServersCache();
  std::lock_guard lock(m->mu);
  ASSERT_EQ(m->servers.size(), 2u) << "rows without a name or an address are dropped";
  EXPECT_EQ(m->servers[0].Index, 0) << "renumbered";
  EXPECT_EQ(m->servers[0].PingMs, 10);
  EXPECT_EQ(m->servers[1].Name, "c");
  ASSERT_EQ(m->rawConfigs.size(), 2u);
  EXPECT_EQ(Json::parse(m->rawConfigs[0])["remarks"], "a");
  EXPECT_EQ(Json::parse(m->rawConfigs[1])["remarks"], "c") << "each dropped row takes its document along";
}

TEST_F(ServerListCommitTest, RowsAndDocumentsThatDoNotPairUpAreNotUsed) {
  ASSERT_TRUE(m->parseBase64Vless(body(3, "current")).has_value());
  ASSERT_TRUE(platform::writeFile(rawConfigsCachePath(appDir()), R"([{"remarks":"x"},{"remarks":"y"}])"));
  auto next = NewXrayManager();
  std::lock_guard lock(next->mu);
  EXPECT_EQ(next->servers, XrayManager::GetDefaultServers()) << "three rows and two documents: neither is used";
  EXPECT_TRUE(next->rawConfigs.empty());
  next->shutdownForTests();
}

TEST_F(ServerListCommitTest, ACacheThatCannotBeWrittenWholeLeavesNoHalfOfItBehind) {
  const auto filesExist = [&] {
    return std::pair{fs::exists(serversCachePath(appDir())), fs::exists(rawConfigsCachePath(appDir()))};
  };
  ASSERT_TRUE(m->parseBase64Vless(body(3, "first")).has_value());
  ASSERT_EQ(filesExist(), std::pair(true, true));

  // The list goes over to the built-in servers, which have no documents.
  {
    std::lock_guard lock(m->mu);
    for (ServerProfile& row : m->servers) row.Name = "Белый список";
    m->purgeCheburnetAndWhitelistLocked();
  }
  EXPECT_EQ(filesExist(), std::pair(true, false)) << "the previous documents are gone";
  auto decoded = decodeServerRows(platform::readFile(serversCachePath(appDir())).value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, XrayManager::GetDefaultServers());

  // Documents that cannot be protected are not written, and the rows are not written without them.
  ASSERT_TRUE(m->parseBase64Vless(body(3, "second")).has_value());
  sim::setDataProtectionAvailable(false);
  ASSERT_TRUE(m->parseBase64Vless(body(5, "third")).has_value());
  sim::setDataProtectionAvailable(true);
  EXPECT_EQ(filesExist(), std::pair(false, false));
  auto next = NewXrayManager();
  {
    std::lock_guard lock(next->mu);
    EXPECT_EQ(next->servers, XrayManager::GetDefaultServers()) << "no rows of one list with documents of another";
  }
  next->shutdownForTests();
}

TEST(BuiltInLinksTest, LinksCarryTheUserAndParseIntoTheirRows) {
  const BuildProfile& p = buildProfile();
  const auto links = builtInShareLinks(kUser);
  ASSERT_EQ(links.size(), 6u);
  EXPECT_EQ(links[0], "vless://" + kUser + "@" + std::string(p.nodes[2].hostName) +
                          ":8450?encryption=none&flow=xtls-rprx-vision&fp=edge&pbk=" +
                          std::string(p.realityPublicKeys[0]) + "&security=reality&sid=" +
                          std::string(p.realityShortIds[0]) + "&sni=" + std::string(p.cloudflareBlogHost) +
                          "&spx=%2F&type=tcp#%F0%9F%8C%8C%20Velcor%20%E2%94%82%20DE");
  const std::string dialled[] = {std::string(p.serviceFallbackIP), std::string(p.serviceFallbackIP),
                                 std::string(p.serviceFallbackIP), std::string(p.nodes[0].address),
                                 std::string(p.nodes[2].address),  std::string(p.nodes[1].address)};
  const NodeClass nodes[] = {NodeClass::Velcor,  NodeClass::Dramon, NodeClass::Kyravel,
                             NodeClass::Kyravel, NodeClass::Velcor, NodeClass::Dramon};
  const std::string_view keys[] = {p.realityPublicKeys[0], p.realityPublicKeys[1], p.realityPublicKeys[2],
                                   p.realityPublicKeys[2], p.realityPublicKeys[3], p.realityPublicKeys[1]};
  const auto table = builtInServerTable();
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto parsed = parseShareLink(links[i], static_cast<int>(i));
    ASSERT_TRUE(parsed.has_value()) << links[i];
    EXPECT_EQ(parsed->profile.Name, table[i].Name);
    EXPECT_EQ(nodeClassName(parsed->node), nodeClassName(nodes[i])) << i;
    EXPECT_EQ(parsed->dialAddress, dialled[i]) << i;
    EXPECT_EQ(parsed->profile.Port, table[i].Port) << i;
    EXPECT_EQ(parsed->profile.SNI, table[i].SNI) << i;
    const Json out = Json::parse(parsed->rawConfig)["outbounds"][0];
    EXPECT_EQ(out["streamSettings"]["realitySettings"]["publicKey"], keys[i]) << i;
    EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["id"], kUser);
  }
}

class EnsureDefaultsTest : public ::testing::Test {
 protected:
  ~EnsureDefaultsTest() override { m->shutdownForTests(); }
  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(EnsureDefaultsTest, KeyFormsDecideWhetherBuiltInLinksAreInstalled) {
  struct Case {
    std::string what;
    std::string key;
    int heldServers;
    bool installed;
  } cases[] = {
      {"ShareLinkKeyWithShortList", "vless://" + kUser + "@h.example:443?security=none#x", 6, true},
      {"BareIdWithShortList", kUser, 2, true},
      {"ShareLinkKeyWithFullList", "vless://" + kUser + "@h.example:443?security=none#x", 7, false},
      {"SubscriptionAddressNeverInstalls", "https://" + std::string(buildProfile().serviceHost) + "/sub/" + kUser, 2,
       false},
      {"NoKey", "", 2, false},
  };
  for (const Case& c : cases) {
    std::lock_guard lock(m->mu);
    ASSERT_TRUE(m->parseBase64VlessLocked(body(c.heldServers, "held")).has_value());
    m->settings.SubURL = c.key;
    m->EnsureDefaultConfigsForUserLocked();
    if (c.installed) {
      ASSERT_EQ(m->servers.size(), 6u) << c.what;
      EXPECT_EQ(m->servers[3].Name, "⚡ Kyravel │ NL • Tamsel") << c.what;
      ASSERT_EQ(m->rawConfigs.size(), 6u) << c.what;
      EXPECT_NE(m->rawConfigs[0].find(kUser), std::string::npos) << c.what;
    } else {
      ASSERT_EQ(m->servers.size(), static_cast<std::size_t>(c.heldServers)) << c.what;
      EXPECT_EQ(m->servers[0].Name, "held0") << c.what;
    }
  }
}

}  // namespace
}  // namespace tavrix
