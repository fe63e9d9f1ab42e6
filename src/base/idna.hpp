// Host name to ASCII conversion for URL hosts: UTS #46 non-transitional processing with the
// options browsers use (hyphen and DNS length checks off, bidi and joiner checks on).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvaset::base {

// `domain` is UTF-8 (already percent-decoded; invalid sequences count as U+FFFD). An all-ASCII
// domain is only lower-cased. The result can still hold characters a host forbids; the URL
// host parser checks those.
Result<std::string> domain_to_ascii(std::string_view domain);

// RFC 3492 Punycode over code points, without the "xn--" prefix. Return false on bad input or
// overflow.
bool punycode_encode(std::u32string_view input, std::string& out);
bool punycode_decode(std::string_view input, std::u32string& out);

}  // namespace korvaset::base
