/*
 * Decodes minisign key and signature texts into fixed-size records and checks Ed25519 signatures
 * with libsodium. Both parsers work from the outside in: they undo the outer base64, split the
 * text into lines, decode the record on the second line and cut it at fixed offsets. verify takes
 * the parsed key and signature together with the package bytes and hashes them first when the
 * signature's tag asks for it. check_signed_version is a separate step that reads the trusted
 * comment, so its answer carries weight only after verify has succeeded for the same signature.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/semver.hpp"
#include "base/text.hpp"

namespace korvaset::updater {
namespace {

constexpr std::string_view kVersionField = "version:";
constexpr char kTrustedCommentFieldSeparator = '\t';
// Feeds BLAKE2b in slices so the hash of a large package never depends on one huge call.
constexpr std::size_t kHashChunkBytes = std::size_t{1} << 20;

// These checks tie the sizes in the header to libsodium's own constants and to the tag lengths.
// The records add up to 2 + 8 + 32 = 42 and 2 + 8 + 64 = 74 bytes, numbers the error messages
// below repeat as text.
static_assert(kAlgorithmBytes == kLegacyAlgorithm.size());
static_assert(kAlgorithmBytes == kPrehashedAlgorithm.size());
static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);
static_assert(kPrehashBytes == crypto_generichash_BYTES_MAX);
static_assert(kPublicKeyRecordBytes == 42);
static_assert(kSignatureRecordBytes == 74);

template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_record(std::string_view line) {
  auto bytes = from_base64(line);
  // The length must match exactly, neither shorter nor longer; the fixed-offset copies in the
  // parsers rely on it.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<unsigned char, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string_view algorithm_of(std::span<const unsigned char> record) {
  // The view points into `record`, so the record must outlive it.
  return {reinterpret_cast<const char*>(record.data()), kAlgorithmBytes};
}

// nullopt when either side is not a version.
std::optional<bool> versions_equal(std::string_view a, std::string_view b) {
  const auto va = base::parse_version(a);
  const auto vb = base::parse_version(b);
  if (!va || !vb) return std::nullopt;
  return *va == *vb;
}

}  // namespace

bool crypto_ready() {
  // A function-local static is initialised exactly once even when threads race here.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Four characters decode to at most three bytes, and the extra three leave room for a length
  // that is not a multiple of four. A 42-byte record is 56 characters long and gets 45 bytes here.
  // Empty input decodes to an empty string, not nullopt.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No ignored characters and no end pointer: the whole input must be canonical padded base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string to_base64(std::span<const unsigned char> bytes) {
  // The encoded length includes a terminating NUL, which the encoder needs room for: 57 for 42
  // bytes.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string to_base64(std::string_view text) {
  // The unsigned pointer makes the braces match the span overload instead of calling this one
  // again.
  return to_base64({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The views point into `text`, which must outlive them. A final line ending adds no line, but a
// blank line after it does: "a\n\n" gives "a" and "", enough to fail the parsers' line counts.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // minisign prints key ids as the little-endian 64-bit number in hex without leading zeros, in
  // its key files and its messages; the same form keeps our .pub files byte for byte minisign's
  // and lets a maker compare the ids the two programs show.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    for (const unsigned nibble : {unsigned{*it} >> 4, unsigned{*it} & 0x0Fu}) {
      // Zeros are skipped only until the first digit is written. An id starting with bytes 10 0A
      // (hex) and otherwise zero is read from the back and prints as "A10".
      if (out.empty() && nibble == 0) continue;
      out += digits[nibble];
    }
  }
  // When every nibble was skipped, a single zero keeps the id visible in messages.
  return out.empty() ? "0" : out;
}

Prehash::Prehash() {
  // Initialising libsodium first lets BLAKE2b use this processor's fastest implementation.
  (void)crypto_ready();
  // No key is passed, so this is plain BLAKE2b. The output length is part of the hash's setup and
  // must equal the digest size that finish asks for.
  crypto_generichash_init(&state_, nullptr, 0, kPrehashBytes);
}

void Prehash::update(std::span<const unsigned char> data) {
  // Slicing does not change the digest: 2.5 MiB goes in as 1, 1 and 0.5 MiB. Empty data skips the
  // loop and adds nothing.
  for (std::size_t off = 0; off < data.size(); off += kHashChunkBytes) {
    const auto chunk = data.subspan(off, std::min(kHashChunkBytes, data.size() - off));
    crypto_generichash_update(&state_, chunk.data(), chunk.size());
  }
}

// Finalising ends the state; hashing another message needs a new Prehash.
Prehash::Digest Prehash::finish() {
  Digest digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

UpdateResult<PublicKey> parse_public_key(std::string_view base64_of_pub_file) {
  const auto text = from_base64(base64_of_pub_file);
  if (!text) return update_fail(UpdateErrorKind::bad_key, "public key is not padded base64");
  // The file text is a local here, which works because the parsed key holds copies rather than
  // views.
  return parse_public_key_file(*text);
}

UpdateResult<PublicKey> parse_public_key_file(std::string_view pub_file) {
  const auto lines = minisign_lines(pub_file);
  if (lines.size() != 2) {
    return update_fail(UpdateErrorKind::bad_key, "public key file must have exactly two lines");
  }
  const auto record = decode_record<kPublicKeyRecordBytes>(lines[1]);
  if (!record) {
    return update_fail(UpdateErrorKind::bad_key, "public key line is not a 42-byte base64 record");
  }
  const auto alg = algorithm_of(*record);
  // Either tag is accepted and then dropped: the key is the same for both modes, and the
  // signature's own tag decides in verify whether the data is hashed first.
  if (alg != kLegacyAlgorithm && alg != kPrehashedAlgorithm) {
    return update_fail(UpdateErrorKind::bad_key, "public key algorithm is not Ed25519");
  }
  PublicKey key;
  // Bytes 0-1 are the tag, 2-9 the key id and 10-41 the key.
  auto it = record->begin() + kAlgorithmBytes;
  std::copy_n(it, kKeyIdBytes, key.key_id.begin());
  std::copy_n(it + kKeyIdBytes, kEd25519PublicKeyBytes, key.key.begin());
  return key;
}

UpdateResult<Signature> parse_signature(std::string_view base64_of_minisig_file) {
  const auto text = from_base64(base64_of_minisig_file);
  if (!text) return update_fail(UpdateErrorKind::bad_signature, "signature is not padded base64");
  return parse_signature_file(*text);
}

UpdateResult<Signature> parse_signature_file(std::string_view minisig_file) {
  // The whole file is checked, so the trusted comment kept in the result is valid UTF-8 as well.
  if (!base::is_valid_utf8(minisig_file)) {
    return update_fail(UpdateErrorKind::bad_signature, "signature file is not UTF-8");
  }
  const auto lines = minisign_lines(minisig_file);
  // In order: untrusted comment, signature record, trusted comment, global signature. The first
  // line is counted but its content is not examined.
  if (lines.size() != 4) {
    return update_fail(UpdateErrorKind::bad_signature, "signature file must have four lines");
  }
  const auto record = decode_record<kSignatureRecordBytes>(lines[1]);
  if (!record) {
    return update_fail(UpdateErrorKind::bad_signature,
                       "signature line is not a 74-byte base64 record");
  }
  Signature sig;
  const auto alg = algorithm_of(*record);
  // The tags differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (alg == kPrehashedAlgorithm) {
    sig.algorithm = SignatureAlgorithm::prehashed;
  } else if (alg == kLegacyAlgorithm) {
    sig.algorithm = SignatureAlgorithm::legacy;
  } else {
    return update_fail(UpdateErrorKind::bad_signature, "unknown signature algorithm");
  }
  // Same layout as the key record, with the signature in bytes 10-73.
  auto it = record->begin() + kAlgorithmBytes;
  std::copy_n(it, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(it + kKeyIdBytes, kEd25519SignatureBytes, sig.signature.begin());

  if (!lines[2].starts_with(kTrustedCommentPrefix)) {
    return update_fail(UpdateErrorKind::bad_signature, "third line is not a trusted comment");
  }
  // Kept byte for byte, because the global signature covers exactly this text; trimming or
  // normalising it would make verify fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));

  const auto global = decode_record<kEd25519SignatureBytes>(lines[3]);
  if (!global) {
    return update_fail(UpdateErrorKind::bad_signature,
                       "global signature line is not a 64-byte base64 record");
  }
  sig.global_signature = *global;
  return sig;
}

UpdateResult<void> verify(const PublicKey& key, const Signature& sig,
                          std::span<const unsigned char> data) {
  // A foreign key id is reported as such before any arithmetic: it is the likely cause of a
  // failure after a key rotation, and "invalid signature" would hide that.
  if (key.key_id != sig.key_id) {
    return update_fail(
        UpdateErrorKind::key_id_mismatch,
        "signed by key " + key_id_text(sig.key_id) + ", expected key " + key_id_text(key.key_id));
  }
  // This must come before the first libsodium call below; Prehash itself ignores the result of
  // crypto_ready.
  if (!crypto_ready()) {
    return update_fail(UpdateErrorKind::crypto_unavailable, "libsodium failed to initialise");
  }

  // Starts as a failure, so only a successful verification call can clear it.
  int rc = -1;
  if (sig.algorithm == SignatureAlgorithm::prehashed) {
    Prehash hash;
    hash.update(data);
    const Prehash::Digest digest = hash.finish();
    // The signed message here is the 64-byte digest, not the package.
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
  } else {
    rc =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) {
    return update_fail(UpdateErrorKind::signature_invalid, "signature does not match the package");
  }

  // The global signature covers the 64 signature bytes followed by the comment text. Including the
  // signature binds the comment to this one package, so a comment taken from another release does
  // not verify.
  std::vector<unsigned char> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return update_fail(UpdateErrorKind::global_signature_invalid,
                       "trusted comment does not match its signature");
  }
  return {};
}

std::optional<std::string> signed_version(const Signature& sig) {
  std::string_view rest = sig.trusted_comment;
  while (true) {
    const auto sep = rest.find(kTrustedCommentFieldSeparator);
    // Without another tab, `sep` is npos and the field is all that remains. In
    // "file:a<tab>version:1.2.0" the first pass skips "file:a" and the second returns "1.2.0". A
    // bare "version:" returns an empty string, which callers see as a version being present.
    const std::string_view field = rest.substr(0, sep);
    if (field.starts_with(kVersionField)) return std::string(field.substr(kVersionField.size()));
    if (sep == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sep + 1);
  }
}

UpdateResult<void> check_signed_version(const Signature& sig, std::string_view announced_version,
                                        bool require_signed_version) {
  const auto signed_v = signed_version(sig);
  if (!signed_v) {
    if (require_signed_version) {
      return update_fail(UpdateErrorKind::version_missing, "trusted comment names no version");
    }
    return {};
  }
  // Signed "v1.2.0" and announced "1.2.0" compare equal here.
  const auto equal = versions_equal(base::strip_v(*signed_v), base::strip_v(announced_version));
  // The condition tests whether both sides parsed, not whether they matched. The fallback compares
  // the original texts with any leading "v" kept, so "vnightly" and "nightly" differ.
  const bool same = equal ? *equal : *signed_v == announced_version;
  if (!same) {
    return update_fail(UpdateErrorKind::version_mismatch, "signed version mismatch: signed '" +
                                                              *signed_v + "', announced '" +
                                                              std::string(announced_version) + "'");
  }
  return {};
}

}  // namespace korvaset::updater
