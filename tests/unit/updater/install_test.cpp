// The installer hand-off on a stand-in system: the order of download, verification, placing,
// cleanup, launch and exit, with signatures made by the minisign tool at test time.
#include "updater/install.hpp"
#include "updater/installer_command.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "minisign_signer.hpp"
#include "scripted_http.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;
using test_support::b64;
using test_support::MinisignSigner;
using test_support::read_file;
using test_support::ScriptedHttp;
using test_support::signature_from_lines;
using test_support::signature_lines;

// The published vectors lie here; cases.json in this folder names each case's key, signature and
// message file relative to it.
const fs::path kVectors = fs::path(KORVASET_TESTDATA) / "minisign" / "vectors";

// Makes a new folder under the system's temporary directory, with a random number in the name so
// that parallel runs do not share one. The caller owns it and has to remove it; the tests compare
// its whole content, so nothing else may write there.
fs::path fresh_dir(const std::string& stem) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / (stem + "-" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// Bare names, one level deep, sorted by the set, so a comparison does not depend on the order in
// which the file system lists them. A missing folder throws, which fails the test instead of
// passing for an empty one.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The system as install_update sees it, recording each step; `temp` stands for the user's
// temporary folder, so whatever the steps leave behind can be looked at.
struct FakeSystem {
  // Owned by the fixture, which creates and deletes it. A test that replaces the whole FakeSystem
  // has to carry this path over, or the folder is lost to TearDown.
  fs::path temp;
  ScriptedHttp http;
  // Names of the steps in the order they were attempted, failed ones included, since each hook
  // records itself before it looks at its failure flag. Downloads do not show here but in
  // http.requests, so an empty list means that nothing after the download touched the system.
  std::vector<std::string> calls;
  // Shared by the direct open, the package installation and the guarded open; the last one
  // attempted wins, and a refused attempt still leaves its command here.
  std::optional<LaunchCommand> launched;
  std::optional<std::string> signature_beside;  // <package>.minisig as the package manager saw it
  // Without a value the plain restart was never called, which differs from a restart with an empty
  // argument list.
  std::optional<std::vector<std::string>> restarted_with;
  bool write_fails = false;
  bool signature_write_fails = false;
  bool open_fails = false;
  bool install_fails = false;
  bool restart_fails = false;
  // Decides whether platform() fills in the guard hooks at all; without them the expected call
  // lists contain no guard step.
  bool has_guard = false;
  bool guarded_restart_fails = false;
  std::optional<std::string> guarded;  // "<guard file> <previous> <next> <args…>"
  bool guarded_open_fails = false;
  // "<guard file> <previous> <next> <installer program> <args…>"
  std::optional<std::string> guarded_installer;
  std::optional<std::string> systemroot;
  // Every kind the tests build is accepted unless a test narrows the list, so a refusal for the
  // wrong kind cannot hide another result.
  std::vector<PackageKind> runnable = {PackageKind::zip, PackageKind::nsis, PackageKind::msi,
                                       PackageKind::deb};

  // Builds the hooks around this object. They capture `this`, so the FakeSystem has to outlive the
  // returned platform and stay at its address. has_guard is read here, once, while the failure
  // flags are read when a hook runs.
  InstallPlatform platform() {
    InstallPlatform p;
    p.make_client = http.factory();
    p.runnable_kinds = runnable;
    p.create_folder = [this](std::string_view prefix) -> UpdateResult<fs::path> {
      calls.push_back("folder");
      // The caller gives the prefix and six random characters follow, so tests find the folder by
      // listing `temp` and not by a fixed name.
      const fs::path folder = temp / (std::string(prefix) + random_alphanumerics(6));
      fs::create_directory(folder);
      return folder;
    };
    p.write_file = [this](const fs::path& path,
                          std::span<const unsigned char> bytes) -> UpdateResult<void> {
      calls.push_back("write");
      // The package and its signature come through the same hook.
      // "Korvaset-0.2.0-installer.deb.minisig" has the extension ".minisig", the package itself
      // ".deb", so signature_write_fails lets the first write pass and stops the second.
      if (write_fails || (signature_write_fails && path.extension() == ".minisig")) {
        return update_fail(UpdateErrorKind::io, "disk full");
      }
      // Binary mode matters on Windows, where text mode would turn each 0x0A byte into two and the
      // file read back would differ from the served package.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      return {};
    };
    // Really deletes, so that a test can check both the recorded call and what is left on disk.
    // The guard's folder goes through this hook too, which is why some call lists hold "remove"
    // twice.
    p.remove_folder = [this](const fs::path& folder) {
      calls.push_back("remove");
      fs::remove_all(folder);
    };
    p.systemroot = systemroot;
    p.open_installer = [this](const LaunchCommand& c) -> UpdateResult<void> {
      calls.push_back("open");
      launched = c;
      if (open_fails) return update_fail(UpdateErrorKind::launch, "refused");
      return {};
    };
    p.install_package = [this](const LaunchCommand& c) -> UpdateResult<void> {
      calls.push_back("install");
      launched = c;
      // The package manager reads the file while it runs, and the helper the signature beside it.
      EXPECT_TRUE(fs::is_regular_file(c.installer)) << c.installer;
      // `+=` appends to the name without a separator, so "x.deb" becomes "x.deb.minisig";
      // replacing the extension would look for "x.minisig" instead.
      fs::path signature = c.installer;
      signature += ".minisig";
      // Read now because the folder is removed right after the installation; later there would be
      // nothing left to compare.
      if (fs::is_regular_file(signature)) signature_beside = read_file(signature);
      if (install_fails) return update_fail(UpdateErrorKind::install_failed, "refused");
      return {};
    };
    p.restart = [this](const std::vector<std::string>& args) -> UpdateResult<void> {
      calls.push_back("restart");
      restarted_with = args;
      if (restart_fails) return update_fail(UpdateErrorKind::launch, "gone");
      return {};
    };
    // Left unset otherwise, so the same fake covers both the guarded and the unguarded way through
    // install_update.
    if (has_guard) {
      p.place_guard = [this]() -> std::optional<fs::path> {
        calls.push_back("place guard");
        // A fixed name, unlike the package's folder, lets the tests tell the two apart in `temp`
        // and look for this one by name.
        const fs::path folder = temp / "korvaset-update-guard-abc123";
        fs::create_directory(folder);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned.
        std::ofstream(folder / "korvaset-update-guard") << "guard";
        return folder / "korvaset-update-guard";
      };
      p.restart_guarded = [this](const fs::path& guard, std::string_view previous,
                                 std::string_view next,
                                 const std::vector<std::string>& args) -> UpdateResult<void> {
        calls.push_back("guarded restart");
        // Only the file name of the guard goes into the line, because the path above it is random.
        // Arguments are joined by bare spaces, so {"a", "b", "c d"} reads as "a b c d".
        std::string line = guard.filename().string() + " " + std::string(previous) + " " +
                           std::string(next);
        for (const auto& a : args) line += " " + a;
        guarded = line;
        if (guarded_restart_fails) return update_fail(UpdateErrorKind::launch, "no guard");
        return {};
      };
      p.open_installer_guarded =
          [this](const fs::path& guard, std::string_view previous, std::string_view next,
                 const LaunchCommand& c,
                 const std::vector<std::string>& args) -> UpdateResult<void> {
        calls.push_back("guarded open");
        // The guard starts the installer itself, which must be in place by then.
        EXPECT_TRUE(fs::is_regular_file(c.installer)) << c.installer;
        // Set before the failure check; if the caller then falls back to open_installer, that call
        // overwrites it.
        launched = c;
        std::string line = guard.filename().string() + " " + std::string(previous) + " " +
                           std::string(next) + " " + fs::path(c.program).filename().string();
        for (const auto& a : args) line += " " + a;
        guarded_installer = line;
        if (guarded_open_fails) return update_fail(UpdateErrorKind::launch, "no guard");
        return {};
      };
    }
    p.cleanup_before_exit = [this] { calls.push_back("cleanup"); };
    // Records the code and returns, where a real exit would not. install_update therefore comes
    // back to the test, and a successful run ends its list with "exit 0".
    p.exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    return p;
  }
};

// An update from 0.1.0 as the check would announce it; key and signature are passed as base64
// text. The target stays "linux" and the URL has no extension even when an NSIS or MSI package is
// served, so the kind the tests expect can come from the served bytes alone.
UpdateDescription description(std::string pubkey, std::string signature,
                              std::string version = "0.2.0") {
  UpdateDescription d;
  d.version = std::move(version);
  d.current_version = "0.1.0";
  d.target = "linux";
  d.download_url = *base::parse_url("https://dl.korvaset.test/Korvaset-0.2.0-setup");
  d.signature = std::move(signature);
  d.app_name = "Korvaset";
  d.pubkey = std::move(pubkey);
  d.install_mode = InstallMode::passive;
  d.client_options.user_agent = "korvaset-updater/0.1.0";
  d.headers = {{"X-Kanal", "kararli"}};
  // "c d" holds a space to show where arguments are quoted: it becomes "\"c d\"" on an installer's
  // command line but stays as it is in a plain restart.
  d.args = {"a", "b", "c d"};
  return d;
}

// The keys are made once for the suite and shared, while every test gets its own FakeSystem and
// temporary folder. A test signs a package with sign(), wraps the result in description() and
// hands both to run(), then reads system_ to see what happened.
class InstallUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = fresh_dir("korvaset-install-keys");
    signer_ = std::make_unique<MinisignSigner>(keys_dir_);
    (void)(signer_->make_key("one") && signer_->make_key("two"));
  }
  // The signer goes first because it works in the folder that is deleted next.
  static void TearDownTestSuite() {
    signer_.reset();
    fs::remove_all(keys_dir_);
  }

  void SetUp() override {
    // The suite setup discards the result of making the keys, so a failure there shows up here. A
    // fatal failure in SetUp keeps the test body from running without keys.
    ASSERT_TRUE(signer_->error().empty()) << signer_->error();
    system_.temp = fresh_dir("korvaset-install-temp");
  }
  void TearDown() override { fs::remove_all(system_.temp); }

  // Signs `data` with the named key and puts `comment` into the trusted comment, which is where a
  // signed version is read from. On failure it records the error and returns an empty string, so
  // the calling test goes on but is already marked as failed.
  static std::string sign(const std::string& key, std::string_view data, const std::string& comment,
                          bool legacy = false) {
    auto s = signer_->sign(key, data, comment, legacy);
    EXPECT_TRUE(s) << signer_->error();
    return s.value_or("");
  }

  // Serves `served` as the download and runs the whole installation against a platform built
  // afresh from the current flags. Flags must therefore be set before the call. The counters add
  // up over several runs; a loop that checks them has to reset them.
  UpdateResult<void> run(const UpdateDescription& d, std::string served) {
    system_.http.answer.body = std::move(served);
    return install_update(
        d, [this](std::size_t n, std::optional<std::uint64_t>) { progress_bytes_ += n; },
        [this] { ++finished_; }, system_.platform());
  }

  static inline fs::path keys_dir_;
  static inline std::unique_ptr<MinisignSigner> signer_;
  FakeSystem system_;
  std::size_t progress_bytes_ = 0;
  int finished_ = 0;
};

// Only the first bytes imitate the real format; the rest is filler that makes the body longer.
// This one is 28 bytes of text and 3000 bytes of 0x01.
const std::string kNsisPackage = "MZ\x90\x01 pretend NSIS installer " + std::string(3000, '\x01');
const std::string kMsiPackage =
    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + " pretend MSI " + std::string(700, '\0');
// An ar archive: the magic line, then a 60-byte member header with fixed column widths (name 16,
// time 12, owner 6, group 6, mode 8, size 10, two closing bytes). The size 4 is the length of
// "2.0\n", so the runs of spaces must stay as they are.
const std::string kDebPackage =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n" +
    std::string(900, '\x02');
const std::string kZipPackage = std::string("PK\x03\x04", 4) + std::string(300, '\x03');

// Each case breaks one thing and expects its own error kind, which shows not only that the package
// is refused but at which check.
TEST_F(InstallUpdate, EveryVerificationFailureStopsBeforeAnythingIsWritten) {
  const std::string good_comment = "timestamp:1\tfile:Korvaset-0.2.0-setup.exe\tversion:0.2.0";
  const std::string good = sign("one", kNsisPackage, good_comment);
  // A valid signature by the same key over the same bytes that differs in its trusted comment; it
  // supplies the global signature for the swapped case.
  const std::string other_comment = sign("one", kNsisPackage, "timestamp:2\tversion:0.2.0");
  std::string flipped = kNsisPackage;
  // Position 1000 lies in the filler, where 0x01 becomes 0x05. The "MZ" start stays intact, so the
  // refusal cannot come from the package check.
  flipped[1000] ^= 0x04;

  auto edited = [&](std::size_t line, std::string text) {
    auto lines = signature_lines(good);
    lines.at(line) = std::move(text);
    return signature_from_lines(lines);
  };

  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    UpdateErrorKind kind;
    // Defaults for the last two members let most cases leave them out; a case that needs the flag
    // has to name the key as well, since the initialisers go by position.
    std::string pubkey = signer_->pubkey("one");
    bool require_signed_version = false;
  };
  // The tampered comment claims 0.2.1 while 0.2.0 is announced, yet global_signature_invalid is
  // expected and not version_mismatch: a version counts only once the comment holding it is
  // proven. "anahtar\n" is good base64 that decodes to no key, while "imza?" already fails as
  // base64 because of the question mark.
  const std::vector<Case> cases = {
      {"one flipped bit", flipped, good, UpdateErrorKind::signature_invalid},
      {"one flipped bit, legacy signature", flipped, sign("one", kNsisPackage, good_comment, true),
       UpdateErrorKind::signature_invalid},
      {"one byte more", kNsisPackage + "x", good, UpdateErrorKind::signature_invalid},
      {"another key", kNsisPackage, sign("two", kNsisPackage, good_comment),
       UpdateErrorKind::key_id_mismatch},
      {"tampered trusted comment", kNsisPackage,
       edited(2, "trusted comment: timestamp:1\tfile:Korvaset-0.2.0-setup.exe\tversion:0.2.1"),
       UpdateErrorKind::global_signature_invalid},
      {"swapped global signature", kNsisPackage, edited(3, signature_lines(other_comment).at(3)),
       UpdateErrorKind::global_signature_invalid},
      {"signed 0.3.0, announced 0.2.0", kNsisPackage,
       sign("one", kNsisPackage, "timestamp:1\tversion:0.3.0"), UpdateErrorKind::version_mismatch},
      {"no signed version where one is required", kNsisPackage,
       sign("one", kNsisPackage, "timestamp:1"), UpdateErrorKind::version_missing,
       signer_->pubkey("one"), true},
      {"public key is not a key", kNsisPackage, good, UpdateErrorKind::bad_key, b64("anahtar\n")},
      {"signature is not base64", kNsisPackage, "imza?", UpdateErrorKind::bad_signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same FakeSystem serves every case, so what the previous one recorded has to go before
    // the counts below mean anything.
    system_.calls.clear();
    system_.http.requests.clear();
    UpdateDescription d = description(c.pubkey, c.signature);
    d.require_signed_version = c.require_signed_version;
    const auto r = run(d, c.served);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << r.error().message;
    EXPECT_EQ(system_.http.requests.size(), 1u);  // downloaded, then refused
    EXPECT_TRUE(system_.calls.empty()) << system_.calls.front();
    EXPECT_TRUE(entries(system_.temp).empty());
  }
}

TEST_F(InstallUpdate, PublishedVectorsNeverLeaveAFolder) {
  // Their messages are no installer packages, so even the valid ones stop, at the package check.
  const auto cases = nlohmann::json::parse(read_file(kVectors / "cases.json"));
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  const std::set<std::string> verification_kinds = {"signature_invalid", "key_id_mismatch",
                                                    "global_signature_invalid"};
  for (const auto& c : cases) {
    const std::string id = c.at("id");
    SCOPED_TRACE(id);
    // The vector files hold minisign's plain text form, whereas a description carries the whole
    // file as base64.
    const auto r = run(description(b64(read_file(kVectors / c.at("pub").get<std::string>())),
                                   b64(read_file(kVectors / c.at("sig").get<std::string>()))),
                       read_file(kVectors / c.at("msg").get<std::string>()));
    ASSERT_FALSE(r);
    const std::string kind(to_string(r.error().kind));
    // A valid vector has to get past the signature checks to reach invalid_package, so this branch
    // also proves that they accept it. For the others it is enough that the error is one of the
    // three verification kinds; the value in cases.json is not compared.
    if (c.at("expected") == "valid") {
      EXPECT_EQ(kind, "invalid_package") << r.error().message;
    } else {
      EXPECT_TRUE(verification_kinds.contains(kind)) << kind << ": " << r.error().message;
    }
    EXPECT_TRUE(system_.calls.empty());
    EXPECT_TRUE(entries(system_.temp).empty());
  }
}

TEST_F(InstallUpdate, AcceptedPackageIsPlacedAndStartedAfterTheCleanup) {
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string announced;
    std::string file_name;
  };
  // A leading "v" in the signed version makes no difference to the comparison. A signature without
  // a version is accepted because these descriptions do not ask for one. The pre-release and build
  // parts of 1.0.0-rc.1+7 go into the file name unchanged.
  const std::vector<Case> cases = {
      {"NSIS, signed v0.2.0, announced 0.2.0", kNsisPackage,
       sign("one", kNsisPackage, "timestamp:1\tfile:x\tversion:v0.2.0"), "0.2.0",
       "Korvaset-0.2.0-installer.exe"},
      {"NSIS, legacy signature without a version", kNsisPackage,
       sign("one", kNsisPackage, "timestamp:1\tfile:x", true), "0.2.0",
       "Korvaset-0.2.0-installer.exe"},
      {"MSI, signed 1.0.0-rc.1+7", kMsiPackage, sign("one", kMsiPackage, "version:1.0.0-rc.1+7"),
       "1.0.0-rc.1+7", "Korvaset-1.0.0-rc.1+7-installer.msi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over with clean recordings, flags and HTTP state but the same temporary folder; the
    // right side is built in full before system_ is overwritten, so reading its own temp is fine.
    system_ = FakeSystem{.temp = system_.temp, .systemroot = "C:\\Windows"};
    progress_bytes_ = 0;
    finished_ = 0;
    const auto r = run(description(signer_->pubkey("one"), c.signature, c.announced), c.package);
    ASSERT_TRUE(r) << r.error().message;
    // One write only: unlike a Debian package, these get no signature file beside them. The
    // cleanup comes before the installer opens, and the exit last.
    EXPECT_EQ(system_.calls,
              (std::vector<std::string>{"folder", "write", "cleanup", "open", "exit 0"}));
    // The callback receives the size of each piece, so the sum must equal the package whatever the
    // pieces were.
    EXPECT_EQ(progress_bytes_, c.package.size());
    EXPECT_EQ(finished_, 1);

    ASSERT_EQ(system_.http.clients.size(), 1u);
    // The check's own client: https only, redirects included, as for the manifest.
    EXPECT_FALSE(system_.http.clients[0].allow_http);
    EXPECT_EQ(system_.http.clients[0].user_agent, "korvaset-updater/0.1.0");
    ASSERT_EQ(system_.http.requests.size(), 1u);
    EXPECT_EQ(system_.http.requests[0].url, "https://dl.korvaset.test/Korvaset-0.2.0-setup");
    EXPECT_EQ(system_.http.requests[0].headers,
              (Headers{{"X-Kanal", "kararli"}, {"Accept", "application/octet-stream"}}));

    // The folder stays for the installer.
    const auto folders = entries(system_.temp);
    ASSERT_EQ(folders.size(), 1u);
    // The name ends in random characters, so the folder is taken from the listing; the size check
    // above makes sure there is a first entry.
    const fs::path folder = system_.temp / *folders.begin();
    EXPECT_EQ(entries(folder), std::set<std::string>{c.file_name});
    EXPECT_EQ(read_file(folder / c.file_name), c.package);

    ASSERT_TRUE(system_.launched);
    EXPECT_EQ(system_.launched->installer, folder / c.file_name);
    if (c.file_name.ends_with(".exe")) {
      EXPECT_EQ(system_.launched->kind, PackageKind::nsis);
      EXPECT_EQ(system_.launched->program, (folder / c.file_name).string());
      EXPECT_EQ(system_.launched->arguments,
                (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "a", "b", "\"c d\""}));
    } else {
      EXPECT_EQ(system_.launched->kind, PackageKind::msi);
      EXPECT_EQ(system_.launched->program, "C:\\Windows\\System32\\msiexec.exe");
      // Element 0 is the "/i" switch and element 1 the path, which carries its own quotes as part
      // of the element.
      EXPECT_EQ(system_.launched->arguments.at(1), "\"" + (folder / c.file_name).string() + "\"");
    }
    // The installer's folder is kept on success, so it has to go here or the next case would find
    // two.
    fs::remove_all(folder);
  }
}

// Once a folder exists, a failure at any of these steps has to take it away again, and the process
// must not exit.
TEST_F(InstallUpdate, LaterFailuresRemoveTheFolder) {
  const std::string signature = sign("one", kNsisPackage, "version:0.2.0");
  {
    SCOPED_TRACE("the installer does not start");
    system_.open_fails = true;
    const auto r = run(description(signer_->pubkey("one"), signature), kNsisPackage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::launch);
    // The cleanup has run by then; nothing takes it back.
    EXPECT_EQ(system_.calls,
              (std::vector<std::string>{"folder", "write", "cleanup", "open", "remove"}));
    EXPECT_TRUE(entries(system_.temp).empty());
  }
  {
    SCOPED_TRACE("the installer cannot be written");
    // The write is refused after the folder was made, so the cleanup is never reached and the
    // application can carry on as before.
    system_ = FakeSystem{.temp = system_.temp, .write_fails = true};
    const auto r = run(description(signer_->pubkey("one"), signature), kNsisPackage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::io);
    EXPECT_EQ(system_.calls, (std::vector<std::string>{"folder", "write", "remove"}));
    EXPECT_TRUE(entries(system_.temp).empty());
  }
}

TEST_F(InstallUpdate, DebianPackageIsInstalledWhileTheShellWaitsThenTheShellRestarts) {
  const std::string signature = sign("one", kDebPackage, "version:0.2.0");
  const auto r = run(description(signer_->pubkey("one"), signature), kDebPackage);
  ASSERT_TRUE(r) << r.error().message;
  // Installed before the cleanup (the window is still there while the package manager runs),
  // the file removed once it is done, and the new version started only after that.
  EXPECT_EQ(system_.calls, (std::vector<std::string>{"folder", "write", "write", "install",
                                                     "remove", "cleanup", "restart", "exit 0"}));
  // The signature lay beside the package in minisign's file form, for the root helper.
  ASSERT_TRUE(system_.signature_beside);
  // The file holds the decoded text, so encoding it again must give back exactly the announced
  // signature.
  EXPECT_EQ(b64(*system_.signature_beside), signature);
  ASSERT_TRUE(system_.launched);
  EXPECT_EQ(system_.launched->kind, PackageKind::deb);
  EXPECT_EQ(system_.launched->installer.filename(), "Korvaset-0.2.0-installer.deb");
  // For this kind the command is just the package's path without arguments.
  EXPECT_EQ(system_.launched->program, system_.launched->installer.string());
  EXPECT_TRUE(system_.launched->arguments.empty());
  // The restart takes the arguments as a list, so "c d" stays one unquoted element here.
  EXPECT_EQ(system_.restarted_with, (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_TRUE(entries(system_.temp).empty());
}

TEST_F(InstallUpdate, FailedDebianInstallationKeepsTheShellAsItWas) {
  const std::string signature = sign("one", kDebPackage, "version:0.2.0");
  {
    SCOPED_TRACE("refused or failed installation: no cleanup, no restart");
    system_.install_fails = true;
    const auto r = run(description(signer_->pubkey("one"), signature), kDebPackage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::install_failed);
    EXPECT_EQ(system_.calls,
              (std::vector<std::string>{"folder", "write", "write", "install", "remove"}));
    EXPECT_FALSE(system_.restarted_with);
    EXPECT_TRUE(entries(system_.temp).empty());
  }
  {
    SCOPED_TRACE("the signature cannot be placed beside the package: nothing is installed");
    // Both writes appear in the list: the package is stored, then its signature is refused.
    // `launched` stays empty because the installation is never asked for.
    system_ = FakeSystem{.temp = system_.temp, .signature_write_fails = true};
    const auto r = run(description(signer_->pubkey("one"), signature), kDebPackage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::io);
    EXPECT_EQ(system_.calls, (std::vector<std::string>{"folder", "write", "write", "remove"}));
    EXPECT_FALSE(system_.launched);
    EXPECT_TRUE(entries(system_.temp).empty());
  }
  {
    SCOPED_TRACE("installed, but the new version does not start");
    // The package's folder is already gone when the restart fails, so no second "remove" follows.
    // The caller gets a launch error although the new version is installed, and there is no exit.
    system_ = FakeSystem{.temp = system_.temp, .restart_fails = true};
    const auto r = run(description(signer_->pubkey("one"), signature), kDebPackage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::launch);
    EXPECT_EQ(system_.calls, (std::vector<std::string>{"folder", "write", "write", "install",
                                                       "remove", "cleanup", "restart"}));
    EXPECT_TRUE(entries(system_.temp).empty());
  }
}

// With a guard, the copy is placed before the installation and used after it. Compared with the
// unguarded run, the call list shows when the copy is made, who starts the new version and who is
// left to delete the folder.
TEST_F(InstallUpdate, DebianUpdateLeavesItsGuardToWatchTheNewVersion) {
  const std::string signature = sign("one", kDebPackage, "version:0.2.0");
  struct Case {
    const char* name;
    bool install_fails;
    bool guarded_restart_fails;
    std::vector<std::string> calls;
    bool guard_stays;  // the guard's folder is left for the guard, which removes it itself
    bool plain_restart;
  };
  // In the refused case the two removals are the package's folder and the guard's. In the last
  // case the package's folder goes after the installation and the guard's only after the guard has
  // failed to start, just before the plain restart.
  const Case cases[] = {
      {"installed: the guard, copied before the installation, starts the new version",
       false,
       false,
       {"folder", "write", "write", "place guard", "install", "remove", "cleanup",
        "guarded restart", "exit 0"},
       true,
       false},
      {"refused installation: the guard's copy goes with the package",
       true,
       false,
       {"folder", "write", "write", "place guard", "install", "remove", "remove"},
       false,
       false},
      {"the guard cannot start: the new version starts unwatched",
       false,
       true,
       {"folder", "write", "write", "place guard", "install", "remove", "cleanup",
        "guarded restart", "remove", "restart", "exit 0"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_ = FakeSystem{.temp = system_.temp,
                         .install_fails = c.install_fails,
                         .has_guard = true,
                         .guarded_restart_fails = c.guarded_restart_fails};
    const auto r = run(description(signer_->pubkey("one"), signature), kDebPackage);
    EXPECT_EQ(r.has_value(), !c.install_fails);
    EXPECT_EQ(system_.calls, c.calls);
    if (!c.install_fails) {
      // The running version comes first and the announced one second, then the shell's arguments.
      // The line is there in the failing case too, since the hook stores it before it fails.
      EXPECT_EQ(system_.guarded, "korvaset-update-guard 0.1.0 0.2.0 a b c d");
    }
    EXPECT_EQ(system_.restarted_with.has_value(), c.plain_restart);
    EXPECT_EQ(entries(system_.temp), c.guard_stays
                                         ? std::set<std::string>{"korvaset-update-guard-abc123"}
                                         : std::set<std::string>{});
    // Does nothing where the guard's folder is already gone; after the first case it clears the
    // way for the next.
    fs::remove_all(system_.temp / "korvaset-update-guard-abc123");
  }
}

// Here the guard is placed after the write and starts the installer itself. Success leaves the
// installer's folder in place, because the installer still runs from it, whereas a Debian package
// is removed before the exit.
TEST_F(InstallUpdate, WindowsInstallerIsStartedByTheGuardWhenOneIsPlaced) {
  const std::string signature = sign("one", kNsisPackage, "version:0.2.0");
  struct Case {
    const char* name;
    bool guarded_open_fails;
    bool open_fails;
    std::vector<std::string> calls;
    bool guard_stays;  // the guard runs from its folder; the next update clears it
    bool ok;
  };
  // Where the guard fails, the first "remove" takes its folder and the direct open follows. If
  // that fails as well, the second "remove" takes the installer's folder.
  const Case cases[] = {
      {"the guard starts the installer and stays to watch",
       false,
       false,
       {"folder", "write", "place guard", "cleanup", "guarded open", "exit 0"},
       true,
       true},
      {"the guard cannot start: the installer is started directly",
       true,
       false,
       {"folder", "write", "place guard", "cleanup", "guarded open", "remove", "open", "exit 0"},
       false,
       true},
      {"neither starts: nothing is left behind",
       true,
       true,
       {"folder", "write", "place guard", "cleanup", "guarded open", "remove", "open", "remove"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_ = FakeSystem{.temp = system_.temp,
                         .open_fails = c.open_fails,
                         .has_guard = true,
                         .guarded_open_fails = c.guarded_open_fails,
                         .systemroot = "C:\\Windows"};
    const auto r = run(description(signer_->pubkey("one"), signature), kNsisPackage);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(system_.calls, c.calls);
    // Filled in all three cases, since the guard is tried first each time. The trailing "a b c d"
    // are the shell's own arguments, passed beside the installer's command and not part of it.
    EXPECT_EQ(system_.guarded_installer,
              "korvaset-update-guard 0.1.0 0.2.0 Korvaset-0.2.0-installer.exe a b c d");
    ASSERT_TRUE(system_.launched);
    // The installer gets the same arguments whether the guard or the direct open starts it; `true`
    // asks it to relaunch the application.
    EXPECT_EQ(system_.launched->arguments, nsis_arguments(InstallMode::passive, true,
                                                          description("", "").args, {}));
    std::set<std::string> left = entries(system_.temp);
    // erase returns how many names it removed, here 0 or 1. It also takes the guard's folder out
    // of the set, so the next check counts the installer's folder alone.
    EXPECT_EQ(left.erase("korvaset-update-guard-abc123") == 1, c.guard_stays);
    // The installer's folder stays for the installer when one started.
    EXPECT_EQ(left.size(), c.ok ? 1u : 0u);
    for (const auto& e : entries(system_.temp)) fs::remove_all(system_.temp / e);
  }
}

// The signatures here are valid and the bytes are real package kinds, so the refusal rests on
// runnable_kinds alone.
TEST_F(InstallUpdate, PackageThisSystemCannotInstallIsRefusedBeforeAnythingIsWritten) {
  const std::vector<PackageKind> linux_kinds = {PackageKind::deb};
  const std::vector<PackageKind> windows_kinds = {PackageKind::zip, PackageKind::nsis,
                                                  PackageKind::msi};
  struct Case {
    std::string name;
    std::string package;
    std::vector<PackageKind> runnable;
    std::string says;
  };
  // The expected text is a part of the message. Between them the cases cover the name of the
  // refused kind and the list of accepted ones, a single "deb" as well as "zip, nsis or msi".
  const std::vector<Case> cases = {
      {"ZIP on Linux", kZipPackage, linux_kinds, "kind zip cannot be installed"},
      {"NSIS on Linux", kNsisPackage, linux_kinds, "kind nsis cannot be installed"},
      {"MSI on Linux", kMsiPackage, linux_kinds, "which takes deb"},
      {"Debian package on Windows", kDebPackage, windows_kinds, "which takes zip, nsis or msi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_ = FakeSystem{.temp = system_.temp, .runnable = c.runnable};
    const auto r = run(description(signer_->pubkey("one"), sign("one", c.package, "version:0.2.0")),
                       c.package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::unsupported_package) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    EXPECT_TRUE(system_.calls.empty());
    EXPECT_TRUE(entries(system_.temp).empty());
  }
}

TEST_F(InstallUpdate, SignedBytesThatAreNoPackageMakeNoFolder) {
  // A correct signature says nothing about the content: an empty body, one byte that is merely the
  // start of "MZ", and a web page all verify and still have to be refused.
  for (const std::string& package : {std::string(), std::string("M"), std::string("<html>")}) {
    SCOPED_TRACE("'" + package + "'");
    system_.calls.clear();
    const auto r =
        run(description(signer_->pubkey("one"), sign("one", package, "version:0.2.0")), package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::invalid_package) << r.error().message;
    EXPECT_TRUE(system_.calls.empty());
    EXPECT_TRUE(entries(system_.temp).empty());
  }
}

// run() sets a body even for the 404, and body_bytes_taken shows that none of it is read. Neither
// callback may fire, so a progress display never reports a finished download.
TEST_F(InstallUpdate, DownloadFailureStopsEverything) {
  system_.http.answer.status = 404;
  const auto r =
      run(description(signer_->pubkey("one"), sign("one", kNsisPackage, "")), kNsisPackage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::download_status);
  EXPECT_EQ(system_.http.body_bytes_taken, 0u);
  EXPECT_EQ(progress_bytes_, 0u);
  EXPECT_EQ(finished_, 0);
  EXPECT_TRUE(system_.calls.empty());
}

// Only builds command text; the paths need not exist and nothing is started.
TEST(LaunchCommand, NsisAndMsiCommandLines) {
  UpdateDescription d;
  d.install_mode = InstallMode::passive;
  d.args = {"--x=1", "2"};
  const PlacedInstaller nsis{"/tmp/K-0.2.0-updater-abcdef",
                             "/tmp/K-0.2.0-updater-abcdef/Korvaset-0.2.0-installer.exe",
                             PackageKind::nsis};
  const LaunchCommand n = launch_command(nsis, d, "C:\\Windows");
  EXPECT_EQ(n.program, "/tmp/K-0.2.0-updater-abcdef/Korvaset-0.2.0-installer.exe");
  EXPECT_EQ(join_parameters(n.arguments), "/P /UPDATE /R /ARGS --x=1 2");

  // A user folder with a space reaches msiexec whole.
  const std::string msi_path =
      R"(C:\Users\A B\AppData\Local\Temp\Korvaset-0.2.0-updater-a1B2c3\Korvaset-0.2.0-installer.msi)";
  // The MSI command is built from the installer's path, so the folder can hold any text.
  const PlacedInstaller msi{"unused", msi_path, PackageKind::msi};
  const LaunchCommand m = launch_command(msi, d, "C:\\Windows");
  EXPECT_EQ(m.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(join_parameters(m.arguments),
            "/i \"" + msi_path +
                "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--x=1 2\"");
  // Without a system root the bare name remains, and finding the program is left to Windows.
  EXPECT_EQ(launch_command(msi, d, std::nullopt).program, "msiexec.exe");

  d.install_mode = InstallMode::quiet;
  d.args = {};
  // Installer arguments follow the shell's arguments after /ARGS and are not escaped:
  // "/D=C:\\Korvaset" stays bare, although a shell argument containing a slash would be quoted.
  d.installer_args = {"/D=C:\\Korvaset"};
  EXPECT_EQ(join_parameters(launch_command(nsis, d, std::nullopt).arguments),
            "/S /UPDATE /R /ARGS /D=C:\\Korvaset");
}

TEST(TemporaryNames, FolderAndInstallerFileNames) {
  // The prefix ends in a hyphen because the random part is appended directly, as in
  // "Korvaset-0.2.0-updater-a1B2c3".
  EXPECT_EQ(update_folder_prefix("Korvaset", "0.2.0"), "Korvaset-0.2.0-updater-");
  EXPECT_EQ(installer_file_name("Korvaset", "0.2.0", PackageKind::nsis),
            "Korvaset-0.2.0-installer.exe");
  EXPECT_EQ(installer_file_name("Korvaset", "0.2.0", PackageKind::msi),
            "Korvaset-0.2.0-installer.msi");
  EXPECT_EQ(installer_file_name("Korvaset", "0.2.0", PackageKind::deb),
            "Korvaset-0.2.0-installer.deb");
}

TEST(TemporaryNames, RandomPartUsesEveryLetterAndDigit) {
  EXPECT_EQ(random_alphanumerics(6).size(), 6u);
  // 26 capitals, 26 small letters and 10 digits make 62. With even odds, the chance that a given
  // character is missing from 4000 draws is (61/62)^4000, about 10^-28, so a failure means a gap
  // in the alphabet and not bad luck.
  const std::string many = random_alphanumerics(4000);
  const std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen.size(), 62u);
  // isalnum is undefined for negative values, which a plain char may hold; hence the cast.
  for (const char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace korvaset::updater
