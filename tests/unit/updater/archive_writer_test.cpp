/*
 * Runs extract_stored_zip_with against a writer that keeps a log instead of touching a disk, to
 * pin down which calls a writer receives and in what order. Archives are built in memory and
 * passed in together with a callback that supplies the writer; the log is then compared line by
 * line. Other tests check that a refused archive does not reach that callback. The last test asks
 * installers_in_stored_zip for the same verdicts with no writer at all.
 */
#include "updater/archive_writer.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/archive.hpp"

namespace korvaset::updater {
namespace {

struct Entry {
  std::string name;
  std::string data;
  bool directory = false;
};

// A stored archive built in memory by libzip.
std::vector<unsigned char> make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Opening the archive hands one reference to libzip, which zip_close gives up. This second one
  // keeps the buffer alive so that the finished bytes can be read from it below.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const auto& e : entries) {
    if (e.directory) {
      EXPECT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // libzip reads these bytes when the archive is closed and does not copy them here, so
    // `entries` has to outlive the zip_close call.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0);
    // Left to its default, libzip may deflate the data, and the extraction accepts stored entries
    // only.
    EXPECT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0), 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  std::vector<unsigned char> out;
  EXPECT_EQ(zip_source_open(buffer), 0);
  // The size is found by seeking to the end and asking for the position; the second seek goes back
  // to the start for the read.
  zip_source_seek(buffer, 0, SEEK_END);
  out.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  EXPECT_EQ(zip_source_read(buffer, out.data(), out.size()), static_cast<zip_int64_t>(out.size()));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// Records every call as one line; the call whose line equals `fail_at` fails.
class RecordingWriter final : public ArchiveWriter {
 public:
  // The log is held by reference because the writer itself is handed over to the extraction, and
  // the test reads the calls after it has returned.
  RecordingWriter(std::vector<std::string>& calls, std::optional<std::string> fail_at)
      : calls_(calls), fail_at_(std::move(fail_at)) {}

  UpdateResult<void> make_directory(const std::string& path) override {
    return record("dir " + path);
  }
  UpdateResult<void> create_file(const std::string& path) override {
    return record("file " + path);
  }
  UpdateResult<void> write_chunk(std::span<const char> data) override {
    return record("write " + std::string(data.begin(), data.end()));
  }
  UpdateResult<void> finish_file() override { return record("finish"); }
  // Rollback returns nothing and so cannot be made to fail; it is logged without passing through
  // record().
  void rollback() override { calls_.push_back("rollback"); }

 private:
  UpdateResult<void> record(std::string call) {
    // Logging comes before the comparison, so the refused call is itself part of the log. With no
    // `fail_at` the comparison is false for every call.
    calls_.push_back(call);
    if (call == fail_at_) return update_fail(UpdateErrorKind::io, "refused: " + call);
    return {};
  }
  std::vector<std::string>& calls_;
  std::optional<std::string> fail_at_;
};

// The explicit "lib/" comes after a file that already needed that folder, so it must not lead to a
// second "dir lib". The first name mixes both separators, which must come out as one form.
const std::vector<Entry> kPackage = {
    {.name = "lib\\x/y.dll", .data = "dll"},
    {.name = "setup.exe", .data = "MZ"},
    {.name = "lib/", .directory = true},
    {.name = "docs/", .directory = true},
};

// Each directory before anything in it and only once, so a writer creates one level at a time.
const std::vector<std::string> kCalls = {
    "dir lib",        "dir lib/x", "file lib/x/y.dll", "write dll", "finish",
    "file setup.exe", "write MZ",  "finish",           "dir docs",
};

TEST(ArchiveWriterContract, DirectoriesComeFirstAndOnce) {
  const auto zip = make_zip(kPackage);
  std::vector<std::string> calls;
  const auto r =
      extract_stored_zip_with(zip, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
        return std::make_unique<RecordingWriter>(calls, std::nullopt);
      });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(calls, kCalls);
}

TEST(ArchiveWriterContract, AnyFailedStepStopsAndRollsBack) {
  const auto zip = make_zip(kPackage);
  // The loop covers each kind of call and both levels of a nested folder, so that a failure is
  // tried early, in the middle and at the very last call.
  for (const std::string fail_at : {"dir lib", "dir lib/x", "file lib/x/y.dll", "write dll",
                                    "finish", "file setup.exe", "dir docs"}) {
    std::vector<std::string> calls;
    const auto r =
        extract_stored_zip_with(zip, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
          return std::make_unique<RecordingWriter>(calls, fail_at);
        });
    ASSERT_FALSE(r) << fail_at;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::io) << fail_at;
    // The writer's own error has to arrive unchanged, not replaced by a general one.
    EXPECT_EQ(r.error().message, "refused: " + fail_at);
    // The expected log is kCalls up to and including the refused call. "finish" occurs twice and
    // the search takes the first, so that case expects five calls and then the rollback.
    auto expected = std::vector<std::string>(kCalls.begin(),
                                             std::find(kCalls.begin(), kCalls.end(), fail_at) + 1);
    expected.push_back("rollback");
    EXPECT_EQ(calls, expected) << fail_at;
  }
}

TEST(ArchiveWriterContract, RefusedArchiveNeverOpensTheWriter) {
  // The offending entry is the second, so the whole list has to be checked before a writer is
  // asked for.
  const auto zip =
      make_zip({{.name = "setup.exe", .data = "MZ"}, {.name = "CON.exe", .data = "x"}});
  bool opened = false;
  const auto r =
      extract_stored_zip_with(zip, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
        opened = true;
        // An io error here would differ from the expected unsafe_entry, so a call to this lambda
        // is noticed twice.
        return update_fail(UpdateErrorKind::io, "should not be asked");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::unsafe_entry);
  EXPECT_FALSE(opened);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Checking names costs time in proportion to their length; past the limits a name is refused
// before anything is opened. The first case once cost seconds and more than a gigabyte: every
// prefix of the name was kept as a string of its own.
TEST(ArchiveWriterContract, OverlongAndOverdeepNamesAreRefusedBeforeTheWriterOpens) {
  const std::string slashes = repeat("a/", 32767);  // 65534 bytes, the most a ZIP name holds
  // Exactly kMaxEntryDepth components, the deepest name that is still accepted.
  const std::string deepest = repeat("d/", kMaxEntryDepth - 1) + "f";
  struct Case {
    std::vector<Entry> entries;
    bool accepted;
  };
  // The one-letter prefixes make 65535 bytes, the top of the format's 16-bit length field, and
  // keep the four names distinct. A directory's trailing slash adds no level, so kMaxEntryDepth
  // repeats of "d/" just fit.
  const std::vector<Case> cases = {
      {{{.name = slashes}}, false},
      {{{.name = "b" + slashes},
        {.name = "c" + slashes},
        {.name = "d" + slashes},
        {.name = "e" + slashes}},
       false},
      {{{.name = std::string(kMaxEntryNameBytes, 'x')}}, true},
      {{{.name = std::string(kMaxEntryNameBytes + 1, 'x')}}, false},
      {{{.name = deepest}}, true},
      {{{.name = "d/" + deepest}}, false},
      {{{.name = repeat("d/", kMaxEntryDepth), .directory = true}}, true},
      {{{.name = repeat("d/", kMaxEntryDepth + 1), .directory = true}}, false},
      // Depth counts after "..": this name climbs back to 31 levels.
      {{{.name = repeat("d/", 40) + repeat("../", 10) + "f"}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases have no names of their own, so a failure is identified by its index.
    SCOPED_TRACE(i);
    const auto zip = make_zip(cases[i].entries);
    std::vector<std::string> calls;
    bool opened = false;
    const auto r =
        extract_stored_zip_with(zip, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
          opened = true;
          return std::make_unique<RecordingWriter>(calls, std::nullopt);
        });
    EXPECT_EQ(r.has_value(), cases[i].accepted) << (r ? "" : r.error().message);
    // Checked both ways: an accepted archive must open the writer, and a refused one must not.
    EXPECT_EQ(opened, cases[i].accepted);
    if (!r) {
      EXPECT_EQ(r.error().kind, UpdateErrorKind::unsafe_entry);
      // The message may not repeat an overlong name in full, or its size would be set by the
      // archive.
      EXPECT_LT(r.error().message.size(), 2 * kMaxEntryNameBytes);
    }
  }
}

// The checks of an extraction without a disk, for korvaset-release: what find_installer may
// pick, or the error the updater would meet.
TEST(InstallersInStoredZip, TopLevelInstallersOrTheExtractionsError) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> installers;  // empty: fails with `kind`
    UpdateErrorKind kind = UpdateErrorKind::no_installer;
  };
  // An empty list stands for a failure. A package without a usable installer is an error and not
  // an empty result, and a bad entry is reported even when a good installer comes before it.
  const std::vector<Case> cases = {
      {"the usual package", kPackage, {"setup.exe"}},
      {"two, in archive order",
       {{.name = "b.msi", .data = "x"},
        {.name = "readme.txt", .data = "r"},
        {.name = "a.exe", .data = "y"}},
       {"b.msi", "a.exe"}},
      {"only below the top", {{.name = "bin/setup.exe", .data = "MZ"}}, {}},
      {"upper-case extension", {{.name = "Setup.EXE", .data = "MZ"}}, {}},
      {"a bare extension is no name", {{.name = ".exe", .data = "MZ"}}, {}},
      {"a directory named like one", {{.name = "setup.exe/", .directory = true}}, {}},
      {"an unsafe entry first",
       {{.name = "setup.exe", .data = "MZ"}, {.name = "../x.exe", .data = "x"}},
       {},
       UpdateErrorKind::unsafe_entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = installers_in_stored_zip(make_zip(c.entries));
    if (c.installers.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.installers);
    }
  }
  const std::string not_zip = "PK\x03\x04 but nothing more";
  // The function takes unsigned bytes, so the text is passed as a pointer and a length. It starts
  // like a local file header but has no central directory.
  const auto r = installers_in_stored_zip(
      {reinterpret_cast<const unsigned char*>(not_zip.data()), not_zip.size()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_archive);
}

}  // namespace
}  // namespace korvaset::updater
