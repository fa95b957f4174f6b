// The clock check: the three HTTP date forms, the 90-second rule and its warning, and the check
// against the service emulator's "Date" header.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/log_capture.h"
#include "health/clock_skew.h"
#include "manager/xray_manager.h"
#include "shell/new_manager.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC.
const system_clock::time_point kNov1994 = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;

const std::string kSkewWarning120 =
    "Системное время вашего ПК рассинхронизировано на 120 сек. Пожалуйста, включите автосинхронизацию времени в "
    "Windows для корректной работы Reality.";

TEST(ClockSkewDate, TheThreeHttpDateFormsParse) {
  struct Case {
    const char* text;
    system_clock::time_point expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT \r", kNov1994},
      {"Thu, 01 Jan 2026 00:00:00 GMT", std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)},
      {"Thursday, 01-Jan-26 00:00:00 GMT", std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)},
      {"Thu Feb 29 12:00:00 2024", std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 12h},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text), std::optional<system_clock::time_point>(c.expected)) << c.text;
  }
}

TEST(ClockSkewDate, AnythingElseDoesNotParse) {
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nob 1994 08:49:37 GMT",
                           "Sun Nov 6 08:49:37 1994", "Sunday, 06-Nov-1994 08:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
  }
}

TEST(ClockSkewResult, BeyondNinetySecondsIsReportedWithAWarning) {
  const std::string serverDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* what;
    system_clock::time_point local;
    Json expected;
  } cases[] = {
      {"server 2 minutes behind", kNov1994 + 120s,
       {{"ok", false}, {"skewSeconds", 120}, {"absSkew", 120}, {"warning", kSkewWarning120}}},
      {"server 2 minutes ahead", kNov1994 - 120s,
       {{"ok", false}, {"skewSeconds", -120}, {"absSkew", 120}, {"warning", kSkewWarning120}}},
      {"exactly 90 s", kNov1994 + 90s, {{"ok", true}, {"skewSeconds", 90}, {"absSkew", 90}, {"warning", ""}}},
      {"91 s, fractions dropped", kNov1994 + 91900ms,
       {{"ok", false}, {"skewSeconds", 91}, {"absSkew", 91},
        {"warning", "Системное время вашего ПК рассинхронизировано на 91 сек. Пожалуйста, включите "
                    "автосинхронизацию времени в Windows для корректной работы Reality."}}},
      {"in step", kNov1994 + 400ms, {{"ok", true}, {"skewSeconds", 0}, {"absSkew", 0}, {"warning", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(clockSkewResult(serverDate, c.local), c.expected) << c.what;
}

TEST(ClockSkewResult, NoUsableDateCountsAsInStep) {
  const Json inStep = {{"ok", true}, {"skewSeconds", 0}, {"warning", ""}};
  EXPECT_EQ(clockSkewResult(std::nullopt, kNov1994), inStep);
  EXPECT_EQ(clockSkewResult(std::string("not a date"), kNov1994), inStep);
  EXPECT_EQ(clockSkewResult(std::string(""), kNov1994), inStep);
}

// The whole check against the emulator's "/api/ping" (HEAD), with the PC clock injected.
class ClockSkewServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { m->shutdownForTests(); }

  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(ClockSkewServiceTest, AServerTwoMinutesBehindIsReportedAndLogged) {
  emulator.setScenarios({{"paths", {{"/api/ping", {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}}}}});
  m->healthClock = [] { return kNov1994 + 120s; };
  testing::LogCapture log;
  EXPECT_EQ(m->CheckClockSkew(),
            (Json{{"ok", false}, {"skewSeconds", 120}, {"absSkew", 120}, {"warning", kSkewWarning120}}));
  EXPECT_NE(log.text().find("[CLOCK SKEW] Warning: Local clock differs by 120 seconds from server time! XTLS-Reality "
                            "session timestamps may be rejected."),
            std::string::npos)
      << log.text();
  const auto requests = emulator.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "HEAD");
  EXPECT_EQ(requests[0]["path"], "/api/ping");
}

TEST_F(ClockSkewServiceTest, TheEmulatorsOwnClockIsInStep) {
  EXPECT_EQ(m->CheckClockSkew()["ok"], true);
}

TEST_F(ClockSkewServiceTest, AMissingOrBrokenDateOrAFailedRequestCountsAsInStep) {
  const Json inStep = {{"ok", true}, {"skewSeconds", 0}, {"warning", ""}};
  m->healthClock = [] { return kNov1994 + 1h; };
  emulator.setScenarios({{"paths", {{"/api/ping", {{"date", "the day after tomorrow"}}}}}});
  EXPECT_EQ(m->CheckClockSkew(), inStep) << "unparseable";
  emulator.stop();
  EXPECT_EQ(m->CheckClockSkew(), inStep) << "no service";
}

}  // namespace
}  // namespace tavrix
