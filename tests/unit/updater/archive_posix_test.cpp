/*
 * Extracts archives into a real folder on a POSIX file system and inspects what is on disk
 * afterwards: names, contents, modes and leftovers. The fixture gives a test a fresh parent folder
 * with `out`, the extraction target, inside it. Archives are made next to the target by libzip or
 * by the zip command, read into memory and deleted again before extract_stored_zip sees the bytes.
 * The refusal checks depend on that cleaning up, because they require `out` to be empty and to be
 * the parent's sole entry. The find_installer tests fill the target by hand instead of extracting
 * into it.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "updater/archive.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector, not an error: the iterator over the failed
// stream equals the end iterator from the start. A mistyped path therefore shows up later, as a
// text mismatch or as an empty archive.
std::vector<unsigned char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& p) {
  const auto b = read_bytes(p);
  return {b.begin(), b.end()};
}

// Missing parent folders are created on the way, so a test can name `stage/docs/readme.txt`
// directly. An existing file is truncated, because that is what an ofstream opened for output does
// by default.
void write_text(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every path below `root`, relative, with "/" after directories; symlinks are not followed.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // is_directory() looks through links, so without the second condition a link to a directory
    // would be listed as a directory.
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    out.insert(rel);
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would also fail a comparison with 0600.
  return st.st_mode & 07777;
}

// Wraps a string in single quotes for the shell. A quote inside closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The defaults describe a plain stored file with no explicit mode, so a test names just the fields
// in which its entry differs.
struct Entry {
  std::string name;
  std::string data;
  zip_int32_t method = ZIP_CM_STORE;
  std::optional<mode_t> unix_mode;  // full st_mode, file type included
  bool directory = false;
  bool encrypted = false;
};

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the folder, which is why the
    // template has to be a mutable string and is read back afterwards.
    std::string templ = (fs::temp_directory_path() / "korvaset-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    parent_ = templ;
    out_ = parent_ / "out";
    fs::create_directory(out_);
  }

  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }

  // Builds an archive with libzip, which lets each entry choose method, mode and encryption.
  std::vector<unsigned char> make_zip(const std::vector<Entry>& entries) {
    const fs::path file = parent_ / "made.zip";
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr) << err;
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // one, so the early exit is written by hand.
    if (za == nullptr) return {};
    for (const auto& e : entries) {
      zip_int64_t idx = -1;
      if (e.directory) {
        idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // With the last argument 0, libzip neither copies nor frees the bytes. They are read when
        // the archive is closed, so `entries` must stay alive until then.
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // A successful zip_file_add takes over the source; after a failed one it still belongs to
        // the caller and has to be freed here.
        if (idx < 0) zip_source_free(src);
      }
      EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
      if (idx < 0) continue;
      const auto i = static_cast<zip_uint64_t>(idx);
      if (!e.directory) {
        EXPECT_EQ(zip_set_file_compression(za, i, e.method, 0), 0);
      }
      if (e.unix_mode) {
        // The Unix mode sits in the upper 16 bits of the external attributes. A symlink with
        // S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000.
        EXPECT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                                   static_cast<zip_uint32_t>(*e.unix_mode) << 16),
                  0);
      }
      if (e.encrypted) {
        EXPECT_EQ(zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret"), 0) << zip_strerror(za);
      }
    }
    // The archive is written out at this point, so the file can be read back only after the close.
    EXPECT_EQ(zip_close(za), 0);
    auto bytes = read_bytes(file);
    // The file lies next to `out_`, where expect_nothing_written would count it as a leftover.
    fs::remove(file);
    return bytes;
  }

  // Runs the zip tool in a staging folder outside `out_`.
  std::vector<unsigned char> zip_tool(const std::string& options, const std::string& members) {
    const fs::path file = parent_ / "tool.zip";
    // The `cd` makes the recorded names relative to the staging folder. Paths are quoted, while
    // options and members go in bare so that the shell splits them: "setup.exe docs" is two
    // arguments.
    const std::string cmd = "cd " + shell_quote((parent_ / "stage").string()) + " && zip -q " +
                            options + " " + shell_quote(file.string()) + " " + members;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto bytes = read_bytes(file);
    fs::remove(file);
    return bytes;
  }

  // A failed extraction must leave the target folder empty and nothing new beside it.
  void expect_nothing_written(const std::string& label) {
    EXPECT_TRUE(tree(out_).empty()) << label;
    // A name that climbed one level would land here, beside the target. The comparison is exact,
    // so a test has to remove its `stage` folder before calling this.
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(parent_)) beside.insert(e.path().filename());
    EXPECT_EQ(beside, (std::set<std::string>{"out"})) << label;
  }

  fs::path parent_;
  fs::path out_;
};

TEST_F(ArchiveTest, StoredArchiveFromTheZipToolIsWrittenOwnerOnly) {
  write_text(parent_ / "stage" / "setup.exe", "MZ installer");
  write_text(parent_ / "stage" / "docs" / "readme.txt", "read me");
  const auto zip = zip_tool("-0 -r", "setup.exe docs");
  fs::remove_all(parent_ / "stage");

  // The umask belongs to the whole process, so it is restored before the first assertion; a failed
  // ASSERT returns early and would leave it changed for later tests.
  const mode_t old_umask = ::umask(0);  // a lax umask must not widen the modes
  const auto r = extract_stored_zip(zip, out_);
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tree(out_), (std::set<std::string>{"setup.exe", "docs/", "docs/readme.txt"}));
  EXPECT_EQ(read_text(out_ / "setup.exe"), "MZ installer");
  EXPECT_EQ(read_text(out_ / "docs" / "readme.txt"), "read me");
  EXPECT_EQ(mode_of(out_ / "setup.exe"), 0600u);
  EXPECT_EQ(mode_of(out_ / "docs" / "readme.txt"), 0600u);
  EXPECT_EQ(mode_of(out_ / "docs"), 0700u);

  // The extracted tree goes straight to find_installer, which has to return the full path below
  // the folder, not the bare name.
  const auto installer = find_installer(out_);
  ASSERT_TRUE(installer) << installer.error().message;
  EXPECT_EQ(*installer, out_ / "setup.exe");
}

TEST_F(ArchiveTest, DeflatedArchiveFromTheZipToolIsRefused) {
  // The content must compress well: the zip tool falls back to storing a file that deflate does
  // not shrink, and the archive would then be accepted.
  write_text(parent_ / "stage" / "setup.exe", std::string(8192, 'A'));
  const auto zip = zip_tool("-9", "setup.exe");
  fs::remove_all(parent_ / "stage");
  const auto r = extract_stored_zip(zip, out_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::unsupported_entry);
  expect_nothing_written("deflated");
}

TEST_F(ArchiveTest, NamesAreNormalizedAndDirectoriesCreated) {
  // The `a` of "a/../setup.exe" must leave no folder behind, and backslashes must act as
  // separators, so `lib/` and `lib/x/` appear although no entry names them.
  const auto zip = make_zip({
      {.name = "bin/", .directory = true},
      {.name = "a/../setup.exe", .data = "MZ"},
      {.name = "lib\\x\\y.dll", .data = "dll"},
      {.name = "empty/", .directory = true},
  });
  // Under this mask a plain mkdir with 0700 gives 0500, a folder its owner cannot create files in,
  // and a file asked for with 0600 gets 0400.
  const mode_t old_umask = ::umask(0277);  // a strict umask must not narrow them either
  const auto r = extract_stored_zip(zip, out_);
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tree(out_), (std::set<std::string>{"bin/", "setup.exe", "lib/", "lib/x/", "lib/x/y.dll",
                                               "empty/"}));
  EXPECT_EQ(read_text(out_ / "lib" / "x" / "y.dll"), "dll");
  EXPECT_EQ(mode_of(out_ / "setup.exe"), 0600u);
  EXPECT_EQ(mode_of(out_ / "lib" / "x"), 0700u);
}

TEST_F(ArchiveTest, EmptyArchiveWritesNothing) {
  // End-of-central-directory record alone.
  std::vector<unsigned char> zip = {0x50, 0x4B, 0x05, 0x06};
  // The record is 22 bytes long when it has no comment: the four signature bytes above and 18 zero
  // bytes, which among other things say that there are no entries.
  zip.resize(22, 0);
  const auto r = extract_stored_zip(zip, out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(tree(out_).empty());
  EXPECT_EQ(find_installer(out_).error().kind, UpdateErrorKind::no_installer);
}

TEST_F(ArchiveTest, BadArchivesAreRefusedBeforeAnythingIsWritten) {
  // This valid entry comes first in each case. Code that wrote entries while still checking later
  // ones would leave setup.exe behind and fail the check for leftovers.
  const Entry good{.name = "setup.exe", .data = "MZ good"};
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    UpdateErrorKind kind;
  };
  // The last two cases clash only after normalizing: "./setup.exe" becomes the setup.exe already
  // listed, and "setup.exe\\inner.txt" needs a folder of that name. "sub/../../evil.txt" goes one
  // level down and two up, so it ends above the target.
  const std::vector<Case> cases = {
      {"deflated after a stored entry",
       {good, {.name = "data.bin", .data = std::string(4096, 'z'), .method = ZIP_CM_DEFLATE}},
       UpdateErrorKind::unsupported_entry},
      {"symlink out of the folder",
       {good, {.name = "link", .data = "../../etc/passwd", .unix_mode = S_IFLNK | 0777}},
       UpdateErrorKind::unsupported_entry},
      {"symlink inside the folder",
       {good, {.name = "link.exe", .data = "setup.exe", .unix_mode = S_IFLNK | 0777}},
       UpdateErrorKind::unsupported_entry},
      {"fifo",
       {good, {.name = "pipe", .unix_mode = S_IFIFO | 0600}},
       UpdateErrorKind::unsupported_entry},
      {"encrypted",
       {good, {.name = "secret.exe", .data = "MZ", .encrypted = true}},
       UpdateErrorKind::unsupported_entry},
      {"climbs out",
       {good, {.name = "sub/../../evil.txt", .data = "x"}},
       UpdateErrorKind::unsafe_entry},
      {"absolute", {good, {.name = "/tmp/evil.txt", .data = "x"}}, UpdateErrorKind::unsafe_entry},
      {"same file twice",
       {good, {.name = "./setup.exe", .data = "MZ evil"}},
       UpdateErrorKind::unsafe_entry},
      {"file and directory of one name",
       {good, {.name = "setup.exe\\inner.txt", .data = "x"}},
       UpdateErrorKind::unsafe_entry},
  };
  // The cases share one target folder, which works because a refused archive has to leave it empty
  // for the next.
  for (const auto& c : cases) {
    const auto zip = make_zip(c.entries);
    const auto r = extract_stored_zip(zip, out_);
    ASSERT_FALSE(r) << c.name;
    // The kinds are compared as text so that a failure prints their names.
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << c.name << ": " << r.error().message;
    expect_nothing_written(c.name);
  }
}

TEST_F(ArchiveTest, CorruptDataInTheLastEntryWritesNothing) {
  const std::string marker = "LAST-ENTRY-PAYLOAD";
  auto zip =
      make_zip({{.name = "setup.exe", .data = "MZ first"}, {.name = "tail.bin", .data = marker}});
  // Stored data appears in the archive byte for byte, so the payload can be found by searching for
  // it. The assertion below must come before the write through `at`, which would otherwise go past
  // the end.
  const auto at = std::search(zip.begin(), zip.end(), marker.begin(), marker.end());
  ASSERT_NE(at, zip.end());
  *at ^= 0x01;  // the CRC no longer matches
  const auto r = extract_stored_zip(zip, out_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_archive);
  expect_nothing_written("crc");
}

TEST_F(ArchiveTest, NonArchivesAreRefused) {
  // Nothing at all, a few bytes of another format, and the signature of a local file header with
  // neither its remaining fields nor a central directory.
  const std::vector<std::vector<unsigned char>> inputs = {
      {}, {'M', 'Z', 0, 0}, {0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0}};
  for (const auto& in : inputs) {
    const auto r = extract_stored_zip(in, out_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_archive);
    expect_nothing_written("non-archive");
  }
}

TEST_F(ArchiveTest, MissingFolderIsAnIoError) {
  const auto zip = make_zip({{.name = "setup.exe", .data = "MZ"}});
  // The target folder has to exist already; extraction reports the missing one instead of creating
  // it.
  const auto r = extract_stored_zip(zip, parent_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::io);
}

TEST_F(ArchiveTest, ExistingFileIsNeverOverwritten) {
  write_text(out_ / "setup.exe", "already here");
  // a.txt comes before the clash on purpose: it may already have been written when setup.exe
  // fails, and the rollback must remove it without touching the file that was there before.
  const auto zip = make_zip({{.name = "a.txt", .data = "a"}, {.name = "setup.exe", .data = "MZ"}});
  const auto r = extract_stored_zip(zip, out_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::io);
  EXPECT_EQ(read_text(out_ / "setup.exe"), "already here");
  EXPECT_EQ(tree(out_), (std::set<std::string>{"setup.exe"}));  // a.txt rolled back
}

TEST_F(ArchiveTest, SymlinkPlantedInTheFolderIsNotFollowed) {
  fs::create_directory(parent_ / "elsewhere");
  // With `lib` pointing elsewhere, writing "lib/x.dll" through the link would put the file outside
  // the target although the entry's name is harmless.
  fs::create_directory_symlink(parent_ / "elsewhere", out_ / "lib");
  const auto zip = make_zip({{.name = "lib/x.dll", .data = "x"}});
  const auto r = extract_stored_zip(zip, out_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(parent_ / "elsewhere"));
}

TEST_F(ArchiveTest, ZipSlipCorpusNeverWritesOutsideTheFolder) {
  const fs::path corpus = fs::path(KORVASET_TESTDATA) / "zip-slip";
  // The yauzl fixtures had only their central directory edited: each local header still says
  // "a.txt", and libzip's consistency check refuses the mismatch before any name is looked at.
  const std::vector<std::pair<std::string, UpdateErrorKind>> cases = {
      {"snyk/zip-slip.zip", UpdateErrorKind::unsafe_entry},
      {"snyk/zip-slip-win.zip", UpdateErrorKind::unsafe_entry},
      {"snyk/zip-slip.tar", UpdateErrorKind::bad_archive},
      {"snyk/zip-slip-win.tar", UpdateErrorKind::bad_archive},
      {"yauzl/absolute path atxt.zip", UpdateErrorKind::bad_archive},
      {"yauzl/absolute path C xt.zip", UpdateErrorKind::bad_archive},
      {"yauzl/invalid relative path xt.zip", UpdateErrorKind::bad_archive},
      {"yauzl/invalid characters in fileName a txt.zip", UpdateErrorKind::bad_archive},
  };
  // The table and the folder must list the same archives. A fixture that had gone missing would be
  // read as empty bytes, and a case that expects bad_archive would pass without testing anything.
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    const auto ext = e.path().extension();
    if (ext == ".zip" || ext == ".tar") on_disk.insert(fs::relative(e.path(), corpus).string());
  }
  std::set<std::string> listed;
  for (const auto& c : cases) listed.insert(c.first);
  ASSERT_EQ(on_disk, listed) << "the corpus changed; give each archive its expected outcome";

  const fs::path evil = "/tmp/evil.txt";
  // A file that was there before the test proves nothing about the extraction, so the path is
  // checked only if it was free at the start.
  const bool evil_existed = fs::exists(evil);
  for (const auto& [name, kind] : cases) {
    const auto r = extract_stored_zip(read_bytes(corpus / name), out_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(to_string(r.error().kind), to_string(kind)) << name << ": " << r.error().message;
    expect_nothing_written(name);
    if (!evil_existed) {
      EXPECT_FALSE(fs::exists(evil)) << name;
    }
  }
}

TEST_F(ArchiveTest, FindInstallerTakesOnlyTopLevelLowerCaseExeOrMsiFiles) {
  // Each name below fails for a reason of its own: upper-case extension, wrong last extension, no
  // stem, no dot, not at the top level, a directory, a symlink.
  write_text(out_ / "Setup.EXE", "MZ");
  write_text(out_ / "setup.exe.txt", "");
  write_text(out_ / ".exe", "");
  write_text(out_ / "setupexe", "");
  write_text(out_ / "sub" / "setup.exe", "MZ");
  fs::create_directory(out_ / "folder.msi");
  fs::create_symlink(out_ / "Setup.EXE", out_ / "link.exe");
  const auto none = find_installer(out_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, UpdateErrorKind::no_installer);

  // An empty file is enough, since the choice rests on name and file type. The rejected names stay
  // in place and must not be picked instead.
  write_text(out_ / "real.msi", "");
  const auto found = find_installer(out_);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, out_ / "real.msi");

  EXPECT_EQ(find_installer(parent_ / "absent").error().kind, UpdateErrorKind::io);
}

TEST_F(ArchiveTest, FindInstallerFollowsDirectoryOrder) {
  // All five names qualify, so the answer has to be the one the directory yields first. That order
  // is up to the file system, so the test reads it with readdir instead of assuming one.
  for (const char* n : {"c.exe", "a.msi", "b.exe", "d.msi", "e.exe"}) write_text(out_ / n, "");
  std::string first;
  DIR* d = ::opendir(out_.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* ent = ::readdir(d)) {
    const std::string n = ent->d_name;
    if (n != "." && n != "..") {
      first = n;
      break;
    }
  }
  ::closedir(d);
  const auto found = find_installer(out_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), first);
}

}  // namespace
}  // namespace korvaset::updater
