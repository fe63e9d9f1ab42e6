// URL parsing and serialising. Input: the address, optionally followed by a NUL byte and a base
// address to resolve it against.
#include "base/url.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 2);
  std::optional<base::Url> base_url;
  if (parts.size() == 2) {
    auto b = base::parse_url(parts[1]);
    if (b) base_url = std::move(*b);
  }
  auto url = base::parse_url(parts[0], base_url ? &*base_url : nullptr);
  if (!url) return 0;

  // The serialiser's output is a fixed point: parsing it again gives the same record and text.
  const std::string href = url->href();
  auto again = base::parse_url(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->scheme == url->scheme);
  FUZZ_CHECK(again->host == url->host);
  FUZZ_CHECK(again->port == url->port);
  FUZZ_CHECK(again->query == url->query);
  FUZZ_CHECK(again->fragment == url->fragment);
  FUZZ_CHECK(again->opaque_path == url->opaque_path);
  // Resolving the serialisation against the address itself changes nothing either.
  auto relative = base::parse_url(href, &*url);
  FUZZ_CHECK(relative.has_value() && relative->href() == href);

  // The accessors are pieces of the serialisation.
  FUZZ_CHECK(href.starts_with(url->protocol()));
  FUZZ_CHECK(href.ends_with(url->hash()));
  (void)url->origin();
  (void)url->hostname();
  (void)url->pathname();
  (void)url->search();
  return 0;
}
