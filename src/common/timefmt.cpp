#include "common/timefmt.h"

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
  ::localtime_s(&parts.tm, &tt);  // the C runtime of Windows has the same call with its arguments swapped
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

std::string formatSessionFileTime(SystemTime t) {
  const std::tm tm = localParts(t).tm;
  return strf("%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

std::string formatMonth(SystemTime t) {
  const std::tm tm = localParts(t).tm;
  return strf("%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
}

}  // namespace tavrix
