// Host parsing and serialization for the URL parser: domains (through IDNA), IPv4 with its
// legacy number forms, IPv6 with zero compression, and opaque hosts of non-special schemes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvaset::base {

// Parses the (still percent-encoded) host text of a URL and returns the serialized host:
// "[...]" for IPv6, dotted decimal for IPv4. `special` selects domain/IPv4 handling; otherwise
// the host is opaque.
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace korvaset::base
