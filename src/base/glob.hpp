// Shell-style wildcard patterns ("https://*", "main") matched against whole strings.
// Allow-lists of addresses and window labels are written with these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvaset::base {

inline constexpr std::size_t kMaxGlobPatternLength = 4096;

// Syntax, matched case-sensitively against the whole text:
//   *       any run of characters, "/" included (addresses are not file paths here)
//   ?       exactly one character
//   [abc]   one of the members; [a-z] a range; [!...] the complement. Only "!" negates: "^" is
//           an ordinary member, so a pattern means the same to every reader. "]" right after
//           "[" or "[!" is a member, and "-" first or last is a member.
//   \c      the character c itself, inside or outside brackets
//   other   itself
// "Character" means one UTF-8 code point, so "?" matches "é" and [à-ÿ] works. In the text, an
// ill-formed UTF-8 sequence counts as one character per maximal invalid subpart (the same
// units utf8_lossy turns into U+FFFD); it matches "?", "*" and negated brackets, nothing else.
//
// compile() fails, rather than guessing, on: an empty pattern, an unterminated "[", a
// reversed range ("[z-a]"), a trailing "\", a pattern that is not valid UTF-8, and a pattern
// longer than kMaxGlobPatternLength. Matching takes time proportional to pattern length times
// text length at worst, never exponential.
class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum Kind { kLiteral, kAnyChar, kAnyRun, kClass } kind;
    std::string literal;        // kLiteral: the bytes to match
    std::vector<Range> ranges;  // kClass
    bool negated = false;       // kClass
  };

  static bool match_token(const Token& token, std::string_view text, std::size_t& pos);

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace korvaset::base
