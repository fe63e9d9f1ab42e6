// Content sniffing by magic numbers.
#include <algorithm>

#include "base/sniff.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const auto type = base::sniff_mime(bytes);
  // Only the header is looked at, so the header alone gives the same answer.
  FUZZ_CHECK(base::sniff_mime(bytes.first(std::min(size, base::kSniffHeaderLength))) == type);
  if (size == 0) FUZZ_CHECK(!type.has_value());
  if (type) FUZZ_CHECK(type->find('/') != std::string_view::npos);
  return 0;
}
