// minisign keys and signatures, and verification. Input: the text of a .pub file, a NUL byte,
// the text of a .minisig file, a NUL byte, and the signed data. Both texts are base64-encoded
// here, as the build setting and the manifest carry them; the first is also tried as it stands,
// so the base64 decoding itself is fuzzed too.
#include <sodium.h>

#include <string>

#include "fuzz_support.hpp"
#include "updater/minisign.hpp"

using namespace korvaset;

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 3);
  const std::string_view pub = parts[0];
  const std::string_view sig_text = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view signed_data = parts.size() > 2 ? parts[2] : std::string_view();

  (void)updater::parse_public_key(pub);
  (void)updater::parse_signature(pub);
  auto key = updater::parse_public_key(base64(pub));
  auto sig = updater::parse_signature(base64(sig_text));
  if (sig) {
    FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
    if (auto version = updater::signed_version(*sig)) {
      FUZZ_CHECK(version->find('\t') == std::string::npos);
      // The signed version itself, as announced, always passes.
      FUZZ_CHECK(updater::check_signed_version(*sig, *version, true).has_value());
    } else {
      FUZZ_CHECK(updater::check_signed_version(*sig, "0.2.0", false).has_value());
      FUZZ_CHECK(!updater::check_signed_version(*sig, "0.2.0", true).has_value());
    }
  }
  if (key && sig) {
    const std::span<const unsigned char> bytes(
        reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
    auto verified = updater::verify(*key, *sig, bytes);
    if (key->key_id != sig->key_id) {
      FUZZ_CHECK(!verified && verified.error().kind == updater::UpdateErrorKind::key_id_mismatch);
    }
  }
  return 0;
}
