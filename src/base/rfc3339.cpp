/*
 * Parses a date-time strictly from left to right and turns it into Unix seconds. The Reader
 * advances only when a piece matches, so an error's offset is where the expected piece should have
 * begun. Date and clock ranges are checked once the whole text has parsed.
 */
#include "base/rfc3339.hpp"

#include <string>

namespace korvaset::base {
namespace {

bool is_leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` indexes the table and must be 1 to 12, so callers check the month first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, counting eras of 400 years
// (146097 days) from 0000-03-01 so that February's varying length falls at the end of a year.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as the end of the previous year.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, so `yoe` stays within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 in this count: era 4 gives 584388 and `doe` is 135080,
  // so that date yields 0.
  return era * 146097 + doe - 719468;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  std::size_t pos() const { return pos_; }

  // Exactly `n` ASCII digits; anything else (including non-ASCII digits) fails.
  bool digits(int n, int& out) {
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }

  bool literal(char c) {
    // peek() gives '\0' at the end too, so at_end() tells a real NUL from no input.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  bool either(char a, char b) { return literal(a) || literal(b); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<DateTime> expected_at(const Reader& r, const char* what) {
  return fail(std::string("expected ") + what + " at offset " + std::to_string(r.pos()));
}

}  // namespace

// Leaves out the nanoseconds. 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0, and second 60 equals
// the first second of the next minute.
std::int64_t DateTime::unix_seconds() const {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

Result<DateTime> parse_rfc3339(std::string_view text) {
  if (text.empty()) return fail("empty date-time");
  if (text.size() > kMaxRfc3339Length) return fail("date-time longer than 64 bytes");

  Reader r(text);
  DateTime dt;
  if (!r.digits(4, dt.year)) return expected_at(r, "four-digit year");
  if (!r.literal('-')) return expected_at(r, "'-'");
  if (!r.digits(2, dt.month)) return expected_at(r, "two-digit month");
  if (!r.literal('-')) return expected_at(r, "'-'");
  if (!r.digits(2, dt.day)) return expected_at(r, "two-digit day");
  if (!r.either('T', 't')) return expected_at(r, "'T'");
  if (!r.digits(2, dt.hour)) return expected_at(r, "two-digit hour");
  if (!r.literal(':')) return expected_at(r, "':'");
  if (!r.digits(2, dt.minute)) return expected_at(r, "two-digit minute");
  if (!r.literal(':')) return expected_at(r, "':'");
  if (!r.digits(2, dt.second)) return expected_at(r, "two-digit second");
  if (r.literal('.')) {
    int digit = 0, count = 0;
    std::int32_t ns = 0;
    while (r.digits(1, digit)) {
      // Digits after the ninth are read but dropped, without rounding.
      if (count < 9) ns = ns * 10 + digit;
      ++count;
    }
    if (count == 0) return expected_at(r, "fraction digits");
    // Scales short fractions to nanoseconds: ".5" becomes 500000000.
    for (int i = count; i < 9; ++i) ns *= 10;
    dt.nanosecond = ns;
  }
  if (r.either('Z', 'z')) {
    dt.offset_minutes = 0;
  } else if (char sign = r.peek(); r.either('+', '-')) {
    int oh = 0, om = 0;
    if (!r.digits(2, oh)) return expected_at(r, "two-digit offset hour");
    if (!r.literal(':')) return expected_at(r, "':' in offset");
    if (!r.digits(2, om)) return expected_at(r, "two-digit offset minute");
    // Keeps the offset under a day, which the leap second check below depends on.
    if (oh > 23 || om > 59) return fail("offset out of range");
    // The sign covers the minutes as well: "-05:30" is -330.
    dt.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return expected_at(r, "'Z' or a numeric offset");
  }
  if (!r.at_end()) return expected_at(r, "end of input");

  if (dt.month < 1 || dt.month > 12) return fail("month out of range");
  // Must follow the month check, since days_in_month uses the month as an index.
  if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return fail("no such day");
  if (dt.hour > 23) return fail("hour out of range");
  if (dt.minute > 59) return fail("minute out of range");
  if (dt.second > 60) return fail("second out of range");
  if (dt.second == 60) {
    // Moving local time to UTC shifts the clock by less than a day, so a leap second in UTC
    // falls either on the written date or, with a positive offset, on the day before it.
    const int utc_minute = dt.hour * 60 + dt.minute - dt.offset_minutes;
    bool month_end = false;
    // 23:59:60Z gives 1439 and 00:59:60+01:00 gives -1. The next day's 23:59 would be 2879, but
    // the sum reaches 2878 at most.
    if (utc_minute == 23 * 60 + 59) {
      month_end = dt.day == days_in_month(dt.year, dt.month);
    } else if (utc_minute == -1) {
      month_end = dt.day == 1;  // the previous day ends a month
    } else {
      return fail("leap second not at 23:59:60 UTC");
    }
    if (!month_end) return fail("leap second not at the end of a UTC month");
  }
  return dt;
}

}  // namespace korvaset::base
