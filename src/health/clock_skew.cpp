// The clock check: the service's "Date" header against this PC's clock.
#include "health/clock_skew.h"

#include <array>
#include <cstdlib>

#include "common/log.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "net/service_endpoints.h"

namespace tavrix {

namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Reads an HTTP date from left to right; every step fails without moving when the text differs.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  // Exactly `digits` decimal digits.
  bool number(int digits, int& out) {
    if (pos_ + static_cast<std::size_t>(digits) > text_.size()) return false;
    int value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(digits);
    out = value;
    return true;
  }

  // One of `names` (case-sensitive, as the forms define them); `index` is its position.
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool month(int& out) {
    int index = 0;
    if (!oneOf(kMonths, index)) return false;
    out = index + 1;
    return true;
  }

  // "HH:MM:SS"
  bool clock(int& hour, int& minute, int& second) {
    return number(2, hour) && literal(":") && number(2, minute) && literal(":") && number(2, second);
  }

  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, DateParts& d) {
  DateReader r(text);
  int weekday = 0;
  return r.oneOf(kShortDays, weekday) && r.literal(", ") && r.number(2, d.day) && r.literal(" ") && r.month(d.month) &&
         r.literal(" ") && r.number(4, d.year) && r.literal(" ") && r.clock(d.hour, d.minute, d.second) &&
         r.literal(" GMT") && r.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool readRfc850(std::string_view text, DateParts& d) {
  DateReader r(text);
  int weekday = 0;
  int shortYear = 0;
  if (!(r.oneOf(kLongDays, weekday) && r.literal(", ") && r.number(2, d.day) && r.literal("-") && r.month(d.month) &&
        r.literal("-") && r.number(2, shortYear) && r.literal(" ") && r.clock(d.hour, d.minute, d.second) &&
        r.literal(" GMT") && r.atEnd())) {
    return false;
  }
  d.year = shortYear < 70 ? 2000 + shortYear : 1900 + shortYear;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day is padded with a space)
bool readAsctime(std::string_view text, DateParts& d) {
  DateReader r(text);
  int weekday = 0;
  if (!(r.oneOf(kShortDays, weekday) && r.literal(" ") && r.month(d.month) && r.literal(" "))) return false;
  const bool day = (r.literal(" ") && r.number(1, d.day)) || r.number(2, d.day);
  return day && r.literal(" ") && r.clock(d.hour, d.minute, d.second) && r.literal(" ") && r.number(4, d.year) &&
         r.atEnd();
}

std::optional<system_clock::time_point> toTime(const DateParts& d) {
  const std::chrono::year_month_day date{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                         std::chrono::day(static_cast<unsigned>(d.day))};
  // A leap second (":60") is read as the next second.
  if (!date.ok() || d.hour > 23 || d.minute > 59 || d.second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(d.hour) + std::chrono::minutes(d.minute) +
         std::chrono::seconds(d.second);
}

}  // namespace

std::optional<system_clock::time_point> parseHttpDate(std::string_view text) {
  const std::string_view trimmed = trimView(text);
  DateParts parts;
  if (readImfFixdate(trimmed, parts) || readRfc850(trimmed, parts) || readAsctime(trimmed, parts)) return toTime(parts);
  return std::nullopt;
}

Json clockSkewResult(const std::optional<std::string>& dateHeader, system_clock::time_point now) {
  const std::optional<system_clock::time_point> serverTime = dateHeader ? parseHttpDate(*dateHeader) : std::nullopt;
  if (!serverTime) return Json{{"ok", true}, {"skewSeconds", 0}, {"warning", ""}};
  const long long skew = std::chrono::duration_cast<std::chrono::seconds>(now - *serverTime).count();
  const long long absSkew = std::llabs(skew);
  std::string warning;
  if (absSkew > kClockSkewToleranceSeconds) {
    warning = strf(
        "Системное время вашего ПК рассинхронизировано на %lld сек. Пожалуйста, включите автосинхронизацию времени "
        "в Windows для корректной работы Reality.",
        absSkew);
  }
  return Json{{"ok", absSkew <= kClockSkewToleranceSeconds},
              {"skewSeconds", skew},
              {"absSkew", absSkew},
              {"warning", warning}};
}

Json XrayManager::CheckClockSkew() {
  std::optional<std::string> date;
  if (const Result<HttpResponse> answer = httpRequest(clockCheckRequest())) date = answer->header("Date");
  Json result = clockSkewResult(date, healthClock());
  if (!result["ok"].get<bool>()) {
    logf("[CLOCK SKEW] Warning: Local clock differs by %lld seconds from server time! XTLS-Reality session timestamps "
         "may be rejected.",
         result["absSkew"].get<long long>());
  }
  return result;
}

}  // namespace tavrix
