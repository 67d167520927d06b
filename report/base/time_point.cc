#include "report/base/time_point.h"

#include <time.h>

#include <cstdlib>

namespace report {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z; local times outside this
// range have no four-digit year. Checking the instant first also keeps the
// offset addition below from overflowing.
constexpr std::int64_t kFirstWritable = -62'167'219'200;
constexpr std::int64_t kPastLastWritable = 253'402'300'800;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Days since 1970-01-01 to a proleptic Gregorian date, by eras of 400 years
// (146,097 days) that start on March 1 so that the leap day ends a year.
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;  // shift the epoch to 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;  // 0 to 146,096
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t quotient = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --quotient;
  return quotient;
}

char* put_digits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

std::expected<void, Error> append_rfc3339(std::string& out, const TimePoint& time) {
  if (time.utc_offset_seconds <= -kSecondsPerDay || time.utc_offset_seconds >= kSecondsPerDay) {
    return std::unexpected(Error("json: time zone offset of 24 hours or more"));
  }
  if (time.nanoseconds < 0 || time.nanoseconds > 999'999'999) {
    return std::unexpected(Error("json: time nanoseconds outside of range [0,999999999]"));
  }
  const bool near_writable = time.unix_seconds > kFirstWritable - kSecondsPerDay &&
                             time.unix_seconds < kPastLastWritable + kSecondsPerDay;
  const std::int64_t local = near_writable ? time.unix_seconds + time.utc_offset_seconds : 0;
  if (!near_writable || local < kFirstWritable || local >= kPastLastWritable) {
    return std::unexpected(Error("json: time year outside of range [0,9999]"));
  }

  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const auto second_of_day = static_cast<unsigned>(local - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);

  // "YYYY-MM-DDTHH:MM:SS" + ".nnnnnnnnn" + "+hh:mm"
  char text[19 + 10 + 6];
  char* p = put_digits(text, static_cast<unsigned>(date.year), 4);
  *p++ = '-';
  p = put_digits(p, date.month, 2);
  *p++ = '-';
  p = put_digits(p, date.day, 2);
  *p++ = 'T';
  p = put_digits(p, second_of_day / 3'600, 2);
  *p++ = ':';
  p = put_digits(p, second_of_day / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, second_of_day % 60, 2);
  if (time.nanoseconds != 0) {
    *p++ = '.';
    unsigned fraction = static_cast<unsigned>(time.nanoseconds);
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    p = put_digits(p, fraction, width);
  }
  if (time.utc_offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = time.utc_offset_seconds < 0 ? '-' : '+';
    const auto magnitude = static_cast<unsigned>(std::abs(time.utc_offset_seconds));
    p = put_digits(p, magnitude / 3'600, 2);
    *p++ = ':';
    p = put_digits(p, magnitude / 60 % 60, 2);
  }
  out.append(text, p);
  return {};
}

}  // namespace report
