// The broker window on the simulated desktop: the tray icon and its menu, balloons, Explorer's
// restart, hot keys, power broadcasts, deep links handed over as copy-data, and the graceful exit.
#include "shell/tray_broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/sim/sim_network_host.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_tray_host.h"
#include "platform/sim/sim_window_host.h"
#include "shell/new_manager.h"
#include "shell/process_state.h"
#include "shell/webview_host.h"
#include "support/fake_webview.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using platform::Hwnd;

// Records what the broker asked of the connection; the connection state and key are the test's.
struct BrokerActionLog {
  std::mutex mu;
  std::vector<std::string> calls;
  bool running = false;
  bool startSucceeds = true;
  bool fetchSucceeds = true;
  std::string mode;
  std::string subUrl;
  std::function<void()> stopping;  // runs inside each stop (one that takes time); none: instant

  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return calls;
  }

  BrokerActions actions() {
    BrokerActions a;
    a.isRunning = [this] { return running; };
    a.startSelected = [this]() -> Result<void> {
      add("start");
      if (!startSucceeds) return fail("the server could not be started");
      return {};
    };
    a.stop = [this] {
      if (stopping) stopping();
      add("stop");
    };
    a.routingMode = [this] { return mode; };
    a.saveRoutingMode = [this](const std::string& m) { add("save " + m); };
    a.hotReloadRouting = [this]() -> Result<void> {
      add("reload");
      return {};
    };
    a.openLogsFolder = [this] { add("logs"); };
    a.endSessionCleanup = [this] { add("endSession"); };
    a.onSystemSuspend = [this] { add("suspend"); };
    a.triggerResumeRecovery = [this](const std::string& reason) { add("resume " + reason); };
    a.subscriptionUrl = [this] { return subUrl; };
    a.storeSubscriptionUrl = [this](const std::string& url) { add("store " + url); };
    a.fetchServers = [this]() -> Result<void> {
      add("fetch");
      if (!fetchSucceeds) return fail("the service did not answer");
      return {};
    };
    return a;
  }
};

class TrayBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::resetTray();
    resetBrokerForTests();
    exits.clear();
    SetHardExitAction([this](int code) {
      std::lock_guard lock(exitMu);
      exits.push_back(code);
    });
  }
  void TearDown() override {
    resetBrokerForTests();
    sim::resetTray();
    std::unique_lock lock(webViewMu);
    mainWindowHandle.store(0);
  }

  // The broker and tray icon as the boot sets them up, owned by the test's thread.
  Hwnd setUp() {
    SetupWindowIconAndTray(0, log.actions());
    return brokerWindowHandle.load();
  }

  // Right-click on the tray icon; `choice` is the item the user clicks (0: none).
  void rightClick(Hwnd broker, std::uintptr_t choice = 0) {
    if (choice != 0) sim::chooseNextMenuCommand(choice);
    platform::sendMessage(broker, kWmTrayIcon, kTrayIconId, platform::kWmRButtonUp);
    waitBrokerTasksForTests();
  }

  // Runs what was posted to the test thread's queue (hot keys).
  static void pumpPosted() {
    platform::Msg msg;
    while (platform::peekMessage(msg, true)) platform::dispatchMessage(msg);
    waitBrokerTasksForTests();
  }

  BrokerActionLog log;
  std::mutex exitMu;
  std::vector<int> exits;
};

TEST_F(TrayBrokerTest, SetupAddsTheIconWithItsTipAndRegistersTheBroker) {
  const Hwnd broker = setUp();
  ASSERT_NE(broker, 0u);
  const auto snapshot = sim::window(broker);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->className, "TavrixBrokerClass");
  EXPECT_EQ(snapshot->title, "TavrixIPC");
  EXPECT_FALSE(snapshot->visible);
  EXPECT_EQ(platform::findWindow(kBrokerClassName, kBrokerWindowTitle), broker);

  const auto icons = sim::trayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].owner, broker);
  EXPECT_EQ(icons[0].id, 1001u);
  EXPECT_EQ(icons[0].callbackMessage, 0x0465u);
  EXPECT_EQ(icons[0].tip, "Tavrix VPN");

  const auto allowed = sim::allowedMessages(broker);
  for (const std::uint32_t message : {taskbarCreatedMsg.load(), 0x8037u, 0x8033u, 0x8032u, 0x004Au}) {
    EXPECT_NE(std::ranges::find(allowed, message), allowed.end()) << std::hex << message;
  }
  EXPECT_TRUE(sim::suspendResumeRegistered(broker));
  const auto keys = sim::hotKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, 0x5441);
  EXPECT_EQ(keys[0].modifiers, 0x4006u);
  EXPECT_EQ(keys[1].id, 0x5442);
  EXPECT_EQ(keys[1].modifiers, 0x4009u);
  EXPECT_EQ(keys[1].virtualKey, 0x55u);
  // A second creation returns the same window.
  EXPECT_EQ(CreateMessageBrokerWindow(), broker);
}

TEST_F(TrayBrokerTest, MainWindowGetsTheDarkTitleBarAndIsCentred) {
  const Hwnd main = platform::createWindow("TavrixMainWindow", "Tavrix VPN v1", platform::defWindowProc, 0, 0, 800, 600);
  ASSERT_NE(main, 0u);
  SetupWindowIconAndTray(main, log.actions());
  const auto events = sim::window(main)->events;
  for (const char* expected : {"DwmSetWindowAttribute 20 0x00000001", "DwmSetWindowAttribute 35 0x001A110E",
                               "DwmSetWindowAttribute 36 0x00FFFFFF", "SetClassLongPtr GCLP_HBRBACKGROUND brush"}) {
    EXPECT_NE(std::ranges::find(events, expected), events.end()) << expected;
  }
  platform::Rect rect;
  ASSERT_TRUE(platform::getClientRect(main, rect));
  EXPECT_EQ(rect.width(), 1020);
  EXPECT_EQ(rect.height(), 660);
  EXPECT_EQ(sim::window(main)->rect.left, (1920 - 1020) / 2);
  // The test program has no icon resources and no "app.ico" beside it: no icon is set.
  EXPECT_EQ(platform::sendMessage(main, platform::kWmGeticon, platform::kIconBig, 0), 0);
  platform::destroyWindow(main);
}

TEST_F(TrayBrokerTest, WindowIconFallsBackToTheIconFileBesideTheProgram) {
  const std::string iconFile = std::string("\0\0\1\0\1\0", 6) + std::string(16, ' ');  // directory: icon, one image
  struct Case {
    const char* name;
    std::optional<std::string> appIco;
    bool loaded;
  } cases[] = {
      {"no app.ico", std::nullopt, false},
      {"an icon file", iconFile, true},
      {"a text file named app.ico", "not an icon", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.appIco) {
      ASSERT_TRUE(platform::writeFile(dir.path() / "app.ico", *c.appIco));
    }
    EXPECT_EQ(loadMainWindowIcon(dir.path()) != 0, c.loaded);
  }
}

TEST_F(TrayBrokerTest, SetIconKeepsOneIconPerSizeAndAnswersThePreviousOne) {
  const Hwnd main = platform::createWindow("TavrixMainWindow", "Tavrix VPN v1", platform::defWindowProc, 0, 0, 800, 600);
  EXPECT_EQ(platform::sendMessage(main, platform::kWmSeticon, platform::kIconBig, 0x51), 0);
  EXPECT_EQ(platform::sendMessage(main, platform::kWmSeticon, platform::kIconSmall, 0x52), 0);
  EXPECT_EQ(platform::sendMessage(main, platform::kWmSeticon, platform::kIconBig, 0x53), 0x51);
  EXPECT_EQ(platform::sendMessage(main, platform::kWmGeticon, platform::kIconBig, 0), 0x53);
  EXPECT_EQ(platform::sendMessage(main, platform::kWmGeticon, platform::kIconSmall, 0), 0x52);
  platform::destroyWindow(main);
}

TEST_F(TrayBrokerTest, AppIdentityIsSetOnceAndTheOlderAwarenessIsTheFallback) {
  testing::ScopedSimHost host;  // a host of its own: only this test's records
  InitWindowsAppIdentity();
  InitWindowsAppIdentity();  // the awareness is set already: the fallback call answers
  const Json calls = sim::readState()["records"]["appIdentity"];
  ASSERT_EQ(calls.size(), 4u) << calls.dump();
  EXPECT_EQ(calls[0]["call"], "SetProcessDpiAwarenessContext");
  EXPECT_EQ(calls[0]["value"], "per-monitor-v2");
  EXPECT_EQ(calls[1]["call"], "SetCurrentProcessExplicitAppUserModelID");
  EXPECT_EQ(calls[1]["value"], "Tavrix.VPN.Client");
  EXPECT_EQ(calls[2]["call"], "SetProcessDPIAware");
  EXPECT_EQ(calls[3]["value"], "Tavrix.VPN.Client");
}

TEST_F(TrayBrokerTest, MenuShowsStatusToggleAndModeChecksForEveryState) {
  struct Case {
    bool connected;
    std::string mode;
    std::string status;
    std::string toggle;
    bool smartChecked;
    bool globalChecked;
  };
  const std::vector<Case> cases = {
      {true, "smart", "Статус: Подключено", "Отключить VPN", true, false},
      {true, "", "Статус: Подключено", "Отключить VPN", true, false},
      {true, "global", "Статус: Подключено", "Отключить VPN", false, true},
      {false, "smart", "Статус: Отключено", "Подключить VPN", true, false},
      {false, "", "Статус: Отключено", "Подключить VPN", true, false},
      {false, "global", "Статус: Отключено", "Подключить VPN", false, true},
  };
  const Hwnd broker = setUp();
  for (const auto& c : cases) {
    SCOPED_TRACE((c.connected ? "connected, mode '" : "disconnected, mode '") + c.mode + "'");
    log.running = c.connected;
    log.mode = c.mode;
    rightClick(broker);
    const auto menus = sim::shownMenus();
    ASSERT_FALSE(menus.empty());
    const auto& items = menus.back();
    ASSERT_EQ(items.size(), 12u);
    std::vector<std::uintptr_t> ids;
    for (const auto& item : items) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::uintptr_t>{2001, 2002, 0, 2003, 0, 2004, 2005, 0, 2006, 2007, 0, 2008}));
    EXPECT_EQ(items[0].text, "Tavrix VPN v1.0.185");
    EXPECT_NE(items[0].flags & platform::kMfGrayed, 0u);
    EXPECT_EQ(items[1].text, c.status);
    EXPECT_NE(items[1].flags & platform::kMfGrayed, 0u);
    EXPECT_EQ(items[3].text, c.toggle);
    EXPECT_EQ(items[5].text, "Режим: Умный (РФ напрямую)");
    EXPECT_EQ((items[5].flags & platform::kMfChecked) != 0, c.smartChecked);
    EXPECT_EQ(items[6].text, "Режим: Полный VPN (Все сайты)");
    EXPECT_EQ((items[6].flags & platform::kMfChecked) != 0, c.globalChecked);
    EXPECT_EQ(items[11].text, "Выход (Полностью остановить)");
  }
  EXPECT_TRUE(log.taken().empty()) << "a dismissed menu does nothing";
}

TEST_F(TrayBrokerTest, ChosenMenuItemReachesItsAction) {
  struct Case {
    const char* name;
    std::uintptr_t command;
    bool connected;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"connect", kTrayCmdToggle, false, {"start"}},
      {"disconnect", kTrayCmdToggle, true, {"stop"}},
      {"smart while disconnected only saves", kTrayCmdSmartMode, false, {"save smart"}},
      {"global while disconnected only saves", kTrayCmdGlobalMode, false, {"save global"}},
      {"global while connected reloads the routing", kTrayCmdGlobalMode, true, {"save global", "reload"}},
      {"logs folder", kTrayCmdOpenLogs, false, {"logs"}},
      {"the disabled status item cannot be chosen", kTrayCmdStatus, true, {}},
  };
  const Hwnd broker = setUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.calls.clear();
    log.running = c.connected;
    rightClick(broker, c.command);
    EXPECT_EQ(log.taken(), c.expected);
  }
}

TEST_F(TrayBrokerTest, BalloonsAreCutToTheirLimitsAndDroppedWithoutIcon) {
  setUp();
  const std::string longTitle = std::string(70, 'T');
  std::string cyrillicTitle;
  for (int i = 0; i < 70; ++i) cyrillicTitle += "Ж";
  const std::string longText(300, 'x');
  ShowTrayNotification(longTitle, longText);
  ShowTrayNotification(cyrillicTitle, "ошибка", true);
  ShowTrayNotification("Ровно", "коротко");

  const auto balloons = sim::trayBalloons();
  ASSERT_EQ(balloons.size(), 3u);
  EXPECT_EQ(balloons[0].title, std::string(63, 'T'));
  EXPECT_EQ(balloons[0].text, std::string(255, 'x'));
  EXPECT_EQ(balloons[0].infoFlags, platform::kNiifInfo);
  std::string cyrillic63;
  for (int i = 0; i < 63; ++i) cyrillic63 += "Ж";
  EXPECT_EQ(balloons[1].title, cyrillic63);  // units, not bytes
  EXPECT_EQ(balloons[1].infoFlags, platform::kNiifError);
  EXPECT_EQ(balloons[2].title, "Ровно");
  EXPECT_EQ(balloons[2].text, "коротко");

  RemoveTrayIcon();
  RemoveTrayIcon();  // a second removal does nothing
  ShowTrayNotification("после", "удаления");
  EXPECT_EQ(sim::trayBalloons().size(), 3u);
  EXPECT_TRUE(sim::trayIcons().empty());
}

TEST_F(TrayBrokerTest, FailedIconAddLeavesNoTrayAndNoBalloons) {
  sim::setTrayAddFails(true);
  const Hwnd broker = setUp();
  EXPECT_NE(broker, 0u);
  EXPECT_FALSE(trayIconShown());
  ShowTrayNotification("Tavrix VPN", "текст");
  EXPECT_TRUE(sim::trayBalloons().empty());
}

TEST_F(TrayBrokerTest, ExplorerRestartAddsTheIconAgainWithTheSameRecord) {
  const Hwnd broker = setUp();
  const auto before = sim::trayIcons();
  sim::restartExplorer();
  const auto after = sim::trayIcons();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].owner, broker);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].tip, "Tavrix VPN");
  EXPECT_EQ(after[0].callbackMessage, before[0].callbackMessage);

  RemoveTrayIcon();
  sim::restartExplorer();
  EXPECT_TRUE(sim::trayIcons().empty()) << "a removed icon stays removed";
}

TEST_F(TrayBrokerTest, HotKeyTogglesAndTellsOnlyWhatHappened) {
  struct Case {
    const char* name;
    bool connected;
    bool startSucceeds;
    std::vector<std::string> calls;
    std::vector<std::string> balloons;
  };
  const std::vector<Case> cases = {
      {"connect", false, true, {"start"}, {"VPN подключен (хоткей)"}},
      {"connect fails: no balloon", false, false, {"start"}, {}},
      {"disconnect", true, true, {"stop"}, {"VPN отключен (хоткей)"}},
  };
  setUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.calls.clear();
    log.running = c.connected;
    log.startSucceeds = c.startSucceeds;
    const std::size_t balloonsBefore = sim::trayBalloons().size();
    ASSERT_TRUE(sim::pressHotKey(platform::kModControl | platform::kModShift, 0x55));
    pumpPosted();
    EXPECT_EQ(log.taken(), c.calls);
    std::vector<std::string> shown;
    const auto balloons = sim::trayBalloons();
    for (std::size_t i = balloonsBefore; i < balloons.size(); ++i) shown.push_back(balloons[i].text);
    EXPECT_EQ(shown, c.balloons);
  }
}

TEST_F(TrayBrokerTest, HotKeyTakenByAnotherProgramLeavesTheRestWorking) {
  sim::occupyHotKey(platform::kModControl | platform::kModShift, 0x55);
  const Hwnd broker = setUp();
  ASSERT_NE(broker, 0u);
  const auto keys = sim::hotKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, kHotKeyWinAltU);
  EXPECT_TRUE(trayIconShown());
}

TEST_F(TrayBrokerTest, PowerBroadcastsReachSuspendAndResumeAndAlwaysAnswerOne) {
  struct Case {
    platform::WParam event;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {platform::kPbtApmSuspend, {"suspend"}},
      {platform::kPbtApmResumeCritical, {"resume WM_POWERBROADCAST"}},
      {platform::kPbtApmResumeSuspend, {"resume WM_POWERBROADCAST"}},
      {platform::kPbtApmResumeAutomatic, {"resume WM_POWERBROADCAST"}},
      {10, {}},  // a power status change: nothing
  };
  const Hwnd broker = setUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    log.calls.clear();
    EXPECT_EQ(platform::sendMessage(broker, platform::kWmPowerBroadcast, c.event, 0), 1);
    waitBrokerTasksForTests();
    EXPECT_EQ(log.taken(), c.calls);
  }
  EXPECT_EQ(platform::sendMessage(broker, platform::kWmQueryEndSession, 0, 0), 1);
  EXPECT_EQ(platform::sendMessage(broker, platform::kWmEndSession, 0, 0), 0);
  EXPECT_TRUE(log.taken().empty()) << "a cancelled session end changes nothing";
  EXPECT_EQ(platform::sendMessage(broker, platform::kWmEndSession, 1, 0), 0);
  EXPECT_EQ(log.taken(), std::vector<std::string>{"endSession"});
}

// A copy-data record as a second instance sends it.
platform::LResult sendCopyData(Hwnd broker, std::uintptr_t tag, const std::string& body) {
  platform::CopyData record{tag, static_cast<std::uint32_t>(body.size()), body.empty() ? nullptr : body.data()};
  return platform::sendMessage(broker, platform::kWmCopydata, 0, reinterpret_cast<platform::LParam>(&record));
}

TEST_F(TrayBrokerTest, CopyDataAcceptsOnlyBoundedDeepLinksWithOurTag) {
  const std::string link = "tavrix://import?key=sub_abc123";
  auto padded = [&](std::size_t size) { return link + "&pad=" + std::string(size - link.size() - 5, 'p'); };
  struct Case {
    const char* name;
    std::uintptr_t tag;
    std::string body;
    platform::LResult answer;
  };
  const std::vector<Case> cases = {
      {"a deep link", kDeepLinkCopyDataTag, link, 1},
      {"trailing NUL, CR, LF, tab and space stripped", kDeepLinkCopyDataTag, link + std::string("\r\n\t \0", 5), 1},
      {"exactly 4,096 bytes", kDeepLinkCopyDataTag, padded(4096), 1},
      {"4,097 bytes", kDeepLinkCopyDataTag, padded(4097), 0},
      {"another tag", 0x41424344, link, 0},
      {"empty body", kDeepLinkCopyDataTag, "", 0},
      {"not a deep link", kDeepLinkCopyDataTag, "https://app.tavrix.test/sub/abc123", 0},
  };
  const Hwnd broker = setUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sendCopyData(broker, c.tag, c.body), c.answer);
  }
  EXPECT_EQ(sendCopyData(broker, kDeepLinkCopyDataTag, std::string()), 0);
}

// The scripts the page was given about deep links and the server list, in the order it ran them.
std::vector<std::string> deepLinkMessages(const testing::FakeWebView& view) {
  std::vector<std::string> found;
  for (const std::string& script : view.evaluated()) {
    if (script.find("window.onDeepLink") == 0 || script.find("window.onSubscriptionUpdated") == 0) {
      found.push_back(script);
    }
  }
  return found;
}

TEST_F(TrayBrokerTest, ReceivedDeepLinkIsStoredOrConfirmedByTheRules) {
  const std::string serviceKey = "https://app.tavrix.test/sub/abc123";
  const std::string otherUrl = "https://sub.example.org/k";
  const std::string received = "window.onDeepLinkReceived && window.onDeepLinkReceived(\"" + serviceKey + "\")";
  const std::string updated = "window.onSubscriptionUpdated && window.onSubscriptionUpdated()";
  const std::string confirm =
      "window.onDeepLinkConfirmationRequired && window.onDeepLinkConfirmationRequired(\"" + otherUrl + "\")";
  const auto confirmOf = [](const std::string& url) {
    return "window.onDeepLinkConfirmationRequired && window.onDeepLinkConfirmationRequired(\"" + url + "\")";
  };
  const std::string confirmService = confirmOf(serviceKey);
  const std::string confirmPrefixed = confirmOf("https://app.tavrix.test/../../../evil");
  struct Case {
    const char* name;
    std::string stored;
    std::string link;
    bool fetchSucceeds;
    std::vector<std::string> calls;
    std::vector<std::string> page;  // what the page hears, in any order
    bool windowShown;
  };
  const std::vector<Case> cases = {
      {"no key yet: stored and fetched", "", "tavrix://import?key=sub_abc123", true,
       {"store " + serviceKey, "fetch"}, {received, updated}, true},
      {"same key again: stored again", serviceKey, "tavrix://import?key=sub_abc123", true,
       {"store " + serviceKey, "fetch"}, {received, updated}, true},
      {"another host over a stored key: the user is asked", serviceKey,
       "tavrix://import?url=https%3A%2F%2Fsub.example.org%2Fk", true, {}, {confirm}, true},
      {"the service's own link over another stored key: the user is asked", otherUrl,
       "tavrix://import?key=sub_abc123", true, {}, {confirmService}, true},
      {"a link that only begins with the service's address: the user is asked", serviceKey,
       "tavrix://import?url=https%3A%2F%2Fapp.tavrix.test%2F..%2F..%2F..%2Fevil", true, {}, {confirmPrefixed}, true},
      {"a failed download: the page hears of the link only", "", "tavrix://import?key=sub_abc123", false,
       {"store " + serviceKey, "fetch"}, {received}, true},
      {"a link without a key is dropped", "", "tavrix://import?foo=bar", true, {}, {}, false},
  };
  setUp();
  const Hwnd main = platform::createWindow("TavrixMainWindow", "Tavrix VPN v1", platform::defWindowProc, 0, 0, 800, 600);
  ASSERT_NE(main, 0u);
  {
    std::unique_lock lock(webViewMu);
    mainWindowHandle.store(main);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::showWindow(main, platform::kSwHide);
    auto view = std::make_shared<testing::FakeWebView>(main, platform::currentThreadId());
    SetGlobalWebView(view);
    log.calls.clear();
    log.subUrl = c.stored;
    log.fetchSucceeds = c.fetchSucceeds;
    handleReceivedDeepLink(c.link);
    waitBrokerTasksForTests();
    view->drainDispatched();  // the page's thread runs what was queued for it
    SetGlobalWebView(nullptr);
    EXPECT_EQ(log.taken(), c.calls);
    EXPECT_THAT(deepLinkMessages(*view), ::testing::UnorderedElementsAreArray(c.page));
    EXPECT_EQ(view->foreignEvaluations(), 0) << "the page is only called on its own thread";
    EXPECT_EQ(sim::window(main)->visible, c.windowShown);
  }
  platform::destroyWindow(main);
}

// A stop that takes time, as the core's graceful stop does: each one lasts until release() (or
// 10 s), and the stops that began and ended are counted.
class SlowStop {
 public:
  void run() {
    std::unique_lock lock(mu_);
    ++began_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    ++ended_;
  }
  bool waitBegun(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return began_ >= count; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int began() {
    std::lock_guard lock(mu_);
    return began_;
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int began_ = 0;
  int ended_ = 0;
  bool released_ = false;
};

TEST_F(TrayBrokerTest, TwoExitRequestsRunTheExitOnceAndTheHardExitEndsTheProcess) {
  SetBrokerTimings({.hideDelay = std::chrono::milliseconds(20), .hardExit = std::chrono::milliseconds(30)});
  SlowStop slowStop;
  log.stopping = [&] { slowStop.run(); };
  const Hwnd broker = setUp();
  // The window's close comes while the tray's exit is still stopping the connection.
  std::thread windowClose([&] {
    ASSERT_TRUE(slowStop.waitBegun(1));
    TriggerGracefulAppExit();
    platform::postMessage(broker, platform::kWmClose, 0, 0);  // may find the broker already gone
    slowStop.release();
  });
  rightClick(broker, kTrayCmdExit);  // the tray's exit
  windowClose.join();
  waitBrokerTasksForTests();
  int quits = 0;
  platform::Msg msg;
  while (platform::peekMessage(msg, true)) {
    if (msg.message == platform::kWmQuit) ++quits;
    else platform::dispatchMessage(msg);
  }

  EXPECT_TRUE(appExiting.load());
  EXPECT_EQ(quits, 1) << "the message loop was told to end once";
  EXPECT_TRUE(sim::trayIcons().empty());
  EXPECT_FALSE(platform::isWindow(broker));
  EXPECT_EQ(brokerWindowHandle.load(), 0u);
  EXPECT_TRUE(sim::hotKeys().empty());
  // The exit's stop ran once, in the background (the broker's destruction leaves it to the exit).
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(slowStop.began(), 1);
  EXPECT_EQ(slowStop.ended(), 1);
  std::lock_guard lock(exitMu);
  EXPECT_EQ(exits, std::vector<int>{0}) << "the hard exit ran once, with exit code 0";
}

// The exit of a connected client with the kill switch on, on a host of its own: the connection's
// real stop, whose kill-switch clean-up runs console commands.
class ConnectedExitTest : public TrayBrokerTest {
 protected:
  void SetUp() override {
    TrayBrokerTest::SetUp();
    SetBrokerTimings({.hideDelay = std::chrono::milliseconds(20), .hardExit = std::chrono::milliseconds(20)});
    std::lock_guard lock(manager->mu);
    manager->isRunning = true;
    manager->settings.KillSwitch = true;
  }
  void TearDown() override {
    sim::setCommandObserver({});
    manager->shutdownForTests();
    TrayBrokerTest::TearDown();
  }
  // The tray's exit, then the boot's last step after its message loop.
  void exitFromTheTray() {
    SetupWindowIconAndTray(0, brokerActionsFor(manager));
    rightClick(brokerWindowHandle.load(), kTrayCmdExit);
    waitBrokerTasksForTests();
    StopConnectionForExit([this] { manager->stopInternal(false); });
  }
  bool hardExitRan(std::chrono::milliseconds patience) {
    return CancelToken::background().waitUntil(
        [this] {
          std::lock_guard lock(exitMu);
          return !exits.empty();
        },
        patience, std::chrono::milliseconds(5));
  }

  testing::ScopedSimHost host;
  std::shared_ptr<XrayManager> manager = NewXrayManager();
};

TEST_F(ConnectedExitTest, TheHardBoundIsArmedBeforeTheStopRunsItsSlowCommands) {
  // The stop's first console command lasts until the hard bound has ended the process (10 s at most).
  std::once_flag firstCommand;
  std::atomic<bool> boundEndedTheSlowCommand{false};
  sim::setCommandObserver([&](const sim::CommandRecord&) {
    std::call_once(firstCommand, [&] { boundEndedTheSlowCommand = hardExitRan(std::chrono::seconds(10)); });
  });
  exitFromTheTray();
  EXPECT_TRUE(boundEndedTheSlowCommand.load()) << "the hard bound must run while the stop is still in its commands";
}

TEST_F(ConnectedExitTest, ExitWhileConnectedDeletesEachKillSwitchRuleOnce) {
  exitFromTheTray();
  std::map<std::string, int> deletions;
  for (const sim::CommandRecord& run : sim::commandRuns()) {
    const auto& a = run.args;
    if (a.size() > 4 && a[0] == "advfirewall" && a[2] == "delete") ++deletions[a[4]];
  }
  EXPECT_TRUE(deletions.contains("name=Tavrix_KS_IPv4")) << "the WAN block was released";
  for (const auto& [rule, times] : deletions) EXPECT_EQ(times, 1) << rule;
}

}  // namespace
}  // namespace tavrix
