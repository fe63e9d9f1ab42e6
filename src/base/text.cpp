/*
 * Decodes, validates, repairs and encodes UTF-8, and undoes percent escapes. The UTF-8 readers all
 * step through the text with decode_utf8, which reports how many bytes to advance even for
 * ill-formed input, so they agree on where each bad sequence ends. Repair copies the well-formed
 * stretches and puts one U+FFFD in place of each bad sequence.
 */
#include "base/text.hpp"

#include <cstring>

namespace korvaset::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// The allowed range of the second byte depends on the lead byte; that is what excludes
// overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4). Later bytes are
// always 80..BF.
struct Lead {
  std::uint8_t length;  // 0: can never start a sequence
  unsigned char second_lo, second_hi;
};

Lead classify(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would be U+007F,
  // which fits one byte.
  if (in(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (in(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // 80..C1, F5..FF
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Requires pos < bytes.size(). The returned length is at least 1, so callers that advance by it
// always make progress.
Utf8Unit decode_utf8(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = at(pos);
  const Lead lead = classify(b0);
  if (lead.length == 1) return {b0, 1, true};
  if (lead.length == 0) return {kReplacement, 1, false};

  // The mask keeps the lead byte's payload bits. For E2 82 AC it is 0F, giving 2; the next bytes
  // make it 82 and then 20AC, the euro sign.
  char32_t cp = b0 & (0x7F >> lead.length);
  std::uint8_t n = 1;
  for (; n < lead.length; ++n) {
    if (pos + n >= bytes.size()) return {kReplacement, n, false};
    const unsigned char b = at(pos + n);
    const bool ok = n == 1 ? in(b, lead.second_lo, lead.second_hi) : in(b, 0x80, 0xBF);
    // The offending byte is not counted, so it is decoded afresh: E2 82 41 yields one error of
    // length 2, then "A".
    if (!ok) return {kReplacement, n, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

namespace {

// Offset of the first ill-formed sequence, or npos. Text is mostly ASCII, so eight bytes at a
// time are checked for a set high bit before falling back to the decoder.
std::size_t first_invalid(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      // memcpy permits reading at any alignment, and the mask tests every byte's high bit whatever
      // the byte order.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit u = decode_utf8(bytes, i);
    if (!u.valid) return i;
    i += u.length;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid(bytes) == std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == std::string_view::npos) return std::string(bytes);
  std::string out;
  // Only a hint: U+FFFD takes three bytes and may replace a single one, so the string can still
  // grow.
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const Utf8Unit u = decode_utf8(bytes, i);
    if (u.valid) {
      out.append(bytes.substr(i, u.length));
    } else {
      out.append(kReplacementUtf8);
    }
    i += u.length;
  }
  return out;
}

// Makes one pass and never rescans its output: "%2541" becomes "%41", not "A". An incomplete or
// non-hex escape is copied unchanged. Decoded bytes are not checked, so the result may be
// ill-formed UTF-8 or contain NUL.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace utf8 {

// Returns a byte count, equal to s.size() when all of s is well-formed.
std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit u = decode_utf8(s, i);
    if (!u.valid) return i;
    i += u.length;
  }
  return i;
}

// Adds to out without clearing it. The good stretch may be empty, as between two adjacent bad
// sequences.
void append_sanitized(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t good = valid_prefix(s.substr(i));
    out.append(s.substr(i, good));
    i += good;
    if (i >= s.size()) break;
    i += decode_utf8(s, i).length;
    out.append("\xEF\xBF\xBD");
  }
}

// Bad sequences arrive as U+FFFD, indistinguishable from a U+FFFD really present in the text.
void decode(std::string_view s, std::u32string& out) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Unit u = decode_utf8(s, i);
    out.push_back(u.code_point);
    i += u.length;
  }
}

// The value's size alone picks the length, with six bits in each trailing byte: 20AC splits into
// 2, 02 and 2C, giving E2 82 AC.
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

}  // namespace utf8

}  // namespace korvaset::base
