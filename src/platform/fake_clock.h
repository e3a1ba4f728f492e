// A clock for tests: starts at a given local time, advances only when asked or
// when the code under test sleeps, and records clock settings instead of making them.
#pragma once

#include <vector>

#include "platform/clock.h"

namespace tolvara {

class FakeClock : public Clock {
 public:
  explicit FakeClock(DateTime start) : now_(start) { Normalise(); }

  DateTime Now() override { return now_; }
  void SleepMs(std::uint32_t ms) override { AdvanceMs(ms); }
  // When setting is allowed, the reading is recorded and the clock jumps to it. When it is not,
  // the call fails with the permission error a real process would get.
  bool SetLocalTime(const DateTime& t, std::string* error) override {
    if (!allow_set_) {
      if (error) *error = "Operation not permitted";
      return false;
    }
    settings_.push_back(t);
    now_ = t;
    Normalise();
    return true;
  }

  bool Synchronised() override { return synchronised_; }
  void SetSynchronised(bool on) { synchronised_ = on; }

  // Carries from hundredths upward, and milliseconds below 10 are dropped. For example,
  // 23:59:59.95 plus 100 ms gives hundredth 105, so .05 and second 60. That becomes second 0,
  // minute 60, then minute 0 and hour 24, so the hour is 0 and one NextDay runs.
  void AdvanceMs(std::uint64_t ms) {
    std::uint64_t h = static_cast<std::uint64_t>(now_.hundredth) + ms / 10;
    std::uint64_t s = static_cast<std::uint64_t>(now_.second) + h / 100;
    now_.hundredth = static_cast<int>(h % 100);
    std::uint64_t m = static_cast<std::uint64_t>(now_.minute) + s / 60;
    now_.second = static_cast<int>(s % 60);
    std::uint64_t hr = static_cast<std::uint64_t>(now_.hour) + m / 60;
    now_.minute = static_cast<int>(m % 60);
    std::uint64_t days = hr / 24;
    now_.hour = static_cast<int>(hr % 24);
    while (days-- > 0) NextDay();
  }
  // Unlike SetLocalTime, this is not recorded in settings_.
  void Set(DateTime t) { now_ = t; Normalise(); }
  void AllowSet(bool allow) { allow_set_ = allow; }
  const std::vector<DateTime>& settings() const { return settings_; }

 private:
  // Uses the Gregorian leap rule, with m in 1..12.
  static int DaysIn(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
  }
  void NextDay() {
    // Rolls the day over into the next month and year. Normalise then recomputes the weekday.
    if (++now_.day > DaysIn(now_.year, now_.month)) {
      now_.day = 1;
      if (++now_.month > 12) { now_.month = 1; ++now_.year; }
    }
    Normalise();
  }
  void Normalise() { now_.weekday = WeekdayOf(now_.year, now_.month, now_.day); }

  DateTime now_;
  // Setting is allowed by default, so tests must call AllowSet(false) to see a refusal.
  bool allow_set_ = true;
  bool synchronised_ = false;
  std::vector<DateTime> settings_;
};

}  // namespace tolvara
