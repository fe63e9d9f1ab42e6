/*
 * Tests the URL parser in three ways: against the JSON conformance data, on odd and very large
 * hand-written input, and by reparsing serialized results of pseudo-random input. load_json
 * repairs the data text before parsing it; check_case then compares the components of a parsed
 * URL, while run_host_cases puts each host into an https URL and looks at what comes back. Both
 * report mismatches as text, so one run lists many failures. The data files are looked up under
 * KORVASET_TESTDATA, and a file that cannot be opened fails its test.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace korvaset::base {
namespace {

// The data files hold lone UTF-16 surrogates (as \uD900); a URL receives those as U+FFFD, and
// the JSON reader rejects them, so they are rewritten before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  const auto hex4 = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  // Every branch writes as many characters as it consumes, because a replacement escape is six
  // characters like the one it replaces. The output therefore fits this reservation.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const long v = hex4(i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      // Looks at the escape right after this one; past the end of the text hex4 gives -1, which
      // counts as no partner.
      const long low = hex4(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        // The pair takes twelve characters; the loop's own increment supplies the last step. The
        // other branches rely on the same split.
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 2);  // any escape, including an escaped backslash
      i += 1;
    }
  }
  return out;
}

// Gives a null value when the file cannot be opened, so callers must check is_array before
// trusting any counts. Malformed JSON throws from parse.
nlohmann::json load_json(const std::string& name) {
  std::ifstream in(std::string(KORVASET_TESTDATA) + "/whatwg-url-wpt/" + name);
  if (!in) return nlohmann::json();
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

std::string port_text(const Url& u) {
  return u.port ? std::to_string(*u.port) : std::string();
}

// Rebuilds the host component from its parts, since the port is held separately: a.test with port
// 81 gives "a.test:81", and without a port just the hostname.
std::string host_text(const Url& u) {
  return u.port ? u.hostname() + ":" + port_text(u) : u.hostname();
}

Result<Url> parse_with_optional_base(const std::string& input, const nlohmann::json& base) {
  if (base.is_null()) return parse_url(input);
  auto parsed_base = parse_url(base.get<std::string>());
  // A base that does not parse is the result of the whole case, so data that expects failure also
  // passes when the base is the bad part.
  if (!parsed_base) return parsed_base;
  return parse_url(input, &*parsed_base);
}

// Empty string when the case passes, else a description of the first mismatch.
std::string check_case(const nlohmann::json& t) {
  const std::string input = t.at("input").get<std::string>();
  // A missing "base" becomes null here and is treated like an explicit null, meaning no base.
  const auto url = parse_with_optional_base(input, t.value("base", nlohmann::json()));
  if (t.value("failure", false)) {
    return url ? "parsed as " + url->href() + " but should fail" : "";
  }
  if (!url) return "failed: " + url.error().message;
  // Reached only with a parsed URL. The actual values are gathered first so that the loop can
  // report the first mismatch by name.
  const std::pair<const char*, std::string> fields[] = {
      {"href", url->href()},       {"protocol", url->protocol()}, {"username", url->username},
      {"password", url->password}, {"host", host_text(*url)},     {"hostname", url->hostname()},
      {"port", port_text(*url)},   {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},       {"origin", url->origin()},
  };
  for (const auto& [name, actual] : fields) {
    // A component the case does not list is left unchecked instead of being compared with an empty
    // string.
    if (!t.contains(name)) continue;
    const auto expected = t.at(name).get<std::string>();
    if (expected != actual) {
      return std::string(name) + ": expected \"" + expected + "\", got \"" + actual + "\"";
    }
  }
  return "";
}

// dump quotes the strings and escapes control characters, so tabs and newlines in an input stay
// visible in the failure message.
std::string describe(const nlohmann::json& t) {
  std::string s = "input " + t.at("input").dump();
  if (t.contains("base") && !t.at("base").is_null()) s += " base " + t.at("base").dump();
  return s;
}

TEST(UrlConformance, AllUrlTestData) {
  const auto cases = load_json("urltestdata.json");
  ASSERT_TRUE(cases.is_array()) << "cannot read urltestdata.json under "
                                << KORVASET_TESTDATA;
  int total = 0, passed = 0;
  for (const auto& t : cases) {
    // Entries that are not objects carry no test and must not count towards the total.
    if (!t.is_object()) continue;
    ++total;
    const std::string problem = check_case(t);
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << describe(t) << ": " << problem;
    }
  }
  std::cout << "url conformance: " << passed << "/" << total << std::endl;
  // Guards against a cut-down data file: with few or no cases, passed would still equal total.
  EXPECT_GT(total, 800);
  EXPECT_EQ(passed, total);
}

// Host conversion data, checked the way a host reaches it in practice: inside an https URL.
struct HostRun {
  int total = 0, passed = 0;
  std::string failures;
};

HostRun run_host_cases(const nlohmann::json& cases) {
  HostRun run;
  for (const auto& t : cases) {
    if (!t.is_object()) continue;
    const std::string input = t.at("input").get<std::string>();
    // With an empty host the URL would have three slashes in a row. The parser skips the extra one
    // for https and would take "x" as the host, so such a case cannot be tested this way.
    if (input.empty()) continue;
    ++run.total;
    const auto url = parse_url("https://" + input + "/x");
    bool ok;
    // A null output means the conversion must fail, so the whole URL has to be refused.
    if (t.at("output").is_null()) {
      ok = !url;
    } else {
      const auto expected = t.at("output").get<std::string>();
      // The path and full href are compared too, which catches an input whose own delimiter ends
      // the host early and pushes the rest into the path.
      ok = url && url->hostname() == expected && url->pathname() == "/x" &&
           url->href() == "https://" + expected + "/x";
    }
    if (ok) {
      ++run.passed;
    } else if (run.failures.size() < 4000) {
      run.failures +=
          "  " + t.at("input").dump() + " -> " + (url ? url->hostname() : "failure") + "\n";
    }
  }
  return run;
}

TEST(UrlConformance, ToAsciiData) {
  const auto cases = load_json("toascii.json");
  // Needed because a null value iterates zero times, and 0 of 0 passed would look like success.
  ASSERT_TRUE(cases.is_array());
  const HostRun run = run_host_cases(cases);
  std::cout << "url toascii conformance: " << run.passed << "/" << run.total << std::endl;
  EXPECT_EQ(run.passed, run.total) << run.failures;
}

TEST(UrlConformance, IdnaTestV2Data) {
  const auto cases = load_json("IdnaTestV2.json");
  ASSERT_TRUE(cases.is_array());
  const HostRun run = run_host_cases(cases);
  std::cout << "url IdnaTestV2 conformance: " << run.passed << "/" << run.total << std::endl;
  EXPECT_EQ(run.passed, run.total) << run.failures;
}

}  // namespace
}  // namespace korvaset::base

namespace korvaset::base {
namespace {

using namespace std::string_literals;

// Input the conformance data cannot carry: raw invalid UTF-8, embedded NULs, the empty string.
// nullopt means the parse must fail.
struct OddInput {
  // A std::string, so that rows written with the s suffix keep their embedded NULs.
  std::string input;
  const char* base;
  std::optional<std::string> href;
};

TEST(UrlParse, OddInputGivesValueOrError) {
  // Each maximal invalid subpart becomes one U+FFFD, escaped as %EF%BF%BD: the cut-off E2 82 gives
  // one, the encoded surrogate ED A0 80 three. NULs are stripped at both ends of the input,
  // escaped inside a path and refused inside a host.
  const OddInput cases[] = {
      {"", nullptr, std::nullopt},
      {"", "https://a.test/b?c#d", "https://a.test/b?c"},
      {"\x01\x02 \t", nullptr, std::nullopt},
      {"https://a.test/\xFF\xFE", nullptr, "https://a.test/%EF%BF%BD%EF%BF%BD"},
      {"https://a.test/\xE2\x82", nullptr, "https://a.test/%EF%BF%BD"},  // truncated
      {"https://a.test/\xED\xA0\x80", nullptr, "https://a.test/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://a.test/?\xC0\xAF#\x80", nullptr, "https://a.test/?%EF%BF%BD%EF%BF%BD#%EF%BF%BD"},
      {"https://\xFF.test/", nullptr, std::nullopt},  // U+FFFD is no host code point
      {"https://%FF.test/", nullptr, std::nullopt},   // nor once percent-decoded
      {"sc://\xFF/", nullptr, "sc://%EF%BF%BD/"},
      {"https://a.test/x\0y"s, nullptr, "https://a.test/x%00y"},
      {"https://a\0b.test/"s, nullptr, std::nullopt},
      {"\0https://a.test/\0"s, nullptr, "https://a.test/"},  // stripped as C0 controls
      {"data:\0,x"s, nullptr, "data:%00,x"},
      {"https://a.test/#\0x\0"s, nullptr, "https://a.test/#%00x"},
      {"https://xn--ls8h.test/", nullptr, "https://xn--ls8h.test/"},
      {"https://\xF0\x9F\x92\xA9.test/", nullptr, "https://xn--ls8h.test/"},
  };
  for (const auto& c : cases) {
    // Declared outside the if so that the pointer passed to parse_url stays valid for the call.
    std::optional<Url> base;
    if (c.base) base = parse_url(c.base).value();
    const auto url = parse_url(c.input, base ? &*base : nullptr);
    if (!c.href) {
      // The streamed operands are evaluated only when the check fails, which is when url holds a
      // value. The error text below relies on the same thing the other way round.
      EXPECT_FALSE(url) << testing::PrintToString(c.input) << " parsed as " << url->href();
    } else {
      // Must be an ASSERT: the next check dereferences url.
      ASSERT_TRUE(url) << testing::PrintToString(c.input) << ": " << url.error().message;
      EXPECT_EQ(url->href(), *c.href) << testing::PrintToString(c.input);
    }
  }
}

TEST(UrlParse, MebibyteInputs) {
  const std::size_t n = 1 << 20;
  const std::string long_path = "https://a.test/" + std::string(n, 'a');
  auto url = parse_url(long_path);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), long_path);

  // Each "/x/.." cancels itself, and the final ".." leaves an empty last segment, hence the
  // trailing slash after "keep".
  std::string dots = "https://a.test/keep";
  while (dots.size() < n) dots += "/x/..";
  url = parse_url(dots);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://a.test/keep/");

  const std::string ascii_host = "https://" + std::string(n, 'a') + "/";
  url = parse_url(ascii_host);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname().size(), n);

  std::string wide_host = "https://";
  while (wide_host.size() < n) wide_host += "\xC3\xA9";  // é
  EXPECT_FALSE(parse_url(wide_host + "/"));  // far beyond any real host name; refused quickly

  // Leading and trailing C0 controls are stripped, so this is the empty string without a base. The
  // 0xFF input below has no scheme, which without a base is a failure too.
  EXPECT_FALSE(parse_url(std::string(n, '\0')));
  EXPECT_FALSE(parse_url(std::string(n, '\xFF')));

  const std::string at_signs = "https://" + std::string(n, '@') + "h/";
  url = parse_url(at_signs);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "h");
  // The last "@" ends the credentials. The n - 1 before it belong to the username, each escaped as
  // the three characters %40.
  EXPECT_EQ(url->username.size(), 3 * (n - 1));
}

}  // namespace
}  // namespace korvaset::base

namespace korvaset::base {
namespace {

// A serialized URL must parse back to itself; random input built from the characters the
// parser treats specially finds state combinations no hand-written case covers.
TEST(UrlParse, SerializationIsStable) {
  // Fragments that steer the parser: delimiters, plain and escaped dot segments, both drive-letter
  // forms, numeric host spellings, 65536 as the first number too large for a port, and broken
  // escapes and bytes.
  static const char* const kPieces[] = {"http:",
                                        "https:",
                                        "file:",
                                        "sc:",
                                        "blob:",
                                        "data:",
                                        "a+b-c.d:",
                                        "/",
                                        "//",
                                        "\\",
                                        "?",
                                        "#",
                                        ":",
                                        "@",
                                        ".",
                                        "..",
                                        "%2e",
                                        "%2E%2e",
                                        "%",
                                        "%41",
                                        "%zz",
                                        "[",
                                        "]",
                                        "::1",
                                        "1.2.3.4",
                                        "0x7f",
                                        "C:",
                                        "c|",
                                        "localhost",
                                        "xn--",
                                        "xn--ls8h",
                                        "a",
                                        "Z",
                                        "0",
                                        "8080",
                                        "65536",
                                        " ",
                                        "\t",
                                        "\x7f",
                                        "\xC3\xA9",
                                        "\xE2\x80\x8D",
                                        "\xEF\xBC\x8E",
                                        "\xF0\x9F\x92\xA9",
                                        "\xFF",
                                        "~",
                                        "'",
                                        "\"",
                                        "<",
                                        ">",
                                        "^",
                                        "`",
                                        "{",
                                        "|"};
  static const char* const kBases[] = {nullptr,          "https://u:p@h.test:81/a/b?q#f",
                                       "file:///C:/x/y", "sc://h/a/b",
                                       "about:blank",    "file://host/share/f"};
  std::vector<Url> bases;
  for (const char* b : kBases)
    if (b) bases.push_back(parse_url(b).value());

  // A fixed seed gives the same inputs on every run, so a failure can be reproduced. Adding a
  // piece or a call to next changes the inputs that follow.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after very few steps, so they are dropped before the
    // remainder is taken. The result lies in 0 to bound - 1.
    return (seed >> 8) % bound;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const std::uint32_t pieces = 1 + next(12);
    for (std::uint32_t k = 0; k < pieces; ++k) input += kPieces[next(std::size(kPieces))];
    // Zero stands for no base and the other values are shifted by one: with five bases, next(6)
    // gives 0 to 5 and 5 picks bases[4].
    const std::uint32_t b = next(static_cast<std::uint32_t>(bases.size() + 1));
    const auto url = parse_url(input, b == 0 ? nullptr : &bases[b - 1]);
    if (!url) continue;
    ++parsed;
    const std::string href = url->href();
    // Parsed without a base on purpose, because a serialized URL has to stand on its own.
    const auto again = parse_url(href);
    ASSERT_TRUE(again) << testing::PrintToString(input) << " gave " << href
                       << " which does not parse: " << again.error().message;
    ASSERT_EQ(again->href(), href) << testing::PrintToString(input);
  }
  // Keeps the test from passing emptily if the parser began to refuse nearly everything.
  EXPECT_GT(parsed, 5000);
}

}  // namespace
}  // namespace korvaset::base
