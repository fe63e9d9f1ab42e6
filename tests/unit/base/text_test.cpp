/*
 * Pins the text helpers that turn arbitrary bytes into valid UTF-8 and undo percent escapes. One
 * table drives utf8_lossy and is_valid_utf8 together, so the repairing and the checking code
 * cannot drift apart, and decode_utf8 is tested for the length it reports on bad input. Megabyte
 * inputs repeat the checks at a size where slow handling would show.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvaset::base {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Makes unprintable input readable in failure messages: 0xE2 becomes "E2 ". The loop variable must
// be unsigned, since a negative char shifted right would give a negative index.
std::string hex(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) out += std::string{kHex[c >> 4], kHex[c & 0xF], ' '};
  return out;
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\0nul"s, "\0nul"s},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},          // around the surrogates
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {"\xF0\x9F\x98", R},         // truncated at the end: one subpart
      {"\xF0\x9F\x98x", R + "x"},  // truncated before ASCII
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},  // truncated before a valid one
      {"\xE2\x82", R},
      {"a\xE2\x82z", "a" + R + "z"},
      {"\xC0\xAF", R + R},  // overlong "/": C0 never starts a sequence
      {"\xC1\xBF", R + R},
      {"\xE0\x80\x80", R + R + R},  // overlong three-byte
      {"\xE0\x9F\xBF", R + R + R},
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong four-byte
      {"\xED\xA0\x80", R + R + R},          // encoded surrogate
      {"\xED\xBF\xBF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xFF\xFE", R + R},
      {"\x80\xBF", R + R},  // stray continuation bytes
      {"\xC2", R},
      {"\xC2\xC2\xA9", R + "\xC2\xA9"},
      // The Unicode standard's worked example for maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << hex(c.in);
    // Repair leaves valid text alone and changes every invalid row, so comparing input with
    // expected output tells whether the input was valid.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << hex(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << hex(c.in);
  }
}

TEST(Utf8, DecodeReportsCodePointAndLength) {
  struct Case {
    std::string in;
    char32_t cp;
    int length;
    bool valid;
  };
  // For invalid input, length is the size of the maximal subpart to skip. F0 9F 98 is a good but
  // unfinished start and gives 3; ED cannot be followed by A0, so ED A0 80 gives 1.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xF0\x9F\x98", U'\uFFFD', 3, false},
      {"\xED\xA0\x80", U'\uFFFD', 1, false},
      {"\xC0\x80", U'\uFFFD', 1, false},
      {"\xE1\x80x", U'\uFFFD', 2, false},
  };
  for (const auto& c : cases) {
    auto u = decode_utf8(c.in, 0);
    EXPECT_EQ(u.code_point, c.cp) << hex(c.in);
    EXPECT_EQ(u.length, c.length) << hex(c.in);
    EXPECT_EQ(u.valid, c.valid) << hex(c.in);
  }
}

// ASCII is skipped eight bytes at a time; a bad byte must be found at every alignment.
TEST(Utf8, FindsInvalidByteAtAnyOffset) {
  for (std::size_t at = 0; at < 24; ++at) {
    std::string s(24, 'a');
    // 0xA0 is a continuation byte with no lead before it, so it is invalid alone. With at = 5 the
    // result is five letters, one replacement and eighteen letters.
    s[at] = '\xA0';
    EXPECT_FALSE(is_valid_utf8(s)) << at;
    EXPECT_EQ(utf8_lossy(s), std::string(at, 'a') + R + std::string(23 - at, 'a')) << at;
  }
}

TEST(Utf8, HugeInput) {
  std::string mib(1 << 20, 'x');
  EXPECT_TRUE(is_valid_utf8(mib));
  EXPECT_EQ(utf8_lossy(mib), mib);
  mib[mib.size() / 2] = '\xFF';
  EXPECT_FALSE(is_valid_utf8(mib));
  auto fixed = utf8_lossy(mib);
  // One bad byte becomes the three bytes of U+FFFD, hence two more in total.
  EXPECT_EQ(fixed.size(), mib.size() + 2);
  EXPECT_EQ(fixed.substr(mib.size() / 2, 3), R);

  std::string binary;
  // 131 is odd, so the sequence runs through all 256 byte values before it repeats. The largest
  // product, about 137 million, still fits an int.
  for (int i = 0; i < (1 << 20); ++i) binary += static_cast<char>(i * 131 % 256);
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(binary)));
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  // A "%" without two hex digits after it is copied and scanning resumes at the next character: in
  // "%%41" the first stays and the second starts an escape. Decoded output is not scanned again,
  // so "%4%41" ends as "%4A".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"no escapes + here", "no escapes + here"},
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"a%20b", "a b"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%00", "\0"s},
      {"%FF%fe", "\xFF\xFE"},  // bytes out, not checked as UTF-8
      {"%", "%"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"%1G", "%1G"},
      {"% 41", "% 41"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%2541", "%41"},  // one pass only
      {"\xFF%41\xC3",
       "\xFF"
       "A\xC3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;

  std::string big;
  // 349525 escapes of three bytes make an input of 1048575 bytes, one short of a mebibyte.
  for (int i = 0; i < (1 << 20) / 3; ++i) big += "%7A";
  EXPECT_EQ(percent_decode(big), std::string((1 << 20) / 3, 'z'));
}

}  // namespace
}  // namespace korvaset::base
