// korvaset-release, the maker's side of updates: signing keys, package signatures and update
// manifests, each checked with the shell's own parsers and verification before it is written.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "updater/check.hpp"
#include "updater/minisign_writer.hpp"

namespace korvaset::release {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused or failed; for verify: the shell would fail
inline constexpr int kExitUsage = 2;

// The command line without the program's name, as UTF-8.
int run(const std::vector<std::string>& args);

// One command's options: "--name value" or "--name=value" for those that take a value, "--name"
// for flags; everything else is an operand; "--" makes the rest operands.
class Arguments {
 public:
  struct Spec {
    std::vector<std::string_view> single;      // options with a value, at most once
    std::vector<std::string_view> repeatable;  // options with a value, any number of times
    std::vector<std::string_view> flags;
  };
  static Result<Arguments> parse(const std::vector<std::string>& args, std::size_t first,
                                 const Spec& spec);

  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::string>& values(std::string_view name) const;
  bool flag(std::string_view name) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> flags_;
  std::vector<std::string> operands_;
};

int keygen(const Arguments& args);
int sign(const Arguments& args);
int manifest(const Arguments& args);
int verify(const Arguments& args);

// ---- shared by the commands (common.cpp) -----------------------------------------------------

// "korvaset-release: <message>" on the standard error stream: what went wrong.
void report(std::string_view message);
// A line of information on the standard error stream, which keeps standard output for what
// scripts take (the public key, the signed files, the manifest, the verdict).
void inform(std::string_view line);

// The password from --password-fd when given, otherwise typed on the terminal.
Result<updater::SecretBuffer> password(const Arguments& args, std::string_view prompt);

// The first `max_bytes` + 1 bytes of a file at most: enough to tell that it is longer.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// A whole file, refused when longer than `max_bytes`.
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// The update settings the shell is built with (the updater section of its compiled-in
// configuration), so that this tool decides with the same key and rules a user's shell has.
Result<updater::UpdaterSettings> shell_settings();

// The `pubkey` setting's form (base64 of a .pub file) of --pubkey, which may name a .pub file, a
// file holding that base64 (as keys/update.pub.b64), or be that base64 itself; without it the
// key the shell is built with. The key must parse as the shell parses it.
Result<std::string> resolve_pubkey(const std::optional<std::string>& arg,
                                   const updater::UpdaterSettings& settings);

// The platform key text of a target ("windows-x86_64-nsis", "linux-x86_64").
std::string key_of(const updater::Target& target);

// The update check of a shell with `context`, run on `manifest_text` as the answer of its
// endpoint: every step of the shell's own check but the network.
updater::UpdateResult<updater::CheckOutcome> check_as_shell(const updater::CheckContext& context,
                                                            const std::string& manifest_text);

}  // namespace korvaset::release
