// The machine's clock through the C library.
#include "platform/clock.h"

#include <sys/timex.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tolvara {

bool LocalDateTimeOf(std::time_t secs, DateTime* out, int hundredth) {
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return false;
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.hundredth = hundredth;
  t.weekday = tm.tm_wday;
  *out = t;
  return true;
}

std::time_t LocalSecondsOf(const DateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

DateTime SystemClock::Now() {
  timespec ts{};
  // The coarse clock (it moves every few milliseconds) is ample for the
  // hundredths a time carries and costs a fraction of the precise one: a run
  // asks for the time several times per message (the profiler's sections).
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // The local time is worked out once per second.
  thread_local std::time_t cached_secs = -1;
  thread_local DateTime cached;
  if (ts.tv_sec != cached_secs) {
    if (!LocalDateTimeOf(ts.tv_sec, &cached, 0)) {
      cached_secs = -1;
      return DateTime{};
    }
    cached_secs = ts.tv_sec;
  }
  DateTime t = cached;
  t.hundredth = static_cast<int>(ts.tv_nsec / 10000000);
  return t;
}

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemClock::SleepMs(std::uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

bool SystemClock::SetLocalTime(const DateTime& t, std::string* error) {
  const std::time_t secs = LocalSecondsOf(t);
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

bool SystemClock::Synchronised() {
  timex tx{};  // no modes: only read the kernel's state
  const int state = adjtimex(&tx);
  return state >= 0 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

int WeekdayOf(int year, int month, int day) {
  // Sakamoto's method: 0 = Sunday.
  static const int offs[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offs[month - 1] + day) % 7;
}

}  // namespace tolvara
