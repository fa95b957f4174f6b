#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/timefmt.h"

namespace tavrix {
namespace {

using namespace std::chrono;

// Sets the TZ variable for the life of the object and restores the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

struct Expected {
  SystemTime time;
  const char* bootLog;
  const char* sessionLog;
  const char* sessionFile;
  const char* month;
};

void expectFormats(const Expected& e) {
  EXPECT_EQ(formatBootLogTime(e.time), e.bootLog);
  EXPECT_EQ(formatSessionLogTime(e.time), e.sessionLog);
  EXPECT_EQ(formatSessionFileTime(e.time), e.sessionFile);
  EXPECT_EQ(formatMonth(e.time), e.month);
}

TEST(TimeFormat, FixedTimesInUtc) {
  const ScopedTimeZone zone("UTC");
  const Expected cases[] = {
      {utc(2024, 3, 5, 7, 8, 9, 45), "2024/03/05 07:08:09", "2024-03-05 07:08:09.045", "2024-03-05_07-08-09",
       "2024-03"},
      {utc(2023, 12, 31, 23, 59, 59, 999), "2023/12/31 23:59:59", "2023-12-31 23:59:59.999", "2023-12-31_23-59-59",
       "2023-12"},
      {utc(2025, 1, 1, 0, 0, 0, 0), "2025/01/01 00:00:00", "2025-01-01 00:00:00.000", "2025-01-01_00-00-00",
       "2025-01"},
      {utc(2000, 2, 29, 12, 30, 0, 7), "2000/02/29 12:30:00", "2000-02-29 12:30:00.007", "2000-02-29_12-30-00",
       "2000-02"},
  };
  for (const Expected& e : cases) expectFormats(e);
}

TEST(TimeFormat, SubMillisecondPartIsCutNotRounded) {
  const ScopedTimeZone zone("UTC");
  const SystemTime t = utc(2024, 3, 5, 7, 8, 9, 999) + microseconds{900};
  EXPECT_EQ(formatSessionLogTime(t), "2024-03-05 07:08:09.999");
  EXPECT_EQ(formatBootLogTime(t), "2024/03/05 07:08:09");
}

TEST(TimeFormat, UsesLocalTime) {
  // POSIX zone string: three hours east of UTC, no daylight saving, no zone database needed.
  const ScopedTimeZone zone("XYZ-3");
  expectFormats({utc(2024, 12, 31, 22, 30, 15, 120), "2025/01/01 01:30:15", "2025-01-01 01:30:15.120",
                 "2025-01-01_01-30-15", "2025-01"});
}

TEST(ElapsedFormat, ShowsTheUnitsThatAreThere) {
  const struct {
    nanoseconds elapsed;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {nanoseconds{999}, "999ns"},
      {nanoseconds{1500}, "1.5µs"},
      {milliseconds{250}, "250ms"},
      {milliseconds{1}, "1ms"},
      {seconds{45}, "45s"},
      {milliseconds{72500}, "1m12.5s"},
      {seconds{60}, "1m0s"},
      {seconds{3600}, "1h0m0s"},
      {hours{3} + seconds{3}, "3h0m3s"},
      {seconds{179} + nanoseconds{1}, "2m59.000000001s"},
      {seconds{-90}, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.elapsed), c.text) << c.elapsed.count() << " ns";
}

}  // namespace
}  // namespace tavrix
