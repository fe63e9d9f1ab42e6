// RFC 3339 date-times as manifests carry them.
#include "base/rfc3339.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto t = base::parse_rfc3339(text);
  if (!t) return 0;
  FUZZ_CHECK(text.size() <= base::kMaxRfc3339Length);
  FUZZ_CHECK(t->year >= 0 && t->year <= 9999);
  FUZZ_CHECK(t->month >= 1 && t->month <= 12);
  FUZZ_CHECK(t->day >= 1 && t->day <= 31);
  FUZZ_CHECK(t->hour >= 0 && t->hour <= 23);
  FUZZ_CHECK(t->minute >= 0 && t->minute <= 59);
  FUZZ_CHECK(t->second >= 0 && t->second <= 60);
  FUZZ_CHECK(t->nanosecond >= 0 && t->nanosecond < 1'000'000'000);
  FUZZ_CHECK(t->offset_minutes > -24 * 60 && t->offset_minutes < 24 * 60);
  // Between the first and the last second the format can write, with offsets of up to a day.
  const std::int64_t seconds = t->unix_seconds();
  FUZZ_CHECK(seconds >= -62'167'219'200 - 86'400);
  FUZZ_CHECK(seconds <= 253'402'300'799 + 86'400);
  return 0;
}
