/*
 * Both lookups binary-search a table sorted by starting code point, then step back one entry to
 * the run or range that could hold the code point.
 */
#include "base/unicode_props.hpp"

#include <algorithm>

namespace korvaset::base::unicode {

Props props(char32_t cp) {
  using detail::kPropRunCount;
  using detail::kPropRuns;
  const auto* end = kPropRuns + kPropRunCount;
  // The run containing cp is the last one starting at or before it.
  const auto* it =
      std::upper_bound(kPropRuns, end, static_cast<std::uint32_t>(cp),
                       [](std::uint32_t c, const detail::PropRun& r) { return c < r.start; });
  // A code point below the first run gets value 0, which unpacks to Bidi::L, Joining::U and three
  // false flags.
  const std::uint16_t v = it == kPropRuns ? 0 : (it - 1)->value;
  return Props{static_cast<Bidi>(v & 0xF), static_cast<Joining>((v >> 4) & 0x7),
               (v & (1u << 7)) != 0, (v & (1u << 8)) != 0, (v & (1u << 9)) != 0};
}

const IdnaOverride* idna_override(char32_t cp) {
  using detail::kIdnaOverrideCount;
  using detail::kIdnaOverrides;
  const auto* end = kIdnaOverrides + kIdnaOverrideCount;
  const auto* it =
      std::upper_bound(kIdnaOverrides, end, static_cast<std::uint32_t>(cp),
                       [](std::uint32_t c, const IdnaOverride& o) { return c < o.first; });
  // Ranges can leave gaps between them, so the inclusive upper end has to be tested too.
  if (it == kIdnaOverrides || cp > (it - 1)->last) return nullptr;
  return it - 1;
}

}  // namespace korvaset::base::unicode
