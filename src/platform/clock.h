// The Clock seam: local date and time, sleeping, and setting the system time.
//
// All time the program sees comes through a Clock, so time-outs, the midnight wrap
// and the night timetable can be tested with FakeClock without real waiting. The
// day numbers, tick counts and text forms are built on top of this in support/.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tolvara {

// A local wall-clock reading. weekday: 0 = Sunday .. 6 = Saturday.
struct DateTime {
  int year = 1980;   // full year, e.g. 2026
  int month = 1;     // 1..12
  int day = 1;       // 1..31
  int hour = 0;      // 0..23
  int minute = 0;    // 0..59
  int second = 0;    // 0..59
  int hundredth = 0; // 0..99
  int weekday = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current local date and time, read consistently (no tear across midnight).
  virtual DateTime Now() = 0;

  // Waits `ms` milliseconds (a fake clock advances instead).
  virtual void SleepMs(std::uint32_t ms) = 0;

  // Sets the system's local time. Returns false with a reason in *error when the
  // process may not set it; the caller logs that and goes on.
  virtual bool SetLocalTime(const DateTime& t, std::string* error) = 0;

  // True when something else keeps the system clock right: the kernel reports
  // it synchronised (a time daemon such as NTP), so stepping it would fight that.
  virtual bool Synchronised() { return false; }
};

// The machine's clock: localtime, nanosleep, clock_settime, and adjtimex for
// whether a time daemon keeps it synchronised (STA_UNSYNC clear).
class SystemClock : public Clock {
 public:
  DateTime Now() override;
  void SleepMs(std::uint32_t ms) override;
  bool SetLocalTime(const DateTime& t, std::string* error) override;
  bool Synchronised() override;
};

// Milliseconds of the machine's monotonic clock (coarse: a few ms exact), for
// short spans between two steps of a run; not through a Clock, since no test
// needs to fake them.
std::int64_t MonotonicMs();

// Fills in the weekday of a date (Gregorian). Used by clocks that are set by hand.
int WeekdayOf(int year, int month, int day);

// The local date and time of a moment (seconds since the epoch), a leap second
// read as second 59, with weekday and the given hundredth. False when the C
// library cannot break the moment down (*out is then untouched).
bool LocalDateTimeOf(std::time_t secs, DateTime* out, int hundredth = 0);

// The moment of a local date and time (daylight saving as the C library finds
// it; hundredth and weekday are not used); -1 when there is no such moment.
std::time_t LocalSecondsOf(const DateTime& t);

}  // namespace tolvara
