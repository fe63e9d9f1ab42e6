// Wildcard patterns and matching. Input: a pattern, a NUL byte, and the text to match.
#include <string>

#include "base/glob.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 2);
  const std::string_view pattern = parts[0];
  const std::string_view text = parts.size() == 2 ? parts[1] : std::string_view();
  auto glob = base::Glob::compile(pattern);
  if (!glob) return 0;
  FUZZ_CHECK(pattern.size() <= base::kMaxGlobPatternLength);
  const bool matched = glob->matches(text);

  // A pattern without wildcards or escapes matches exactly itself.
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    FUZZ_CHECK(matched == (text == pattern));
  }
  // "*" around a pattern never loses a match.
  if (matched) {
    auto wider = base::Glob::compile("*" + std::string(pattern) + "*");
    if (wider) FUZZ_CHECK(wider->matches(text));
  }
  return 0;
}
