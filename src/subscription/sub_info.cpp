#include "subscription/sub_info.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>

#include "common/text.h"

namespace tavrix {

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr int kNoExpiryDays = 999;

// A base-10 integer filling the whole text; anything else (garbage, overflow) is 0.
std::int64_t parseCounter(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The expiry as the account screen shows it: day.month.year (UTC).
std::string formatExpiryDate(std::int64_t unixSeconds) {
  constexpr std::int64_t kLastDayOfYear9999 = 253'402'300'799;  // beyond it a date has no four-digit year
  if (unixSeconds <= 0 || unixSeconds > kLastDayOfYear9999) return {};
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds)));
  const std::chrono::year_month_day date(day);
  return strf("%02u.%02u.%04d", static_cast<unsigned>(date.day()), static_cast<unsigned>(date.month()),
              static_cast<int>(date.year()));
}

}  // namespace

void applySubscriptionUserinfo(SubInfo& info, std::string_view value, SystemTime now) {
  for (const std::string& rawPiece : split(value, ';')) {
    const std::vector<std::string> parts = split(trimView(rawPiece), '=');
    if (parts.size() != 2) continue;
    const std::string key = toLowerAscii(parts[0]);
    const std::int64_t number = parseCounter(parts[1]);
    if (key == "expire") {
      info.ExpireUnix = number;
    } else if (key == "upload") {
      info.Upload = number;
    } else if (key == "download") {
      info.Download = number;
    } else if (key == "total") {
      info.Total = number;
    }
  }
  info.HasKey = true;
  info.FromService = true;
  info.ExpireDate = formatExpiryDate(info.ExpireUnix);
  if (info.ExpireUnix <= 0) {
    info.StatusText = "Бессрочно (Активна)";
    info.DaysLeft = kNoExpiryDays;
    return;
  }
  const std::int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowUnix > info.ExpireUnix) {
    info.DaysLeft = -1;
    info.IsExpired = true;
    info.StatusText = "Срок подписки истёк";
    return;
  }
  // Whole days left; a last partial day still counts as one. Far-future expiries are capped
  // rather than overflowing.
  const std::int64_t days = (info.ExpireUnix - nowUnix) / kSecondsPerDay;
  info.DaysLeft = static_cast<int>(std::clamp<std::int64_t>(days, 1, INT_MAX));
  info.IsExpired = false;
  info.StatusText = strf("Активна (%d дн.)", info.DaysLeft);
}

std::string formatBytesPretty(std::int64_t n) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024;
  constexpr double kGiB = kMiB * 1024;
  constexpr double kTiB = kGiB * 1024;
  if (n < 1) return "0.00 МБ";
  const auto value = static_cast<double>(n);
  if (value >= kTiB) return strf("%.2f ТБ", value / kTiB);
  if (value >= kGiB) return strf("%.2f ГБ", value / kGiB);
  if (value >= kMiB) return strf("%.1f МБ", value / kMiB);
  if (value >= kKiB) return strf("%.0f КБ", value / kKiB);
  return strf("%lld Б", static_cast<long long>(n));
}

Json subInfoToJson(const SubInfo& info) {
  return Json{{"expireUnix", info.ExpireUnix},         {"expireDate", info.ExpireDate},
              {"daysLeft", info.DaysLeft},             {"statusText", info.StatusText},
              {"isExpired", info.IsExpired},           {"upload", info.Upload},
              {"download", info.Download},             {"total", info.Total},
              {"uploadStr", info.UploadStr},           {"downloadStr", info.DownloadStr},
              {"totalStr", info.TotalStr},             {"monthlyDownStr", info.MonthlyDownStr},
              {"monthlyUpStr", info.MonthlyUpStr},     {"monthlyTotalStr", info.MonthlyTotalStr},
              {"lastUpdate", info.LastUpdate},         {"hasKey", info.HasKey},
              {"fromService", info.FromService}};
}

}  // namespace tavrix
