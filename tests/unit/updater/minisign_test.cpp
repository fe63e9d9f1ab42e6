/*
 * Checks the parsing of minisign keys and signatures, their verification and the signed version
 * rule, first on recorded vectors and then on signatures made during the run by the minisign
 * command. Keys and signatures enter the parsers as base64 of a whole .pub or .minisig text, so
 * the helpers unwrap that text, change one line or record and wrap it again. The tests also fix
 * the order of the checks in verify: key id, then the signature over the data, then the global
 * signature over the trusted comment. The fixture makes two key pairs once and its tests share
 * them, so they need minisign on the PATH.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/build_settings.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;

// Holds cases.json and the key, signature and message files it names.
const fs::path kVectors = fs::path(KORVASET_TESTDATA) / "minisign" / "vectors";

// Binary mode keeps every byte, which signatures depend on. A file that cannot be opened gives an
// empty string and no error here, so a missing vector shows up later as a parse failure.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed on return, so a command started afterwards reads the complete file.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The span does not own its bytes. A temporary such as data + "x" may be passed directly to
// verify, because it lives until the end of that full expression, but the span must not be stored.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string b64(std::string_view text) {
  // The length sodium gives includes a terminating NUL: 3 bytes need 5 characters, cut to 4 below,
  // and empty text needs 1, cut to none.
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(text).data(), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Decoding makes fewer bytes than it reads, so a buffer of the text's size is enough and len cuts
// it afterwards. No characters are set to be ignored and no end pointer is taken, so sodium
// refuses stray whitespace and trailing text instead of stopping there. A failure marks the test
// as failed but does not stop it.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// A final line ending adds no empty line: "a\nb\n" and "a\nb" both give two lines. A carriage
// return would stay at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Ends every line, the last one included, so joining the lines of a file that ends in a newline
// gives back the same text.
std::string join_lines(const std::vector<std::string>& lines, std::string_view eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + std::string(eol);
  return out;
}

// An unexpected success is recorded and turned into io, a kind none of the callers expects, so
// their comparison fails as well and error() is not read from a result that holds none.
UpdateErrorKind kind_of(const UpdateResult<void>& r) {
  EXPECT_FALSE(r);
  return r ? UpdateErrorKind::io : r.error().kind;
}

// ---- published vectors ----------------------------------------------------------------------

TEST(MinisignVectors, EveryCaseVerifiesAsRecorded) {
  const auto cases = nlohmann::json::parse(read_file(kVectors / "cases.json"));
  // Fixes the number of cases, so that a shortened or empty list cannot pass simply by looping
  // less.
  ASSERT_EQ(cases.size(), 14u);
  // Which check must catch each bad case; a new bad case without an entry here fails the test.
  const std::map<std::string, UpdateErrorKind> failing_check = {
      {"rust-legacy-wrong-message", UpdateErrorKind::signature_invalid},
      {"derived-prehashed-wrong-message", UpdateErrorKind::signature_invalid},
      {"derived-aead-modified-file", UpdateErrorKind::signature_invalid},
      {"derived-keyid-mismatch", UpdateErrorKind::key_id_mismatch},
      {"derived-keyid-mismatch-2", UpdateErrorKind::key_id_mismatch},
      {"derived-tampered-trusted-comment", UpdateErrorKind::global_signature_invalid},
      {"derived-tampered-trusted-comment-prehashed", UpdateErrorKind::global_signature_invalid},
      {"derived-flipped-signature-bit", UpdateErrorKind::signature_invalid},
      {"derived-swapped-global-signature", UpdateErrorKind::global_signature_invalid},
  };
  for (const auto& c : cases) {
    const std::string id = c.at("id");
    const auto key = parse_public_key(b64(read_file(kVectors / c.at("pub").get<std::string>())));
    ASSERT_TRUE(key) << id << ": " << key.error().message;
    const auto sig = parse_signature(b64(read_file(kVectors / c.at("sig").get<std::string>())));
    // Key and signature must parse in the bad cases too; the refusal has to come from verify.
    ASSERT_TRUE(sig) << id << ": " << sig.error().message;
    const auto data = read_file(kVectors / c.at("msg").get<std::string>());
    const auto r = verify(*key, *sig, bytes(data));
    if (c.at("expected") == "valid") {
      EXPECT_TRUE(r) << id << ": " << r.error().message;
    } else {
      // Stops before at() below, which would throw for an id that is not in the map.
      ASSERT_TRUE(failing_check.contains(id)) << "no expected check for " << id;
      ASSERT_FALSE(r) << id;
      // Compared as text so that a failure prints the names of the kinds.
      EXPECT_EQ(to_string(r.error().kind), to_string(failing_check.at(id))) << id;
    }
  }
}

// The "trusted comment: " prefix is not part of the stored comment, while the tab between its
// fields is kept as it stands.
TEST(MinisignVectors, AlgorithmAndTrustedCommentAreRead) {
  const auto legacy = parse_signature(b64(read_file(kVectors / "rust-legacy.minisig")));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->algorithm, SignatureAlgorithm::legacy);
  EXPECT_EQ(legacy->trusted_comment, "timestamp:1555779966\tfile:test");
  const auto prehashed = parse_signature(b64(read_file(kVectors / "rust-prehashed.minisig")));
  ASSERT_TRUE(prehashed);
  EXPECT_EQ(prehashed->algorithm, SignatureAlgorithm::prehashed);
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1556193335\tfile:test");
}

// A malformed key in the build settings shows up here, before any update has to be verified with
// it.
TEST(MinisignVectors, CompiledInKeyParses) {
  const auto key = parse_public_key(build_settings::update_pubkey);
  EXPECT_TRUE(key) << key.error().message;
}

// minisign's "%" PRIX64 of the little-endian id: no leading zeros, so one key in sixteen has a
// shorter id than the others, and its .pub file must still be byte for byte minisign's.
TEST(KeyIdText, IsTheNumberMinisignPrints) {
  // The bytes are read from the last to the first: 50 84 67 07 38 19 73 C3 prints as
  // C373193807678450. In the second row the top byte 02 prints as a single 2, and in the third the
  // top byte 00 disappears altogether, which leaves 14 digits. An id of zero still prints one
  // digit.
  const std::vector<std::pair<KeyId, std::string>> cases = {
      {{0x50, 0x84, 0x67, 0x07, 0x38, 0x19, 0x73, 0xC3}, "C373193807678450"},
      {{0x8E, 0xC8, 0x14, 0xBB, 0x5F, 0x9E, 0xBF, 0x02}, "2BF9E5FBB14C88E"},
      {{0x72, 0x9B, 0x35, 0x4F, 0xF0, 0xFA, 0x2E, 0x00}, "2EFAF04F359B72"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}, "1000000000000000"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {{}, "0"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(key_id_text(id), text);
}

// ---- parsing ------------------------------------------------------------------------------

TEST(ParsePublicKey, AcceptsEitherLineEndingAndBothTags) {
  const auto lines = lines_of(read_file(kVectors / "E7620F1842B4E81F.pub"));
  ASSERT_EQ(lines.size(), 2u);
  const auto lf = parse_public_key(b64(join_lines(lines)));
  ASSERT_TRUE(lf);
  const auto crlf = parse_public_key(b64(join_lines(lines, "\r\n")));
  ASSERT_TRUE(crlf);
  // Equal key bytes show that the carriage return was dropped and did not end up in the key line.
  EXPECT_EQ(crlf->key, lf->key);
  EXPECT_TRUE(parse_public_key(b64(lines[0] + "\n" + lines[1])));  // no final line ending

  auto record = unb64(lines[1]);
  // Byte 1 is the second letter of the algorithm tag, so "Ed" becomes "ED" while the key id and
  // the key stay the same.
  record[1] = 'D';
  EXPECT_TRUE(parse_public_key(b64(lines[0] + "\n" + b64(record) + "\n")));
}

TEST(ParsePublicKey, RefusesMalformedKeys) {
  const auto lines = lines_of(read_file(kVectors / "E7620F1842B4E81F.pub"));
  const auto record = unb64(lines[1]);
  // Wraps a changed record in otherwise correct text, so that only the check of the record can
  // refuse it.
  auto with_record = [&](std::string r) { return b64(lines[0] + "\n" + b64(r) + "\n"); };
  // Comment sized so the outer base64 needs "==" padding.
  std::string comment = lines[0];
  while ((comment.size() + lines[1].size() + 2) % 3 != 1) comment += 'x';
  // The loop above leaves a length of one more than a multiple of 3. A text of 100 bytes, for
  // example, makes 33 full groups and one byte over, which base64 writes as two characters and
  // "==".
  const std::string padded = b64(comment + "\n" + lines[1] + "\n");
  ASSERT_TRUE(padded.ends_with("==")) << padded;
  // The unchanged text has to parse; otherwise the cases with its padding cut off or a newline
  // added would prove nothing.
  ASSERT_TRUE(parse_public_key(padded));

  // '?' bytes make the standard alphabet emit '/' or '+', which the URL-safe one spells '_' '-'.
  std::string url_safe = b64(lines[0] + "???\n" + lines[1] + "\n");
  // Without at least one of these characters the replacement below would change nothing, and the
  // case would hold a valid key.
  ASSERT_NE(url_safe.find_first_of("+/"), std::string::npos);
  for (auto& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

  // The faults sit at different depths: the outer base64, the number of lines, the base64 of the
  // key line, and the length and tag of the record. All of them must be reported as bad_key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not base64", "%%%%"},
      {"padding missing", padded.substr(0, padded.size() - 2)},
      {"trailing whitespace", padded + "\n"},
      {"url-safe alphabet", url_safe},
      {"empty", ""},
      {"only the comment", b64(lines[0] + "\n")},
      {"third line", b64(join_lines({lines[0], lines[1], lines[1]}))},
      {"record too short", with_record(record.substr(0, record.size() - 1))},
      {"record too long", with_record(record + "x")},
      {"unknown algorithm", with_record("Xd" + record.substr(2))},
      {"key line not base64", b64(lines[0] + "\n" + lines[1] + "!\n")},
  };
  for (const auto& [name, input] : cases) {
    const auto r = parse_public_key(input);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_key) << name;
  }
}

TEST(ParseSignature, AcceptsCrLfAndKeepsTheCommentExact) {
  const auto lines = lines_of(read_file(kVectors / "go-prehashed.minisig"));
  ASSERT_EQ(lines.size(), 4u);
  const auto sig = parse_signature(b64(join_lines(lines, "\r\n")));
  ASSERT_TRUE(sig) << sig.error().message;
  const auto key = parse_public_key(b64(read_file(kVectors / "E7620F1842B4E81F.pub")));
  ASSERT_TRUE(key);
  // This is what proves the comment exact: the global signature covers it, so a carriage return
  // left at its end would make verification fail.
  EXPECT_TRUE(verify(*key, *sig, bytes("test")));
}

// Whatever is wrong with the text, the parser reports bad_signature, before any key is involved.
TEST(ParseSignature, RefusesMalformedSignatureFiles) {
  const auto lines = lines_of(read_file(kVectors / "go-prehashed.minisig"));
  const auto record = unb64(lines[1]);
  // Changes one line of a good file and leaves the other three intact, so each case has a single
  // cause.
  auto replaced = [&](std::size_t i, std::string line) {
    auto copy = lines;
    copy[i] = std::move(line);
    return b64(join_lines(copy));
  };
  // A record is 74 bytes, 2 for the tag, 8 for the key id and 64 for the signature, so 73 is one
  // short; the global signature is 64 bytes and is cut to 63. C0 AF is an overlong UTF-8 form and
  // ED A0 80 a surrogate, both invalid. The untrusted comment must be valid UTF-8 too, although no
  // signature covers it, and a fifth line is refused even when it is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not base64", "####"},
      {"three lines", b64(join_lines({lines[0], lines[1], lines[2]}))},
      {"five lines", b64(join_lines({lines[0], lines[1], lines[2], lines[3], ""}))},
      {"invalid UTF-8 in untrusted comment", replaced(0, lines[0] + "\xC0\xAF")},
      {"invalid UTF-8 in trusted comment", replaced(2, lines[2] + "\xED\xA0\x80")},
      {"record too short", replaced(1, b64(record.substr(0, 73)))},
      {"unknown algorithm", replaced(1, b64("EE" + record.substr(2)))},
      {"no trusted comment prefix", replaced(2, lines[2].substr(1))},
      {"global signature too short", replaced(3, b64(unb64(lines[3]).substr(1)))},
      {"global signature not base64", replaced(3, lines[3] + "*")},
  };
  for (const auto& [name, input] : cases) {
    const auto r = parse_signature(input);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_signature) << name;
  }
}

// ---- signed version rule ------------------------------------------------------------------

TEST(CheckSignedVersion, SignedVersionMustNameTheAnnouncedOne) {
  struct Case {
    std::string comment;
    std::string announced;
    // Whether a comment without a version field is an error.
    bool required;
    // Empty when the comment must be accepted.
    std::optional<UpdateErrorKind> error;
  };
  const auto mismatch = UpdateErrorKind::version_mismatch;
  // When both sides are SemVer, each leading v is dropped and everything else must agree: vv0.2.0
  // matches v0.2.0, but +build.5 matches neither +build.6 nor a version without build metadata. A
  // trailing space or a leading zero, as in 01.2.0, makes a side something other than SemVer, so
  // the two texts are compared unchanged and a v on one side is already a mismatch.
  const std::vector<Case> cases = {
      {"timestamp:1\tfile:x\tversion:0.2.0", "0.2.0", false, {}},
      {"timestamp:1\tfile:x\tversion:0.2.0", "0.2.0", true, {}},
      {"version:0.2.0", "v0.2.0", false, {}},
      {"version:v0.2.0", "0.2.0", false, {}},
      {"version:vv0.2.0", "v0.2.0", false, {}},
      {"version:0.3.0", "0.2.0", false, mismatch},
      {"version:0.2.0-beta.1", "0.2.0", false, mismatch},
      {"version:0.2.0-beta.1", "v0.2.0-beta.1", false, {}},
      {"version:0.2.0+build.5", "0.2.0+build.6", false, mismatch},
      {"version:0.2.0+build.5", "0.2.0", false, mismatch},
      {"version:0.2.0+build.5", "0.2.0+build.5", false, {}},
      // Not SemVer on one side: only the text as written counts.
      {"version:nightly", "nightly", false, {}},
      {"version:vnightly", "nightly", false, mismatch},
      {"version:0.2", "0.2", false, {}},
      {"version:0.2", "v0.2", false, mismatch},
      {"version:01.2.0", "1.2.0", false, mismatch},
      {"version:1.2.0-01", "1.2.0-01", false, {}},
      {"version:1.2.0-01", "v1.2.0-01", false, mismatch},
      {"version:", "0.2.0", false, mismatch},
      {"version:0.2.0 ", "0.2.0", false, mismatch},
      // The first version field counts; fields are split at tabs only.
      {"version:0.2.0\tversion:0.3.0", "0.2.0", false, {}},
      {"file:x version:0.3.0\tversion:0.2.0", "0.2.0", false, {}},
      // No field.
      {"timestamp:1\tfile:x", "0.2.0", false, {}},
      {"timestamp:1\tfile:x", "0.2.0", true, UpdateErrorKind::version_missing},
      {"", "0.2.0", true, UpdateErrorKind::version_missing},
      {"xversion:0.2.0\tfile:version:0.2.0", "0.2.0", true, UpdateErrorKind::version_missing},
  };
  for (const auto& c : cases) {
    // Only the comment is filled in, as check_signed_version needs neither key nor data. Its
    // answer therefore means something only for a signature that verify has already accepted.
    Signature sig;
    sig.trusted_comment = c.comment;
    const auto r = check_signed_version(sig, c.announced, c.required);
    const std::string label = c.comment + " / " + c.announced;
    if (!c.error) {
      EXPECT_TRUE(r) << label << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(to_string(r.error().kind), to_string(*c.error)) << label;
    }
  }
}

TEST(CheckSignedVersion, MismatchMessageNamesIt) {
  Signature sig;
  sig.trusted_comment = "version:0.3.0";
  const auto r = check_signed_version(sig, "0.2.0", false);
  ASSERT_FALSE(r);
  // Fixes the wording as well as the kind of the error.
  EXPECT_NE(r.error().message.find("signed version mismatch"), std::string::npos);
}

// ---- signatures made here with the minisign tool --------------------------------------------

std::string shell_quote(std::string_view s) {
  // Between single quotes the shell expands nothing, so spaces and tabs in paths and trusted
  // comments reach minisign unchanged.
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Key pairs "one" and "two" are made once for the suite, because a signature by a foreign key
// needs a second real key. The state is static, as googletest creates a new fixture object for
// each test.
class MinisignTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    // The random number keeps runs that happen at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("korvaset-minisign-" + std::to_string(rd()));
    fs::create_directories(dir_);
    for (const char* name : {"one", "two"}) {
      const fs::path pub = dir_ / (std::string(name) + ".pub");
      const fs::path sec = dir_ / (std::string(name) + ".key");
      // With -W the secret key has no password, so neither this command nor the later signing
      // waits for input.
      if (!run("minisign -G -W -p " + shell_quote(pub.string()) + " -s " +
               shell_quote(sec.string()))) {
        // The reason is already in setup_error_, and SetUp reports it for each test.
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code form does not throw when something cannot be removed, so cleaning up cannot
    // fail the suite.
    fs::remove_all(dir_, ec);
  }

  // A fatal failure here makes googletest skip the test body, so no test runs without its keys.
  // Signing goes through run too, so a command that fails in one test also fails the later tests
  // of the suite here.
  void SetUp() override {
    if (!setup_error_.empty()) FAIL() << setup_error_;
  }

  // The command goes through the shell, so callers must quote their arguments. Each call
  // overwrites the log, which is why its text is copied into setup_error_ at once.
  static bool run(const std::string& command) {
    const fs::path log = dir_ / "log";
    if (std::system((command + " >" + shell_quote(log.string()) + " 2>&1").c_str()) != 0) {
      setup_error_ = "command failed: " + command + "\n" + read_file(log);
      return false;
    }
    return true;
  }

  // A key that does not parse is recorded as a failure and replaced by an empty one, since a
  // function with a return value cannot use ASSERT.
  static PublicKey key(const std::string& name) {
    auto k = parse_public_key(b64(read_file(dir_ / (name + ".pub"))));
    EXPECT_TRUE(k) << k.error().message;
    return k.value_or(PublicKey{});
  }

  // Signs `data` with key `name`; returns the .minisig text.
  static std::string sign_text(const std::string& name, std::string_view data,
                               const std::string& trusted_comment, bool legacy) {
    // Gives every call its own data and signature file, so that a later signature does not
    // overwrite an earlier one.
    static int counter = 0;
    const fs::path file = dir_ / ("data" + std::to_string(++counter));
    write_file(file, data);
    const fs::path sig = file.string() + ".minisig";
    // minisign's -l asks for the legacy form and -x names the output file; -t sets the trusted
    // comment, which would otherwise be the tool's own and could not be predicted by the tests.
    const bool ok =
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
            shell_quote((dir_ / (name + ".key")).string()) + " -m " + shell_quote(file.string()) +
            " -x " + shell_quote(sig.string()) + " -t " + shell_quote(trusted_comment));
    EXPECT_TRUE(ok) << setup_error_;
    return read_file(sig);
  }

  static Signature sign(const std::string& name, std::string_view data,
                        const std::string& trusted_comment, bool legacy) {
    auto s = parse_signature(b64(sign_text(name, data, trusted_comment, legacy)));
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(Signature{});
  }

  // Set before the first command runs, because run keeps its log in this folder.
  static inline fs::path dir_;
  // Stays empty as long as every command has succeeded.
  static inline std::string setup_error_;
};

TEST_F(MinisignTool, FreshSignaturesVerify) {
  // Larger than one hashing slice and not a multiple of it.
  const std::string big((std::size_t{1} << 20) * 3 + 17, 'k');
  // The sizes cover the edges: no data at all, one short piece, and 3 * 1048576 + 17 = 3145745
  // bytes, which leave 17 bytes after the last full MiB.
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"empty", ""}, {"small", "installer bytes\n"}, {"three MiB and a bit", big}};
  for (const bool legacy : {false, true}) {
    for (const auto& [name, data] : payloads) {
      const auto sig = sign("one", data, "timestamp:123\tfile:x", legacy);
      // The algorithm is read from the file, so this also confirms that the tool made the form
      // that was asked for.
      EXPECT_EQ(sig.algorithm, legacy ? SignatureAlgorithm::legacy : SignatureAlgorithm::prehashed);
      const auto r = verify(key("one"), sig, bytes(data));
      EXPECT_TRUE(r) << name << (legacy ? " legacy: " : ": ") << r.error().message;
    }
  }
}

// Starts from one good signature and changes a single thing each time, so that the reported kind
// shows which check caught it. Both forms must give the same answers.
TEST_F(MinisignTool, TamperingIsCaughtByTheRightCheck) {
  const std::string data = "MZ pretend installer";
  for (const bool legacy : {false, true}) {
    const auto good = sign("one", data, "timestamp:123\tfile:setup.exe\tversion:0.2.0", legacy);
    // Same key and data but another comment, so its global signature is genuine, only for a
    // different text.
    const auto other_comment = sign("one", data, "timestamp:124\tfile:setup.exe", legacy);
    const auto foreign = sign("two", data, "timestamp:123\tfile:setup.exe", legacy);
    const std::string label = legacy ? "legacy" : "prehashed";
    ASSERT_TRUE(verify(key("one"), good, bytes(data))) << label;

    std::string flipped_data = data;
    // Turns the 'e' at index 5 into 'd', a change of one bit.
    flipped_data[5] ^= 0x01;
    EXPECT_EQ(kind_of(verify(key("one"), good, bytes(flipped_data))),
              UpdateErrorKind::signature_invalid)
        << label;
    EXPECT_EQ(kind_of(verify(key("one"), good, bytes(data + "x"))),
              UpdateErrorKind::signature_invalid)
        << label;

    auto flipped_sig = good;
    // The global signature covers the signature bytes as well, so this breaks both; reporting
    // signature_invalid shows that the one over the data is checked first.
    flipped_sig.signature[10] ^= 0x80;
    EXPECT_EQ(kind_of(verify(key("one"), flipped_sig, bytes(data))),
              UpdateErrorKind::signature_invalid)
        << label;

    // A legacy signature presented as prehashed (or the reverse) must not pass.
    auto relabelled = good;
    // A legacy signature covers the data itself and a prehashed one its BLAKE2b hash, so the
    // changed label makes verify check a different message.
    relabelled.algorithm = legacy ? SignatureAlgorithm::prehashed : SignatureAlgorithm::legacy;
    EXPECT_EQ(kind_of(verify(key("one"), relabelled, bytes(data))),
              UpdateErrorKind::signature_invalid)
        << label;

    auto tampered_comment = good;
    // The signature over the data still holds here, so only the global one stands between a
    // rewritten version and the updater.
    tampered_comment.trusted_comment = "timestamp:123\tfile:setup.exe\tversion:9.9.9";
    EXPECT_EQ(kind_of(verify(key("one"), tampered_comment, bytes(data))),
              UpdateErrorKind::global_signature_invalid)
        << label;

    auto swapped_global = good;
    swapped_global.global_signature = other_comment.global_signature;
    EXPECT_EQ(kind_of(verify(key("one"), swapped_global, bytes(data))),
              UpdateErrorKind::global_signature_invalid)
        << label;

    EXPECT_EQ(kind_of(verify(key("one"), foreign, bytes(data))), UpdateErrorKind::key_id_mismatch)
        << label;
    // Data and both signatures broken too: the key id is still what is reported, so it is
    // compared before any signature arithmetic.
    auto foreign_broken = foreign;
    foreign_broken.signature[0] ^= 0x01;
    foreign_broken.global_signature[0] ^= 0x01;
    EXPECT_EQ(kind_of(verify(key("one"), foreign_broken, bytes(flipped_data))),
              UpdateErrorKind::key_id_mismatch)
        << label;
    // The foreign signature itself is fine under its own key.
    EXPECT_TRUE(verify(key("two"), foreign, bytes(data))) << label;
  }
}

// Edits the text of the file and not the parsed fields, so parsing and verification are tested
// together.
TEST_F(MinisignTool, TamperedSignatureFileTextIsCaught) {
  const std::string data = "payload";
  const auto lines = lines_of(sign_text("one", data, "timestamp:1\tversion:0.2.0", false));
  ASSERT_EQ(lines.size(), 4u);
  auto edited = lines;
  edited[2] = "trusted comment: timestamp:1\tversion:0.3.0";
  const auto sig = parse_signature(b64(join_lines(edited)));
  // The edited line is still well formed, so parsing must accept it and leave the refusal to
  // verify.
  ASSERT_TRUE(sig);
  EXPECT_EQ(kind_of(verify(key("one"), *sig, bytes(data))),
            UpdateErrorKind::global_signature_invalid);
  // The untrusted comment is not covered by any signature.
  edited = lines;
  edited[0] = "untrusted comment: anything at all";
  const auto relabelled = parse_signature(b64(join_lines(edited, "\r\n")));
  ASSERT_TRUE(relabelled);
  // Passes with other text and CR LF endings, so nothing read from the untrusted comment may be
  // relied on.
  EXPECT_TRUE(verify(key("one"), *relabelled, bytes(data)));
}

// Follows the order the rule needs: verify first, then read the version from the comment.
TEST_F(MinisignTool, SignedVersionComesFromTheVerifiedComment) {
  const std::string data = "package";
  const auto with_version = sign("one", data, "timestamp:123\tfile:x\tversion:0.2.0", false);
  // Signed in the legacy form, so the version rule is seen to work for both algorithms.
  const auto newer = sign("one", data, "timestamp:123\tfile:x\tversion:0.3.0", true);
  const auto with_v = sign("one", data, "timestamp:123\tfile:x\tversion:v0.2.0", false);
  const auto without = sign("one", data, "timestamp:123\tfile:x", false);
  for (const auto* s : {&with_version, &newer, &with_v, &without}) {
    ASSERT_TRUE(verify(key("one"), *s, bytes(data)));
  }
  EXPECT_EQ(signed_version(with_version), "0.2.0");
  // The field comes back as written, with its v; only the comparison in check_signed_version
  // disregards it.
  EXPECT_EQ(signed_version(with_v), "v0.2.0");
  EXPECT_EQ(signed_version(without), std::nullopt);

  EXPECT_TRUE(check_signed_version(with_version, "0.2.0", true));
  EXPECT_TRUE(check_signed_version(with_v, "0.2.0", true));
  EXPECT_TRUE(check_signed_version(with_version, "v0.2.0", true));
  EXPECT_EQ(kind_of(check_signed_version(newer, "0.2.0", false)),
            UpdateErrorKind::version_mismatch);
  // A signature without a version field passes unless the caller requires one, as the next check
  // does.
  EXPECT_TRUE(check_signed_version(without, "0.2.0", false));
  EXPECT_EQ(kind_of(check_signed_version(without, "0.2.0", true)),
            UpdateErrorKind::version_missing);
}

}  // namespace
}  // namespace korvaset::updater
