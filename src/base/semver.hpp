// Semantic Versioning 2.0.0 versions: strict parsing, canonical text and a total order.
// The updater decides "is the offered build newer than this one" with these.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvaset::base {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, without the dots
  std::vector<std::string> build;  // build-metadata identifiers, without the dots

  // M.m.p[-pre.ids][+build.ids]; parse_version(v.text()) gives v back.
  std::string text() const;
};

// Longer input is refused before parsing: no real version comes near it, and the cap keeps a
// hostile manifest from making us copy megabytes into identifiers.
inline constexpr std::size_t kMaxVersionLength = 256;

// Strict SemVer 2.0.0: no "v" prefix, no whitespace, no leading zeros in numeric core parts
// or numeric pre-release identifiers. A core part beyond uint64 is an error (the grammar has no
// limit, but nothing we ship needs one); numeric pre-release identifiers have no size limit
// because they are compared as digit strings.
Result<Version> parse_version(std::string_view text);

// Drops every leading lower-case "v" ("vv0.2.0" -> "0.2.0"), the way release tags are written.
// "V" is left alone so that "V1.0.0" still fails to parse.
std::string_view strip_v(std::string_view text);

// SemVer precedence, then build metadata as a final tie-break so that the order is total and
// agrees with ==: two versions compare equal only when every part is identical. Build rule:
// none < any; per identifier, all-digit < other; two all-digit ones by numeric value (no
// size limit), then the shorter string first ("1" < "01"); two others by bytes; when one list
// is a prefix of the other, the longer is greater.
std::strong_ordering compare(const Version& a, const Version& b);

inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}
inline bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

}  // namespace korvaset::base
