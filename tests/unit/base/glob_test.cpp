/*
 * Runs tables of pattern, text and expected verdict through a glob matcher that must cover the
 * whole text and respects case. A pattern is compiled first, and malformed ones are refused there
 * with a message, so matching starts only from a compiled pattern. Patterns must be valid UTF-8,
 * while the text may hold any bytes. Further tests cover the length limit and patterns whose stars
 * could make matching very slow.
 */
#include "base/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvaset::base {
namespace {

using namespace std::string_literals;

struct Case {
  std::string pattern;
  std::string text;
  bool match;
};

// The fatal assertion leaves only this helper, not the calling loop, so one pattern that fails to
// compile does not hide the remaining rows.
void check(const Case& c) {
  auto g = Glob::compile(c.pattern);
  ASSERT_TRUE(g) << c.pattern << ": " << g.error().message;
  EXPECT_EQ(g->matches(c.text), c.match) << "pattern " << c.pattern << " text " << c.text;
}

TEST(Glob, AddressAllowListPatterns) {
  const Case cases[] = {
      {"mailto:*", "mailto:destek@korvaset.com", true},
      {"mailto:*", "mailto:a@b.example?subject=Merhaba%20d%C3%BCnya&body=x#top", true},
      {"mailto:*", "mailto:", true},
      {"mailto:*", "MAILTO:a@b.example", false},  // case-sensitive
      {"mailto:*", " mailto:a@b.example", false},
      {"mailto:*", "xmailto:a@b.example", false},
      {"mailto:*", "mailto", false},
      {"tel:*", "tel:+90-212-555-01-00", true},
      {"tel:*", "tel:+1-201-555-0123;ext=7?x=1#f", true},
      {"tel:*", "telnet://host", false},
      {"tel:*", "tel", false},
      {"http://*", "http://example.com/a/b/c?q=1&r=%2F#frag", true},
      {"http://*", "http://127.0.0.1:8080/", true},
      {"http://*", "https://example.com/", false},
      {"http://*", "http:/example.com", false},
      {"https://*", "https://app.korvaset.com/panel/rapor?tarih=2024-01-01&sayfa=2#ozet", true},
      {"https://*", "https://", true},
      {"https://*", "http://app.korvaset.com/", false},
      {"https://*", "https:", false},
      {"https://app.korvaset.com/*", "https://app.korvaset.com/a/b", true},
      {"https://app.korvaset.com/*", "https://app.korvaset.com.evil.example/", false},
      {"https://*.korvaset.com/*", "https://a.b.korvaset.com/x", true},
      {"https://*.korvaset.com/*", "https://korvaset.com/x", false},
  };
  for (const auto& c : cases) check(c);
}

TEST(Glob, WindowLabelIsExact) {
  const Case cases[] = {
      {"main", "main", true},    {"main", "Main", false},    {"main", "main2", false},
      {"main", "xmain", false},  {"main", "mai", false},     {"main", "", false},
      {"main*", "main-2", true}, {"main-?", "main-2", true}, {"main-?", "main-", false},
  };
  for (const auto& c : cases) check(c);
}

// A star must be able to extend after a failed try: for "*.gz" on "file.tar.gz" the first dot
// leads to "tar", so the star grows to cover "file.tar". In "?*?" each question mark takes its own
// character, so a text of one is too short.
TEST(Glob, Wildcards) {
  const Case cases[] = {
      {"*", "", true},
      {"*", "a/b/c", true},
      {"**", "", true},
      {"a*b", "ab", true},
      {"a*b", "a/x/y/b", true},  // "*" crosses "/"
      {"a*b", "a/x/y/bc", false},
      {"a*", "b", false},
      {"*b", "aab", true},
      {"*b*", "abc", true},
      {"a**b", "axxb", true},
      {"*.*", "file.tar.gz", true},
      {"*.gz", "file.tar.gz", true},
      {"*.gz", "file.gz.tar", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"??", "ab", true},
      {"a?c", "a/c", true},
      {"*?", "", false},
      {"*?", "x", true},
      {"?*?", "x", false},
      {"\xC3\xA9", "\xC3\xA9", true},  // non-ASCII literal
      {"*\xC3\xA9", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) check(c);
}

// "?" and brackets work on code points; ill-formed bytes in the text are single characters.
TEST(Glob, CodePoints) {
  // Ranges compare code points: é is U+00E9 and lies between U+00E0 and U+00FF. The bytes F0 9F 98
  // begin a valid sequence and count as one character together, whereas C0 can never begin one, so
  // C0 AF counts as two. The row with the s suffix keeps its final NUL, which a plain literal
  // would lose.
  const Case cases[] = {
      {"?", "\xC3\xA9", true},  // é: 2 bytes, 1 code point
      {"??", "\xC3\xA9", false},
      {"?", "\xF0\x9F\x98\x80", true},  // 4-byte emoji
      {"caf?", "caf\xC3\xA9", true},
      {"[\xC3\xA9\xC3\xA8]", "\xC3\xA8", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"[\xC3\xA0-\xC3\xBF]", "e", false},
      {"[!\xC3\xA9]", "\xC3\xA9", false},
      // A star must step over whole code points: "é" does not end in a byte that is "not é".
      {"*[!\xC3\xA9]", "\xC3\xA9", false},
      {"*?", "\xC3\xA9", true},
      {"*??", "\xC3\xA9", false},
      {"?", "\xFF", true},
      {"?", "\xF0\x9F\x98", true},  // truncated sequence: one character
      {"??", "\xC0\xAF", true},     // two ill-formed bytes: two characters
      {"[!a]", "\xFF", true},
      {"[\xC3\xBF]", "\xFF", false},  // the byte FF is not U+00FF
      {"\xC3\xA9", "\xC3", false},
      {"*", "\xFF\xFE\x00"s, true},
      {"a*z", "a\xFF\xC3z", true},
  };
  for (const auto& c : cases) check(c);
}

// Position decides what a symbol means. A "]" placed first is a member, a "-" at either end is
// literal, and "!" negates only in first place, so "[!!]" means anything but "!". Even a negated
// set must consume one character and therefore fails on empty text.
TEST(Glob, BracketExpressions) {
  const Case cases[] = {
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"[abc]", "ab", false},
      {"[a-z]", "m", true},
      {"[a-z]", "M", false},
      {"[a-z0-9_]", "7", true},
      {"[!a-z]", "M", true},
      {"[!a-z]", "m", false},
      {"[!a-z]", "", false},
      {"[]]", "]", true},
      {"[]]", "a", false},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[a-]", "b", false},
      {"[^a]", "^", true},  // "^" is an ordinary member
      {"[^a]", "a", true},
      {"[^a]", "b", false},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      {"[[]", "[", true},
      {"[!!]", "!", false},
      {"[a!]", "!", true},
      {"x[0-9][0-9]y", "x42y", true},
      {"x[0-9][0-9]y", "x4y", false},
  };
  for (const auto& c : cases) check(c);
}

// The C++ literals double each backslash, so "\\*" is the two-character pattern for a literal
// star. Inside brackets an escaped "-" forms no range: "[a\\-z]" holds just "a", "-" and "z", and
// "b" fails.
TEST(Glob, BackslashEscapes) {
  const Case cases[] = {
      {"\\*", "*", true},       {"\\*", "a", false},
      {"\\?", "?", true},       {"\\?", "a", false},
      {"\\[", "[", true},       {"\\[a]", "[a]", true},
      {"a\\\\b", "a\\b", true}, {"\\a", "a", true},
      {"[\\]]", "]", true},     {"[\\]]", "\\", false},
      {"[a\\-z]", "-", true},   {"[a\\-z]", "b", false},
      {"[\\!a]", "!", true},    {"*\\*", "a*", true},
      {"*\\*", "a", false},     {"\\\xC3\xA9", "\xC3\xA9", true},
  };
  for (const auto& c : cases) check(c);
}

// "[]" and "[!]" are unclosed because their "]" counts as the first member, and in "[\\]" the
// closing bracket is escaped. The bytes ED A0 80 would encode a surrogate, which UTF-8 does not
// allow.
TEST(Glob, CompileErrors) {
  const std::string bad[] = {
      "",
      "[",
      "[abc",
      "x[a-",
      "[]",
      "[!]",
      "[!",
      "[\\]",
      "[z-a]",
      "[9-0]",
      "abc\\",
      "\xFF",
      "mailto:\xC3",
      "[\xC3]",
      "\xED\xA0\x80",
      std::string(1 << 20, 'a'),
      std::string(kMaxGlobPatternLength + 1, '*'),
  };
  for (const auto& p : bad) {
    auto g = Glob::compile(p);
    ASSERT_FALSE(g) << p.substr(0, 40);
    EXPECT_FALSE(g.error().message.empty());
  }
  // The limit itself is still accepted; the last bad pattern above is one character longer.
  EXPECT_TRUE(Glob::compile(std::string(kMaxGlobPatternLength, '*')));
  auto g = Glob::compile("https://*");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->pattern(), "https://*");
}

// Patterns that make naive backtracking exponential must still finish on long text.
TEST(Glob, ManyStarsOnLongText) {
  // In the rows without a final "b" every placement of the stars fails. With about a million
  // characters, trying each combination would not finish in practice.
  const std::string as(1 << 20, 'a');
  const Case cases[] = {
      {"*a*a*a*a*b", as, false},
      {"*a*a*a*a*b", as + "b", true},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*", as, true},
      {"a*a*a*a*a*a*a*a*a*a*a*a*ab", as, false},
      {"*?*?*?*?*?*?*?*?*?*?*!", as, false},
      {"https://*", "https://" + as, true},
      {"*[!a]", as, false},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace korvaset::base
