// The installer hand-off on Linux: the owner-only temporary folder, real Debian (dpkg-deb), NSIS
// (makensis) and MSI (wixl) packages and stored ZIPs, of which Linux installs only the first, the
// hand-over of a Debian package to pkexec (a recorder stands in for it), and the whole path
// against a loopback HTTPS server in a process of its own (tests/drivers/update_driver.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "loopback_posix.hpp"
#include "minisign_signer.hpp"
#include "updater/archive.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::shell_quote;
using test_support::write_file;

// The span only points into s. A temporary string, as in bytes_of("MZ bytes"), lives until the end
// of the full expression, so the span may be passed straight to a call but not stored.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// lstat reports on a symbolic link itself and does not follow it. The mask 07777 keeps the setuid,
// setgid and sticky bits beside the permissions, so comparing with 0700 also shows that none of
// those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names of the direct children only. A folder that does not exist makes the iterator throw, so a
// missing folder is not mistaken for an empty one.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// True only for exit status 0. The redirection is appended to the text, so in a chain such as cd x
// && zip y it covers the last command alone.
bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A newline at the end adds no empty last line, while empty lines in between are kept: "a\n\nb\n"
// gives a, an empty string and b, and an empty text gives nothing.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Treats the end of the text as the end of an unfinished last line; start then becomes size +
    // 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The application's name and version, then six random characters as mkdtemp makes them. The dots
// are escaped so that they match only dots.
const std::regex kFolderName("Korvaset-0\\.2\\.0-updater-[A-Za-z0-9]{6}");

// A program standing in for pkexec or the restarted shell: it prints `say` to its standard
// output, writes its arguments to `record` (one per line; renamed into place, so a reader never
// sees half of it), copies the file named by its last argument to `record`.file when asked,
// notes a descriptor 77 it should not have, and exits with `code`.
std::string recorder_script(const fs::path& record, const std::string& say, int code = 0,
                            bool copy_last = false) {
  const std::string r = shell_quote(record.string());
  // $$ is the script's own process id, so the test looks at the descriptors this very process was
  // started with. The script does not use set -e, so a missing descriptor 77 does not end it here.
  std::string script = "#!/bin/sh\n[ -e /proc/$$/fd/77 ] && echo leaked > " +
                       shell_quote(record.string() + ".fd") + "\n";
  if (copy_last) {
    // The loop does nothing but leave the last argument in $last. The copy is needed because the
    // package itself can be gone by the time a test looks, as it is after a complete installation.
    script += "for last; do :; done\ncp \"$last\" " + shell_quote(record.string() + ".file") + "\n";
  }
  // "$@" keeps an argument with spaces whole, so "c d" stays one line of the record. The mv comes
  // after the printf has ended, and the exit status is given last, so it does not depend on the
  // commands before it.
  script += "echo " + shell_quote(say) + "\nprintf '%s\\n' \"$@\" > " + r + ".tmp\nmv " + r +
            ".tmp " + r + "\nexit " + std::to_string(code) + "\n";
  return script;
}

// The owner's execute permission has to be added after writing, or the file could not be started
// as a program.
void write_program(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A real Debian package, made by dpkg-deb from a one-file tree in `dir`.
std::string debian_package(const fs::path& dir, const std::string& name) {
  // The tree is laid out as dpkg-deb expects it: DEBIAN holds the control data, and the rest is
  // installed under the same paths from the root.
  const fs::path tree = dir / (name + "-tree");
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(tree / "usr/share/doc" / name);
  // Architecture: all lets the package build and install on any machine. The second description
  // line starts with a space because that marks a continuation in a control file.
  write_file(tree / "DEBIAN/control", "Package: " + name +
                                          "\nVersion: 0.2.0\nArchitecture: all\n"
                                          "Maintainer: Korvaset <destek@korvaset.com>\n"
                                          "Description: test package\n test package\n");
  write_file(tree / "usr/share/doc" / name / "beni-oku.txt", "Korvaset 0.2.0\n");
  const fs::path deb = dir / (name + ".deb");
  // --root-owner-group records root as the owner of the files without the test having to be root.
  // EXPECT is used because ASSERT works only in functions that return void.
  EXPECT_TRUE(shell("dpkg-deb --root-owner-group --build " + shell_quote(tree.string()) + " " +
                    shell_quote(deb.string())));
  return read_file(deb);
}

// Points TMPDIR at a folder of the test's own, so that what the hand-off leaves in "the user's
// temporary folder" can be listed.
class TempFolder : public ::testing::Test {
 protected:
  // Runs once per suite and makes the folder shared by its tests. A derived fixture with its own
  // SetUpTestSuite hides this one, so it must call it first, before it uses stage_.
  static void SetUpTestSuite() {
    // mkdtemp writes the six characters over the X's in place, so it needs a writable string, and
    // templ holds the real path afterwards.
    std::string templ = (fs::temp_directory_path() / "korvaset-packages-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    stage_ = templ;
  }
  static void TearDownTestSuite() {
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the tests during cleanup.
    std::error_code ec;
    fs::remove_all(stage_, ec);
  }

  void SetUp() override {
    // An optional tells a TMPDIR that was not set from one that was set to an empty text; TearDown
    // treats the two differently.
    if (const char* v = std::getenv("TMPDIR")) saved_tmpdir_ = v;
    // temp_directory_path reads TMPDIR itself, so the folder has to be made before the variable is
    // changed.
    std::string templ = (fs::temp_directory_path() / "korvaset-tmpdir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmpdir_ = templ;
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would look in a deleted folder
    // if this were not put back.
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(tmpdir_, ec);
  }

  // A ZIP made by the zip tool from `files` (name -> content); `options` as for zip.
  static std::string zip_of(const std::map<std::string, std::string>& files,
                            const std::string& options = "-0") {
    // Each call gets its own number. The zip tool adds to an archive that already exists, so a
    // reused name would mix in members of an earlier call.
    static int counter = 0;
    const fs::path dir = stage_ / ("zip" + std::to_string(++counter));
    fs::create_directories(dir);
    std::string members;
    // The members are named one by one in the map's sorted order, so the archive holds these files
    // and no folder entries.
    for (const auto& [name, content] : files) {
      write_file(dir / name, content);
      members += " " + shell_quote(name);
    }
    // The archive lies beside the folder it is made from, not in it. Both are under stage_, so
    // making one leaves tmpdir_ empty for the tests that check it.
    const fs::path zip = dir.string() + ".zip";
    EXPECT_TRUE(shell("cd " + shell_quote(dir.string()) + " && zip -q " + options + " " +
                      shell_quote(zip.string()) + members));
    return read_file(zip);
  }

  // One object for all fixtures derived from this class: each suite sets it anew in SetUpTestSuite
  // and removes the folder at its end.
  static inline fs::path stage_;
  fs::path tmpdir_;
  std::optional<std::string> saved_tmpdir_;
};

// ---- the folder ---------------------------------------------------------------------------

using NativeFolder = TempFolder;

TEST_F(NativeFolder, FreshOwnerOnlyAndNamedForTheVersion) {
  const InstallPlatform p = native_install_platform();
  std::set<fs::path> made;
  // The mode has to be 0700 under each mask. With 0277 a folder merely created with mode 0700
  // would come out as 0500, which its owner could not write to.
  for (const mode_t umask_value : {0000, 0077, 0277}) {
    // The mask is process-wide, so it is put back before the ASSERT below can leave the test.
    const mode_t old = ::umask(umask_value);
    auto folder = p.create_folder(update_folder_prefix("Korvaset", "0.2.0"));
    ::umask(old);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->parent_path(), tmpdir_);
    EXPECT_TRUE(std::regex_match(folder->filename().string(), kFolderName)) << *folder;
    EXPECT_EQ(mode_of(*folder), 0700u) << "umask " << umask_value;
    // insert reports false for a path seen before, so the same prefix must give a new folder each
    // time.
    EXPECT_TRUE(made.insert(*folder).second);
  }
  EXPECT_EQ(entries(tmpdir_).size(), 3u);
}

TEST_F(NativeFolder, WithoutTmpdirItIsInTmp) {
  ::unsetenv("TMPDIR");
  auto folder = native_install_platform().create_folder("korvaset-test-updater-");
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->parent_path(), "/tmp");
  // This folder lies in /tmp itself, outside tmpdir_, so TearDown would not remove it.
  fs::remove_all(*folder);
}

TEST_F(NativeFolder, FileIsNewAndOwnerOnly) {
  const InstallPlatform p = native_install_platform();
  const fs::path file = tmpdir_ / "Korvaset-0.2.0-installer.exe";
  // With no mask in force, the 0600 checked below can come only from the mode the platform itself
  // asks for.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(p.write_file(file, bytes_of("MZ bytes")));
  ::umask(old);
  EXPECT_EQ(read_file(file), "MZ bytes");
  EXPECT_EQ(mode_of(file), 0600u);
  // The second write must fail and leave the first content alone: an existing file is neither
  // replaced nor cut short.
  const auto again = p.write_file(file, bytes_of("MZ other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, UpdateErrorKind::io);
  EXPECT_EQ(read_file(file), "MZ bytes");
}

// ---- real packages ------------------------------------------------------------------------

class RealPackages : public TempFolder {
 protected:
  static void SetUpTestSuite() {
    TempFolder::SetUpTestSuite();
    const fs::path dir = stage_ / "real";
    fs::create_directories(dir);
    // An installer with an empty section and no window, which is enough for the package kind to be
    // recognised.
    write_file(dir / "tiny.nsi",
               "OutFile \"tiny.exe\"\nSilentInstall silent\nRequestExecutionLevel user\n"
               "Section\nSectionEnd\n");
    write_file(dir / "readme.txt", "Korvaset\n");
    // The Windows Installer counterpart: one component holding readme.txt, with the cabinet
    // embedded so that tiny.msi is complete in a single file.
    write_file(dir / "tiny.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tiny" Language="1033" Version="0.2.0" Manufacturer="Korvaset Test"
           UpgradeCode="6F1D3A52-8B0C-4E7A-9D21-3C5B7E9A0F14">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="tiny.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="Tiny">
          <Component Id="Readme" Guid="0B6E2F4C-1D3A-4B5C-8E7F-9A0B1C2D3E4F">
            <File Id="ReadmeFile" Source="readme.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Readme"/></Feature>
  </Product>
</Wix>
)");
    const std::string cd = "cd " + shell_quote(dir.string()) + " && ";
    // Failures of the tools are gathered here and asserted in SetUp, so each test of the suite
    // names the tool that failed.
    if (!shell(cd + "makensis -V1 tiny.nsi")) setup_error_ += "makensis failed\n";
    if (!shell(cd + "wixl -o tiny.msi tiny.wxs")) setup_error_ += "wixl failed\n";
    nsis_ = read_file(dir / "tiny.exe");
    msi_ = read_file(dir / "tiny.msi");
    deb_ = debian_package(dir, "korvaset");
    if (deb_.empty()) setup_error_ += "dpkg-deb failed\n";
  }

  void SetUp() override {
    TempFolder::SetUp();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // Filled once per suite and only read by the tests, so the packaging tools do not run again for
  // each of them.
  static inline std::string nsis_, msi_, deb_, setup_error_;
};

TEST_F(RealPackages, DebianPackageIsPlacedOwnerOnlyUnderItsName) {
  const InstallPlatform p = native_install_platform();
  // The kind is found from the bytes alone; no file name is passed.
  EXPECT_EQ(to_string(detect_package_kind(bytes_of(deb_))), "deb");
  auto placed = place_package(bytes_of(deb_), "Korvaset", "0.2.0", p);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->folder.parent_path(), tmpdir_);
  EXPECT_TRUE(std::regex_match(placed->folder.filename().string(), kFolderName));
  EXPECT_EQ(placed->kind, PackageKind::deb);
  EXPECT_EQ(placed->installer, placed->folder / "Korvaset-0.2.0-installer.deb");
  // The folder holds the package and nothing else, so no temporary or partly written file stays
  // beside it.
  EXPECT_EQ(entries(placed->folder), std::set<std::string>{"Korvaset-0.2.0-installer.deb"});
  EXPECT_EQ(read_file(placed->installer), deb_);
  EXPECT_EQ(mode_of(placed->folder), 0700u);
  // Not executable even for its owner: the package is read by the package manager and not run
  // itself.
  EXPECT_EQ(mode_of(placed->installer), 0600u);
  // place_package leaves the folder in place on success, so removing it is up to whoever called
  // it.
  p.remove_folder(placed->folder);
}

TEST_F(RealPackages, WindowsPackagesAndZipsAreRefusedBeforeAnythingIsWrittenOrRun) {
  // A ZIP holding a program that would run here is refused all the same: nothing on Linux
  // installs software but the package manager.
  const fs::path record = tmpdir_ / "ran.txt";
  struct Case {
    std::string name;
    std::string package;
    std::string kind;
  };
  // The package and the expected kind differ in each row, but the refusal is the same: deb is the
  // only kind this platform takes, and the ZIPs are refused whatever they contain.
  const std::vector<Case> cases = {
      {"NSIS installer", nsis_, "nsis"},
      {"MSI package", msi_, "msi"},
      {"ZIP holding an NSIS installer", zip_of({{"setup.exe", nsis_}}), "zip"},
      {"ZIP holding a native program", zip_of({{"setup.exe", recorder_script(record, "ran")}}),
       "zip"},
  };
  const InstallPlatform p = native_install_platform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(detect_package_kind(bytes_of(c.package))), c.kind);
    const auto placed = place_package(bytes_of(c.package), "Korvaset", "0.2.0", p);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind, UpdateErrorKind::unsupported_package);
    // The message names both the kind that was found and, below, the kind that would have been
    // taken.
    EXPECT_NE(placed.error().message.find("kind " + c.kind + " cannot be installed"),
              std::string::npos)
        << placed.error().message;
    EXPECT_NE(placed.error().message.find("takes deb"), std::string::npos);
    // Empty even of a folder, so the kind is checked before create_folder is called. The record
    // would lie here too, had the program run.
    EXPECT_TRUE(entries(tmpdir_).empty());
  }
  EXPECT_FALSE(fs::exists(record));
}

// ---- ZIP packages -------------------------------------------------------------------------

// The ZIP placing that Windows uses, with this system's file operations: Linux itself refuses
// ZIPs (above), but the extraction rules are the same code.
class ZipPackages : public TempFolder {
 protected:
  // Starts from the real Linux platform and changes two members, so folders and files are still
  // made by the code the other tests check.
  static InstallPlatform zip_platform() {
    InstallPlatform p = native_install_platform();
    p.runnable_kinds = {PackageKind::zip};
    // Linux's own platform has none, so that its shell links no ZIP reader.
    EXPECT_FALSE(p.extract_zip);
    p.extract_zip = &extract_stored_zip;
    return p;
  }
};

TEST_F(ZipPackages, StoredZipIsExtractedAndItsSetupExeChosen) {
  const std::string zip = zip_of({{"setup.exe", "#!/bin/sh\n"}, {"notes.txt", "notlar"}});
  auto placed = place_package(bytes_of(zip), "Korvaset", "0.2.0", zip_platform());
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_TRUE(std::regex_match(placed->folder.filename().string(), kFolderName));
  EXPECT_EQ(placed->installer, placed->folder / "setup.exe");
  // The placed kind is that of the chosen installer, not zip, so what follows treats it as an NSIS
  // installer. The content here is a shell script, so the kind does not come from the member's
  // bytes.
  EXPECT_EQ(placed->kind, PackageKind::nsis);
  // The other members are extracted too, not just the installer.
  EXPECT_EQ(entries(placed->folder), (std::set<std::string>{"setup.exe", "notes.txt"}));
}

TEST_F(ZipPackages, FailuresLeaveNoFolderAndNothingOutside) {
  struct Case {
    std::string name;
    std::string zip;
    std::set<std::string> kinds;  // any of these
  };
  // 4096 equal characters are sure to shrink, so zip -9 really deflates them; a tiny file might be
  // stored even with that option. Setup.EXE shows that the installer's name is matched with its
  // case.
  std::vector<Case> cases = {
      {"deflated setup.exe",
       zip_of({{"setup.exe", std::string(4096, 'A')}}, "-9"),
       {"unsupported_entry"}},
      {"only Setup.EXE", zip_of({{"Setup.EXE", "#!/bin/sh\n"}}), {"no_installer"}},
      {"no installer at all", zip_of({{"notes.txt", "x"}}), {"no_installer"}},
  };
  const fs::path corpus = fs::path(KORVASET_TESTDATA) / "zip-slip";
  // A missing corpus folder makes the iterator throw, so the test fails instead of passing without
  // these cases.
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (e.path().extension() == ".zip") {
      // Refused as unsafe, or earlier as an inconsistent archive (see archive_posix_test).
      cases.push_back({"zip-slip " + e.path().filename().string(),
                       read_file(e.path()),
                       {"unsafe_entry", "bad_archive"}});
    }
  }
  const fs::path evil = "/tmp/evil.txt";
  // A file left there by something else would look like an escape from the folder, so its absence
  // is checked only if it was absent before.
  const bool evil_existed = fs::exists(evil);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto placed = place_package(bytes_of(c.zip), "Korvaset", "0.2.0", zip_platform());
    ASSERT_FALSE(placed);
    EXPECT_TRUE(c.kinds.contains(std::string(to_string(placed.error().kind))))
        << to_string(placed.error().kind) << ": " << placed.error().message;
    // A refusal can come after the folder was made and members were written; the folder and its
    // contents must be gone again.
    EXPECT_TRUE(entries(tmpdir_).empty());
    if (!evil_existed) {
      EXPECT_FALSE(fs::exists(evil));
    }
  }
}

// ---- the hand-over to pkexec ---------------------------------------------------------------

// KORVASET_TEST_PKEXEC names the program that stands in for pkexec (test builds only; in other
// builds the tests that need it skip, since the real pkexec would run).
[[maybe_unused]] constexpr const char* kNeedsPkexecStandIn =
    "needs a test build (KORVASET_TEST_BUILD=ON): only it lets a test stand in for pkexec";

class PackageHandOver : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    if (const char* v = std::getenv("KORVASET_TEST_PKEXEC")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("KORVASET_TEST_PKEXEC", saved_->c_str(), 1);
    } else {
      ::unsetenv("KORVASET_TEST_PKEXEC");
    }
    TempFolder::TearDown();
  }

  // A placed package, as install_update hands it over.
  LaunchCommand placed_command() {
    // The last six characters are fixed here, so a test that calls this twice gets the same
    // folder; create_directory accepts one that already exists.
    const fs::path folder = tmpdir_ / "Korvaset-0.2.0-updater-aB3dE6";
    fs::create_directory(folder);
    write_file(folder / "Korvaset-0.2.0-installer.deb", "!<arch>\ndebian-binary   paket");
    return launch_command({folder, folder / "Korvaset-0.2.0-installer.deb", PackageKind::deb},
                          UpdateDescription{}, std::nullopt);
  }

  std::optional<std::string> saved_;
};

TEST_F(PackageHandOver, PkexecRunsTheHelperBesideThisProgramOnThePackageAndIsAwaited) {
#ifndef KORVASET_TEST_BUILD
  GTEST_SKIP() << kNeedsPkexecStandIn;
#endif
  struct Case {
    std::string name;
    int code;
    std::optional<std::string> says;  // nullopt: installed
  };
  // 126 and 127 are pkexec's own answers and share one message about authorisation. Any other
  // failure in the table is reported with its number, as it comes from the program pkexec ran.
  const std::vector<Case> cases = {
      {"installed", 0, std::nullopt},
      {"authentication dismissed", 126, "authorisation was refused"},
      {"no authentication agent", 127, "authorisation was refused"},
      {"apt-get failed", 100, "failed with exit status 100"},
      {"not a Korvaset package", 65, "failed with exit status 65"},
  };
  // The helper is looked for in the folder of the running program, which is this test binary here.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit status is part of the name, so a record left by one case cannot pass for that of
    // the next.
    const fs::path record = tmpdir_ / ("pkexec-" + std::to_string(c.code) + ".txt");
    const fs::path pkexec = tmpdir_ / ("pkexec-" + std::to_string(c.code));
    write_program(pkexec, recorder_script(record, "pkexec", c.code, /*copy_last=*/true));
    ::setenv("KORVASET_TEST_PKEXEC", pkexec.c_str(), 1);
    const LaunchCommand command = placed_command();

    // A descriptor without close-on-exec, as libraries leave them: pkexec must not get it.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 77 would be inherited by a plain
    // fork and exec. The recorder then finds it under /proc and writes the .fd file.
    ASSERT_EQ(::dup2(fd, 77), 77);
    const auto r = install_package(command);
    ::close(77);
    ::close(fd);

    // Returned only once the installation had ended: the record is complete already.
    ASSERT_TRUE(fs::exists(record));
    // Exactly two arguments, the helper first and the package second, both as absolute paths.
    EXPECT_EQ(lines(read_file(record)),
              (std::vector<std::string>{(self.parent_path() / "korvaset-install-update").string(),
                                        command.installer.string()}));
    EXPECT_EQ(read_file(record.string() + ".file"), read_file(command.installer));
    EXPECT_FALSE(fs::exists(record.string() + ".fd")) << "descriptor 77 reached pkexec";
    if (c.says) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, UpdateErrorKind::install_failed);
      EXPECT_NE(r.error().message.find(*c.says), std::string::npos) << r.error().message;
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
    // Clears the folder so that the next case places its package afresh.
    fs::remove_all(command.installer.parent_path());
  }
}

TEST_F(PackageHandOver, WithoutPkexecTheInstallationCannotStart) {
#ifndef KORVASET_TEST_BUILD
  GTEST_SKIP() << kNeedsPkexecStandIn;
#endif
  ::setenv("KORVASET_TEST_PKEXEC", (tmpdir_ / "no-pkexec-here").c_str(), 1);
  const auto r = install_package(placed_command());
  ASSERT_FALSE(r);
  // launch means that the program never started; install_failed is for one that ran and reported a
  // failure, or a command refused beforehand.
  EXPECT_EQ(r.error().kind, UpdateErrorKind::launch);
  EXPECT_NE(r.error().message.find("no-pkexec-here"), std::string::npos) << r.error().message;
}

TEST_F(PackageHandOver, OnlyAPlacedPackageByItsAbsolutePathIsHandedOver) {
  const fs::path record = tmpdir_ / "pkexec.txt";
  write_program(tmpdir_ / "pkexec", recorder_script(record, "pkexec"));
  ::setenv("KORVASET_TEST_PKEXEC", (tmpdir_ / "pkexec").c_str(), 1);
  LaunchCommand relative = placed_command();
  // A relative path would be looked up from the current folder of whichever program opens it, so
  // only an absolute one is accepted.
  relative.installer = "Korvaset-0.2.0-installer.deb";
  LaunchCommand not_deb = placed_command();
  not_deb.kind = PackageKind::nsis;
  for (const auto& c : {relative, not_deb}) {
    const auto r = install_package(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::install_failed);
  }
  EXPECT_FALSE(fs::exists(record));
}

// ---- the whole path over loopback HTTPS ---------------------------------------------------

constexpr const char* kProxyVariables[] = {"http_proxy",  "https_proxy", "all_proxy", "no_proxy",
                                           "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY",  "HTTP_PROXY"};

// Sets up a signed package, two HTTPS servers and the recorders once per suite. Most tests then
// start the driver as a separate process, which sees this test's environment, and judge it by its
// output, its exit code, the two records and what is left in tmpdir_.
class LoopbackInstall : public TempFolder {
 protected:
  static void SetUpTestSuite() {
    TempFolder::SetUpTestSuite();
    // Without trust in the run's own certificate authority nothing below could be reached. SetUp
    // then skips each test, and the null pointers are harmless to TearDownTestSuite.
    if (!test_support::kTrustsTheRunsCa) return;
    const fs::path dir = stage_ / "net";
    fs::create_directories(dir);
    signer_ = std::make_unique<test_support::MinisignSigner>(dir);
    ASSERT_TRUE(signer_->make_key("release")) << signer_->error();
    ASSERT_TRUE(test_support::make_ca(dir, "ca"));
    ASSERT_TRUE(test_support::make_leaf(dir, "ca", "server", "IP:127.0.0.1"));
    ca_ = dir / "ca.pem";
    pubkey_ = signer_->pubkey("release");

    // The package is a real Debian package; pkexec and the restarted program are recorders
    // beside a copy of the driver, which restarts "korvaset" from its own folder.
    app_ = stage_ / "app";
    fs::create_directories(app_);
    fs::copy_file(KORVASET_UPDATE_DRIVER, app_ / "update_driver");
    pkexec_record_ = stage_ / "pkexec-argv.txt";
    restart_record_ = stage_ / "restart-argv.txt";
    // The true makes this recorder keep a copy of the package, since the installation removes the
    // original.
    write_program(stage_ / "pkexec", recorder_script(pkexec_record_, "installing", 0, true));
    write_program(app_ / "korvaset", recorder_script(restart_record_, "restarted"));
    package_ = debian_package(dir, "korvaset");
    ASSERT_FALSE(package_.empty());
    std::string tampered = package_;
    // One changed bit in the middle: the size stays the same and the bytes no longer match the
    // signature made for package_.
    tampered[tampered.size() / 2] ^= 0x20;
    write_file(dir / "k.deb", package_);
    write_file(dir / "tampered.deb", tampered);
    // Signed by the right key, but a ZIP holding a program: Linux runs none of it.
    const std::string zip = zip_of({{"setup.exe", recorder_script(restart_record_, "ran")}});
    write_file(dir / "k.zip", zip);
    const auto signature = signer_->sign("release", package_, "timestamp:1\tversion:0.2.0");
    const auto zip_signature = signer_->sign("release", zip, "timestamp:1\tversion:0.2.0");
    const auto empty_signature = signer_->sign("release", "", "timestamp:1\tversion:0.2.0");
    ASSERT_TRUE(signature && zip_signature && empty_signature) << signer_->error();

    // Writes the routes to a file and starts a server of its own on them; certificate, key and log
    // all lie in dir, so the folder has to outlive the server.
    auto serve = [&](const std::string& name, const json& routes) {
      write_file(dir / (name + ".json"), routes.dump());
      return test_support::ServerProcess::spawn({"--cert", (dir / "server.pem").string(), "--key",
                                                 (dir / "server.key").string(), "--routes",
                                                 (dir / (name + ".json")).string(), "--log",
                                                 (dir / (name + ".jsonl")).string()});
    };
    // This server has to be up first, because the manifests contain full addresses with its port.
    packages_ = serve(
        "packages",
        {
            {"/k.deb", {{"file", (dir / "k.deb").string()}}},
            {"/tampered.deb", {{"file", (dir / "tampered.deb").string()}}},
            {"/k.zip", {{"file", (dir / "k.zip").string()}}},
            {"/empty.zip", {{"body", ""}}},
            {"/big404", {{"status", 404}, {"fill", {{"count", 50'000'000}}}}},
            {"/huge.deb", {{"fill", {{"count", 50'000'000}}}}},
            {"/huge-unannounced.deb", {{"fill", {{"count", 50'000'000}}}, {"no_length", true}}},
            {"/stalled.deb", {{"stall", true}, {"length", package_.size()}}},
            {"/trickled.deb",
             {{"trickle", {{"bytes", 1}, {"every", 0.25}, {"count", package_.size()}}}}},
            // Nothing listens on the discard port: only a refusal before any connection can
            // tell itself apart from a failed connection there.
            {"/to-http.deb", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/k.deb"}}}}},
        });
    ASSERT_TRUE(packages_ && packages_->ready());
    // The version has a leading v here, while the placed file is named Korvaset-0.2.0: the v does
    // not reach the names.
    auto manifest = [&](const std::string& path, const std::string& signature) {
      // The dynamic form serves whatever platform key the driver asks for.
      return json{
          {"body",
           json{{"version", "v0.2.0"}, {"url", url(*packages_, path)}, {"signature", signature}}
               .dump()}};
    };
    // Apart from /zip, the manifests carry the signature of k.deb. /tampered therefore has a sound
    // signature for other bytes, and /huge would fail its signature check if it were read to the
    // end, so body_too_large shows that it was stopped earlier. /nothing.zip has no route on the
    // package server.
    manifests_ =
        serve("manifests", {
                               {"/good", manifest("/k.deb", *signature)},
                               {"/tampered", manifest("/tampered.deb", *signature)},
                               {"/zip", manifest("/k.zip", *zip_signature)},
                               {"/missing", manifest("/nothing.zip", *signature)},
                               {"/huge", manifest("/huge.deb", *signature)},
                               {"/huge-unannounced", manifest("/huge-unannounced.deb", *signature)},
                               {"/stalled", manifest("/stalled.deb", *signature)},
                               {"/trickled", manifest("/trickled.deb", *signature)},
                               {"/to-http", manifest("/to-http.deb", *signature)},
                               {"/http-address",
                                {{"body", json{{"version", "v0.2.0"},
                                               {"url", "http://127.0.0.1:9/k.deb"},
                                               {"signature", *signature}}
                                              .dump()}}},
                           });
    ASSERT_TRUE(manifests_ && manifests_->ready());
  }

  // The servers go first, as the base class deletes the folder that holds their files.
  static void TearDownTestSuite() {
    manifests_.reset();
    packages_.reset();
    signer_.reset();
    TempFolder::TearDownTestSuite();
  }

  void SetUp() override {
    // Skips before anything is saved or changed; TearDown relies on that.
    if (!test_support::kTrustsTheRunsCa) GTEST_SKIP() << test_support::kNeedsTestBuild;
    TempFolder::SetUp();
    // manifests_ is the last thing the suite's setup creates, so it is null if an earlier step
    // there failed.
    ASSERT_TRUE(manifests_) << "the loopback servers did not start";
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
      ::unsetenv(name);
    }
    for (const char* name : {"KORVASET_TEST_CA_FILE", "KORVASET_TEST_UPDATE_PUBKEY",
                             "KORVASET_TEST_PKEXEC", "KORVASET_TEST_MAX_PACKAGE_BYTES",
                             "KORVASET_TEST_TRANSFER_LIMIT_MS"}) {
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
    }
    ::unsetenv("KORVASET_TEST_MAX_PACKAGE_BYTES");
    ::setenv("KORVASET_TEST_CA_FILE", ca_.c_str(), 1);
    ::setenv("KORVASET_TEST_UPDATE_PUBKEY", pubkey_.c_str(), 1);
    ::setenv("KORVASET_TEST_PKEXEC", (stage_ / "pkexec").c_str(), 1);
    // The recorders write into stage_, which the whole suite shares, so an older record would make
    // a check for absence fail or a check for presence pass wrongly.
    for (const auto& f : {pkexec_record_, restart_record_}) {
      fs::remove(f);
      fs::remove(f.string() + ".file");
    }
  }

  void TearDown() override {
    // A skipped test never saved TMPDIR, and the base TearDown would take that to mean it was not
    // set and unset it.
    if (IsSkipped()) return;
    ::unsetenv("KORVASET_TEST_CA_FILE");
    ::unsetenv("KORVASET_TEST_UPDATE_PUBKEY");
    ::unsetenv("KORVASET_TEST_PKEXEC");
    ::unsetenv("KORVASET_TEST_MAX_PACKAGE_BYTES");
    ::unsetenv("KORVASET_TEST_TRANSFER_LIMIT_MS");
    // Comes after the unsetting, so a variable that was not set before stays unset and the others
    // get their old values back.
    for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
    TempFolder::TearDown();
  }

  static std::string url(const test_support::ServerProcess& s, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  struct DriverRun {
    // -1 stands for a driver that could not be started or that was ended by a signal.
    int exit_code = -1;
    std::vector<std::string> output;
  };

  // Runs the update driver with this test's environment until it ends.
  static DriverRun run_driver(const std::vector<std::string>& args) {
    // popen hands the text to a shell, so each word is quoted; "c d" would otherwise arrive as two
    // arguments.
    std::string command = shell_quote((app_ / "update_driver").string());
    for (const auto& a : args) command += " " + shell_quote(a);
    DriverRun run;
    // Standard error goes into the same pipe, so messages from either stream appear in the output
    // in the order they were written.
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    if (!out) return run;
    // Reading goes on until every process holding the pipe has closed it. The restarted program
    // inherits it, so its line is in the text and its record is complete when this function
    // returns.
    std::string text;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    const int status = ::pclose(out);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = lines(text);
    return run;
  }

  static inline std::unique_ptr<test_support::MinisignSigner> signer_;
  static inline std::unique_ptr<test_support::ServerProcess> packages_, manifests_;
  static inline fs::path ca_, app_, pkexec_record_, restart_record_;
  static inline std::string pubkey_, package_;
  std::map<std::string, std::string> saved_env_;
};

TEST_F(LoopbackInstall, PackageAnswering404IsRefusedAtItsHead) {
  auto client = make_http_client({.user_agent = updater_user_agent()});
  ASSERT_TRUE(client);
  std::size_t progress_calls = 0;
  bool finished = false;
  auto r = download_package(
      **client, url(*packages_, "/big404"), {}, max_package_bytes(),
      [&](std::size_t, std::optional<std::uint64_t>) { ++progress_calls; },
      [&] { finished = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::download_status) << r.error().message;
  // No byte of the 50000000-byte error page counts as progress: the status is judged before the
  // body.
  EXPECT_EQ(progress_calls, 0u);
  EXPECT_FALSE(finished);
}

// The HTTP client stops where the limit says: at the head when the length is announced (no
// byte of the body reported), within one piece of the limit when it is not.
TEST_F(LoopbackInstall, PackageOverTheLimitIsStoppedByTheClient) {
  // 1048576 bytes, far less than the 50000000 that both addresses offer, so either download has to
  // be cut off.
  constexpr std::uint64_t limit = 1 << 20;
  for (const char* path : {"/huge.deb", "/huge-unannounced.deb"}) {
    SCOPED_TRACE(path);
    auto client = make_http_client({.user_agent = updater_user_agent()});
    ASSERT_TRUE(client);
    std::uint64_t reported = 0;
    bool finished = false;
    auto r = download_package(
        **client, url(*packages_, path), {}, limit,
        [&](std::size_t n, std::optional<std::uint64_t>) { reported += n; },
        [&] { finished = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::body_too_large) << r.error().message;
    EXPECT_FALSE(finished);
    // Wrapped in a string_view to compare the characters; == on two char pointers would compare
    // addresses.
    if (std::string_view(path) == "/huge.deb") {
      EXPECT_EQ(reported, 0u);
    } else {
      EXPECT_LE(reported, limit);
    }
  }
}

TEST_F(LoopbackInstall, EmptyBodyFailsAndWritesNothing) {
  UpdateDescription d;
  d.version = "0.2.0";
  d.app_name = "Korvaset";
  d.download_url = *base::parse_url(url(*packages_, "/empty.zip"));
  d.pubkey = pubkey_;
  // The signature is valid for an empty body, so the refusal comes from the package check and not
  // from the signature.
  d.signature = *signer_->sign("release", "", "timestamp:1\tversion:0.2.0");
  d.client_options.user_agent = updater_user_agent();
  std::vector<std::string> calls;
  InstallPlatform p = native_install_platform();
  // Both hooks are replaced: the real exit would end the test process, and the recorded calls show
  // whether the hand-off got that far.
  p.cleanup_before_exit = [&] { calls.push_back("cleanup"); };
  p.exit = [&](int code) { calls.push_back("exit " + std::to_string(code)); };
  bool finished = false;
  const auto r = install_update(
      d, {}, [&] { finished = true; }, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::invalid_package) << r.error().message;
  EXPECT_TRUE(finished);  // the download itself went through
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(entries(tmpdir_).empty());
}

TEST_F(LoopbackInstall, AcceptedDebianPackageIsInstalledThenTheProgramRestartsAndExitsZero) {
  const std::string endpoint = url(*manifests_, "/good");
  // The second argument contains a space, so a restart that joined or split its arguments would be
  // noticed in the record.
  const DriverRun run = run_driver({endpoint, "c d"});
  const std::string size = std::to_string(package_.size());
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.output);
  // Installed while the application still ran, released, then restarted: in that order.
  ASSERT_EQ(run.output.size(), 4u) << ::testing::PrintToString(run.output);
  // The reported pieces add up to the package size, and so does the announced total; the number of
  // pieces is left open because it depends on the transfer.
  EXPECT_TRUE(std::regex_match(
      run.output[0], std::regex("finished chunks=[1-9][0-9]* bytes=" + size + " total=" + size)))
      << run.output[0];
  EXPECT_EQ(run.output[1], "installing");
  EXPECT_EQ(run.output[2], "released");
  EXPECT_EQ(run.output[3], "restarted");

  const auto pkexec_argv = lines(read_file(pkexec_record_));
  ASSERT_EQ(pkexec_argv.size(), 2u) << ::testing::PrintToString(pkexec_argv);
  EXPECT_EQ(pkexec_argv[0], (app_ / "korvaset-install-update").string());
  // The path is only taken apart here, since the file it names has already been removed.
  const fs::path deb = pkexec_argv[1];
  // Two levels up from the package: its own folder lies directly in the user's temporary folder.
  EXPECT_EQ(deb.parent_path().parent_path(), tmpdir_);
  EXPECT_TRUE(std::regex_match(deb.parent_path().filename().string(), kFolderName)) << deb;
  EXPECT_EQ(deb.filename(), "Korvaset-0.2.0-installer.deb");
  EXPECT_EQ(read_file(pkexec_record_.string() + ".file"), package_);
  // The original arguments, the program path aside.
  EXPECT_EQ(lines(read_file(restart_record_)), (std::vector<std::string>{endpoint, "c d"}));
  // The package manager is done with the file, so nothing is left in the temporary folder.
  EXPECT_TRUE(entries(tmpdir_).empty());
}

TEST_F(LoopbackInstall, RefusedPackagesEndTheInstallWithoutCleanupOrFolder) {
  // The ZIP carries a valid signature and is refused for its kind alone; the altered package is
  // refused although its manifest's signature is well formed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tampered", "install=signature_invalid"},
      {"/missing", "install=download_status"},
      {"/zip", "install=unsupported_package"},
  };
  for (const auto& [path, line] : cases) {
    SCOPED_TRACE(path);
    const DriverRun run = run_driver({url(*manifests_, path)});
    // 5 is the driver's exit code for a failed installation; a failed update check gives 3, as
    // /http-address shows further down.
    EXPECT_EQ(run.exit_code, 5);
    ASSERT_FALSE(run.output.empty());
    EXPECT_TRUE(run.output.back().starts_with(line)) << run.output.back();
    // released would mean that the application had already been torn down, and installing that
    // pkexec had started. A finished line is allowed, since the altered package is downloaded in
    // full before its signature is judged.
    for (const auto& l : run.output) {
      EXPECT_NE(l, "released");
      EXPECT_NE(l, "installing");
    }
    EXPECT_TRUE(entries(tmpdir_).empty());
  }
  EXPECT_FALSE(fs::exists(pkexec_record_));
  EXPECT_FALSE(fs::exists(restart_record_));
}

TEST_F(LoopbackInstall, FailedInstallationKeepsTheApplicationAndLeavesNoFile) {
  write_program(stage_ / "pkexec-refuses", recorder_script(pkexec_record_, "installing", 126));
  ::setenv("KORVASET_TEST_PKEXEC", (stage_ / "pkexec-refuses").c_str(), 1);
  const DriverRun run = run_driver({url(*manifests_, "/good")});
  EXPECT_EQ(run.exit_code, 5);
  ASSERT_EQ(run.output.size(), 3u) << ::testing::PrintToString(run.output);
  EXPECT_EQ(run.output[1], "installing");
  EXPECT_TRUE(run.output[2].starts_with("install=install_failed")) << run.output[2];
  EXPECT_TRUE(fs::exists(pkexec_record_));
  EXPECT_FALSE(fs::exists(restart_record_));
  EXPECT_TRUE(entries(tmpdir_).empty());
}

// The whole hand-off, as the shell runs it: a package over the limit ends the install with
// the download's error, before any folder exists and without the pre-exit cleanup.
TEST_F(LoopbackInstall, PackageOverTheLimitEndsTheInstallWithNothingWritten) {
  ::setenv("KORVASET_TEST_MAX_PACKAGE_BYTES", "1048576", 1);
  // The limit of 1048576 bytes is read by the driver from its environment. The two addresses cover
  // both ways to pass it: an announced length, and a body that is counted as it arrives.
  for (const char* path : {"/huge", "/huge-unannounced"}) {
    SCOPED_TRACE(path);
    const DriverRun run = run_driver({url(*manifests_, path)});
    EXPECT_EQ(run.exit_code, 5);
    ASSERT_FALSE(run.output.empty());
    EXPECT_TRUE(run.output.back().starts_with("install=body_too_large")) << run.output.back();
    for (const auto& l : run.output) {
      EXPECT_NE(l, "released");
      // A finished line would mean that the download had been accepted as complete.
      EXPECT_FALSE(l.starts_with("finished")) << l;
    }
    EXPECT_TRUE(entries(tmpdir_).empty());
  }
  EXPECT_FALSE(fs::exists(pkexec_record_));
  EXPECT_FALSE(fs::exists(restart_record_));
}

// The whole hand-off, as the shell runs it (limits of 1 s here): a download that stops moving,
// or that a redirect would take off https, and a package address that is not https at all end
// the update with nothing written, nothing handed to pkexec and the application left as it was.
TEST_F(LoopbackInstall, StalledOrInsecureDownloadsEndWithNothingWritten) {
  ::setenv("KORVASET_TEST_TRANSFER_LIMIT_MS", "1000", 1);
  struct Case {
    const char* path;
    int exit_code;
    const char* line;
  };
  // /stalled announces the package's length but does not deliver it, and /trickled sends 1 byte
  // every 0.25 s, about 4 bytes a second against the 1024 required, so a steady drip does not
  // count as progress. /to-http fails during the download, while /http-address is refused when the
  // manifest is checked and therefore ends with 3.
  const std::vector<Case> cases = {
      {"/stalled", 5, "install=body_unreadable stalled: fewer than 1024 bytes in 1 s"},
      {"/trickled", 5, "install=body_unreadable stalled: fewer than 1024 bytes in 1 s"},
      {"/to-http", 5, "install=transport refused to fetch an address whose scheme is http"},
      {"/http-address", 3, "check=insecure_address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DriverRun run = run_driver({url(*manifests_, c.path)});
    EXPECT_EQ(run.exit_code, c.exit_code);
    ASSERT_FALSE(run.output.empty());
    EXPECT_TRUE(run.output.back().starts_with(c.line)) << run.output.back();
    for (const auto& l : run.output) {
      EXPECT_NE(l, "released");
      EXPECT_FALSE(l.starts_with("finished")) << l;
    }
    // Looked at after each run, so a leftover is blamed on the case that made it.
    EXPECT_TRUE(entries(tmpdir_).empty());
  }
  EXPECT_FALSE(fs::exists(pkexec_record_));
  EXPECT_FALSE(fs::exists(restart_record_));
}

}  // namespace
}  // namespace korvaset::updater
