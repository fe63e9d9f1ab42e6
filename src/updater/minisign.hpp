// Verification of minisign signatures on update packages, done in memory before any byte of a
// package reaches the disk, plus the rule tying the signed version to the announced one.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.hpp"

namespace korvaset::updater {

// Sizes of the minisign records; the wire format fixes them.
inline constexpr std::size_t kAlgorithmBytes = 2;
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kPublicKeyRecordBytes =
    kAlgorithmBytes + kKeyIdBytes + kEd25519PublicKeyBytes;
inline constexpr std::size_t kSignatureRecordBytes =
    kAlgorithmBytes + kKeyIdBytes + kEd25519SignatureBytes;
inline constexpr std::size_t kPrehashBytes = 64;  // BLAKE2b-512

// The algorithm tags of key and signature records.
inline constexpr std::string_view kLegacyAlgorithm = "Ed";
inline constexpr std::string_view kPrehashedAlgorithm = "ED";
inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

using KeyId = std::array<unsigned char, kKeyIdBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, kEd25519PublicKeyBytes> key{};
};

enum class SignatureAlgorithm {
  legacy,     // "Ed": Ed25519 over the data itself
  prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the data
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  KeyId key_id{};
  std::array<unsigned char, kEd25519SignatureBytes> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix and line ending
  std::array<unsigned char, kEd25519SignatureBytes> global_signature{};
};

// `base64_of_pub_file` is standard padded base64 of a whole minisign .pub file (that is how the
// key is stored as a build setting). The untrusted comment line is ignored.
UpdateResult<PublicKey> parse_public_key(std::string_view base64_of_pub_file);
// The same for the .pub file's text itself.
UpdateResult<PublicKey> parse_public_key_file(std::string_view pub_file);

// `base64_of_minisig_file` is standard padded base64 of a whole .minisig file.
UpdateResult<Signature> parse_signature(std::string_view base64_of_minisig_file);
// The same for the .minisig file's text itself.
UpdateResult<Signature> parse_signature_file(std::string_view minisig_file);

// Checks, in this order: key ids, the signature over `data`, the global signature over the
// trusted comment. Kinds: key_id_mismatch, signature_invalid, global_signature_invalid.
UpdateResult<void> verify(const PublicKey& key, const Signature& sig,
                          std::span<const unsigned char> data);

// BLAKE2b-512 of data that arrives in pieces: what a prehashed ("ED") signature signs.
class Prehash {
 public:
  using Digest = std::array<unsigned char, kPrehashBytes>;
  Prehash();
  void update(std::span<const unsigned char> data);
  Digest finish();

 private:
  crypto_generichash_state state_;
};

// The key id as minisign prints it: the little-endian 64-bit number in upper-case hex.
std::string key_id_text(const KeyId& id);

// Value of the first tab-separated trusted-comment field that starts with "version:".
std::optional<std::string> signed_version(const Signature& sig);

// Without a signed version only `require_signed_version` fails (version_missing). With one, it
// must name the announced version: equal as SemVer after dropping leading "v"s, or, when either
// side is not SemVer, equal as text (version_mismatch otherwise).
UpdateResult<void> check_signed_version(const Signature& sig, std::string_view announced_version,
                                        bool require_signed_version);

// ---- shared with the maker's side (minisign_writer) ------------------------------------------

// libsodium is initialised (once, whichever thread asks first); false when it cannot be, and
// then nothing here may call it. It also picks the fastest BLAKE2b for this processor.
bool crypto_ready();

// Standard padded base64, nothing ignored: nullopt unless the whole text is canonical.
std::optional<std::string> from_base64(std::string_view text);
std::string to_base64(std::span<const unsigned char> bytes);
std::string to_base64(std::string_view text);

// Lines of a minisign file; "\r\n" and "\n" both end a line and a final line ending is optional.
std::vector<std::string_view> minisign_lines(std::string_view text);

}  // namespace korvaset::updater
