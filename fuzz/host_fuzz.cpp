// Host parsing and IDNA: the URL host parser (special and opaque), domain to ASCII, Punycode.
#include <string>

#include "base/idna.hpp"
#include "base/text.hpp"
#include "base/url_host.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  for (const bool special : {true, false}) {
    auto host = base::parse_host(input, special);
    if (!host) continue;
    // A serialised host parses to itself.
    auto again = base::parse_host(*host, special);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *host);
  }

  if (auto ascii = base::domain_to_ascii(input)) {
    FUZZ_CHECK(ascii->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  }

  // Punycode: whatever decodes, encodes and decodes back to the same code points.
  std::u32string decoded;
  if (base::punycode_decode(input, decoded)) {
    std::string encoded;
    FUZZ_CHECK(base::punycode_encode(decoded, encoded));
    std::u32string again;
    FUZZ_CHECK(base::punycode_decode(encoded, again));
    FUZZ_CHECK(again == decoded);
  }
  // And any code points (the input read as UTF-8) encode and decode back.
  std::u32string points;
  base::utf8::decode(input, points);
  std::string encoded;
  if (base::punycode_encode(points, encoded)) {
    std::u32string back;
    FUZZ_CHECK(base::punycode_decode(encoded, back));
    FUZZ_CHECK(back == points);
  }
  return 0;
}
