#include "base/glob.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace korvaset::base {
namespace {

// Walks the pattern one code point at a time; the pattern was checked to be valid UTF-8.
class PatternReader {
 public:
  explicit PatternReader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  bool has(std::size_t ahead) const { return pos_ + ahead < s_.size(); }
  char peek_byte(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  std::string_view next_bytes() {
    const auto u = decode_utf8(s_, pos_);
    auto out = s_.substr(pos_, u.length);
    pos_ += u.length;
    return out;
  }
  char32_t next_code_point() {
    const auto u = decode_utf8(s_, pos_);
    pos_ += u.length;
    return u.code_point;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("empty pattern");
  if (pattern.size() > kMaxGlobPatternLength) return fail("pattern longer than 4096 bytes");
  if (!is_valid_utf8(pattern)) return fail("pattern is not valid UTF-8");

  Glob g;
  g.pattern_ = pattern;
  PatternReader r(pattern);
  auto append_literal = [&](std::string_view bytes) {
    if (g.tokens_.empty() || g.tokens_.back().kind != Token::kLiteral) {
      g.tokens_.push_back({Token::kLiteral, {}, {}, false});
    }
    g.tokens_.back().literal += bytes;
  };

  while (!r.at_end()) {
    const char c = r.peek_byte();
    if (c == '*') {
      r.next_bytes();
      // Runs of stars mean the same as one, and collapsing them keeps backtracking simple.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::kAnyRun) {
        g.tokens_.push_back({Token::kAnyRun, {}, {}, false});
      }
    } else if (c == '?') {
      r.next_bytes();
      g.tokens_.push_back({Token::kAnyChar, {}, {}, false});
    } else if (c == '\\') {
      r.next_bytes();
      if (r.at_end()) return fail("pattern ends with an unpaired '\\'");
      append_literal(r.next_bytes());
    } else if (c == '[') {
      r.next_bytes();
      Token t{Token::kClass, {}, {}, false};
      if (r.peek_byte() == '!') {
        r.next_bytes();
        t.negated = true;
      }
      // Reads one member, honouring "\" escapes; `escaped` tells a literal "]" or "-" apart.
      auto member = [&](bool& escaped) -> Result<char32_t> {
        escaped = r.peek_byte() == '\\';
        if (escaped) r.next_bytes();
        if (r.at_end()) return fail("unterminated '[' in pattern");
        return r.next_code_point();
      };
      bool first = true;
      while (true) {
        bool escaped = false;
        auto lo = member(escaped);
        if (!lo) return std::unexpected(lo.error());
        if (*lo == U']' && !escaped && !first) break;
        first = false;
        char32_t hi = *lo;
        if (r.peek_byte() == '-' && r.has(1) && r.peek_byte(1) != ']') {
          r.next_bytes();
          auto end = member(escaped);
          if (!end) return std::unexpected(end.error());
          hi = *end;
          if (hi < *lo) return fail("reversed range in '[...]'");
        }
        t.ranges.push_back({*lo, hi});
      }
      g.tokens_.push_back(std::move(t));
    } else {
      append_literal(r.next_bytes());
    }
  }
  return g;
}

bool Glob::match_token(const Token& token, std::string_view text, std::size_t& pos) {
  if (token.kind == Token::kLiteral) {
    if (text.substr(pos, token.literal.size()) != token.literal) return false;
    pos += token.literal.size();
    return true;
  }
  if (pos >= text.size()) return false;
  const auto u = decode_utf8(text, pos);
  if (token.kind == Token::kClass) {
    const bool member =
        u.valid && std::any_of(token.ranges.begin(), token.ranges.end(), [&](const Range& r) {
          return u.code_point >= r.lo && u.code_point <= r.hi;
        });
    if (member == token.negated) return false;
  }
  pos += u.length;
  return true;
}

// Greedy matching that remembers only the most recent star. When a later token fails, that
// star takes one more character and matching resumes after it. Earlier stars never need to
// be revisited: whatever they matched, the most recent star can absorb the difference, which
// is what keeps "*a*a*a*b" on a long text from going exponential.
bool Glob::matches(std::string_view text) const {
  const std::size_t n = tokens_.size();
  std::size_t p = 0, t = 0;
  std::size_t star_p = n + 1, star_t = 0;  // n + 1: no star seen yet
  while (true) {
    if (p < n && tokens_[p].kind == Token::kAnyRun) {
      if (p + 1 == n) return true;  // a trailing star takes whatever is left
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p == n && t == text.size()) return true;
    if (p < n && match_token(tokens_[p], text, t)) {
      ++p;
      continue;
    }
    if (star_p > n || star_t >= text.size()) return false;
    star_t += decode_utf8(text, star_t).length;
    t = star_t;
    p = star_p;
  }
}

}  // namespace korvaset::base
