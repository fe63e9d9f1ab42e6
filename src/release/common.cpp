/*
 * Holds what the commands share: messages, password input, bounded file reading, the shell's
 * settings and public key, and a run of the shell's update check on a manifest held in memory.
 * Failures come back as results with a readable message, and the calling command decides how to
 * report them. Settings are loaded before a key is resolved, since they supply the key when none
 * is given. The check is run by replacing its HTTP client with one that answers from the manifest
 * text.
 */
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/utf8_path.hpp"
#include "config/app_config.hpp"
#include "release/release.hpp"
#include "release/system.hpp"
#include "updater/minisign.hpp"
#include "updater/settings.hpp"

namespace korvaset::release {

namespace {

constexpr std::string_view kPublicKeyFileStart = "untrusted comment:";
// A .pub file is two short lines; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Answers every request with the manifest, as the maker's server would: a 200 with the text.
class ManifestAnswer : public updater::HttpClient {
 public:
  // Keeps a reference, not a copy, so the text must outlive the client.
  explicit ManifestAnswer(const std::string& text) : text_(text) {}

  // Follows the order of a real transfer, head first and then the body. The second field of the
  // result is true when a handler returned false and so stopped the transfer. An empty text ends
  // normally without any chunk.
  updater::UpdateResult<updater::StreamResult> stream(
      const std::string& url, const updater::Headers&,
      const updater::StreamHandlers& handlers) override {
    updater::ResponseHead head{200, {{"Content-Type", "application/json"}}, url};
    if (!handlers.on_head(head)) return updater::StreamResult{head, true};
    if (!text_.empty() && !handlers.on_chunk(text_)) return updater::StreamResult{head, true};
    return updater::StreamResult{head, false};
  }

 private:
  const std::string& text_;
};

// The result is a view into the argument's characters; copy it if it has to outlast them.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The precision in "%.*s" bounds the output, because a string_view need not end in a NUL.
void report(std::string_view message) {
  std::fprintf(stderr, "korvaset-release: %.*s\n", static_cast<int>(message.size()),
               message.data());
}

void inform(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// With --password-fd the terminal is not touched and the prompt goes unused.
Result<updater::SecretBuffer> password(const Arguments& args, std::string_view prompt) {
  if (const auto fd_text = args.value("password-fd")) {
    int fd = -1;
    const auto [end, ec] = std::from_chars(fd_text->data(), fd_text->data() + fd_text->size(), fd);
    // from_chars() stops at the first character that is no digit, so the end test is what refuses
    // "3x"; "-1" parses in full and is refused by the range test.
    if (ec != std::errc() || end != fd_text->data() + fd_text->size() || fd < 0) {
      return fail("--password-fd needs a descriptor number, got '" + *fd_text + "'");
    }
    return read_password_from_fd(fd);
  }
  auto typed = read_password_from_terminal(prompt);
  if (!typed) {
    return fail(typed.error().message + "; give --password-fd N to pass it from a script");
  }
  return typed;
}

Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  std::error_code ec;
  // A folder also ends here, as does a path whose status cannot be read, since is_regular_file()
  // is then false.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(base::path_to_utf8(path) + ": no such file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(base::path_to_utf8(path) + ": cannot be opened");
  // One byte more than the limit lets the caller tell a full file from a longer one: with a limit
  // of 4, a file of 10 bytes yields 5.
  std::string text(max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets failbit and eofbit but not badbit, so a file shorter than the
  // buffer is no error. gcount() then gives its real length.
  if (in.bad()) return fail(base::path_to_utf8(path) + ": cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file_head(path, max_bytes);
  if (text && text->size() > max_bytes) {
    return fail(base::path_to_utf8(path) + ": longer than " + std::to_string(max_bytes) + " bytes");
  }
  return text;
}

Result<updater::UpdaterSettings> shell_settings() {
  auto config = config::build_app_config();
  if (!config) return fail("the shell's configuration: " + config.error().message);
  const nlohmann::json* section = config->facility("updater");
  // A configuration without this section is passed on as a JSON null, which leaves the verdict to
  // the settings parser.
  auto settings = updater::parse_updater_settings(section ? *section : nlohmann::json());
  if (!settings) return fail("the shell's update settings: " + settings.error().message);
  return std::move(*settings);
}

Result<std::string> resolve_pubkey(const std::optional<std::string>& arg,
                                   const updater::UpdaterSettings& settings) {
  std::string setting;
  std::string origin;
  if (!arg) {
    setting = settings.pubkey;
    origin = "the key this build's shell trusts";
  } else {
    const auto path = base::path_from_utf8(*arg);
    std::error_code ec;
    // A file of that name is tried first; only when there is none is the argument taken as the
    // base64 text itself.
    if (std::filesystem::is_regular_file(path, ec)) {
      auto text = read_text_file(path, kMaxKeyFileBytes);
      if (!text) return std::unexpected(text.error());
      // A .pub file is encoded whole, comment line included and untrimmed. Other content is taken
      // as base64 already and loses only its surrounding white space.
      setting = text->starts_with(kPublicKeyFileStart) ? updater::to_base64(*text)
                                                       : std::string(trimmed(*text));
      origin = *arg;
    } else {
      setting = *arg;
      origin = "--pubkey";
    }
  }
  // Parsed only to check it. Callers rely on this and may parse the returned text again without
  // testing the result.
  if (auto key = updater::parse_public_key(setting); !key) {
    return fail(origin + " is not a minisign public key: " + key.error().message);
  }
  return setting;
}

// Takes the first of the target's keys, so platform_keys() must not return an empty list.
std::string key_of(const updater::Target& target) {
  return updater::platform_keys(target).front();
}

updater::UpdateResult<updater::CheckOutcome> check_as_shell(const updater::CheckContext& context,
                                                            const std::string& manifest_text) {
  updater::CheckPlatform platform;
  // The lambda and the client it makes both refer to manifest_text, which therefore has to stay
  // alive until the check returns.
  platform.make_client = [&manifest_text](const updater::HttpClientOptions&)
      -> updater::UpdateResult<std::unique_ptr<updater::HttpClient>> {
    return std::make_unique<ManifestAnswer>(manifest_text);
  };
  // The check only requires that the shell knows where it is installed, which holds on every
  // user's machine; any installed path stands for it here.
  platform.executable_path = [] { return Result<std::string>("/opt/korvaset/korvaset"); };
  return updater::check_for_update(context, platform);
}

}  // namespace korvaset::release
