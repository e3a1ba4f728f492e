// Day numbers, times of day and their text forms, timer ticks and pauses.
//
// A day number counts days from 1 January 1978 (day 1, a Sunday); it is the form in
// which days are compared and stored. Dates are written as dd.mm.yy and read back
// with a two-digit year below 80 meaning 20yy, so every date from 01.01.80 to
// 31.12.79 (2079) written by the program reads back to the same day.
//
// Everything that reads the current time takes the Clock it reads from. Ticks run
// at 18.2 per second, derived from the local time of day, and start again at 0 at
// midnight (1573040 ticks per day), so waits across midnight must use TicksSince.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tolvara {

constexpr std::uint32_t kTicksPerDay = 1573040;
constexpr std::uint32_t kHundredthsPerDay = 8640000;
// The day number of 01.01.80, the earliest day a date text can name.
constexpr std::uint16_t kMinDayNumber = 731;

// Day number of a date (full year, 1978..2099).
std::uint16_t DayNumberOf(int year, int month, int day);
// The date of a day number (inverse of DayNumberOf; weekday filled in, time 0).
DateTime DateOfDayNumber(std::uint16_t day_number);
// 0 = Sunday .. 6 = Saturday.
int WeekdayOfDayNumber(std::uint16_t day_number);

// Readings of the clock.
std::string DateText(Clock& clock);              // dd.mm.yy
std::string TimeText(Clock& clock);              // hh:mm:ss
std::uint16_t TodayDayNumber(Clock& clock);
int MinuteOfDay(Clock& clock);                   // hours * 60 + minutes
std::int32_t SecondOfDay(Clock& clock);
std::int32_t HundredthOfDay(Clock& clock);       // 0 .. 8639999

// Text forms of a DateTime (the clock readings above use these).
std::string DateTextOf(const DateTime& t);
std::string TimeTextOf(const DateTime& t);

// Day number of a date text dd.mm.yy (only the first 8 characters count). A year
// below 80 means 20yy. A text that is not a valid date gives kMinDayNumber, so
// every text maps to day 731 or later.
std::uint16_t DayNumberOfText(std::string_view text);
// dd.mm.yy of a day number; day numbers below kMinDayNumber give "01.01.80".
std::string DateTextOfDay(std::uint16_t day_number);

// Minutes of the day of hh:mm (hours from characters 1-2, minutes from 4-5);
// -1 when those characters are not digits.
int MinuteOfText(std::string_view text);
// count div 60, ":", count mod 60, two digits each: hh:mm of a minute of the day,
// mm:ss of a count of seconds.
std::string ClockText(std::int32_t count);
// hh:mm:ss of a second of the day.
std::string SecondsText(std::int32_t second_of_day);

// A packed DOS file date-time: date in the high word (year-1980 << 9 | month << 5
// | day), time in the low word (hour << 11 | minute << 5 | second / 2).
std::uint32_t PackDosDateTime(const DateTime& t);
std::string FileDateText(std::uint32_t packed);  // dd.mm.yy
std::string FileTimeText(std::uint32_t packed);  // hh:mm
// The packed date-time of a file's modification time in local time (2-second
// resolution). False when the file cannot be examined.
bool FileDosDateTime(const std::string& path, std::uint32_t* packed);
// The day number of a file's modification date; 0 when it cannot be examined.
std::uint16_t FileDayNumber(const std::string& path);

// "Sonntag" .. "Samstag", and their first two letters ("So" .. "Sa").
std::string DayName(std::uint16_t day_number);
std::string DayName2(std::uint16_t day_number);
std::string DayName2(Clock& clock);

// n as two digits with a leading zero (more digits when n > 99).
std::string TwoDigits(int n);

// Timer ticks of the local time of day, 0 .. kTicksPerDay - 1.
std::uint32_t TickCount(Clock& clock);
std::uint32_t TicksOfTime(const DateTime& t);
// Ticks elapsed since the tick count `since`, across midnight.
std::uint32_t TicksSince(Clock& clock, std::uint32_t since);
std::uint32_t TicksBetween(std::uint32_t since, std::uint32_t now);

// Waits ms milliseconds through Clock::SleepMs: below 110 ms in one sleep, longer
// waits as (ms + 27) / 55 timer ticks, so a wait across midnight ends on time.
void Pause(Clock& clock, std::uint32_t ms);

// The values taken once at start-up.
struct StartValues {
  std::string StartDateText;  // dd.mm.yy
  std::string StartTimeText;  // hh:mm:ss
  std::uint16_t TodayNumber = kMinDayNumber;  // the day number of StartDateText
  std::uint16_t MinDayNumber = kMinDayNumber;
  int StartHour = 0;
  int StartMinute = 0;
  int StartSecond = 0;
};
StartValues TakeStartValues(Clock& clock);

}  // namespace tolvara
