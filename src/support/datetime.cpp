// Day numbers, time texts, ticks and pauses.
#include "support/datetime.h"

#include <sys/stat.h>

#include <ctime>

namespace tolvara {

namespace {

// Days before the first of each month in a common year; for example, March's 59 is 31 + 28.
// DayNumberOf adds the leap day separately.
constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Indexed by WeekdayOfDayNumber, so index 0 must be Sunday.
const char* const kDayNames[7] = {"Sonntag", "Montag", "Dienstag", "Mittwoch",
                                  "Donnerstag", "Freitag", "Samstag"};

// Every fourth year is a leap year: true for 1901..2099, the range day numbers cover.
bool LeapYear(int year) { return year % 4 == 0; }

// month must be 1..12, because it indexes kDaysInMonth[month - 1] directly.
int DaysInMonth(int year, int month) {
  return month == 2 && LeapYear(year) ? 29 : kDaysInMonth[month - 1];
}

// Two digits at s[pos], -1 if either is not a digit.
int TwoDigitsAt(std::string_view s, std::size_t pos) {
  // Both characters must lie inside s; a text cut short gives -1, as a non-digit does.
  if (pos + 1 >= s.size()) return -1;
  char a = s[pos], b = s[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

// Example: 1 Jan 1980 has y = 80, so n = 1 + 2 * 365 + 0 = 731; adding (0 / 4 + 1) leap days gives
// 732, and the Jan/Feb correction brings it back to 731 = kMinDayNumber. The day is not checked;
// only the month and the result are clamped.
std::uint16_t DayNumberOf(int year, int month, int day) {
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  int y = year - 1900;
  long n = day + (y - 78) * 365L + kDaysBeforeMonth[month - 1];
  // Counts the leap days of 1980, 1984, ... up to and including this year; the next line takes
  // back this year's own leap day while it is still January or February.
  if (y >= 80) n += (y - 80) / 4 + 1;
  if (y % 4 == 0 && month < 3) n -= 1;
  if (n < 1) n = 1;
  if (n > 65535) n = 65535;
  return static_cast<std::uint16_t>(n);
}

DateTime DateOfDayNumber(std::uint16_t day_number) {
  DateTime t;
  // Day 0 is treated as day 1. Example: 731 leaves 730, minus 365 for 1978 and 365 for 1979, which
  // gives 1 January 1980.
  long left = day_number < 1 ? 0 : day_number - 1;  // days after 1 January 1978
  int year = 1978;
  while (left >= (LeapYear(year) ? 366 : 365)) {
    left -= LeapYear(year) ? 366 : 365;
    ++year;
  }
  int month = 1;
  while (left >= DaysInMonth(year, month)) {
    left -= DaysInMonth(year, month);
    ++month;
  }
  t.year = year;
  t.month = month;
  t.day = static_cast<int>(left) + 1;
  t.hour = t.minute = t.second = t.hundredth = 0;
  t.weekday = WeekdayOfDayNumber(day_number);
  return t;
}

// Day 1 was a Sunday, so 731 gives 730 % 7 = 2, a Tuesday.
int WeekdayOfDayNumber(std::uint16_t day_number) {
  return day_number < 1 ? 0 : (day_number - 1) % 7;
}

// Negative numbers get no leading zero; for example, -5 gives "-5".
std::string TwoDigits(int n) {
  if (n >= 0 && n < 10) return "0" + std::to_string(n);
  return std::to_string(n);
}

std::string DateTextOf(const DateTime& t) {
  return TwoDigits(t.day) + "." + TwoDigits(t.month) + "." + TwoDigits(t.year % 100);
}

std::string TimeTextOf(const DateTime& t) {
  return TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
}

std::string DateText(Clock& clock) { return DateTextOf(clock.Now()); }
std::string TimeText(Clock& clock) { return TimeTextOf(clock.Now()); }

std::uint16_t TodayDayNumber(Clock& clock) {
  DateTime t = clock.Now();
  return DayNumberOf(t.year, t.month, t.day);
}

int MinuteOfDay(Clock& clock) {
  DateTime t = clock.Now();
  return t.hour * 60 + t.minute;
}

std::int32_t SecondOfDay(Clock& clock) {
  DateTime t = clock.Now();
  return t.hour * 3600 + t.minute * 60 + t.second;
}

std::int32_t HundredthOfDay(Clock& clock) {
  DateTime t = clock.Now();
  return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredth;
}

// The characters at positions 2 and 5 are not checked, so "29-02-24" reads like "29.02.24": 2024
// is a leap year, so the date is valid. "31.04.99" fails the month-length check and gives
// kMinDayNumber.
std::uint16_t DayNumberOfText(std::string_view text) {
  text = text.substr(0, 8);
  int day = TwoDigitsAt(text, 0);
  int month = TwoDigitsAt(text, 3);
  int yy = TwoDigitsAt(text, 6);
  if (day < 1 || month < 1 || month > 12 || yy < 0) return kMinDayNumber;
  int year = yy < 80 ? 2000 + yy : 1900 + yy;
  if (day > DaysInMonth(year, month)) return kMinDayNumber;
  return DayNumberOf(year, month, day);
}

std::string DateTextOfDay(std::uint16_t day_number) {
  // Days of 1978 and 1979 have no two-digit form that reads back to the same day, so they are
  // written as the earliest readable date.
  if (day_number < kMinDayNumber) return "01.01.80";
  return DateTextOf(DateOfDayNumber(day_number));
}

// Hours and minutes are not range-checked; "99:99" gives 6039.
int MinuteOfText(std::string_view text) {
  int h = TwoDigitsAt(text, 0);
  int m = TwoDigitsAt(text, 3);
  if (h < 0 || m < 0) return -1;
  return h * 60 + m;
}

// Example: 754 gives "12:34".
std::string ClockText(std::int32_t count) {
  return TwoDigits(count / 60) + ":" + TwoDigits(count % 60);
}

// Example: 45296 gives 45296 / 3600 = 12, 754 % 60 = 34 and 56, so "12:34:56".
std::string SecondsText(std::int32_t second_of_day) {
  return TwoDigits(second_of_day / 3600) + ":" + TwoDigits(second_of_day / 60 % 60) + ":" +
         TwoDigits(second_of_day % 60);
}

// Years before 1980 pack as 0 and years after 2107 as 127; the other fields are not masked.
// Example: 1 Jan 1980 00:00:00 packs its date word as 1 << 5 | 1 = 0x21.
std::uint32_t PackDosDateTime(const DateTime& t) {
  int year = t.year < 1980 ? 0 : t.year - 1980;
  if (year > 127) year = 127;
  std::uint32_t date = static_cast<std::uint32_t>(year << 9 | t.month << 5 | t.day);
  std::uint32_t time = static_cast<std::uint32_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
  return date << 16 | time;
}

// The year field plus 80, taken modulo 100: field 20 (2000) gives "00", which DayNumberOfText
// reads back as 2000.
std::string FileDateText(std::uint32_t packed) {
  std::uint32_t date = packed >> 16;
  int year = static_cast<int>(date >> 9) + 80;
  int month = static_cast<int>(date >> 5 & 0x0F);
  int day = static_cast<int>(date & 0x1F);
  return TwoDigits(day) + "." + TwoDigits(month) + "." + TwoDigits(year % 100);
}

std::string FileTimeText(std::uint32_t packed) {
  std::uint32_t time = packed & 0xFFFF;
  return TwoDigits(static_cast<int>(time >> 11)) + ":" + TwoDigits(static_cast<int>(time >> 5 & 0x3F));
}

bool FileDosDateTime(const std::string& path, std::uint32_t* packed) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  DateTime t;
  if (!LocalDateTimeOf(st.st_mtime, &t)) return false;
  *packed = PackDosDateTime(t);
  return true;
}

// Passes through the text form, so a file from before 1980 reads as the same day and month of
// 1980; 0 comes only from a failed stat or conversion.
std::uint16_t FileDayNumber(const std::string& path) {
  std::uint32_t packed = 0;
  if (!FileDosDateTime(path, &packed)) return 0;
  return DayNumberOfText(FileDateText(packed));
}

std::string DayName(std::uint16_t day_number) { return kDayNames[WeekdayOfDayNumber(day_number)]; }

std::string DayName2(std::uint16_t day_number) { return DayName(day_number).substr(0, 2); }

std::string DayName2(Clock& clock) { return DayName2(TodayDayNumber(clock)); }

// The product needs 64 bits: 8639999 * 1573040 exceeds 2^32. Example: noon is 4320000 hundredths,
// which gives 786520 ticks.
std::uint32_t TicksOfTime(const DateTime& t) {
  std::uint64_t h = ((static_cast<std::uint64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 100 +
                    t.hundredth;
  return static_cast<std::uint32_t>(h * kTicksPerDay / kHundredthsPerDay);
}

std::uint32_t TickCount(Clock& clock) { return TicksOfTime(clock.Now()); }

// Across midnight: since = 1573000 and now = 40 give 40 + 1573040 - 1573000 = 80.
std::uint32_t TicksBetween(std::uint32_t since, std::uint32_t now) {
  return now >= since ? now - since : now + kTicksPerDay - since;
}

std::uint32_t TicksSince(Clock& clock, std::uint32_t since) {
  return TicksBetween(since, TickCount(clock));
}

void Pause(Clock& clock, std::uint32_t ms) {
  if (ms < 110) {
    if (ms > 0) clock.SleepMs(ms);
    return;
  }
  // Rounds to the nearest tick; 1000 ms gives 1027 / 55 = 18 ticks.
  const std::uint32_t target = (ms + 27) / 55;
  const std::uint32_t start = TickCount(clock);
  // Never sleep much longer than asked, even if the clock is set back meanwhile.
  std::uint64_t budget = static_cast<std::uint64_t>(ms) + 1000;
  for (;;) {
    std::uint32_t elapsed = TicksSince(clock, start);
    if (elapsed >= target) return;
    std::uint32_t left = target - elapsed;
    // One tick is 1000 / 18.2 = 54.9 ms; sleep up to the tick that should end it.
    std::uint32_t step = static_cast<std::uint32_t>((static_cast<std::uint64_t>(left) * 10000 + 181) / 182);
    if (step < 5) step = 5;
    // The budget caps the total sleep at ms + 1000 whatever the clock reports; the final partial
    // sleep returns without reading the ticks again.
    if (budget < step) {
      if (budget > 0) clock.SleepMs(static_cast<std::uint32_t>(budget));
      return;
    }
    budget -= step;
    clock.SleepMs(step);
  }
}

// TodayNumber is derived from the date text rather than from the DateTime, so it equals the day
// number that a stored copy of StartDateText reads back to.
StartValues TakeStartValues(Clock& clock) {
  DateTime t = clock.Now();
  StartValues v;
  v.StartDateText = DateTextOf(t);
  v.StartTimeText = TimeTextOf(t);
  v.TodayNumber = DayNumberOfText(v.StartDateText);
  v.MinDayNumber = kMinDayNumber;
  v.StartHour = t.hour;
  v.StartMinute = t.minute;
  v.StartSecond = t.second;
  return v;
}

}  // namespace tolvara
