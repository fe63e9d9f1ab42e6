/*
 * Checks the small JSON record that remembers a failed update and whether the user is still owed a
 * notice about it. Parsing accepts damaged text and falls back to the empty state, writing gives
 * one fixed form that parses back to the same state, and is_failed_version compares the record
 * with an offered version. Loading and storing go through the callbacks of UpdateStateFiles, which
 * the last test backs with a map, so no real file is touched.
 */
#include "updater/update_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvaset::updater {
namespace {

// Builds a version for the tables. ASSERT_TRUE cannot be used in a function that returns a value,
// so a bad text is reported by EXPECT_TRUE and the default version stands in, which avoids
// dereferencing an empty result.
base::Version v(std::string_view text) {
  auto parsed = base::parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(base::Version{});
}

TEST(UpdateStateFile, TolerantParse) {
  struct Case {
    const char* text;
    std::optional<const char*> failed;
    bool notice;
  };
  // The two keys are judged separately: "0.2" is no full version and is dropped, yet noticePending
  // beside it still counts. Broken syntax loses both, as in the row cut off after "tr", where the
  // complete failedVersion is not kept. A leading v is accepted but does not come back in text().
  const Case cases[] = {
      {R"({"failedVersion": "0.2.0", "noticePending": true})", "0.2.0", true},
      {R"({"failedVersion": "0.2.0"})", "0.2.0", false},
      {R"({"noticePending": true})", std::nullopt, true},
      {R"({"failedVersion": "v0.3.0-rc.1+b.7", "noticePending": false})", "0.3.0-rc.1+b.7",
       false},
      // Foreign keys are read past; keys of the wrong type count as absent.
      {R"({"failedVersion": "0.2.0", "x": [1, {"y": null}], "noticePending": true})", "0.2.0",
       true},
      {R"({"failedVersion": 2, "noticePending": "true"})", std::nullopt, false},
      {R"({"failedVersion": "0.2", "noticePending": true})", std::nullopt, true},
      {R"({"FailedVersion": "0.2.0", "noticepending": true})", std::nullopt, false},
      // Anything that is no JSON object is the empty state.
      {"", std::nullopt, false},
      {"null", std::nullopt, false},
      {R"(["0.2.0", true])", std::nullopt, false},
      {R"({"failedVersion": "0.2.0", "noticePending": tr)", std::nullopt, false},
      {"\xEF\xBB\xBF\xFF\xFE garbage", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The ASSERT below ends the whole test, not just this row, so the trace is what tells which
    // input was at fault.
    SCOPED_TRACE(c.text);
    const UpdateState state = parse_update_state(c.text);
    ASSERT_EQ(state.failed_version.has_value(), c.failed.has_value());
    if (c.failed) {
      EXPECT_EQ(state.failed_version->text(), *c.failed);
    }
    EXPECT_EQ(state.notice_pending, c.notice);
  }
  // A file far larger than any of ours is not even parsed.
  const std::string huge = R"({"failedVersion": "0.2.0", "pad": ")" + std::string(70000, 'x') +
                           R"(", "noticePending": true})";
  // The text is valid JSON and would give 0.2.0 with a notice if it were parsed, so the empty
  // state can only come from its size.
  EXPECT_EQ(parse_update_state(huge), UpdateState{});
}

// The written form is compared byte for byte: no spaces, failedVersion first, a false
// noticePending left out, and a newline at the end.
TEST(UpdateStateFile, WrittenFormReadsBackAndKeepsForeignKeysOut) {
  struct Case {
    UpdateState state;
    const char* text;
  };
  const Case cases[] = {
      {{}, "{}\n"},
      {{v("0.2.0"), true}, R"({"failedVersion":"0.2.0","noticePending":true})"
                           "\n"},
      {{v("1.0.0-beta.2+sha.5"), false}, R"({"failedVersion":"1.0.0-beta.2+sha.5"})"
                                         "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_update_state(c.state), c.text);
    EXPECT_EQ(parse_update_state(serialize_update_state(c.state)), c.state);
  }
  // Key order and extra keys of the input do not survive a round trip, so rewriting a file brings
  // it to the fixed form.
  EXPECT_EQ(serialize_update_state(parse_update_state(
                R"({"noticePending": true, "failedVersion": "0.2.0", "extra": 1})")),
            R"({"failedVersion":"0.2.0","noticePending":true})"
            "\n");
}

// The match is on the full version, not on precedence. Semantic versioning ranks 0.2.0+b.1 equal
// to 0.2.0, yet it is not skipped here, so a rebuilt release can still be offered. Lower versions
// are not skipped either.
TEST(UpdateStateFile, OnlyExactlyTheFailedVersionIsSkipped) {
  const UpdateState state{v("0.2.0"), false};
  struct Case {
    const char* offered;
    bool skipped;
  };
  const Case cases[] = {{"0.2.0", true},        {"0.2.1", false},     {"0.3.0", false},
                        {"0.2.0-rc.1", false},  {"0.2.0+b.1", false}, {"0.1.9", false},
                        {"1.2.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(is_failed_version(state, v(c.offered)), c.skipped);
  }
  EXPECT_FALSE(is_failed_version(UpdateState{}, v("0.2.0")));
}

TEST(UpdateStateFile, GuardRecordsTheFailureThroughTheFiles) {
  // Stands in for the file system, keyed by path. The callbacks hold references to these three
  // locals, so they must live as long as files is used.
  std::map<std::string, std::string> disk;
  int replaced = 0;
  bool refuse = false;
  UpdateStateFiles files;
  files.read = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    const auto it = disk.find(p.string());
    if (it == disk.end()) return std::nullopt;
    return it->second;
  };
  files.replace = [&](const std::filesystem::path& p, std::string_view text) -> Result<void> {
    // Refusing comes before the counter and the map are touched, so a failed replace leaves the
    // old content in place.
    if (refuse) return fail("read-only");
    ++replaced;
    disk[p.string()] = std::string(text);
    return {};
  };
  const auto file = update_state_file("/home/ayse/.local/share", "com.korvaset.masaustu");
  EXPECT_EQ(file, "/home/ayse/.local/share/com.korvaset.masaustu-update/update-state.json");

  // Nothing there yet: the empty state.
  EXPECT_EQ(load_update_state(file, files), UpdateState{});
  // An older failure is replaced by the new one, and the notice is owed.
  disk[file.string()] = R"({"failedVersion": "0.1.5"})";
  // Loads 0.1.5 with no notice, turns it into 0.2.0 with the notice set, and stores that; the next
  // two checks show that it took a single replace.
  ASSERT_TRUE(store_update_state(file, with_failed_update(load_update_state(file, files),
                                                          v("0.2.0")),
                                 files));
  EXPECT_EQ(load_update_state(file, files), (UpdateState{v("0.2.0"), true}));
  EXPECT_EQ(replaced, 1);
  refuse = true;
  EXPECT_FALSE(store_update_state(file, UpdateState{}, files));
  // With an UpdateStateFiles left as constructed, storing fails and loading gives the empty state,
  // although the map still holds 0.2.0 under this path.
  EXPECT_FALSE(store_update_state(file, UpdateState{}, UpdateStateFiles{}));
  EXPECT_EQ(load_update_state(file, UpdateStateFiles{}), UpdateState{});
}

}  // namespace
}  // namespace korvaset::updater
