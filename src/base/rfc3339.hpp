// RFC 3339 date-time with a mandatory offset ("1985-04-12T23:20:50.52Z"): validating parser and
// conversion to Unix time, for timestamps in update manifests and signed metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace korvaset::base {

struct DateTime {
  int year = 0;   // 0000-9999
  int month = 0;  // 1-12
  int day = 0;    // 1-28..31, checked against the month and leap years
  int hour = 0;
  int minute = 0;
  int second = 0;               // 0-60, see leap seconds below
  std::int32_t nanosecond = 0;  // fraction digits beyond the ninth are dropped, not rounded
  int offset_minutes = 0;       // local time minus UTC; "Z" and "-00:00" both give 0

  // Seconds since 1970-01-01T00:00:00Z (negative before). A leap second counts as the first
  // second of the next UTC day, so it never sorts before the second that precedes it.
  std::int64_t unix_seconds() const;
};

// What is accepted, and why:
// - Only "T" or "t" between date and time. RFC 3339 lets applications pick a space for
//   readability; we do not, so that whatever we accept is also accepted by every other
//   consumer of the same manifest, and "2020-01-01 00:00:00Z" is not read in two ways.
// - "Z", "z" or +hh:mm / -hh:mm; a missing offset is an error (local time is meaningless to us).
// - Seconds "60" only where the time, moved to UTC, is 23:59:60 on the last day of a month:
//   the only place a leap second can be inserted. We keep no table of the leap seconds that
//   really happened, since it grows and a shipped binary could not learn new entries.
// - Input longer than 64 bytes is refused before parsing; a long fraction is grammatical but
//   no producer writes one, and the cap bounds the work done on hostile input.
inline constexpr std::size_t kMaxRfc3339Length = 64;

Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace korvaset::base
