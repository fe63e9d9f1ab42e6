// The maker's side of the minisign formats that minisign.hpp reads: key pairs, the secret key file
// (password-protected the way minisign stores it, or plain) and signatures with their file text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater/error.hpp"
#include "updater/minisign.hpp"

namespace korvaset::updater {

// The secret key record, as minisign lays it out: algorithm, key derivation and checksum tags,
// the derivation's salt and cost, then key id, secret key and checksum, which a password
// encrypts together.
inline constexpr std::size_t kEd25519SecretKeyBytes = 64;  // libsodium's: seed, then public key
inline constexpr std::size_t kKdfSaltBytes = 32;
inline constexpr std::size_t kKdfLimitBytes = 8;      // each of the two, little-endian
inline constexpr std::size_t kKeyChecksumBytes = 32;  // BLAKE2b-256
inline constexpr std::size_t kSecretKeyHeaderBytes =
    3 * kAlgorithmBytes + kKdfSaltBytes + 2 * kKdfLimitBytes;
inline constexpr std::size_t kSealedKeyBytes =
    kKeyIdBytes + kEd25519SecretKeyBytes + kKeyChecksumBytes;
inline constexpr std::size_t kSecretKeyRecordBytes = kSecretKeyHeaderBytes + kSealedKeyBytes;

// Bytes that must not outlive their use (passwords, secret keys, a plain key file's text): kept
// out of swap where the system allows it, fenced by guard pages, and wiped when released.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Room for `capacity` bytes; size() starts at 0. Throws std::bad_alloc when there is none.
  explicit SecretBuffer(std::size_t capacity);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // New bytes are zero; more than capacity() throws std::length_error.
  void resize(std::size_t size);
  // Appends as much as fits; false when something did not.
  bool append(std::string_view text);

  std::span<const unsigned char> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A secret key with its id; wiped when destroyed, never copied.
struct SecretKey {
  KeyId key_id{};
  std::array<unsigned char, kEd25519SecretKeyBytes> key{};

  SecretKey() = default;
  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  PublicKey public_key() const;
};

// A new key pair with a random key id. Fails only when libsodium cannot start.
UpdateResult<SecretKey> generate_secret_key();

// The cost of deriving the keystream from a password (scrypt, salsa20/8, SHA-256).
struct KdfCost {
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;  // bytes
};

// What minisign asks of new keys: libsodium's "sensitive" limits, 1 GiB and a few seconds, so
// that guessing the password of a stolen key file is slow.
KdfCost minisign_kdf_cost();

// "untrusted comment: minisign public key <ID>" and the key line, each ending in "\n".
std::string public_key_file_text(const PublicKey& key);

// Base64 of that text: the form of the KORVASET_UPDATE_PUBKEY build setting and the updater's
// `pubkey`.
std::string public_key_setting(const PublicKey& key);

// The secret key file as minisign reads it. With a password: key id, secret key and checksum
// XORed with a keystream derived from the password, a fresh random salt and `cost`. Without one
// (nullptr): key derivation "\0\0", salt and cost zero, nothing encrypted. The checksum is always
// BLAKE2b-256 of the algorithm, the key id and the secret key. Fails with crypto_unavailable when
// the derivation cannot run (not enough memory for `cost`, say).
UpdateResult<SecretBuffer> secret_key_file_text(const SecretKey& key, const SecretBuffer* password,
                                                KdfCost cost);

// A secret key file read but not yet opened.
struct SecretKeyFile {
  bool encrypted = false;
  std::array<unsigned char, kKdfSaltBytes> salt{};
  KdfCost cost;
  SecretBuffer sealed;  // key id, secret key and checksum; encrypted when `encrypted`
};

// Two lines (the comment line's text is not looked at), the second a canonical base64 record of
// exactly kSecretKeyRecordBytes with algorithm "Ed", checksum "B2" and key derivation "Sc" or
// "\0\0". Anything else fails with bad_secret_key.
UpdateResult<SecretKeyFile> parse_secret_key_file(std::string_view text);

// Decrypts (when encrypted) and checks the key. Kinds: wrong_password (no password for an
// encrypted key, or one whose keystream does not give the checksum back), bad_secret_key (a plain
// key whose checksum is wrong; minisign itself writes plain keys with a zero checksum, which is
// accepted; or a secret key whose public half does not belong to it), crypto_unavailable.
UpdateResult<SecretKey> open_secret_key(const SecretKeyFile& file, const SecretBuffer* password);

// Ed25519 over the BLAKE2b-512 digest ("ED", minisign's default) or over the data itself ("Ed",
// the legacy form), then the global signature over signature and trusted comment. A trusted
// comment with a line break or that is not UTF-8 would make a file that no verifier reads back:
// bad_signature.
UpdateResult<Signature> sign_prehashed(const SecretKey& key, const Prehash::Digest& digest,
                                       std::string trusted_comment);
UpdateResult<Signature> sign_legacy(const SecretKey& key, std::span<const unsigned char> data,
                                    std::string trusted_comment);

// The four lines of a .minisig file, each ending in "\n". The untrusted comment must be one line
// of UTF-8 like the trusted one (bad_signature otherwise).
UpdateResult<std::string> signature_file_text(const Signature& signature,
                                              std::string_view untrusted_comment);

// "timestamp:<t>\tfile:<name>", then "\thashed" for a prehashed signature as minisign writes it,
// then "\tversion:<v>" when a version is given: the field the signed-version rule reads. A file
// name with a control character (a tab would start a field of its own, "version:" among them) or
// that is not UTF-8 fails with bad_signature.
UpdateResult<std::string> release_trusted_comment(std::int64_t unix_time,
                                                  std::string_view file_name, bool prehashed,
                                                  std::optional<std::string_view> version);

}  // namespace korvaset::updater
