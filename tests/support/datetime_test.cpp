// Day numbers, text forms, packed file dates, ticks across midnight and pauses.
#include "support/datetime.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/fake_clock.h"

namespace tolvara {
namespace {

// Builds a DateTime from calendar fields and fills weekday from WeekdayOf, so each fake clock
// starts with a weekday that matches its date; the hundredth stays 0 unless given.
DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int hs = 0) {
  DateTime t;
  t.year = y; t.month = mo; t.day = d; t.hour = h; t.minute = mi; t.second = s; t.hundredth = hs;
  t.weekday = WeekdayOf(y, mo, d);
  return t;
}

TEST(DayNumber, KnownDays) {
  // Day 1 is 1.1.1978; two years of 365 days put 1.1.1980 at 731, and because 1980 is a leap year
  // 29.2 is 731 + 31 + 28 = 790 and 1.3 is 791.
  EXPECT_EQ(DayNumberOf(1978, 1, 1), 1);
  EXPECT_EQ(DayNumberOfText("01.01.80"), 731);
  EXPECT_EQ(DayNumberOf(1980, 3, 1), 791);
  EXPECT_EQ(DayNumberOf(1980, 2, 29), 790);
  // 730 days are 104 weeks and 2 days, so day 731 falls two weekdays after day 1: So, then Di.
  EXPECT_EQ(DayName2(1), "So");
  EXPECT_EQ(DayName2(731), "Di");
  EXPECT_EQ(DayName(1), "Sonntag");
}

// Every day from 1980 to 2079 is written as a text that reads back to that day,
// the day numbers follow the calendar one by one, and the weekday agrees with it.
TEST(DayNumber, EveryDayRoundTripsThroughItsText) {
  // Starting at noon keeps every 24-hour step well away from midnight, so each step moves exactly
  // one calendar day.
  FakeClock clock(At(1980, 1, 1, 12));
  // The first pass asserts that today's number equals kMinDayNumber, so the test needs it to be
  // the number of 1.1.1980.
  std::uint16_t expect = kMinDayNumber;
  // Stops after 31.12.2079, the last day whose two-digit year text is read as a 2000s year; 80 to
  // 99 belong to the 1900s.
  while (clock.Now().year < 2080) {
    DateTime now = clock.Now();
    std::uint16_t n = TodayDayNumber(clock);
    ASSERT_EQ(n, expect) << DateTextOf(now);
    ASSERT_EQ(DayNumberOfText(DateText(clock)), n) << DateTextOf(now);
    ASSERT_EQ(DateTextOfDay(n), DateText(clock));
    ASSERT_EQ(WeekdayOfDayNumber(n), now.weekday) << DateTextOf(now);
    clock.AdvanceMs(24ull * 3600 * 1000);
    ++expect;
  }
}

TEST(DayNumber, CenturyTexts) {
  struct Case { int y, m, d; const char* text; };
  const Case cases[] = {
      {1999, 12, 31, "31.12.99"}, {2000, 1, 1, "01.01.00"}, {2000, 2, 29, "29.02.00"},
      {2026, 7, 4, "04.07.26"},   {2079, 12, 31, "31.12.79"},
  };
  for (const auto& c : cases) {
    std::uint16_t n = DayNumberOf(c.y, c.m, c.d);
    EXPECT_EQ(DateTextOfDay(n), c.text);
    EXPECT_EQ(DayNumberOfText(c.text), n) << c.text;
  }
  // 31.12.99 and 01.01.00 are neighbouring day numbers even though the two-digit year drops from
  // 99 to 00.
  EXPECT_EQ(DayNumberOfText("01.01.00") - DayNumberOfText("31.12.99"), 1);
}

TEST(DayNumber, BadTextsAndSmallDays) {
  // Malformed or impossible dates give kMinDayNumber rather than an error; this includes 29.02 in
  // the non-leap year 1981 and a day or month of zero.
  for (const char* bad : {"", "1.1.80", "xx.01.80", "32.01.80", "29.02.81", "01.13.80", "00.01.80"})
    EXPECT_EQ(DayNumberOfText(bad), kMinDayNumber) << bad;
  // Only the leading dd.mm.yy is read, and any text after it is ignored.
  EXPECT_EQ(DayNumberOfText("24.12.99 und mehr"), DayNumberOf(1999, 12, 24));
  EXPECT_EQ(DateTextOfDay(1), "01.01.80");
  // Day numbers below 731 are shown as the first valid day, 01.01.80.
  EXPECT_EQ(DateTextOfDay(730), "01.01.80");
}

TEST(TimeTexts, Forms) {
  // 21 * 60 = 1260. A suffix after hh:mm is ignored, while a non-digit inside it gives -1.
  EXPECT_EQ(MinuteOfText("21:00"), 1260);
  EXPECT_EQ(MinuteOfText("00:05 Uhr"), 5);
  EXPECT_EQ(MinuteOfText("2x:00"), -1);
  EXPECT_EQ(ClockText(90), "01:30");
  EXPECT_EQ(ClockText(1439), "23:59");
  EXPECT_EQ(SecondsText(3661), "01:01:01");
  EXPECT_EQ(SecondsText(86399), "23:59:59");
  EXPECT_EQ(TwoDigits(7), "07");
  // TwoDigits pads to two places but never cuts a longer number.
  EXPECT_EQ(TwoDigits(123), "123");

  FakeClock clock(At(2026, 3, 5, 9, 8, 7, 65));
  EXPECT_EQ(DateText(clock), "05.03.26");
  EXPECT_EQ(TimeText(clock), "09:08:07");
  // 9 * 60 + 8 = 548 minutes after midnight; the second and hundredth counts build on that.
  EXPECT_EQ(MinuteOfDay(clock), 548);
  EXPECT_EQ(SecondOfDay(clock), 548 * 60 + 7);
  EXPECT_EQ(HundredthOfDay(clock), (548 * 60 + 7) * 100 + 65);
  EXPECT_EQ(DayName2(clock), "Do");

  StartValues start = TakeStartValues(clock);
  EXPECT_EQ(start.StartDateText, "05.03.26");
  EXPECT_EQ(start.StartTimeText, "09:08:07");
  EXPECT_EQ(start.TodayNumber, DayNumberOf(2026, 3, 5));
  EXPECT_EQ(start.MinDayNumber, 731);
  // The separate start hour, minute and second must add back up to the clock's second of the day.
  EXPECT_EQ(start.StartHour * 3600 + start.StartMinute * 60 + start.StartSecond, 548 * 60 + 7);
}

TEST(PackedFileDate, HandMadeStamps) {
  // 17.06.2026 13:45:58: date (46 << 9 | 6 << 5 | 17) = 0x5CD1, time (13 << 11 | 45 << 5 | 29) = 0x6DBD.
  std::uint32_t packed = PackDosDateTime(At(2026, 6, 17, 13, 45, 58));
  EXPECT_EQ(packed, 0x5CD16DBDu);
  EXPECT_EQ(FileDateText(packed), "17.06.26");
  EXPECT_EQ(FileTimeText(packed), "13:45");
  // The high half 0x0021 is day 1, month 1, year offset 0, which reads as 01.01.80; the zero time
  // half does not affect the date text.
  EXPECT_EQ(FileDateText(0x00210000u), "01.01.80");
  EXPECT_EQ(FileDateText(PackDosDateTime(At(1999, 12, 31))), "31.12.99");
}

TEST(PackedFileDate, FromALinuxFile) {
  char name[] = "/tmp/tl_dt_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::tm tm{};
  // mktime reads these fields as local time, and tm_isdst -1 lets it choose daylight saving, so
  // the stamp read back shows the same local wall time.
  tm.tm_year = 2000 - 1900; tm.tm_mon = 1; tm.tm_mday = 29; tm.tm_hour = 23; tm.tm_min = 59;
  tm.tm_sec = 59; tm.tm_isdst = -1;
  timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name, times, 0), 0);
  std::uint32_t packed = 0;
  ASSERT_TRUE(FileDosDateTime(name, &packed));
  EXPECT_EQ(FileDateText(packed), "29.02.00");
  EXPECT_EQ(FileTimeText(packed), "23:59");
  EXPECT_EQ(packed & 0x1F, 29u);  // seconds / 2
  EXPECT_EQ(FileDayNumber(name), DayNumberOf(2000, 2, 29));
  std::remove(name);
  // After removal the file has no stamp: FileDosDateTime reports failure and FileDayNumber gives
  // 0.
  EXPECT_FALSE(FileDosDateTime(name, &packed));
  EXPECT_EQ(FileDayNumber(name), 0);
}

TEST(Ticks, DayAndMidnightWrap) {
  EXPECT_EQ(TicksOfTime(At(2026, 1, 1, 0, 0, 0)), 0u);
  EXPECT_EQ(TicksOfTime(At(2026, 1, 1, 23, 59, 59, 99)), kTicksPerDay - 1);
  EXPECT_EQ(TicksOfTime(At(2026, 1, 1, 12, 0, 0)), kTicksPerDay / 2);

  // One second before midnight; after two seconds the clock reads 00:00:01 on the next day.
  FakeClock clock(At(2026, 1, 1, 23, 59, 59, 0));
  std::uint32_t before = TickCount(clock);
  clock.AdvanceMs(2000);
  EXPECT_LT(TickCount(clock), before);  // the counter starts again at midnight
  std::uint32_t since = TicksSince(clock, before);
  // 2000 ms in 55 ms ticks is about 36.4, so the count across the wrap must come out at 36 or 37,
  // not as a huge unsigned difference.
  EXPECT_GE(since, 36u);
  EXPECT_LE(since, 37u);
  // TicksBetween counts forward around the day, so the step from the last tick of a day to tick 0
  // is 1.
  EXPECT_EQ(TicksBetween(kTicksPerDay - 1, 0), 1u);
  EXPECT_EQ(TicksBetween(5, 5), 0u);
}

// A clock that records how long each sleep asked for.
class RecordingClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  // Logs each requested duration and then lets the fake clock move on by it.
  void SleepMs(std::uint32_t ms) override {
    sleeps.push_back(ms);
    FakeClock::SleepMs(ms);
  }
  std::vector<std::uint32_t> sleeps;
};

TEST(Pause, ShortWaitIsOneSleep) {
  RecordingClock clock(At(2026, 1, 1, 10, 0, 0));
  // A 100 ms wait is served by one sleep of exactly that length, and a zero wait sleeps not at
  // all.
  Pause(clock, 100);
  EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>{100});
  clock.sleeps.clear();
  Pause(clock, 0);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Pause, LongWaitCountsTicksAlsoAcrossMidnight) {
  struct Case { int h, m, s, hs; std::uint32_t ms; std::uint32_t ticks; };
  const Case cases[] = {
      {10, 0, 0, 0, 1000, 18},     // (1000 + 27) / 55
      {10, 0, 0, 37, 110, 2},
      {23, 59, 59, 50, 1000, 18},  // crosses midnight
      {23, 59, 59, 99, 60000, 1091},
  };
  for (const auto& c : cases) {
    RecordingClock clock(At(2026, 1, 1, c.h, c.m, c.s, c.hs));
    std::uint32_t start = TickCount(clock);
    Pause(clock, c.ms);
    std::uint32_t waited = TicksSince(clock, start);
    // One tick of slack is allowed because the start may fall anywhere inside a tick; by the same
    // formula, (60000 + 27) / 55 gives 1091 and (110 + 27) / 55 gives 2.
    EXPECT_GE(waited, c.ticks) << c.ms;
    EXPECT_LE(waited, c.ticks + 1) << c.ms;
    EXPECT_FALSE(clock.sleeps.empty());
  }
}

// A clock set back during a pause (as the clock comparison may do) must not make
// the pause last for most of a day.
TEST(Pause, ClockSetBackEndsThePause) {
  class SetBackClock : public FakeClock {
   public:
    using FakeClock::FakeClock;
    void SleepMs(std::uint32_t ms) override {
      total += ms;
      // The first sleep sets the clock back an hour without advancing it; later sleeps advance
      // normally, and total sums every request.
      if (!done) { done = true; Set(At(2026, 1, 1, 9, 0, 0)); return; }
      FakeClock::SleepMs(ms);
    }
    bool done = false;
    std::uint64_t total = 0;
  } clock(At(2026, 1, 1, 10, 0, 0));
  Pause(clock, 5000);
  // The requested sleeps may exceed the 5000 ms asked for by at most one second in total, even
  // though the first sleep gained no time.
  EXPECT_LE(clock.total, 6000u);
}

}  // namespace
}  // namespace tolvara
