#include "storage/http_date.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>

namespace veskfs {

namespace {
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}
}  // namespace

std::string FormatHttpDate(TimePoint t) {
  // By hand rather than strftime: the names must not follow the process locale.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<TimePoint> ParseHttpDate(std::string_view s) {
  Result<TimePoint> out;
  auto fail = [&] {
    out.err =
        Error::Format("parsing time \"{}\" as \"Mon, 02 Jan 2006 15:04:05 GMT\": bad form", s);
    return out;
  };
  // "Mon, 02 Jan 2006 15:04:05 GMT": 29 bytes with fixed separators.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return fail();
  }
  bool day_ok = false;
  for (auto d : kDays) day_ok |= s.substr(0, 3) == d;
  int month = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  int mday, year, hh, mm, ss;
  if (!day_ok || month < 0 || !Digits(s.substr(5, 2), mday) || !Digits(s.substr(12, 4), year) ||
      !Digits(s.substr(17, 2), hh) || !Digits(s.substr(20, 2), mm) ||
      !Digits(s.substr(23, 2), ss)) {
    return fail();
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                     std::chrono::day(static_cast<unsigned>(mday))};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return fail();
  // In seconds first: years such as 0001 (a zero time) or 9999 lie outside the clock's range.
  seconds since = sys_days(ymd).time_since_epoch() + hours(hh) + minutes(mm) + seconds(ss);
  out.value = TimeFromUnix(since.count());
  return out;
}

}  // namespace veskfs
