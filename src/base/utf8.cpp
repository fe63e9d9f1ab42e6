/*
 * Walks UTF-8 bytes one scalar value at a time and encodes scalar values back into bytes.
 * decode_one decides where a bad sequence ends, so valid_prefix, append_sanitized and decode agree
 * on it and differ in what follows: the first stops there, the other two put in one U+FFFD and go
 * on.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace korvaset::base::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so decoding cannot produce it. U+FFFD would not do as the marker, since
// valid input may contain it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one scalar value at s[i]; returns the bytes consumed (at least 1). Invalid input yields
// kInvalid and consumes the maximal subpart, so decoding always makes progress.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t need;
  std::uint8_t lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    // E0 and F0 raise the lower bound against overlong forms; ED cuts the upper one against
    // surrogates, F4 against values past U+10FFFF.
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    cp = kInvalid;
    return 1;
  }
  std::size_t used = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + used >= s.size()) {
      cp = kInvalid;
      return used;
    }
    const auto c = static_cast<std::uint8_t>(s[i + used]);
    // The offending byte is left for the next call: E2 82 41 consumes two bytes as invalid, then
    // 41 decodes as 'A'.
    if (c < lower || c > upper) {
      cp = kInvalid;
      return used;
    }
    // The narrowed range holds for the second byte only.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    ++used;
  }
  return used;
}

}  // namespace

std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_one(s, i, cp);
    if (cp == kInvalid) return i;
    i += n;
  }
  return i;
}

void append_sanitized(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t good = valid_prefix(s.substr(i));
    out.append(s.substr(i, good));
    i += good;
    if (i >= s.size()) break;
    char32_t cp;
    i += decode_one(s, i, cp);
    out.append("\xEF\xBF\xBD");
  }
}

void decode(std::string_view s, std::u32string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decode_one(s, i, cp);
    out.push_back(cp == kInvalid ? kReplacement : cp);
  }
}

// Needs a scalar value, as surrogates are not filtered here. U+20AC gives E2 82 AC.
void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace korvaset::base::utf8
