#include "common/timefmt.h"

#include <cstdint>
#include <ctime>

#include "common/text.h"

namespace tavrix {

namespace {

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};

// Splits t into local calendar fields plus the milliseconds within the second. Times before
// the epoch round down, so the millisecond part is always 0..999.
LocalParts localParts(SystemTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  LocalParts parts;
  parts.millis = static_cast<int>((ms - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
#ifdef _WIN32
  ::localtime_s(&parts.tm, &tt);  // the Windows runtime's reentrant form, arguments swapped
#else
  ::localtime_r(&tt, &parts.tm);
#endif
  return parts;
}

}  // namespace

std::string formatBootLogTime(SystemTime t) {
  const std::tm tm = localParts(t).tm;
  return strf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

std::string formatSessionLogTime(SystemTime t) {
  const LocalParts p = localParts(t);
  return strf("%04d-%02d-%02d %02d:%02d:%02d.%03d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
              p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
}

std::string formatReportTime(SystemTime t) {
  const std::tm tm = localParts(t).tm;
  return strf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

std::string formatSessionFileTime(SystemTime t) {
  const std::tm tm = localParts(t).tm;
  return strf("%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

std::string formatMonth(SystemTime t) {
  const std::tm tm = localParts(t).tm;
  return strf("%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
}

namespace {

// "whole.fraction" of `value` in units of `unit`, the fraction without trailing zeros.
std::string unitsWithFraction(std::uint64_t value, std::uint64_t unit) {
  std::string text = std::to_string(value / unit);
  std::string fraction = std::to_string(unit + value % unit).substr(1);  // zero-padded remainder
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

std::string formatElapsed(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  // The magnitude as unsigned, so that the most negative value has one too.
  const bool negative = d.count() < 0;
  const std::uint64_t ns = negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  const std::string sign = negative ? "-" : "";
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (ns < kMicro) return sign + std::to_string(ns) + "ns";
  if (ns < kMilli) return sign + unitsWithFraction(ns, kMicro) + "µs";
  if (ns < kSecond) return sign + unitsWithFraction(ns, kMilli) + "ms";
  const std::uint64_t hours = ns / (3600 * kSecond);
  const std::uint64_t minutes = ns / (60 * kSecond) % 60;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + unitsWithFraction(ns % (60 * kSecond), kSecond) + "s";
}

}  // namespace tavrix
