#include "base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace korvaset::base {
namespace {

// The conformance files are groups of {tests:[{data, valid}]}; only string data is about syntax.
std::vector<std::pair<std::string, bool>> load_shared(const char* name) {
  std::ifstream in(std::string(KORVASET_TESTDATA) + "/rfc3339-datetime/" + name);
  EXPECT_TRUE(in) << "missing test data " << name;
  std::vector<std::pair<std::string, bool>> out;
  if (!in) return out;
  for (const auto& group : nlohmann::json::parse(in)) {
    for (const auto& t : group.at("tests")) {
      if (t.at("data").is_string()) out.emplace_back(t.at("data"), t.at("valid"));
    }
  }
  return out;
}

TEST(Rfc3339Corpus, DateTimeCases) {
  auto cases = load_shared("date-time.json");
  ASSERT_GT(cases.size(), 20u);
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(parse_rfc3339(text).has_value(), valid) << '"' << text << '"';
  }
}

// full-date cases, completed to a date-time with a time that cannot make them invalid.
TEST(Rfc3339Corpus, FullDateCases) {
  auto cases = load_shared("date.json");
  ASSERT_GT(cases.size(), 70u);
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(parse_rfc3339(text + "T12:00:00Z").has_value(), valid) << '"' << text << '"';
  }
}

// full-time cases. Leap seconds are tied to month ends, so a time is valid when it is valid on
// the last day of a month or on the first day of the next (a positive offset moves the UTC
// time to the previous day).
TEST(Rfc3339Corpus, FullTimeCases) {
  auto cases = load_shared("time.json");
  ASSERT_GT(cases.size(), 40u);
  for (const auto& [text, valid] : cases) {
    bool ok = parse_rfc3339("1998-12-31T" + text).has_value() ||
              parse_rfc3339("1999-01-01T" + text).has_value();
    EXPECT_EQ(ok, valid) << '"' << text << '"';
  }
}

TEST(Rfc3339Parse, FieldsAndUnixSeconds) {
  struct Case {
    std::string_view text;
    DateTime want;
    std::int64_t unix_seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", {1970, 1, 1, 0, 0, 0, 0, 0}, 0},
      {"1969-12-31T23:59:59Z", {1969, 12, 31, 23, 59, 59, 0, 0}, -1},
      {"1985-04-12T23:20:50.52Z", {1985, 4, 12, 23, 20, 50, 520000000, 0}, 482196050},
      {"1996-12-19T16:39:57-08:00", {1996, 12, 19, 16, 39, 57, 0, -480}, 851042397},
      {"1937-01-01T12:00:27.87+00:20", {1937, 1, 1, 12, 0, 27, 870000000, 20}, -1041337173},
      {"2000-02-29t12:00:00+05:30", {2000, 2, 29, 12, 0, 0, 0, 330}, 951805800},
      {"1600-03-01T00:00:00z", {1600, 3, 1, 0, 0, 0, 0, 0}, -11670912000},
      {"0000-01-01T00:00:00Z", {0, 1, 1, 0, 0, 0, 0, 0}, -62167219200},
      {"0001-01-01T00:00:00-00:00", {1, 1, 1, 0, 0, 0, 0, 0}, -62135596800},
      {"9999-12-31T23:59:59.999999999+00:00",
       {9999, 12, 31, 23, 59, 59, 999999999, 0},
       253402300799},
      {"2024-06-01T00:00:00+23:59", {2024, 6, 1, 0, 0, 0, 0, 1439}, 1717200000 - 1439 * 60},
      {"2024-06-01T00:00:00-23:59", {2024, 6, 1, 0, 0, 0, 0, -1439}, 1717200000 + 1439 * 60},
      // Fractions: one digit scales up, digits past the ninth are dropped without rounding.
      {"2024-06-01T00:00:00.1Z", {2024, 6, 1, 0, 0, 0, 100000000, 0}, 1717200000},
      {"2024-06-01T00:00:00.000000001Z", {2024, 6, 1, 0, 0, 0, 1, 0}, 1717200000},
      {"2024-06-01T00:00:00.9999999999999Z", {2024, 6, 1, 0, 0, 0, 999999999, 0}, 1717200000},
      // A leap second is the same Unix second as the midnight after it.
      {"1990-12-31T23:59:60Z", {1990, 12, 31, 23, 59, 60, 0, 0}, 662688000},
      {"1991-01-01T00:00:00Z", {1991, 1, 1, 0, 0, 0, 0, 0}, 662688000},
      {"2016-12-31T00:29:60-23:30", {2016, 12, 31, 0, 29, 60, 0, -1410}, 1483228800},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    const auto& d = *r;
    const auto& w = c.want;
    EXPECT_EQ(std::tie(d.year, d.month, d.day, d.hour, d.minute, d.second),
              std::tie(w.year, w.month, w.day, w.hour, w.minute, w.second))
        << c.text;
    EXPECT_EQ(d.nanosecond, w.nanosecond) << c.text;
    EXPECT_EQ(d.offset_minutes, w.offset_minutes) << c.text;
    EXPECT_EQ(d.unix_seconds(), c.unix_seconds) << c.text;
  }
}

TEST(Rfc3339Parse, CalendarAndClockLimits) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"2000-02-29T00:00:00Z", true},   // divisible by 400
      {"1900-02-29T00:00:00Z", false},  // divisible by 100 only
      {"2100-02-29T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2024-02-29T00:00:00Z", true},
      {"2024-02-30T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-13-10T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T23:60:00Z", false},
      {"2024-01-01T23:59:61Z", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+23:60", false},
      {"2024-01-01T00:00:00+23:59", true},
      {"2024-01-01T00:00:00-0800", false},
      {"2024-01-01T00:00:00+8:00", false},
      {"2024-01-01T00:00:00", false},  // no offset
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00,5Z", false},
      {"2024-01-01T00:00Z", false},
      {"2024-01-01 00:00:00Z", false},  // space separator is not accepted
      {"2024-01-01_00:00:00Z", false},
      {"2024-01-01T00:00:00ZZ", false},
      {"2024-01-01T00:00:00Z ", false},
      {"2024-01-01T00:00:00UTC", false},
      {"2024-1-01T00:00:00Z", false},
      // Leap seconds: only 23:59:60 UTC on the last day of a month.
      {"1998-06-30T23:59:60Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2024-02-29T23:59:60Z", true},  // month end in a leap year
      {"2023-02-28T23:59:60Z", true},
      {"2024-02-28T23:59:60Z", false},  // not the end of February in a leap year
      {"1998-06-15T23:59:60Z", false},
      {"1998-12-31T23:59:60.999Z", true},
      {"1999-01-01T00:59:60+01:00", true},   // UTC: 1998-12-31T23:59:60
      {"1999-01-02T00:59:60+01:00", false},  // UTC: 1999-01-01T23:59:60
      {"2015-06-30T19:59:60-04:00", true},
      {"2015-07-01T19:59:60-04:00", false},
      {"2017-01-01T23:29:60+23:30", true},  // UTC: 2016-12-31T23:59:60
      {"2016-12-30T00:29:60-23:30", false},
      {"2016-12-31T23:59:60+00:01", false},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text << (r ? "" : ": " + r.error().message);
  }
}

TEST(Rfc3339Parse, HostileInputIsAnError) {
  const std::string fraction_mib = "2024-01-01T00:00:00." + std::string(1 << 20, '1') + "Z";
  const std::string inputs[] = {
      "",
      std::string(1 << 20, '9'),
      fraction_mib,
      "\xFF\xFE\x32\x00\x30\x00",
      "2024-01-01T00:00:00\xC0\x80",
      "2024-01-01T00:00:00Z\xFF",
      std::string("2024-01-01T00:00:00Z\0", 21),
      "2024-01-0\xD9\xA1T00:00:00Z",  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& s : inputs) {
    auto r = parse_rfc3339(s);
    ASSERT_FALSE(r) << s.substr(0, 40);
    EXPECT_FALSE(r.error().message.empty());
  }
  // The length cap is just above anything a producer writes.
  const std::string longest = "2024-01-01T00:00:00." + std::string(38, '1') + "+00:00";
  ASSERT_EQ(longest.size(), kMaxRfc3339Length);
  EXPECT_TRUE(parse_rfc3339(longest));
  EXPECT_FALSE(parse_rfc3339("2024-01-01T00:00:00." + std::string(39, '1') + "+00:00"));
}

}  // namespace
}  // namespace korvaset::base
