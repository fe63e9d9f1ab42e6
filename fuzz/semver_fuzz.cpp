// SemVer 2.0.0 parsing and ordering. Input: up to three versions, one per line.
#include <compare>

#include "base/semver.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

namespace {

std::strong_ordering reverse(std::strong_ordering o) {
  return 0 <=> o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<base::Version> versions;
  for (const auto part : fuzz::split(fuzz::as_text(data, size), '\n', 3)) {
    auto v = base::parse_version(base::strip_v(part));
    if (!v) continue;
    // The canonical text parses back to the same version.
    auto again = base::parse_version(v->text());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *v);
    FUZZ_CHECK(base::compare(*v, *v) == std::strong_ordering::equal);
    versions.push_back(std::move(*v));
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      const auto ab = base::compare(a, b);
      // Antisymmetric, and equal exactly when every part is.
      FUZZ_CHECK(base::compare(b, a) == reverse(ab));
      FUZZ_CHECK((ab == std::strong_ordering::equal) == (a == b));
      for (const auto& c : versions) {
        // Transitive.
        if (ab != std::strong_ordering::greater &&
            base::compare(b, c) != std::strong_ordering::greater) {
          FUZZ_CHECK(base::compare(a, c) != std::strong_ordering::greater);
        }
      }
    }
  }
  return 0;
}
