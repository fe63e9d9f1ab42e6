// Byte-level text helpers: UTF-8 validation and decoding, lossy repair, percent-decoding.
// Input from the web view, the network and files is arbitrary bytes; these make it safe to show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvaset::base {

// One step of UTF-8 decoding at a position.
struct Utf8Unit {
  char32_t code_point;  // U+FFFD when !valid
  std::uint8_t length;  // bytes consumed; >= 1 whenever the position is inside the input
  bool valid;
};

// Decodes the sequence starting at `pos` (< bytes.size()). An ill-formed sequence yields its
// maximal subpart: the longest prefix that could still have begun a well-formed sequence, at
// least one byte. Overlong forms, surrogates and values above U+10FFFF are ill-formed.
Utf8Unit decode_utf8(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every maximal ill-formed subpart replaced by one U+FFFD, the practice
// browsers and the Unicode standard's recommendation share, so the number of replacement
// characters we show matches what a web page would show for the same bytes.
std::string utf8_lossy(std::string_view bytes);

// "%XX" with two hex digits (either case) becomes that byte; everything else, including a
// lone "%" or "%G1", is copied unchanged. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// The same decoding in the shapes the URL parser and host conversion want.
namespace utf8 {

// Length of the valid UTF-8 prefix of `s`; equals s.size() when all of it is valid.
std::size_t valid_prefix(std::string_view s);
// Appends `s` to `out` with every maximal ill-formed subpart replaced by U+FFFD.
void append_sanitized(std::string_view s, std::string& out);
// Code points of `s`, ill-formed subparts as U+FFFD.
void decode(std::string_view s, std::u32string& out);
// Appends the UTF-8 encoding of a scalar value.
void append(char32_t cp, std::string& out);

}  // namespace utf8

}  // namespace korvaset::base
