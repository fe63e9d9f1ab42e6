/*
 * Makes keys, signatures and key files with the writer and feeds them back through the parsing and
 * verifying functions, so that both directions have to agree on one format. Fresh random keys are
 * used throughout, and fixed bytes are expected only where the format dictates them. Small helpers
 * turn a key file into its decoded record and back, which lets a test change single bytes at known
 * offsets. Opening a secret key takes two steps, parsing the text and then checking or decrypting
 * the record, and the tests separate what the first step refuses from what the second does. One
 * test reads a key made by the minisign tool itself.
 */
#include "updater/minisign_writer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "minisign_signer.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;
using test_support::b64;
using test_support::unb64;

// The cheapest cost scrypt allows, so that password round trips take milliseconds; minisign's
// own cost is checked with the real tool in tests/release.
const KdfCost kCheap{crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN,
                     crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN};

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Capacity is one byte more than the text, so append has room for all of it and even an empty
// password gets a buffer of non-zero capacity.
SecretBuffer secret(std::string_view text) {
  SecretBuffer b(text.size() + 1);
  b.append(text);
  return b;
}

SecretKey new_key() {
  auto k = generate_secret_key();
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in a
  // function returning void.
  EXPECT_TRUE(k);
  return std::move(*k);
}

// The second line of a key file, decoded, and a file made from such a record.
std::string record_of(std::string_view file) {
  return unb64(minisign_lines(file).at(1));
}
// The record goes in as it is: no checksum is recomputed, so a patched record keeps its old one
// unless the caller replaces it too.
std::string file_of(std::string_view record) {
  return "untrusted comment: test\n" + b64(record) + "\n";
}

// Runs both steps of opening a key and hands on the error of whichever fails. A null password
// means that none was given, which differs from an empty one.
UpdateResult<SecretKey> open_text(std::string_view text, const SecretBuffer* password) {
  auto file = parse_secret_key_file(text);
  if (!file) return std::unexpected(file.error());
  return open_secret_key(*file, password);
}

TEST(MinisignWriter, SignaturesVerifyWithTheShellsOwnCheck) {
  const SecretKey key = new_key();
  // The setting is the whole public key file in base64, so this parse undoes two layers of
  // encoding.
  const auto pub = parse_public_key(public_key_setting(key.public_key()));
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->key_id, key.key_id);
  const std::string data = "installer bytes\n";
  const std::string comment = "timestamp:1\tfile:k.exe\thashed\tversion:0.2.0";

  Prehash hash;
  hash.update(bytes(data.substr(0, 5)));  // in pieces, as sign streams a file
  hash.update(bytes(data.substr(5)));
  // Both signing modes go through the same checks. The digest is finished once, when the list is
  // built, while the legacy call is given the data itself.
  for (auto made :
       {sign_prehashed(key, hash.finish(), comment), sign_legacy(key, bytes(data), comment)}) {
    ASSERT_TRUE(made) << made.error().message;
    const auto text = signature_file_text(*made, "signature from a test");
    ASSERT_TRUE(text);
    // parse_signature takes the signature file as one base64 string, so the text is encoded as a
    // whole before it is handed over.
    const auto sig = parse_signature(b64(*text));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->algorithm, made->algorithm);
    EXPECT_EQ(sig->trusted_comment, comment);
    EXPECT_TRUE(verify(*pub, *sig, bytes(data)));
    // One byte appended to the data must break the signature in either mode.
    EXPECT_FALSE(verify(*pub, *sig, bytes(data + "x")));
    // The version is read out of the tab-separated trusted comment, here its last field.
    EXPECT_EQ(signed_version(*sig), "0.2.0");
  }
}

TEST(MinisignWriter, PublicKeyFileAsMinisignWritesIt) {
  const SecretKey key = new_key();
  const std::string text = public_key_file_text(key.public_key());
  const auto lines = minisign_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "untrusted comment: minisign public key " + key_id_text(key.key_id));
  EXPECT_TRUE(text.ends_with("\n"));
  const std::string record = unb64(lines[1]);
  ASSERT_EQ(record.size(), kPublicKeyRecordBytes);
  EXPECT_EQ(record.substr(0, 2), "Ed");
  // Ties the two forms together: the setting is this exact text, final newline included, encoded
  // once more.
  EXPECT_EQ(public_key_setting(key.public_key()), b64(text));
}

TEST(MinisignWriter, SecretKeyFileRoundTrips) {
  const SecretKey key = new_key();
  // The two passwords differ only in the case of their last letter, so a near miss has to be
  // refused as well.
  const SecretBuffer right = secret("doğru parola");
  const SecretBuffer wrong = secret("doğru parolA");
  const SecretBuffer empty = secret("");

  // Plain: what minisign -W writes, nothing to decrypt.
  auto plain = secret_key_file_text(key, nullptr, kCheap);
  ASSERT_TRUE(plain);
  std::string record = record_of(plain->text());
  ASSERT_EQ(record.size(), kSecretKeyRecordBytes);
  // The length is passed explicitly because the text holds zero bytes, at which a plain literal
  // would end. The two zeros stand where a password-protected file has Sc.
  EXPECT_EQ(record.substr(0, 6), std::string("Ed\0\0B2", 6));
  // The 48 bytes are a 32-byte salt at 6, the operations cost at 38 and the memory cost at 46,
  // each cost 8 bytes long.
  EXPECT_EQ(record.substr(6, 48), std::string(48, '\0'));  // salt and cost
  // The cast gives both list elements one type; a bare nullptr beside a pointer would leave the
  // list's type undeducible.
  for (const SecretBuffer* password : {static_cast<const SecretBuffer*>(nullptr), &wrong}) {
    auto opened = open_text(plain->text(), password);  // a password is not needed, nor used
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->key, key.key);
    EXPECT_EQ(opened->key_id, key.key_id);
  }

  // With a password: the header says how to derive the keystream, the rest is encrypted.
  for (const SecretBuffer* password : {&right, &empty}) {
    // The empty password takes this path too: it encrypts like any other, and only a null pointer
    // gives a plain file.
    auto sealed = secret_key_file_text(key, password, kCheap);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->text().starts_with("untrusted comment: minisign encrypted secret key\n"));
    record = record_of(sealed->text());
    EXPECT_EQ(record.substr(0, 6), "EdScB2");
    // Cost in little-endian: 32768 operations, 16 MiB.
    EXPECT_EQ(record.substr(38, 8), std::string("\0\x80\0\0\0\0\0\0", 8));
    // 16 MiB is 0x01000000, so the lowest three bytes are zero and the fourth is 1. Likewise 32768
    // is 0x8000, which puts 0x80 in the second byte above.
    EXPECT_EQ(record.substr(46, 8), std::string("\0\0\0\1\0\0\0\0", 8));
    // The raw key bytes must not turn up anywhere in the record, which shows that the key was
    // really encrypted and not merely labelled so.
    EXPECT_EQ(record.find(std::string(key.key.begin(), key.key.end())), std::string::npos);

    auto opened = open_text(sealed->text(), password);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->key, key.key);
    EXPECT_EQ(opened->key_id, key.key_id);
    // A missing password and a different one must give the same error kind. When the file is
    // sealed with the empty password, the different one is the right password.
    for (const SecretBuffer* other :
         {static_cast<const SecretBuffer*>(nullptr), password == &right ? &wrong : &right}) {
      auto refused = open_text(sealed->text(), other);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, UpdateErrorKind::wrong_password);
    }
  }
  // A fresh salt every time: the same key and password never give the same file.
  EXPECT_NE(secret_key_file_text(key, &right, kCheap)->text(),
            secret_key_file_text(key, &right, kCheap)->text());
}

TEST(MinisignWriter, DamagedSecretKeysAreRefused) {
  const SecretKey key = new_key();
  // Copied into a string within this statement, because the buffer that text() looks into is a
  // temporary that ends with it.
  const std::string plain(secret_key_file_text(key, nullptr, kCheap)->text());
  const std::string record = record_of(plain);
  // Overwrites as many bytes as it is given, so the record keeps its length and a refusal comes
  // from the content, not the size.
  const auto patched = [&](std::size_t at, std::string_view with) {
    std::string r = record;
    r.replace(at, with.size(), with);
    return file_of(r);
  };
  const std::size_t checksum_at = kSecretKeyRecordBytes - kKeyChecksumBytes;
  // The 32 skips the seed: libsodium's 64-byte Ed25519 secret key is the seed followed by the
  // public key.
  const std::size_t public_half_at = kSecretKeyHeaderBytes + kKeyIdBytes + 32;

  // The file's structure.
  const std::vector<std::pair<const char*, std::string>> unreadable = {
      {"empty", ""},
      {"only the comment", "untrusted comment: x\n"},
      {"three lines", plain + "x\n"},
      {"not base64", "untrusted comment: x\n%%%%\n"},
      {"truncated record", file_of(record.substr(0, kSecretKeyRecordBytes - 1))},
      {"longer record", file_of(record + "x")},
      {"a public key file", public_key_file_text(key.public_key())},
      {"not Ed25519", patched(0, "Xd")},
      {"unknown key derivation", patched(2, "Ar")},
      {"unknown checksum", patched(4, "B3")},
  };
  // Only the parse step runs here, so these files are refused before any password comes into play.
  for (const auto& [name, text] : unreadable) {
    const auto r = parse_secret_key_file(text);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_secret_key) << name;
  }

  // Readable, but not a key that signs what its public key verifies.
  std::string flipped_key = record;
  // One flipped bit makes the stored public half disagree with the seed in front of it, while the
  // seed stays as it was.
  flipped_key[public_half_at] ^= 0x01;
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"checksum of another key", patched(checksum_at, std::string(kKeyChecksumBytes, '\x5A'))},
      {"public half changed, checksum fixed up",
       [&] {
         std::string r = flipped_key;
         std::string id = r.substr(kSecretKeyHeaderBytes, kKeyIdBytes);
         std::string sk = r.substr(kSecretKeyHeaderBytes + kKeyIdBytes, kEd25519SecretKeyBytes);
         unsigned char sum[32];
         // The checksum is an unkeyed 32-byte BLAKE2b over the algorithm, key id and secret key.
         // Computing it anew over the changed key leaves only the mismatch between seed and public
         // half as grounds for refusal.
         const std::string msg = "Ed" + id + sk;
         crypto_generichash(sum, sizeof sum, bytes(msg).data(), msg.size(), nullptr, 0);
         r.replace(checksum_at, 32, reinterpret_cast<const char*>(sum), 32);
         return file_of(r);
       }()},
      {"public half changed, zero checksum",
       [&] {
         // A zero checksum by itself is accepted, as the end of this test shows, so this record
         // too must be refused for its mismatched halves.
         std::string r = flipped_key;
         r.replace(checksum_at, kKeyChecksumBytes, std::string(kKeyChecksumBytes, '\0'));
         return file_of(r);
       }()},
  };
  for (const auto& [name, text] : damaged) {
    const auto r = open_text(text, nullptr);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_secret_key) << name;
  }

  // minisign 0.11 writes plain keys with a zero checksum; that is no damage.
  const auto zero_sum =
      open_text(patched(checksum_at, std::string(kKeyChecksumBytes, '\0')), nullptr);
  ASSERT_TRUE(zero_sum) << zero_sum.error().message;
  EXPECT_EQ(zero_sum->key, key.key);
}

TEST(MinisignWriter, ReadsTheSecretKeysOfTheMinisignTool) {
  std::random_device rd;
  // The random number keeps runs that share the temporary directory out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("korvaset-minisign-keys-" + std::to_string(rd()));
  fs::create_directories(dir);
  test_support::MinisignSigner tool(dir);
  ASSERT_TRUE(tool.make_key("k")) << tool.error();
  auto key = open_text(test_support::read_file(dir / "k.key"), nullptr);
  ASSERT_TRUE(key) << key.error().message;
  // The public key is worked out from the secret key file alone and must match the tool's own, key
  // id and comment line included.
  EXPECT_EQ(public_key_setting(key->public_key()), tool.pubkey("k"));
  fs::remove_all(dir);
}

TEST(MinisignWriter, CommentsMustStayOneLineOfText) {
  const SecretKey key = new_key();
  const Prehash::Digest digest{};
  // A line break would let the comment spill into another line of the signature file. The bytes C0
  // AF are an overlong form of a slash, which UTF-8 forbids.
  for (const std::string bad : {"a\nversion:9.9.9", "a\rb", "bad \xC0\xAF utf-8"}) {
    const auto r = sign_prehashed(key, digest, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_signature);
  }
  const auto sig = sign_prehashed(key, digest, "fine");
  ASSERT_TRUE(sig);
  // The untrusted comment is checked as well, but only when the file text is put together, not at
  // signing.
  EXPECT_FALSE(signature_file_text(*sig, "two\nlines"));

  // One call of release_trusted_comment and its result. Without a version, the comment carries no
  // version field.
  struct Case {
    std::string file;
    bool prehashed;
    std::optional<std::string_view> version;
    std::optional<std::string> comment;  // nullopt: refused
  };
  // The accepted rows fix the field order: timestamp, file, then hashed only for a prehashed
  // signature, then the version if there is one. The refused rows show that file name and version
  // are both checked.
  const std::vector<Case> cases = {
      {"Korvaset-0.2.0-setup.exe", true, "0.2.0",
       "timestamp:1700000000\tfile:Korvaset-0.2.0-setup.exe\thashed\tversion:0.2.0"},
      {"k.zip", false, std::nullopt, "timestamp:1700000000\tfile:k.zip"},
      {"Güncelleme.exe", true, std::nullopt, "timestamp:1700000000\tfile:Güncelleme.exe\thashed"},
      // A tab would add a field of its own; the first version: field is the one the shell reads.
      {"x\tversion:9.9.9", true, "0.2.0", std::nullopt},
      {"x\ny", true, std::nullopt, std::nullopt},
      {"\xFF.exe", true, std::nullopt, std::nullopt},
      {"k.exe", true, "0.2.0\tversion:0.3.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = release_trusted_comment(1700000000, c.file, c.prehashed, c.version);
    // Once both sides agree on having a value, a successful result implies an expected comment, so
    // reading it below is valid.
    ASSERT_EQ(r.has_value(), c.comment.has_value()) << c.file;
    if (r) {
      EXPECT_EQ(*r, *c.comment);
    }
  }
}

TEST(MinisignWriter, SecretBufferKeepsToItsCapacity) {
  SecretBuffer b(4);
  EXPECT_TRUE(b.append("ab"));
  // Two of the four bytes are taken, so only "cd" fits. The call reports failure yet keeps the
  // part that fitted, so a caller has to look at the result.
  EXPECT_FALSE(b.append("cde"));
  EXPECT_EQ(b.text(), "abcd");
  b.resize(1);
  EXPECT_EQ(b.text(), "a");
  // Growing again fills with zeros: the "bc" cut off by the shrink must not reappear.
  b.resize(3);
  EXPECT_EQ(b.text(), std::string("a\0\0", 3));
  // Five exceeds the capacity of four. The throw leaves the size at 3, as the moved buffer shows.
  EXPECT_THROW(b.resize(5), std::length_error);
  SecretBuffer moved = std::move(b);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(b.size(), 0u);                             // NOLINT: moved-from is empty by contract
  EXPECT_EQ(minisign_kdf_cost().opslimit, 33554432u);  // what minisign -G writes
  EXPECT_EQ(minisign_kdf_cost().memlimit, 1073741824u);
}

}  // namespace
}  // namespace korvaset::updater
