/*
 * Maps a host name code point by code point, normalizes the result, splits it at dots, checks each
 * label and joins the labels again, Punycode-encoded where they are not ASCII. The mapping and
 * normalization steps borrow an IDNA library through library_map, which reads the library's ASCII
 * answer back with punycode_decode. The helpers append to their output and may leave part of a
 * result behind when they return false, so callers must drop it then. An all-ASCII name takes a
 * short path past all of this.
 */
#include "base/idna.hpp"

#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.hpp"
#include "base/unicode_props.hpp"

namespace korvaset::base {
namespace {

using unicode::Bidi;
using unicode::Joining;

// ---- Punycode (RFC 3492) --------------------------------------------------------------------

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = 0xFFFFFFFFu;

// Picks the bias for the next number from the size of the last one. The loop leaves `delta` at 455
// or less, so the product in the return line cannot overflow. A first delta of 745 is damped to 1
// and gives 36 * 1 / 39 = 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// `d` must be below 36: 0 to 25 give "a" to "z", 26 to 35 give "0" to "9".
char encode_digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

// Takes either letter case, unlike encode_digit, which writes lower case; -1 means the character
// is no digit.
int decode_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

// Punycode work grows with the square of a label's length; no real label comes near this.
constexpr std::size_t kMaxPunycodeLabel = 4096;
// The same goes for per-code-point mapping of absurdly long non-ASCII host names.
constexpr std::size_t kMaxNonAsciiDomainBytes = 65536;

}  // namespace

// Copies the ASCII code points first, then encodes the others in ascending order as gaps between
// insertions. For "bücher" it writes "bcher-", reaches delta (0xFC - 0x80) * 6 + 1 = 745 and adds
// the digits 10, 21 and 0, giving "bcher-kva".
bool punycode_encode(std::u32string_view input, std::string& out) {
  if (input.size() > kMaxPunycodeLabel) return false;
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  std::uint32_t basic = 0;
  for (char32_t c : input) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  std::uint32_t h = basic;
  // Without ASCII code points there is no delimiter: "ü" alone encodes to "tda".
  if (basic > 0) out.push_back('-');
  const auto total = static_cast<std::uint32_t>(input.size());
  while (h < total) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Tests by division before multiplying, because the sum below would wrap silently in 32 bits.
    if (m - n > (kMaxInt - delta) / (h + 1)) return false;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // Each smaller code point is a position the decoder steps over, so it adds one to the gap.
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

// Reverses punycode_encode, inserting each decoded code point at its place. "bcher-kva" yields 745
// with six positions: 745 / 6 = 124 above 0x80 is "ü", and the remainder 1 puts it after the "b".
bool punycode_decode(std::string_view input, std::u32string& out) {
  if (input.size() > kMaxPunycodeLabel) return false;
  // `out` may already hold earlier labels, as in library_map, so positions count from here and not
  // from its start.
  const std::size_t start_size = out.size();
  std::size_t b = input.rfind('-');
  // A last hyphen at offset 0 is treated like none; the digit loop then meets that hyphen and
  // fails.
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(input[j]) >= 0x80) return false;
    out.push_back(static_cast<unsigned char>(input[j]));
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return false;
      const int digit = decode_digit(input[in++]);
      if (digit < 0) return false;
      const auto d = static_cast<std::uint32_t>(digit);
      if (d > (kMaxInt - i) / w) return false;
      i += d * w;
      const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (d < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() - start_size + 1);
    // `i` is at least 1 after any insertion, so `oldi` is 0 for the first number only.
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > kMaxInt - n) return false;
    n += i / len;
    i %= len;
    // Refuses surrogates and values past the end of Unicode, which are not characters.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start_size + i), static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

namespace {

// ---- Mapping and normalization --------------------------------------------------------------
// The IDNA library holds the UTS #46 mapping table and NFC, but its lookup also applies
// IDNA2008 rules that browsers do not (symbols, hyphen positions, label lengths). Its
// transitional mode skips those rules, so it is asked for the mapping of one code point (or
// the normalization of one short combining sequence) at a time, wrapped in "0" so that hyphen
// and leading-mark checks on the wrapped label cannot fire. The four deviation characters,
// which transitional mode would rewrite, never go through it.

bool is_deviation(char32_t c) {
  // Sharp s, final sigma, zero width non-joiner and zero width joiner.
  return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D;
}

// Valid code points the library must not see: deviations it would rewrite, and code points
// newer than its table.
bool library_blind(char32_t c) {
  if (is_deviation(c)) return true;
  const auto* o = unicode::idna_override(c);
  return o && o->status == unicode::IdnaStatus::Valid;
}

// The library allocates the string, so its own function has to free it.
struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// Runs "0" + text + "0" through the library and appends what stands between the wrapper
// zeros, decoded back to code points.
bool library_map(std::u32string_view text, std::u32string& out) {
  std::string in = "0";
  for (char32_t c : text) utf8::append(c, in);
  in.push_back('0');
  char* raw = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(in.c_str()),
                     reinterpret_cast<std::uint8_t**>(&raw), IDN2_TRANSITIONAL) != IDN2_OK) {
    return false;
  }
  std::unique_ptr<char, Idn2Free> owned(raw);
  std::string_view ascii(raw);
  std::u32string mapped;
  // A mapping can bring in a dot: the ideographic full stop comes back as "0.0", two labels that
  // are rejoined here, and "." remains once the zeros are cut off.
  while (true) {
    const std::size_t dot = ascii.find('.');
    const std::string_view label = ascii.substr(0, dot);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      if (!punycode_decode(label.substr(4), mapped)) return false;
    } else {
      for (char c : label) mapped.push_back(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) break;
    mapped.push_back('.');
    ascii.remove_prefix(dot + 1);
  }
  // Both wrapper zeros must have survived, or cutting one character from each end would lose text.
  // A code point that maps to nothing leaves "00" and adds nothing.
  if (mapped.size() < 2 || mapped.front() != '0' || mapped.back() != '0') return false;
  out.append(mapped, 1, mapped.size() - 2);
  return true;
}

// The order of the tests matters: deviations and overrides must be caught before library_map,
// which would rewrite or misjudge them.
bool map_code_points(std::u32string_view in, std::u32string& out) {
  for (char32_t c : in) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    } else if (is_deviation(c)) {
      out.push_back(c);
    } else if (const auto* o = unicode::idna_override(c)) {
      if (o->status == unicode::IdnaStatus::Valid) out.push_back(c);
      // An override covers a range, and a code point keeps its distance from the range's start.
      // Any status besides Valid and Mapped adds nothing, so the code point is dropped without an
      // error.
      if (o->status == unicode::IdnaStatus::Mapped) out.push_back(o->target + (c - o->first));
    } else if (!library_map(std::u32string_view(&c, 1), out)) {
      return false;
    }
  }
  return true;
}

// NFC of already mapped text. Each code point's mapping is normalized, so only runs that start
// at a safe boundary and continue with code points that may combine need work.
bool normalize(std::u32string_view in, std::u32string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t j = i + 1;
    while (j < in.size() && !unicode::props(in[j]).nfc_boundary) ++j;
    std::u32string_view run = in.substr(i, j - i);
    // A lone code point is normalized already, which spares most text a library call.
    if (run.size() == 1) {
      out.push_back(run[0]);
    } else {
      if (library_blind(run[0])) {  // composes with nothing; the marks after it still reorder
        out.push_back(run[0]);
        run.remove_prefix(1);
      }
      if (!library_map(run, out)) return false;
    }
    i = j;
  }
  return true;
}

// Also serves as a test: text already in final form comes back unchanged, which domain_to_ascii
// relies on for decoded labels.
bool map_and_normalize(std::u32string_view in, std::u32string& out) {
  std::u32string mapped;
  mapped.reserve(in.size());
  return map_code_points(in, mapped) && normalize(mapped, out);
}

// ---- Label validity -------------------------------------------------------------------------

bool joiners_ok(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    // A virama directly before permits either joiner; the zero width joiner has no other way to
    // pass.
    if (i > 0 && unicode::props(label[i - 1]).virama) continue;
    if (c == 0x200D) return false;
    // A zero width non-joiner needs a joining letter on each side, transparent ones skipped.
    std::size_t l = i;
    // Starting from U makes a side without any letter fail; a side of transparent ones alone ends
    // as T and fails too.
    Joining left = Joining::U;
    while (l > 0) {
      left = unicode::props(label[--l]).joining;
      if (left != Joining::T) break;
    }
    if (left != Joining::L && left != Joining::D) return false;
    Joining right = Joining::U;
    for (std::size_t r = i + 1; r < label.size(); ++r) {
      right = unicode::props(label[r]).joining;
      if (right != Joining::T) break;
    }
    if (right != Joining::R && right != Joining::D) return false;
  }
  return true;
}

// One such label subjects the whole domain to bidi_ok, its left-to-right labels included.
bool has_rtl(std::u32string_view label) {
  for (char32_t c : label) {
    const Bidi b = unicode::props(c).bidi;
    if (b == Bidi::R || b == Bidi::AL || b == Bidi::AN) return true;
  }
  return false;
}

// The six conditions for labels of a domain name that holds right-to-left text.
bool bidi_ok(std::u32string_view label) {
  // Empty labels, such as the one after a trailing dot, have no direction to check.
  if (label.empty()) return true;
  const Bidi first = unicode::props(label[0]).bidi;
  const bool rtl = first == Bidi::R || first == Bidi::AL;
  // Digits cannot open a label here, so "1a" is refused beside a Hebrew label although it passes
  // in a purely Latin domain.
  if (!rtl && first != Bidi::L) return false;
  bool has_en = false, has_an = false;
  for (char32_t c : label) {
    const Bidi b = unicode::props(c).bidi;
    switch (b) {
      case Bidi::R:
      case Bidi::AL:
      case Bidi::AN:
        if (!rtl) return false;
        if (b == Bidi::AN) has_an = true;
        break;
      case Bidi::L:
        if (rtl) return false;
        break;
      case Bidi::EN:
        has_en = true;
        break;
      case Bidi::ES:
      case Bidi::CS:
      case Bidi::ET:
      case Bidi::ON:
      case Bidi::BN:
      case Bidi::NSM:
        break;
      default:
        return false;
    }
  }
  if (rtl && has_en && has_an) return false;
  // Trailing nonspacing marks belong to the character before them, so that character decides the
  // ending.
  std::size_t end = label.size();
  while (end > 0 && unicode::props(label[end - 1]).bidi == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi last = unicode::props(label[end - 1]).bidi;
  if (rtl) return last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN;
  return last == Bidi::L || last == Bidi::EN;
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// Comparing lower case is enough, since mapping has already lowered ASCII letters.
bool starts_with_ace_prefix(std::u32string_view s) {
  return s.size() >= 4 && s[0] == 'x' && s[1] == 'n' && s[2] == '-' && s[3] == '-';
}

}  // namespace

// "Bücher.example" maps to "bücher.example" and comes back as "xn--bcher-kva.example". Empty
// labels are kept, so doubled and trailing dots survive.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
  }

  if (domain.size() > kMaxNonAsciiDomainBytes) return fail("host: too long");
  std::u32string input;
  utf8::decode(domain, input);
  std::u32string text;
  if (!map_and_normalize(input, text)) return fail("host: disallowed code point");

  // Labels are collected before any output because right-to-left text in the last one still binds
  // the first.
  std::vector<std::u32string> labels;
  bool bidi_domain = false;
  for (std::size_t pos = 0;;) {
    const std::size_t dot = text.find(U'.', pos);
    std::u32string_view label = std::u32string_view(text).substr(
        pos, dot == std::u32string::npos ? std::u32string::npos : dot - pos);
    std::u32string decoded;
    if (starts_with_ace_prefix(label)) {
      // A Punycode label must stand for something that needs it: "xn--abc-" decodes to plain "abc"
      // and is refused.
      if (!is_ascii(label) ||
          !punycode_decode(std::string(label.begin() + 4, label.end()), decoded) ||
          decoded.empty() || is_ascii(decoded) || starts_with_ace_prefix(decoded) ||
          decoded.find(U'.') != std::u32string::npos) {
        return fail("host: bad punycode label");
      }
      // An encoded capital "Ä" would map to "ä" and differ from what was decoded, so such a label
      // fails.
      std::u32string again;
      if (!map_and_normalize(decoded, again) || again != decoded)
        return fail("host: punycode label is not in mapped, normalized form");
      // From here `label` views `decoded`, which dies with this pass; `labels` therefore stores
      // copies.
      label = decoded;
    }
    if (!label.empty() && unicode::props(label[0]).mark)
      return fail("host: label starts with a combining mark");
    if (!joiners_ok(label)) return fail("host: misplaced joiner");
    if (has_rtl(label)) bidi_domain = true;
    labels.emplace_back(label);
    if (dot == std::u32string::npos) break;
    pos = dot + 1;
  }

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (bidi_domain && !bidi_ok(labels[i])) return fail("host: bidi rule violated");
    if (i > 0) out.push_back('.');
    if (is_ascii(labels[i])) {
      for (char32_t c : labels[i]) out.push_back(static_cast<char>(c));
    } else {
      out.append("xn--");
      if (!punycode_encode(labels[i], out)) return fail("host: label too long to encode");
    }
  }
  return out;
}

}  // namespace korvaset::base
