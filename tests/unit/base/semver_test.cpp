/*
 * Checks version parsing and ordering, first against shared lists of cases and then with cases
 * written here. Text is parsed into core numbers, pre-release and build identifiers, and the
 * ordering works on those parsed values. Unlike plain semantic version precedence, build metadata
 * takes part in the order, as a last tie-break. That makes the order total, which the sorting test
 * relies on.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace korvaset::base {
namespace {

// A function that returns a value cannot use the fatal assertions, so a missing file is recorded
// as a failure and gives an empty array. The callers' size checks then stop the test.
nlohmann::json load_shared(const char* name) {
  std::ifstream in(std::string(KORVASET_TESTDATA) + "/semver/" + name);
  EXPECT_TRUE(in) << "missing test data " << name;
  if (!in) return nlohmann::json::array();
  return nlohmann::json::parse(in);
}

// Records a parse failure with its message and carries on with a default Version, so the caller
// always has something to compare.
Version must_parse(std::string_view s) {
  auto v = parse_version(s);
  EXPECT_TRUE(v) << s << ": " << (v ? "" : v.error().message);
  return v.value_or(Version{});
}

// Turns an ordering into -1, 0 or 1, the form used for the expected results.
int sign(std::strong_ordering o) {
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

TEST(SemverCorpus, ValidityMatchesSharedList) {
  auto cases = load_shared("semver_validity.json");
  // An empty or cut-down list would let the loop pass without testing much.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    auto text = c.at("v").get<std::string>();
    // Entries with a note are valid by the grammar but exceed 64-bit core parts, which we
    // reject on purpose.
    bool expect_valid = c.at("valid").get<bool>() && !c.contains("note");
    auto v = parse_version(text);
    EXPECT_EQ(v.has_value(), expect_valid) << text;
    if (v) {
      EXPECT_EQ(v->text(), text) << "canonical text must round-trip";
    }
  }
}

TEST(SemverCorpus, PrecedenceMatchesSharedList) {
  auto cases = load_shared("semver_precedence.json");
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    auto a = must_parse(c.at("a").get<std::string>());
    auto b = must_parse(c.at("b").get<std::string>());
    int want = c.at("cmp").get<int>();
    EXPECT_EQ(sign(compare(a, b)), want) << a.text() << " vs " << b.text();
    // The operators must agree with compare, since sorting uses "<" and not compare directly.
    EXPECT_EQ(a == b, want == 0) << a.text() << " vs " << b.text();
    EXPECT_EQ(a < b, want < 0) << a.text() << " vs " << b.text();
  }
}

// Only the first "-" before any "+" opens the pre-release, so "x-y" stays one identifier. Build
// identifiers may have leading zeros and are kept as text, hence "007".
TEST(SemverParse, Fields) {
  auto v = must_parse("1.22.333-rc.1.x-y+build.007.z");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 333u);
  EXPECT_EQ(v.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "007", "z"}));

  auto max = must_parse("18446744073709551615.0.18446744073709551615");
  EXPECT_EQ(max.major, UINT64_MAX);
  EXPECT_EQ(max.patch, UINT64_MAX);
  // "-" inside build metadata must not be taken as the start of a pre-release.
  auto b = must_parse("1.0.0+a-b");
  EXPECT_TRUE(b.pre.empty());
  EXPECT_EQ(b.build, std::vector<std::string>{"a-b"});
}

// A numeric pre-release identifier may not have a leading zero, so "01" fails here although build
// metadata allows it. The last entry states its length of 6 to keep the NUL, which would otherwise
// be cut off and leave a valid version.
TEST(SemverParse, Rejects) {
  const std::string_view bad[] = {
      "",
      "v1.0.0",
      "V1.0.0",
      "=1.0.0",
      " 1.0.0",
      "1.0.0 ",
      "1.0.0\n",
      "1. 0.0",
      "1.0",
      "1.0.0.0",
      "1..0",
      ".1.0.0",
      "1.0.0-",
      "1.0.0+",
      "1.0.0-+b",
      "1.0.0-a.",
      "1.0.0+a..b",
      "1.0.0-01",
      "1.0.0-a.00",
      "1.0.0-a_b",
      "1.0.0+a+b",
      "00.0.0",
      "1.0.-1",
      "18446744073709551616.0.0",  // one past uint64
      "0.99999999999999999999.0",
      "1.0.0-\xC3\xA9",  // non-ASCII letter
      std::string_view("1.0.0\0", 6),
  };
  for (auto s : bad) EXPECT_FALSE(parse_version(s)) << '"' << s << '"';
}

TEST(SemverParse, HugeAndBinaryInputIsAnErrorNotACrash) {
  const std::string mib(1 << 20, '1');
  EXPECT_FALSE(parse_version(mib));
  // Grammatically a valid version; the length cap refuses it.
  EXPECT_FALSE(parse_version("1.0.0-" + std::string(1 << 20, 'a')));
  // The prefix "1.0.0-" takes 6 characters, so this text is exactly as long as the limit allows
  // and the next one is a single character over.
  EXPECT_TRUE(parse_version("1.0.0-" + std::string(kMaxVersionLength - 6, 'a')));
  EXPECT_FALSE(parse_version("1.0.0-" + std::string(kMaxVersionLength - 5, 'a')));
  EXPECT_FALSE(parse_version("\xFF\xFE\x31\x2E\x30\x2E\x30"));
  EXPECT_FALSE(parse_version("1.0.0-\x80\x81"));
}

// A whole run of leading "v" goes, not just one, and removal stops at the first other character:
// "vV0.2.0" keeps its capital. The result is not checked as a version, so "v" alone gives an empty
// string.
TEST(SemverStripV, RemovesOnlyLowerCaseVPrefix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"v0.2.0", "0.2.0"},
      {"vv0.2.0", "0.2.0"},
      {"0.2.0", "0.2.0"},
      {"V0.2.0", "V0.2.0"},
      {"vV0.2.0", "V0.2.0"},
      {"v", ""},
      {"", ""},
      {"0.2.0v", "0.2.0v"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(strip_v(in), want) << in;
  EXPECT_TRUE(parse_version(strip_v("vv0.2.0")));
  EXPECT_FALSE(parse_version(strip_v("V0.2.0")));
}

// Cases the conformance corpus leaves out: build-metadata tie-breaks and numbers beyond 64 bits.
TEST(SemverCompare, TotalOrderIncludingBuild) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Core, pre-release and build decide in that order, and a version without build metadata comes
  // before the same one with it. All-digit identifiers compare by value at any length: "9" is
  // below "010" because 9 is less than 10. Only equal values such as "1" and "01" fall back to
  // length.
  const Case cases[] = {
      {"0.1.0+2", "0.1.0", 1},
      {"0.1.0-beta", "0.1.0", -1},
      {"0.1.0+1", "0.1.0", 1},
      {"0.1.0-beta+9", "0.1.0", -1},  // build never outweighs pre-release
      {"0.1.0+zzz", "0.1.1", -1},     // nor the core
      {"1.0.0+1", "1.0.0+01", -1},    // same value: the shorter digit string first
      {"1.0.0+0", "1.0.0+00", -1},
      {"1.0.0+1", "1.0.0+001", -1},
      {"1.0.0+2", "1.0.0+10", -1},  // numerically, not by bytes
      {"1.0.0+9", "1.0.0+010", -1},
      {"1.0.0+99999999999999999999", "1.0.0+100000000000000000000", -1},
      {"1.0.0+9", "1.0.0+a", -1},  // all-digit below non-digit
      {"1.0.0+9", "1.0.0+-", -1},
      {"1.0.0+1a", "1.0.0+1b", -1},
      {"1.0.0+B", "1.0.0+a", -1},  // ASCII byte order
      {"1.0.0+a", "1.0.0+a.0", -1},
      {"1.0.0+a.b", "1.0.0+a.b", 0},
      {"1.0.0-18446744073709551616", "1.0.0-18446744073709551615", 1},
      {"1.0.0-99999999999999999999", "1.0.0-a", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.1+build", -1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = must_parse(c.a), b = must_parse(c.b);
    EXPECT_EQ(sign(compare(a, b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, otherwise sorting would depend on which side a
    // version stands.
    EXPECT_EQ(sign(compare(b, a)), -c.want) << c.b << " vs " << c.a;
    EXPECT_EQ(a == b, c.want == 0) << c.a << " vs " << c.b;
  }
}

// Sorting must work on any input order, which holds only if the order is total and
// transitive; a sorted list must then be strictly increasing.
TEST(SemverCompare, SortsShuffledListIntoStrictOrder) {
  const std::vector<std::string> ordered = {
      "0.0.0-0",    "0.0.0-0+0",    "0.0.0-1",       "0.0.0-a",       "0.0.0",
      "0.0.0+1",    "0.0.0+01",     "0.0.0+2",       "0.0.0+a",       "0.0.0+a.1",
      "0.0.1-rc.1", "0.0.1",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0-rc.1+build.1",
      "1.0.0",      "1.0.0+build",  "2.0.0",         "10.0.0",
  };
  std::vector<Version> versions;
  for (const auto& s : ordered) versions.push_back(must_parse(s));
  // A fixed seed repeats the same shuffles on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    auto shuffled = versions;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end());
    // Comparing the text rather than using "==" exposes a misplaced version even if equality
    // itself were wrong.
    for (std::size_t i = 0; i < ordered.size(); ++i) ASSERT_EQ(shuffled[i].text(), ordered[i]);
  }
  // Neighbours must be strictly less, so no two entries count as equal and the expected order is
  // the only possible one.
  for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
    EXPECT_LT(versions[i], versions[i + 1]) << ordered[i] << " vs " << ordered[i + 1];
  }
}

}  // namespace
}  // namespace korvaset::base
