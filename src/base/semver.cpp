#include "base/semver.hpp"

#include <algorithm>
#include <limits>

namespace korvaset::base {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Renders a byte for an error message without dumping control or non-ASCII bytes raw.
std::string describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 0xF];
}

Result<std::uint64_t> parse_core_number(std::string_view s, const char* what) {
  if (s.empty()) return fail(std::string("empty ") + what + " version");
  if (!all_digits(s)) return fail(std::string(what) + " version is not a number");
  if (s.size() > 1 && s[0] == '0') return fail(std::string(what) + " version has a leading zero");
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return fail(std::string(what) + " version does not fit 64 bits");
    v = v * 10 + d;
  }
  return v;
}

// Splits a dot-separated identifier list; `numeric_strict` applies the pre-release rule that
// numeric identifiers carry no leading zero (build metadata allows them).
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_strict,
                                                   const char* what) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    if (id.empty()) return fail(std::string("empty ") + what + " identifier");
    for (char c : id) {
      if (!is_ident_char(c)) return fail(describe(c) + " is not allowed in " + what);
    }
    if (numeric_strict && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail(std::string("numeric ") + what + " identifier has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Digit strings compared as unbounded numbers: skip leading zeros, then longer is larger,
// then bytes decide.
std::strong_ordering compare_digit_strings(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  auto sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  return sa.compare(sb) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool da = all_digits(a), db = all_digits(b);
  if (da && db) {
    if (auto c = compare_digit_strings(a, b); c != 0) return c;
    // Only build metadata can get here with different strings ("1" vs "01").
    return a.size() <=> b.size();
  }
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

void append_list(std::string& out, char lead, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

std::string Version::text() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_list(out, '-', pre);
  append_list(out, '+', build);
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty version");
  if (text.size() > kMaxVersionLength) return fail("version longer than 256 bytes");

  // "+" cannot occur before the build part, and "-" is legal inside identifiers, so the first
  // "+" and then the first "-" of what precedes it split the three parts unambiguously.
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return fail("version core must be exactly MAJOR.MINOR.PATCH");
    }
    auto n = parse_core_number(rest.substr(0, dot), names[i]);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true, "pre-release");
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false, "build metadata");
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string_view strip_v(std::string_view text) {
  auto first = text.find_first_not_of('v');
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts before its release, so an empty list is the greater one here.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build metadata has no precedence of its own; it only breaks ties, and there an empty
  // list is the lesser one, which compare_lists already gives.
  return compare_lists(a.build, b.build);
}

}  // namespace korvaset::base
