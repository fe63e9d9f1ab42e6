// Verifies one package against its minisign signature the way the updater does once the download
// is complete: the whole package in one buffer, checked in one pass. For bench/verify_bench.py,
// which times it against `minisign -V` on the same file and reads its peak memory.
// Usage: verify_driver <package> <key.pub> <package.minisig>
// Prints "verify_seconds=<s>" (reading the file excluded) and exits 0 when the signature holds.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "updater/minisign.hpp"

namespace {

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The updater keeps key and signature as base64 of the files' text.
std::string base64(const std::string& text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvaset::updater;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <package> <key.pub> <package.minisig>\n", argv[0]);
    return 2;
  }
  // One allocation of exactly the package's size, as a download buffer ends up holding it.
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 2;
  std::fseek(f, 0, SEEK_END);
  std::vector<unsigned char> package(static_cast<std::size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const bool read_all = std::fread(package.data(), 1, package.size(), f) == package.size();
  std::fclose(f);
  if (!read_all) return 2;
  const std::string key_text = base64(read_text(argv[2]));
  const std::string sig_text = base64(read_text(argv[3]));

  const auto start = std::chrono::steady_clock::now();
  const auto key = parse_public_key(key_text);
  const auto sig = parse_signature(sig_text);
  const auto verified = key && sig ? verify(*key, *sig, package)
                                   : UpdateResult<void>(update_fail(UpdateErrorKind::bad_key, "?"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!verified) {
    std::fprintf(stderr, "not verified: %s\n", verified.error().message.c_str());
    return 1;
  }
  std::printf("verify_seconds=%.6f\n", took.count());
  return 0;
}
