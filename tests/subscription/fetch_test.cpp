// Downloading subscriptions from the local service emulator, the account header and the summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "manager/xray_manager.h"
#include "shell/new_manager.h"
#include "platform/webview.h"
#include "profile/build_profile.h"
#include "shell/webview_host.h"
#include "subscription/fetch.h"
#include "subscription/sub_info.h"
#include "subscription/subscription_test_data.h"
#include "support/scoped_env.h"
#include "support/service_emulator.h"
#include "support/fake_webview.h"
#include "support/hostile_json.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using testing::ScopedEnv;

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedSimHost;
using testing::ServiceEmulator;

using testing::kUser;

using testing::serviceHost;

std::string shareLinks(int count, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "vless://" + kUser + "@h" + std::to_string(i) + ".example:443?security=reality&pbk=K&sni=s.example#" +
           prefix + std::to_string(i) + "\n";
  }
  return out;
}

std::vector<std::string> requestedPaths(const ServiceEmulator& emulator) {
  std::vector<std::string> paths;
  for (const auto& r : emulator.requests()) paths.push_back(r["path"].get<std::string>());
  return paths;
}

class FetchTest : public ::testing::Test {
 protected:
  ~FetchTest() override { m->shutdownForTests(); }

  std::vector<std::string> serverNames() {
    std::lock_guard lock(m->mu);
    std::vector<std::string> names;
    for (const auto& s : m->servers) names.push_back(s.Name);
    return names;
  }
  // Loads a known list that failures must leave in place.
  void loadPreviousList() {
    ASSERT_TRUE(m->parseBase64Vless(shareLinks(2, "previous")).has_value());
  }

  ScopedSimHost host;
  ServiceEmulator emulator;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(FetchTest, KeyDownloadsTheListAndTheAccountHeader) {
  emulator.putFile("sub/" + kUser, shareLinks(3, "srv"));
  emulator.putFile("sub/" + kUser + ".userinfo", "upload=0; download=1073741824; total=0; expire=0");
  {
    std::lock_guard lock(m->mu);
    m->settings.SubURL = " \xC2\xAB" + kUser + "\xC2\xBB ";
  }
  auto result = m->FetchServers();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(serverNames(), (std::vector<std::string>{"srv0", "srv1", "srv2"}));

  const auto seen = emulator.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/sub/" + kUser);
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Tavrix-PC/1.0.185");
  EXPECT_EQ(seen[0]["sni"], serviceHost());

  const SubInfo info = m->GetSubInfo();
  EXPECT_EQ(info.DaysLeft, 999);
  EXPECT_FALSE(info.IsExpired);
  EXPECT_EQ(info.StatusText, "Подписка активна") << "the parsed body replaces the header's status";
  EXPECT_EQ(info.Download, 1073741824);
  EXPECT_EQ(info.DownloadStr, "1.00 ГБ");
  EXPECT_TRUE(info.HasKey);
}

TEST_F(FetchTest, FailedPathIsRetriedOnTheOtherOne) {
  struct Case {
    std::string what;
    std::string address;
    std::string servedAt;  // where the body exists
    nlohmann::json scenarios;
    std::vector<std::string> paths;
  } cases[] = {
      {"SubMissingJsonServes", "https://" + serviceHost() + "/sub/" + kUser, "json/", nlohmann::json::object(),
       {"/sub/" + kUser, "/json/" + kUser}},
      {"JsonDownSubServes", "https://" + serviceHost() + "/json/" + kUser, "sub/",
       {{"paths", {{"/json/" + kUser, {{"status", 503}}}}}},
       {"/json/" + kUser, "/sub/" + kUser}},
  };
  for (const Case& c : cases) {
    ScopedSimHost caseHost;
    ServiceEmulator caseEmulator;
    auto fresh = NewXrayManager();
    caseEmulator.putFile(c.servedAt + kUser, shareLinks(1, c.what));
    caseEmulator.setScenarios(c.scenarios);
    auto result = fresh->FetchServersWithURL(c.address);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message;
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].Name, c.what + "0");
    EXPECT_EQ(requestedPaths(caseEmulator), c.paths) << c.what;
    fresh->shutdownForTests();
  }
}

TEST_F(FetchTest, FailuresKeepThePreviousList) {
  loadPreviousList();
  const auto before = serverNames();
  const std::string sub = "https://" + serviceHost() + "/sub/" + kUser;
  struct Case {
    std::string what;
    std::string key;
    nlohmann::json scenarios;
    std::string error;  // expected part of the message
  } cases[] = {
      {"BothPathsMissing", sub, nlohmann::json::object(), "сервер подписок вернул код 404"},
      {"ServerError", sub, {{"paths", {{"/sub/*", {{"status", 500}}}, {"/json/*", {{"status", 502}}}}}},
       "сервер подписок вернул код 500"},
      {"BodyWithoutServers", sub, {{"paths", {{"/sub/*", {{"body", "hello"}}}}}},
       "не удалось распознать формат подписки"},
      {"EmptyKey", "  ", nlohmann::json::object(), "ссылка на подписку пуста"},
      {"PlainHttpAddress", "http://" + serviceHost() + "/sub/" + kUser, nlohmann::json::object(), "https"},
      {"LoopbackAddress", "https://127.0.0.1/sub/" + kUser, nlohmann::json::object(), "недопустимый адрес"},
      // 200,000 levels of brackets: refused while read, before any copy or dump of the tree.
      {"DeeplyNestedJsonBody", sub, {{"paths", {{"/sub/*", {{"body", testing::deeplyNestedJson()}}}}}},
       "ответ сервера подписок отклонён: JSON nested deeper than 64 levels"},
      {"MalformedAnswer", sub, {{"paths", {{"/sub/*", {{"malformed", "garbage"}}}, {"/json/*", {{"malformed", "garbage"}}}}}},
       "ошибка запроса подписки: "},
  };
  for (const Case& c : cases) {
    emulator.setScenarios(c.scenarios);
    auto result = m->FetchServersWithURL(c.key);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_THAT(result.error().message, HasSubstr(c.error)) << c.what;
    EXPECT_EQ(serverNames(), before) << c.what;
  }
}

TEST_F(FetchTest, RedirectsAreFollowedOnlyToPublicHttpsAddresses) {
  emulator.putFile("sub/moved", shareLinks(2, "moved"));
  emulator.setScenarios({{"paths", {{"/sub/" + kUser, {{"redirect", "https://" + serviceHost() + "/sub/moved"}}}}}});
  auto moved = m->FetchServersWithURL(kUser);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  const std::vector<std::string> before{"moved0", "moved1"};
  ASSERT_EQ(serverNames(), before);

  // The same emulator, named so that only the address judgement can refuse it.
  const std::string port = std::to_string(emulator.port());
  for (const std::string address : {"127.0.0.1", "2130706433", "0x7f.1", "0177.0.0.1"}) {
    SCOPED_TRACE(address);
    const std::string target = "https://" + address + ":" + port + "/sub/moved";
    emulator.setScenarios({{"paths", {{"/sub/*", {{"redirect", target}}}, {"/json/*", {{"redirect", target}}}}}});
    auto result = m->FetchServersWithURL(kUser);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr("refused: [SEC-03] blocked redirect to a local or private address"));
    EXPECT_EQ(serverNames(), before);
  }
}

TEST_F(FetchTest, UnreachableNameFallsBackToTheServiceAddress) {
  emulator.putFile("sub/" + kUser, shareLinks(2, "fallback"));
  ScopedEnv blocked("TAVRIX_LOCAL_UNREACHABLE", serviceHost());
  auto result = m->FetchServersWithURL(kUser);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(serverNames(), (std::vector<std::string>{"fallback0", "fallback1"}));
  const auto seen = emulator.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["sni"], serviceHost()) << "TLS still names the service host at the fallback address";
}

TEST_F(FetchTest, UnreachableForeignHostHasNoFallback) {
  loadPreviousList();
  const auto before = serverNames();
  ScopedEnv blocked("TAVRIX_LOCAL_UNREACHABLE", "subs.other.test");
  auto result = m->FetchServersWithURL("https://subs.other.test/sub/" + kUser);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, HasSubstr("ошибка запроса подписки: "));
  EXPECT_THAT(result.error().message, HasSubstr("subs.other.test"));
  EXPECT_THAT(result.error().message, Not(HasSubstr(std::string(buildProfile().serviceFallbackIP))))
      << "the service's fallback address is never tried for another host";
  EXPECT_TRUE(emulator.requests().empty());
  EXPECT_EQ(serverNames(), before);
}

TEST_F(FetchTest, ABodyThatFailsAfterTheAnswerIsAReadErrorWithTheHeaderApplied) {
  loadPreviousList();
  const auto before = serverNames();
  emulator.putFile("sub/" + kUser, shareLinks(3, "cut"));
  emulator.putFile("sub/" + kUser + ".userinfo", "upload=5; download=1073741824; total=0; expire=0");
  emulator.putFile("json/" + kUser, shareLinks(1, "other path"));
  const struct {
    const char* what;
    nlohmann::json scenario;
    const char* error;
  } cases[] = {
      {"connection closed in the body", {{"truncate_body_bytes", 10}}, "ошибка чтения ответа: "},
      {"body over the limit", {{"oversize_bytes", 10 * 1024 * 1024 + 1}},
       "ошибка чтения ответа: response too large (over 10485760 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t earlier = requestedPaths(emulator).size();
    {
      std::lock_guard lock(m->mu);
      m->subInfo = SubInfo{};
    }
    emulator.setScenarios({{"paths", {{"/sub/" + kUser, c.scenario}}}});
    auto result = m->FetchServersWithURL(kUser);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, ::testing::StartsWith(c.error));
    const std::vector<std::string> paths = requestedPaths(emulator);
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(earlier), paths.end()),
              std::vector<std::string>{"/sub/" + kUser})
        << "no swap to the other path";
    EXPECT_EQ(serverNames(), before);
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->subInfo.Download, 1073741824);
    EXPECT_EQ(m->subInfo.Upload, 5);
  }
}

TEST_F(FetchTest, BodyOverTenMebibytesIsRefused) {
  loadPreviousList();
  const auto before = serverNames();
  for (const bool withLength : {true, false}) {
    emulator.setScenarios({{"paths",
                            {{"/sub/" + kUser, {{"oversize_bytes", 10 * 1024 * 1024 + 1}, {"content_length", withLength}}}}}});
    auto result = m->FetchServersWithURL(kUser);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr("ошибка запроса подписки: response too large (over 10485760 bytes)"))
        << "with length: " << withLength;
    EXPECT_EQ(serverNames(), before);
  }
}

TEST_F(FetchTest, JsonArraySubscription) {
  const BuildProfile& p = buildProfile();
  const nlohmann::json elements = nlohmann::json::array({
      {{"remarks", "NL#3 fast"},
       {"outbounds",
        {{{"protocol", "vless"},
          {"settings", {{"vnext", {{{"address", "a.example"}, {"port", 2053}}}}}},
          {"streamSettings", {{"realitySettings", {{"serverName", "r.example"}}}}}}}},
       {"extra", {{"kept", true}}}},
      {{"remarks", ""},
       {"outbounds",
        {{{"protocol", "freedom"}, {"streamSettings", {{"tlsSettings", {{"serverName", "t.example"}}}}}},
         {{"settings", {{"address", std::string(p.nodes[1].address)}, {"port", 8443}}}}}}},
      "not an object",
  });
  emulator.putFile("json/" + kUser, elements.dump());
  emulator.putFile("json/" + kUser + ".userinfo", "expire=1; upload=5");
  {
    std::lock_guard lock(m->mu);
    m->servers.clear();  // no previous rows: every row starts as reachable
  }
  auto result = m->FetchServersWithURL("https://" + serviceHost() + "/json/" + kUser);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->size(), 3u);
  const auto& rows = *result;
  EXPECT_EQ(rows[0].Name, "NL#3 fast");
  EXPECT_EQ(rows[0].Address, std::string(p.nodes[0].address));
  EXPECT_EQ(rows[0].Port, 2053);
  EXPECT_EQ(rows[0].SNI, "r.example");
  EXPECT_EQ(rows[1].Name, "Сервер #2");
  EXPECT_EQ(rows[1].Address, std::string(p.nodes[1].address)) << "dramon by its address";
  EXPECT_EQ(rows[1].Port, 8443);
  EXPECT_EQ(rows[1].SNI, "t.example");
  EXPECT_EQ(rows[2].Name, "Сервер #3");
  EXPECT_EQ(rows[2].Address, std::string(p.nodes[2].address)) << "an unreadable element is velcor";
  EXPECT_EQ(rows[2].Port, 443);
  for (const auto& row : rows) {
    EXPECT_EQ(row.PingMs, 18);
    EXPECT_TRUE(row.Available);
  }
  std::lock_guard lock(m->mu);
  ASSERT_EQ(m->rawConfigs.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(m->rawConfigs[0]), elements[0]) << "elements are kept untouched";
  EXPECT_EQ(m->subInfo.DaysLeft, -1);
  EXPECT_TRUE(m->subInfo.IsExpired);
  EXPECT_EQ(m->subInfo.StatusText, "Подписка активна");
}

TEST_F(FetchTest, JsonArrayRowsFollowPreviousAvailability) {
  std::vector<ServerProfile> previous(2);
  previous[0].Available = true;
  previous[0].PingMs = 120;
  previous[1].Available = true;
  previous[1].PingMs = 0;
  const auto rows = jsonArraySubscriptionRows(Json::parse(R"([{}, {}, {}])"), previous);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].PingMs, 18);
  EXPECT_TRUE(rows[0].Available);
  EXPECT_EQ(rows[1].PingMs, -1);
  EXPECT_FALSE(rows[1].Available);
  EXPECT_EQ(rows[2].PingMs, 18);
  EXPECT_TRUE(rows[2].Available);
}

TEST_F(FetchTest, ShareLinkKeyIsParsedWithoutDownloading) {
  auto result = m->FetchServersWithURL("key: vless://" + kUser + "@h.example:443?security=none#Mine please");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(serverNames(), (std::vector<std::string>{"Mine"}));
  EXPECT_TRUE(emulator.requests().empty());
}

TEST_F(FetchTest, FreshListIsAnnouncedToThePageOnItsThread) {
  auto view = std::make_shared<testing::FakeWebView>(platform::Hwnd{}, platform::currentThreadId());
  SetGlobalWebView(view);
  emulator.putFile("sub/" + kUser, shareLinks(1, "x"));
  auto result = m->FetchServersWithURL(kUser);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::string expected = "window.onSubscriptionUpdated && window.onSubscriptionUpdated()";
  for (int i = 0; i < 200 && view->evaluated().empty(); ++i) {
    view->drainDispatched();  // the page's thread runs the queued work
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SetGlobalWebView(nullptr);
  EXPECT_EQ(view->evaluated(), (std::vector<std::string>{expected}));
  EXPECT_EQ(view->foreignEvaluations(), 0) << "the page is only called on its own thread";
}

TEST(SubscriptionHeaderTest, AppliesCountersAndExpiry) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string what, header;
    std::int64_t expire, upload, download, total;
    int daysLeft;
    bool expired;
    std::string status;
    std::string expireDate = "";  // as the account screen shows it; none without an expiry
  } cases[] = {
      {"AllFields", "upload=1; download=2; total=3; expire=0", 0, 1, 2, 3, 999, false, "Бессрочно (Активна)"},
      {"ThirtyMinutesLeft", "expire=1700001800", 1700001800, 0, 0, 0, 1, false, "Активна (1 дн.)", "14.11.2023"},
      {"TenDaysAndABit", "expire=1700867000", 1700867000, 0, 0, 0, 10, false, "Активна (10 дн.)", "24.11.2023"},
      {"OneSecondAgo", "expire=1699999999", 1699999999, 0, 0, 0, -1, true, "Срок подписки истёк", "14.11.2023"},
      {"MissingFieldsStayZero", "download=7", 0, 0, 7, 0, 999, false, "Бессрочно (Активна)"},
      {"KeysIgnoreCaseNotSpaces", "UPLOAD=4; Download =5;total= 6", 0, 4, 0, 0, 999, false, "Бессрочно (Активна)"},
      {"HugeNumbersAreNotNumbers", "upload=99999999999999999999; download=9223372036854775807", 0, 0,
       9223372036854775807, 0, 999, false, "Бессрочно (Активна)"},
      {"GarbagePiecesIgnored", ";;=;a=b=c;download=12x;total=-5;;", 0, 0, 0, -5, 999, false, "Бессрочно (Активна)"},
      {"FarFutureDoesNotOverflow", "expire=9223372036854775807", 9223372036854775807, 0, 0, 0, 2147483647, false,
       "Активна (2147483647 дн.)"},
      {"NegativeExpiryMeansNone", "expire=-10", -10, 0, 0, 0, 999, false, "Бессрочно (Активна)"},
  };
  for (const Case& c : cases) {
    SubInfo info;
    applySubscriptionUserinfo(info, c.header, now);
    EXPECT_EQ(info.ExpireUnix, c.expire) << c.what;
    EXPECT_EQ(info.Upload, c.upload) << c.what;
    EXPECT_EQ(info.Download, c.download) << c.what;
    EXPECT_EQ(info.Total, c.total) << c.what;
    EXPECT_EQ(info.DaysLeft, c.daysLeft) << c.what;
    EXPECT_EQ(info.IsExpired, c.expired) << c.what;
    EXPECT_EQ(info.StatusText, c.status) << c.what;
    EXPECT_EQ(info.ExpireDate, c.expireDate) << c.what;
    EXPECT_TRUE(info.FromService) << c.what << ": the figures came from the service's header";
    EXPECT_TRUE(info.HasKey) << c.what;
  }
}

TEST(SubscriptionHeaderTest, FormatsBytes) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {-5, "0.00 МБ"},         {0, "0.00 МБ"},
      {1, "1 Б"},              {1023, "1023 Б"},
      {1024, "1 КБ"},          {1536, "2 КБ"},
      {1048576, "1.0 МБ"},     {1572864, "1.5 МБ"},
      {1073741824, "1.00 ГБ"}, {1099511627776LL * 3, "3.00 ТБ"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytesPretty(n), text) << n;
}

TEST(AlternativeAddressTest, SwapsTheFirstPathOnly) {
  EXPECT_EQ(alternativeSubscriptionUrl("https://h/sub/a"), "https://h/json/a");
  EXPECT_EQ(alternativeSubscriptionUrl("https://h/json/a/sub/b"), "https://h/sub/a/sub/b");
  EXPECT_EQ(alternativeSubscriptionUrl("https://h/x/a"), "https://h/x/a");
}

class SubInfoTest : public ::testing::Test {
 protected:
  ~SubInfoTest() override { m->shutdownForTests(); }
  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(SubInfoTest, MonthlyCountersRollOverAndZeroStrings) {
  {
    std::lock_guard lock(m->mu);
    m->settings.SubURL = kUser;
    m->settings.MonthlyMonth = "2000-01";
    m->settings.MonthlyBytesDown = 5000;
    m->settings.MonthlyBytesUp = 7000;
    m->subInfo.Upload = 0;
    m->subInfo.Download = 0;
  }
  m->trafficDown.store(2048);
  m->trafficUp.store(0);
  const SubInfo info = m->GetSubInfo();
  EXPECT_TRUE(info.HasKey);
  EXPECT_EQ(info.UploadStr, "0 Б");
  EXPECT_EQ(info.TotalStr, "0 Б");
  EXPECT_EQ(info.MonthlyDownStr, "2 КБ") << "last month's counters are gone";
  EXPECT_EQ(info.MonthlyUpStr, "0.00 МБ");
  std::lock_guard lock(m->mu);
  EXPECT_NE(m->settings.MonthlyMonth, "2000-01");
  EXPECT_EQ(m->settings.MonthlyBytesDown, 0u);
}

TEST_F(SubInfoTest, HeaderRepeatingMonthlyFiguresResetsThem) {
  (void)m->GetSubInfo();  // sets the current month
  {
    std::lock_guard lock(m->mu);
    m->settings.MonthlyBytesDown = 4096;
    m->settings.MonthlyBytesUp = 10;
    m->subInfo.Download = 4096;
    m->subInfo.Upload = 1;
  }
  m->trafficDown.store(0);
  const SubInfo info = m->GetSubInfo();
  EXPECT_EQ(info.DownloadStr, "4 КБ");
  EXPECT_EQ(info.MonthlyDownStr, "0.00 МБ");
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->settings.MonthlyBytesUp, 0u);
}

}  // namespace
}  // namespace tavrix
