// Test helper: minisign key pairs and signatures made by the minisign tool at test time, in the
// forms the updater receives them (base64 of the .pub file, base64 of the .minisig file).
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvaset::test_support {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string b64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Keys and signatures live in `dir`; every failing command is kept in error() with its output.
class MinisignSigner {
 public:
  explicit MinisignSigner(std::filesystem::path dir) : dir_(std::move(dir)) {}

  bool make_key(const std::string& name) {
    return run("minisign -G -W -p " + shell_quote((dir_ / (name + ".pub")).string()) + " -s " +
               shell_quote((dir_ / (name + ".key")).string()));
  }

  // The form of the `pubkey` setting.
  std::string pubkey(const std::string& name) const {
    return b64(read_file(dir_ / (name + ".pub")));
  }

  // The form of a manifest's "signature"; nullopt when the tool failed.
  std::optional<std::string> sign(const std::string& name, std::string_view data,
                                  const std::string& trusted_comment, bool legacy = false) {
    const std::filesystem::path file = dir_ / ("data" + std::to_string(++counter_));
    write_file(file, data);
    const std::filesystem::path sig = file.string() + ".minisig";
    if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
             shell_quote((dir_ / (name + ".key")).string()) + " -m " + shell_quote(file.string()) +
             " -x " + shell_quote(sig.string()) + " -t " + shell_quote(trusted_comment))) {
      return std::nullopt;
    }
    return b64(read_file(sig));
  }

  const std::string& error() const { return error_; }

 private:
  bool run(const std::string& command) {
    const std::filesystem::path log = dir_ / "minisign.log";
    if (std::system((command + " >" + shell_quote(log.string()) + " 2>&1").c_str()) != 0) {
      error_ += "command failed: " + command + "\n" + read_file(log);
      return false;
    }
    return true;
  }

  std::filesystem::path dir_;
  int counter_ = 0;
  std::string error_;
};

// The .minisig text's lines (of base64 text as above), and the way back.
inline std::vector<std::string> signature_lines(const std::string& signature_b64) {
  std::vector<std::string> out;
  std::istringstream in(unb64(signature_b64));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string signature_from_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return b64(text);
}

}  // namespace korvaset::test_support
