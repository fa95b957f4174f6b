// The service's smart rules against the offline demo's service over loopback (real libcurl, real
// TLS): what a download changes, what it leaves alone, when a running connection is reloaded, and
// the cached copy read at construction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/sim/sim_network_host.h"
#include "shell/new_manager.h"
#include "support/demo_service.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The cache file's identity and bytes: an atomic rewrite renames a new file into place.
struct CacheSnapshot {
  bool exists = false;
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const CacheSnapshot&) const = default;
};

// What the manager holds of the smart rules, and the cache on disk.
struct HeldSmartRules {
  int version = 0;
  std::vector<std::string> proxyDomains;
  std::string hash;
  CacheSnapshot cache;
  bool operator==(const HeldSmartRules&) const = default;
};

class RemoteSmartRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    demo_ = std::make_unique<testing::DemoService>(testing::DemoServiceOptions{.serverCount = 1, .serveCore = false});
  }
  static void TearDownTestSuite() { demo_.reset(); }

  void SetUp() override {
    SetCachedPhysicalRoute(std::nullopt);
    demo_->setSmartRulesVariant("same");
    m = newObservedManager();
  }
  void TearDown() override {
    if (m) m->shutdownForTests();
    SetCachedPhysicalRoute(std::nullopt);
  }

  std::shared_ptr<XrayManager> newObservedManager() {
    std::shared_ptr<XrayManager> manager = NewXrayManager();
    manager->connectionHooks.hotReloadRouting = [this]() -> Result<void> {
      ++reloads;
      return ok();
    };
    return manager;
  }
  void connect(const std::string& mode) {
    std::lock_guard lock(m->mu);
    m->isRunning = true;
    m->settings.RoutingMode = mode;
  }
  fs::path cacheFile() const { return m->appDir / "smart_rules.json"; }
  HeldSmartRules held() const {
    HeldSmartRules out;
    {
      std::shared_lock lock(m->remoteRulesMu);
      out.version = m->remoteSmartRules.Version;
      out.proxyDomains = m->remoteSmartRules.Proxy.Domains;
      out.hash = m->remoteRulesHash;
    }
    struct stat st {};
    if (::stat(cacheFile().c_str(), &st) == 0) {
      out.cache = {true, st.st_ino, platform::readFile(cacheFile()).value_or("")};
    }
    return out;
  }
  // Lets the reload tasks the synchronisation started run to their end.
  int reloadsAfterTasks() {
    m->shutdownForTests();
    return reloads.load();
  }
  static std::string variantBody(const char* name) {
    return demo_->ready().at("smart_rules_variants").at(name).at("body").get<std::string>();
  }

  static std::unique_ptr<testing::DemoService> demo_;
  testing::ScopedSimHost host;
  std::atomic<int> reloads{0};
  std::shared_ptr<XrayManager> m;
};

std::unique_ptr<testing::DemoService> RemoteSmartRulesTest::demo_;

TEST_F(RemoteSmartRulesTest, ANewDocumentIsStoredAndAnIdenticalOneChangesNothing) {
  connect("smart");
  const Result<bool> first = m->SyncRemoteSmartRules();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
  const std::string document = demo_->smartRulesDocument();
  const HeldSmartRules stored = held();
  EXPECT_EQ(stored.version, 1);
  EXPECT_EQ(stored.hash, platform::sha256Hex(document));
  EXPECT_EQ(stored.hash.size(), 64u);
  EXPECT_EQ(stored.cache.bytes, document) << "the cache holds the exact bytes";

  const Result<bool> again = m->SyncRemoteSmartRules();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(*again);
  EXPECT_EQ(held(), stored) << "no write of the cache, no new document";
  EXPECT_EQ(reloadsAfterTasks(), 1) << "only the first download reloaded the connection";
}

TEST_F(RemoteSmartRulesTest, AChangedDocumentReplacesTheHeldOne) {
  ASSERT_TRUE(m->SyncRemoteSmartRules().value_or(false));
  const HeldSmartRules before = held();
  demo_->setSmartRulesVariant("changed");
  const Result<bool> synced = m->SyncRemoteSmartRules();
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_TRUE(*synced);
  const HeldSmartRules after = held();
  EXPECT_EQ(after.version, 2);
  EXPECT_EQ(after.proxyDomains, (std::vector<std::string>{"proxy-1.smart.test", "proxy-2.smart.test"}));
  EXPECT_EQ(after.cache.bytes, variantBody("changed"));
  EXPECT_EQ(after.hash, platform::sha256Hex(variantBody("changed")));
  EXPECT_NE(after.hash, before.hash);
  EXPECT_EQ(reloadsAfterTasks(), 0) << "disconnected: nothing to reload";
}

TEST_F(RemoteSmartRulesTest, ARefusedDownloadLeavesDocumentHashAndCache) {
  connect("smart");
  ASSERT_TRUE(m->SyncRemoteSmartRules().value_or(false));
  const HeldSmartRules before = held();
  const struct {
    const char* variant;
    const char* error;  // a prefix of the error
  } cases[] = {
      {"version0", "invalid smart_rules version < 1"},
      {"oversized", "invalid smart_rules json: "},
      {"malformed", "invalid smart_rules json: "},
      {"error500", "server returned status: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    demo_->setSmartRulesVariant(c.variant);
    const Result<bool> synced = m->SyncRemoteSmartRules();
    ASSERT_FALSE(synced.has_value());
    EXPECT_THAT(synced.error().message, StartsWith(c.error));
    EXPECT_EQ(held(), before);
  }
  EXPECT_EQ(reloadsAfterTasks(), 1) << "only the accepted first download reloaded";
}

TEST_F(RemoteSmartRulesTest, UpdatedRulesReloadARunningConnectionOnlyInSmartMode) {
  const struct {
    const char* mode;
    bool running;
    int reloads;
  } cases[] = {{"smart", true, 1}, {"", true, 1}, {"global", true, 0}, {"custom", true, 0}, {"smart", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"" + (c.running ? " connected" : " disconnected"));
    m->shutdownForTests();
    std::error_code ec;
    fs::remove(cacheFile(), ec);
    reloads = 0;
    m = newObservedManager();
    connect(c.mode);
    {
      std::lock_guard lock(m->mu);
      m->isRunning = c.running;
    }
    const Result<bool> synced = m->SyncRemoteSmartRules();
    ASSERT_TRUE(synced.has_value()) << synced.error().message;
    EXPECT_TRUE(*synced) << "stored in every mode";
    EXPECT_EQ(held().version, 1);
    EXPECT_EQ(reloadsAfterTasks(), c.reloads);
  }
}

TEST_F(RemoteSmartRulesTest, TheDownloadLeavesThroughThePhysicalInterfaceWhenOneIsKnown) {
  const struct {
    const char* name;
    void (*shape)();
    bool bound;
  } cases[] = {
      {"a Wi-Fi adapter beside virtual ones", &sim::shapeWifiWithVirtualAdapters, true},
      {"no physical interface", &sim::clearNetwork, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCachedPhysicalRoute(std::nullopt);
    c.shape();
    std::error_code ec;
    fs::remove(cacheFile(), ec);
    {
      std::unique_lock lock(m->remoteRulesMu);
      m->remoteRulesHash.clear();
    }
    const std::size_t before = sim::socketBindings().size();
    const Result<bool> synced = m->SyncRemoteSmartRules();
    ASSERT_TRUE(synced.has_value()) << synced.error().message;
    EXPECT_TRUE(*synced) << "the request is made either way";
    const std::vector<sim::SocketBinding> all = sim::socketBindings();
    const std::vector<sim::SocketBinding> bindings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.bound) {
      ASSERT_THAT(bindings, Not(IsEmpty()));
      EXPECT_THAT(bindings, Each(AllOf(Field(&sim::SocketBinding::family, AF_INET),
                                       Field(&sim::SocketBinding::interfaceIndex, 12),
                                       Field(&sim::SocketBinding::localAddress, "192.168.0.20"))));
    } else {
      EXPECT_THAT(bindings, IsEmpty());
    }
  }
}

TEST_F(RemoteSmartRulesTest, TheCachedCopyIsTakenAtConstructionWhenValid) {
  const std::string valid = demo_->smartRulesDocument();
  const struct {
    const char* name;
    std::optional<std::string> cache;
    int version;
    std::string hash;
  } cases[] = {
      {"valid", valid, 1, platform::sha256Hex(valid)},
      {"version 0", variantBody("version0"), 0, ""},
      {"garbage", std::string("\x01garbage{"), 0, ""},
      {"a version of the wrong type", std::string(R"({"version":"7"})"), 0, ""},
      {"missing", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(cacheFile(), ec);
    if (c.cache) {
      ASSERT_TRUE(platform::writeFile(cacheFile(), *c.cache).has_value());
    }
    std::shared_ptr<XrayManager> constructed = NewXrayManager();
    std::shared_lock lock(constructed->remoteRulesMu);
    EXPECT_EQ(constructed->remoteSmartRules.Version, c.version);
    EXPECT_EQ(constructed->remoteRulesHash, c.hash);
  }
}

}  // namespace
}  // namespace tavrix
