// UTF-8 decoding and encoding shared by the URL parser and host name conversion.
// Decoding never fails: each maximal invalid subsequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvaset::base::utf8 {

// Length of the valid UTF-8 prefix of `s`; equals s.size() when all of it is valid.
std::size_t valid_prefix(std::string_view s);

// Appends `s` to `out` with every invalid sequence replaced by U+FFFD (EF BF BD).
void append_sanitized(std::string_view s, std::string& out);

void decode(std::string_view s, std::u32string& out);
void append(char32_t cp, std::string& out);

}  // namespace korvaset::base::utf8
