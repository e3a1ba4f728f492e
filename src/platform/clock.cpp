// The machine's clock through the C library.
#include "platform/clock.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tolvara {

DateTime SystemClock::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t secs = ts.tv_sec;
  std::tm tm{};
  localtime_r(&secs, &tm);
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.hundredth = static_cast<int>(ts.tv_nsec / 10000000);
  t.weekday = tm.tm_wday;
  return t;
}

void SystemClock::SleepMs(std::uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

bool SystemClock::SetLocalTime(const DateTime& t, std::string* error) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) {
    if (error) *error = "invalid time";
    return false;
  }
  timespec ts{secs, static_cast<long>(t.hundredth) * 10000000L};
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

int WeekdayOf(int year, int month, int day) {
  // Sakamoto's method: 0 = Sunday.
  static const int offs[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offs[month - 1] + day) % 7;
}

}  // namespace tolvara
