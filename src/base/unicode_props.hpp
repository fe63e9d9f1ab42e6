// Per-code-point Unicode properties that host name validation needs (bidi class, joining type,
// marks, viramas, safe normalization boundaries), looked up from a generated run table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvaset::base::unicode {

enum class Bidi : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, Other };
enum class Joining : std::uint8_t { U, L, D, R, T, C };

struct Props {
  Bidi bidi;
  Joining joining;
  bool mark;          // General_Category M*
  bool virama;        // Canonical_Combining_Class 9
  bool nfc_boundary;  // ccc 0 and NFC_QC=Yes: normalization never reaches across it backwards
};

Props props(char32_t cp);

// Host-name mapping decisions newer than the IDNA library's own table.
enum class IdnaStatus : std::uint8_t { Ignored, Valid, Mapped };
struct IdnaOverride {
  std::uint32_t first, last;
  IdnaStatus status;
  std::uint32_t target;  // Mapped: the target of `first`; later code points map to target + offset
};
// nullptr when the library's table decides.
const IdnaOverride* idna_override(char32_t cp);

namespace detail {
struct PropRun {
  std::uint32_t start;
  std::uint16_t value;
};
extern const PropRun kPropRuns[];
extern const std::size_t kPropRunCount;
extern const IdnaOverride kIdnaOverrides[];
extern const std::size_t kIdnaOverrideCount;
}  // namespace detail

}  // namespace korvaset::base::unicode
