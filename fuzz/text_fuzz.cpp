// Text repair and percent-decoding of bytes from pages, the network and files.
#include <string>

#include "base/text.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(bytes);
  FUZZ_CHECK(valid == (base::utf8::valid_prefix(bytes) == bytes.size()));

  // Repair gives valid UTF-8, leaves valid input alone and is idempotent.
  const std::string repaired = base::utf8_lossy(bytes);
  FUZZ_CHECK(base::is_valid_utf8(repaired));
  if (valid) FUZZ_CHECK(repaired == bytes);
  FUZZ_CHECK(base::utf8_lossy(repaired) == repaired);
  std::string appended = "x";
  base::utf8::append_sanitized(bytes, appended);
  FUZZ_CHECK(appended == "x" + repaired);

  // Decoding step by step covers the input exactly once; encoding the code points gives the
  // repaired text back.
  std::u32string points;
  base::utf8::decode(bytes, points);
  std::string encoded;
  std::size_t pos = 0, units = 0;
  while (pos < bytes.size()) {
    const auto unit = base::decode_utf8(bytes, pos);
    FUZZ_CHECK(unit.length >= 1 && pos + unit.length <= bytes.size());
    FUZZ_CHECK(unit.valid || unit.code_point == U'\uFFFD');
    pos += unit.length;
    ++units;
  }
  FUZZ_CHECK(units == points.size());
  for (const char32_t cp : points) base::utf8::append(cp, encoded);
  FUZZ_CHECK(encoded == repaired);

  // Percent-decoding never lengthens, and text without "%" is left alone.
  const std::string decoded = base::percent_decode(bytes);
  FUZZ_CHECK(decoded.size() <= bytes.size());
  if (bytes.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == bytes);
  return 0;
}
