/*
 * Writes and opens minisign secret keys and produces the signatures made with them. A new or
 * opened key feeds the signing functions, which sign the data or its digest and then share one
 * closing step that adds the key id and the global signature; only after that is the result turned
 * into file text. The secret key file takes the reverse of its writing path when read: parsing
 * checks its shape without a password, and opening removes the keystream and checks the key.
 * Secret bytes pass mainly through buffers that are wiped on release. Failures come back as
 * UpdateError values, while a SecretBuffer that cannot be allocated throws.
 */
#include "updater/minisign_writer.hpp"

#include <sodium.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/text.hpp"

namespace korvaset::updater {
namespace {

constexpr std::string_view kKdfScrypt = "Sc";
// The explicit length matters: built from the literal alone, the view would stop at the first NUL
// and be empty, and an empty tag matches any bytes in is().
constexpr std::string_view kKdfNone{"\0\0", 2};
constexpr std::string_view kChecksumBlake2b = "B2";
constexpr std::string_view kPublicKeyComment = "minisign public key ";
constexpr std::string_view kEncryptedKeyComment = "minisign encrypted secret key";
constexpr std::string_view kPlainKeyComment = "minisign unencrypted secret key";

// Offsets in the secret key record.
constexpr std::size_t kKdfAt = kAlgorithmBytes;
// Each offset is the previous one plus the width of the field before it, so the order of these
// lines is the order of fields in the file. With 2-byte tags the salt starts at 6, the two limits
// at 38 and 46, and the sealed part at 54.
constexpr std::size_t kChecksumAlgAt = kKdfAt + kAlgorithmBytes;
constexpr std::size_t kSaltAt = kChecksumAlgAt + kAlgorithmBytes;
constexpr std::size_t kOpsLimitAt = kSaltAt + kKdfSaltBytes;
constexpr std::size_t kMemLimitAt = kOpsLimitAt + kKdfLimitBytes;
constexpr std::size_t kSealedAt = kMemLimitAt + kKdfLimitBytes;
// Offsets in the sealed part.
constexpr std::size_t kSealedKeyAt = kKeyIdBytes;
constexpr std::size_t kSealedChecksumAt = kSealedKeyAt + kEd25519SecretKeyBytes;

// Ties the running offsets to the header size, which is added up separately in the header file. A
// field added in one place only stops the build here.
static_assert(kSealedAt == kSecretKeyHeaderBytes);
// A 54-byte header and 104 sealed bytes (key id 8, secret key 64, checksum 32) give 158. The
// number is fixed by the file format, so a change here means files that minisign cannot read.
static_assert(kSecretKeyRecordBytes == 158);
static_assert(kEd25519SecretKeyBytes == crypto_sign_SECRETKEYBYTES);
static_assert(kKdfSaltBytes == crypto_pwhash_scryptsalsa208sha256_SALTBYTES);

std::unexpected<UpdateError> bad_key(std::string message) {
  return update_fail(UpdateErrorKind::bad_secret_key, std::move(message));
}

std::unexpected<UpdateError> no_crypto() {
  return update_fail(UpdateErrorKind::crypto_unavailable, "libsodium failed to initialise");
}

// Writes the lowest byte first whatever the byte order of the machine: 256 becomes 00 01 followed
// by six zero bytes.
void put_le64(unsigned char* at, std::uint64_t value) {
  for (std::size_t i = 0; i < kKdfLimitBytes; ++i)
    at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le64(const unsigned char* at) {
  std::uint64_t value = 0;
  // Runs from byte 7 down to byte 0, shifting earlier bytes up, so the first byte in the file ends
  // up lowest. The test decrements after comparing, which lets the unsigned index reach 0 without
  // wrapping.
  for (std::size_t i = kKdfLimitBytes; i-- > 0;) value = value << 8 | at[i];
  return value;
}

void put(unsigned char* at, std::string_view tag) {
  std::copy(tag.begin(), tag.end(), at);
}

// Compares only as many bytes as the tag has and does no bounds check, so the caller must have
// checked the record's length first.
bool is(const unsigned char* at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), at);
}

// BLAKE2b-256 of the signature algorithm, key id and secret key: what minisign stores to tell
// a right password from a wrong one.
std::array<unsigned char, kKeyChecksumBytes> key_checksum(const KeyId& id,
                                                          std::span<const unsigned char> secret) {
  std::array<unsigned char, kKeyChecksumBytes> out{};
  crypto_generichash_state state;
  // No key is passed, so this is a plain hash. Its parts are fed without separators; that is
  // unambiguous because each has a fixed length, but their order must stay as it is for stored
  // checksums to match.
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kLegacyAlgorithm.data()),
                            kLegacyAlgorithm.size());
  crypto_generichash_update(&state, id.data(), id.size());
  crypto_generichash_update(&state, secret.data(), secret.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// XORs the scrypt keystream of `password` over the sealed part, which is how minisign both
// encrypts and decrypts it.
UpdateResult<void> apply_keystream(SecretBuffer& sealed, const SecretBuffer& password,
                                   const std::array<unsigned char, kKdfSaltBytes>& salt,
                                   KdfCost cost) {
  // The keystream is as long as the sealed part, one byte for each byte to cover. It lives in a
  // SecretBuffer because, together with the file, it would give back the key.
  SecretBuffer stream(sealed.size());
  stream.resize(sealed.size());
  // The limit is 64 bits wide in the file, but size_t may be narrower. This test has to come
  // before the call, since the cast would otherwise cut a large limit down to a different cost and
  // derive a different keystream.
  if (cost.memlimit > SIZE_MAX ||
      crypto_pwhash_scryptsalsa208sha256(
          stream.data(), stream.size(), reinterpret_cast<const char*>(password.data()),
          password.size(), salt.data(), static_cast<unsigned long long>(cost.opslimit),
          static_cast<std::size_t>(cost.memlimit)) != 0) {
    // Returns before the XOR, so `sealed` is unchanged on failure. The shift turns bytes into MiB:
    // 1073741824 is reported as 1024.
    return update_fail(UpdateErrorKind::crypto_unavailable,
                       "cannot derive the key from the password (scrypt with " +
                           std::to_string(cost.memlimit >> 20) + " MiB failed)");
  }
  // XOR undoes itself, so the same password, salt and cost restore the bytes: 0x5A ^ 0x0F is 0x55,
  // and 0x55 ^ 0x0F is 0x5A again.
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed.data()[i] ^= stream.data()[i];
  return {};
}

// One line of UTF-8 that a minisign file can hold.
bool one_line_of_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos && base::is_valid_utf8(text);
}

// Last step of both signing functions; expects `signature`, `algorithm` and `trusted_comment` to
// be set already. The key id is filled in here so that it always belongs to the key that signs.
UpdateResult<Signature> finish_signature(const SecretKey& key, Signature sig) {
  if (!one_line_of_text(sig.trusted_comment)) {
    return update_fail(UpdateErrorKind::bad_signature,
                       "the trusted comment must be one line of UTF-8 text");
  }
  sig.key_id = key.key_id;
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // without its prefix or line ending. This binds the comment to this one signature, so neither
  // can be swapped alone.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  crypto_sign_detached(sig.global_signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.key.data());
  return sig;
}

}  // namespace

// ---- SecretBuffer ------------------------------------------------------------------------------

SecretBuffer::SecretBuffer(std::size_t capacity) : capacity_(capacity) {
  // A zero capacity keeps the null pointer, the same state as a default-constructed or moved-from
  // buffer.
  if (capacity == 0) return;
  // sodium_malloc needs an initialised libsodium, so this has to come first. It also covers
  // callers that never test crypto_ready() themselves, such as parse_secret_key_file.
  if (!crypto_ready()) throw std::bad_alloc();
  data_ = static_cast<unsigned char*>(sodium_malloc(capacity));
  if (!data_) throw std::bad_alloc();
}

SecretBuffer::~SecretBuffer() {
  if (data_) sodium_free(data_);  // wipes before it frees
}

// Takes over the allocation and leaves the source empty with a null pointer, so only one of the
// two destructors frees it.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test, moving a buffer onto itself would free the very memory it is meant to keep.
  if (this != &other) {
    if (data_) sodium_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::resize(std::size_t size) {
  // The allocation never grows, so pointers from data() stay valid across resize() and append().
  if (size > capacity_) throw std::length_error("SecretBuffer::resize beyond its capacity");
  if (size > size_) std::fill(data_ + size_, data_ + size, 0);
  // Bytes cut off are wiped at once rather than at release: going from 10 to 4 clears bytes 4 to
  // 9. Both this and the zero fill above compare with the old size, so `size_` is updated last.
  if (size < size_) sodium_memzero(data_ + size, size_ - size);
  size_ = size;
}

bool SecretBuffer::append(std::string_view text) {
  // The subtraction cannot wrap because `size_` never exceeds `capacity_`. With capacity 8 and
  // size 6, appending "abc" stores "ab" and returns false.
  const std::size_t n = std::min(text.size(), capacity_ - size_);
  std::copy_n(text.data(), n, data_ + size_);
  size_ += n;
  return n == text.size();
}

// ---- keys --------------------------------------------------------------------------------------

SecretKey::~SecretKey() {
  sodium_memzero(key.data(), key.size());
}

// Moving a std::array copies its bytes, so the source still holds the key until it is wiped here.
// Its key id, which is not secret, is left in place.
SecretKey::SecretKey(SecretKey&& other) noexcept : key_id(other.key_id), key(other.key) {
  sodium_memzero(other.key.data(), other.key.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    key_id = other.key_id;
    key = other.key;
    sodium_memzero(other.key.data(), other.key.size());
  }
  return *this;
}

PublicKey SecretKey::public_key() const {
  PublicKey pk;
  pk.key_id = key_id;
  // Needs no curve arithmetic: libsodium copies the public key out of the second half of the
  // secret key.
  crypto_sign_ed25519_sk_to_pk(pk.key.data(), key.data());
  return pk;
}

UpdateResult<SecretKey> generate_secret_key() {
  if (!crypto_ready()) return no_crypto();
  SecretKey sk;
  // Needed only as an output for the call; the same public key is stored in the second half of
  // `sk.key`, where public_key() finds it.
  std::array<unsigned char, kEd25519PublicKeyBytes> pk{};
  crypto_sign_keypair(pk.data(), sk.key.data());
  // The id is random and not derived from the key, so it names a key pair but proves nothing about
  // it.
  randombytes_buf(sk.key_id.data(), sk.key_id.size());
  return sk;
}

KdfCost minisign_kdf_cost() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

std::string public_key_file_text(const PublicKey& key) {
  // Tag, key id and public key make 2 + 8 + 32 = 42 bytes, which is 56 base64 characters. The tag
  // is the legacy one even though the key also verifies prehashed signatures.
  std::string record(kLegacyAlgorithm);
  record.append(key.key_id.begin(), key.key_id.end());
  record.append(key.key.begin(), key.key.end());
  return std::string(kUntrustedCommentPrefix) + std::string(kPublicKeyComment) +
         key_id_text(key.key_id) + "\n" + to_base64(record) + "\n";
}

std::string public_key_setting(const PublicKey& key) {
  return to_base64(public_key_file_text(key));
}

// ---- the secret key file -----------------------------------------------------------------------

UpdateResult<SecretBuffer> secret_key_file_text(const SecretKey& key, const SecretBuffer* password,
                                                KdfCost cost) {
  if (!crypto_ready()) return no_crypto();
  std::array<unsigned char, kKdfSaltBytes> salt{};
  // A fresh salt for each file means that the same key and password give a different keystream
  // every time. Without a password the salt stays zero.
  if (password) randombytes_buf(salt.data(), salt.size());

  SecretBuffer sealed(kSealedKeyBytes);
  sealed.resize(kSealedKeyBytes);
  std::copy(key.key_id.begin(), key.key_id.end(), sealed.data());
  std::copy(key.key.begin(), key.key.end(), sealed.data() + kSealedKeyAt);
  // Has to be computed from the plain key before the keystream is applied, since opening compares
  // it after decryption.
  const auto checksum = key_checksum(key.key_id, key.key);
  std::copy(checksum.begin(), checksum.end(), sealed.data() + kSealedChecksumAt);
  if (password) {
    if (auto r = apply_keystream(sealed, *password, salt, cost); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  SecretBuffer record(kSecretKeyRecordBytes);
  record.resize(kSecretKeyRecordBytes);
  unsigned char* r = record.data();
  put(r, kLegacyAlgorithm);
  put(r + kKdfAt, password ? kKdfScrypt : kKdfNone);
  put(r + kChecksumAlgAt, kChecksumBlake2b);
  std::copy(salt.begin(), salt.end(), r + kSaltAt);
  // The cost is stored beside the salt because opening the file must repeat the derivation with
  // exactly these limits.
  put_le64(r + kOpsLimitAt, password ? cost.opslimit : 0);
  put_le64(r + kMemLimitAt, password ? cost.memlimit : 0);
  std::copy_n(sealed.data(), sealed.size(), r + kSealedAt);

  const std::string_view comment = password ? kEncryptedKeyComment : kPlainKeyComment;
  // The length includes the closing NUL: 158 bytes give 212 characters, so 213 in all.
  const std::size_t b64_size =
      sodium_base64_encoded_len(record.size(), sodium_base64_VARIANT_ORIGINAL);
  // Sized exactly for prefix, comment, line ending and key line, so the appends below cannot fall
  // short and their results need no test. A longer header line must be counted here too.
  SecretBuffer text(kUntrustedCommentPrefix.size() + comment.size() + 1 + b64_size);
  text.append(kUntrustedCommentPrefix);
  text.append(comment);
  text.append("\n");
  const std::size_t line_at = text.size();
  text.resize(line_at + b64_size);  // sodium_bin2base64 ends the line with NUL ...
  sodium_bin2base64(reinterpret_cast<char*>(text.data() + line_at), b64_size, record.data(),
                    record.size(), sodium_base64_VARIANT_ORIGINAL);
  text.data()[text.size() - 1] = '\n';  // ... where the file has its line ending
  return text;
}

UpdateResult<SecretKeyFile> parse_secret_key_file(std::string_view text) {
  const auto lines = minisign_lines(text);
  if (lines.size() != 2) return bad_key("a secret key file has exactly two lines");
  const std::string_view line = lines[1];
  // Three bytes for every four characters, plus three to cover the rounding: 212 characters give
  // room for 162 bytes. The extra also keeps the buffer from being empty when the line is.
  SecretBuffer record(line.size() / 4 * 3 + 3);
  record.resize(record.capacity());
  std::size_t len = 0;
  // No characters are set to be skipped and no end pointer is given, so a space or anything after
  // the base64 makes the call fail instead of ending the decoding early.
  if (sodium_base642bin(record.data(), record.size(), line.data(), line.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return bad_key("the key line is not padded base64");
  }
  // Every fixed offset read below relies on this exact length.
  if (len != kSecretKeyRecordBytes) {
    return bad_key("the key line holds " + std::to_string(len) + " bytes, not " +
                   std::to_string(kSecretKeyRecordBytes) + " (truncated or not a secret key)");
  }
  const unsigned char* r = record.data();
  if (!is(r, kLegacyAlgorithm)) return bad_key("the key's algorithm is not Ed25519");
  if (!is(r + kChecksumAlgAt, kChecksumBlake2b)) return bad_key("unknown checksum algorithm");

  SecretKeyFile file;
  if (is(r + kKdfAt, kKdfScrypt)) {
    file.encrypted = true;
  } else if (!is(r + kKdfAt, kKdfNone)) {
    return bad_key("unknown key derivation");
  }
  std::copy_n(r + kSaltAt, kKdfSaltBytes, file.salt.begin());
  // The limits come from the file rather than from minisign_kdf_cost(), so a key written with
  // another cost still opens.
  file.cost = {get_le64(r + kOpsLimitAt), get_le64(r + kMemLimitAt)};
  file.sealed = SecretBuffer(kSealedKeyBytes);
  file.sealed.resize(kSealedKeyBytes);
  std::copy_n(r + kSealedAt, kSealedKeyBytes, file.sealed.data());
  return file;
}

UpdateResult<SecretKey> open_secret_key(const SecretKeyFile& file, const SecretBuffer* password) {
  if (!crypto_ready()) return no_crypto();
  // A SecretKeyFile that did not come from parsing has an empty `sealed`, and the copy below would
  // read past it.
  if (file.sealed.size() != kSealedKeyBytes) return bad_key("the secret key file was not read");
  // Decrypts a copy, so `file` keeps its sealed bytes and can be opened again after a wrong
  // password.
  SecretBuffer sealed(kSealedKeyBytes);
  sealed.resize(kSealedKeyBytes);
  std::copy_n(file.sealed.data(), kSealedKeyBytes, sealed.data());
  if (file.encrypted) {
    if (!password) {
      return update_fail(UpdateErrorKind::wrong_password, "the secret key needs its password");
    }
    if (auto r = apply_keystream(sealed, *password, file.salt, file.cost); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  SecretKey key;
  std::copy_n(sealed.data(), kKeyIdBytes, key.key_id.begin());
  std::copy_n(sealed.data() + kSealedKeyAt, kEd25519SecretKeyBytes, key.key.begin());
  const std::span<const unsigned char> stored(sealed.data() + kSealedChecksumAt, kKeyChecksumBytes);
  // Recomputed over the key id and key just taken out. A wrong password turns both into noise,
  // which then does not hash to the equally garbled stored value.
  const auto expected = key_checksum(key.key_id, key.key);
  const bool matches = sodium_memcmp(stored.data(), expected.data(), kKeyChecksumBytes) == 0;
  // Ends here for encrypted keys, so the allowance for a zero checksum below applies to plain ones
  // only.
  if (!matches && file.encrypted) {
    return update_fail(UpdateErrorKind::wrong_password,
                       "wrong password (or a damaged secret key file)");
  }
  // minisign 0.11 writes plain keys with a zero checksum; any other wrong one is damage.
  if (!matches && !sodium_is_zero(stored.data(), stored.size())) {
    return bad_key("the key's checksum does not match: the file is damaged");
  }

  // The second half of a libsodium secret key is the public key that its seed gives; a key
  // whose halves disagree would sign what its own public key does not verify.
  std::array<unsigned char, kEd25519PublicKeyBytes> from_seed{};
  SecretBuffer rebuilt(kEd25519SecretKeyBytes);
  rebuilt.resize(kEd25519SecretKeyBytes);
  // Reads only the first 32 bytes of the key, the seed, and rebuilds all 64 from them. Comparing
  // the whole result therefore tests the stored public half, also for a plain key accepted with a
  // zero checksum.
  crypto_sign_seed_keypair(from_seed.data(), rebuilt.data(), key.key.data());
  if (sodium_memcmp(rebuilt.data(), key.key.data(), kEd25519SecretKeyBytes) != 0) {
    return bad_key("the secret key's halves do not belong together: the file is damaged");
  }
  return key;
}

// ---- signatures --------------------------------------------------------------------------------

UpdateResult<Signature> sign_prehashed(const SecretKey& key, const Prehash::Digest& digest,
                                       std::string trusted_comment) {
  if (!crypto_ready()) return no_crypto();
  Signature sig;
  sig.algorithm = SignatureAlgorithm::prehashed;
  sig.trusted_comment = std::move(trusted_comment);
  // The digest is signed as an ordinary Ed25519 message, so a caller can hash a large file piece
  // by piece instead of holding it in memory. The null argument is the length output, not needed
  // because signatures are always 64 bytes.
  crypto_sign_detached(sig.signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
  return finish_signature(key, std::move(sig));
}

UpdateResult<Signature> sign_legacy(const SecretKey& key, std::span<const unsigned char> data,
                                    std::string trusted_comment) {
  if (!crypto_ready()) return no_crypto();
  Signature sig;
  sig.algorithm = SignatureAlgorithm::legacy;
  sig.trusted_comment = std::move(trusted_comment);
  // Signs the data itself, so all of it must be in memory at once.
  crypto_sign_detached(sig.signature.data(), nullptr, data.data(), data.size(), key.key.data());
  return finish_signature(key, std::move(sig));
}

UpdateResult<std::string> signature_file_text(const Signature& signature,
                                              std::string_view untrusted_comment) {
  // The trusted comment is tested again because a Signature can be filled in without the signing
  // functions. A line break in either comment would shift the lines after it.
  if (!one_line_of_text(untrusted_comment) || !one_line_of_text(signature.trusted_comment)) {
    return update_fail(UpdateErrorKind::bad_signature,
                       "signature comments must be one line of UTF-8 text each");
  }
  // The tag tells a verifier whether to check against the digest or the data. With key id and
  // signature the record has 2 + 8 + 64 = 74 bytes, or 100 base64 characters.
  std::string record(signature.algorithm == SignatureAlgorithm::prehashed ? kPrehashedAlgorithm
                                                                          : kLegacyAlgorithm);
  record.append(signature.key_id.begin(), signature.key_id.end());
  record.append(signature.signature.begin(), signature.signature.end());
  std::string text(kUntrustedCommentPrefix);
  text += untrusted_comment;
  text += "\n";
  text += to_base64(record);
  text += "\n";
  text += kTrustedCommentPrefix;
  text += signature.trusted_comment;
  text += "\n";
  // Holds the bare 64 bytes, 88 characters in base64, with no tag or key id of its own.
  text += to_base64(signature.global_signature);
  text += "\n";
  return text;
}

UpdateResult<std::string> release_trusted_comment(std::int64_t unix_time,
                                                  std::string_view file_name, bool prehashed,
                                                  std::optional<std::string_view> version) {
  const auto has_control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61, fall below 0x20 and be
      // taken for a control character.
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7F;
    });
  };
  if (has_control(file_name) || !base::is_valid_utf8(file_name)) {
    return update_fail(UpdateErrorKind::bad_signature,
                       "the file name must be UTF-8 without control characters to be signed");
  }
  // The version gets the same test as the file name, because a tab in it would start another field
  // as well. No version leaves the field out, while an empty one still writes "version:".
  if (version && (has_control(*version) || !base::is_valid_utf8(*version))) {
    return update_fail(UpdateErrorKind::bad_signature,
                       "the version must be UTF-8 without control characters to be signed");
  }
  // For time 1700000000, file app.zip, prehashed and version 1.2.0, the fields read
  // timestamp:1700000000, file:app.zip, hashed and version:1.2.0, with a tab between each two.
  std::string comment = "timestamp:" + std::to_string(unix_time) + "\tfile:";
  comment += file_name;
  if (prehashed) comment += "\thashed";
  if (version) {
    comment += "\tversion:";
    comment += *version;
  }
  return comment;
}

}  // namespace korvaset::updater
