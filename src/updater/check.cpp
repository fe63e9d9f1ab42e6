/*
 * Runs the update check from the configured endpoints to a described update. check_for_update
 * fills in each endpoint's placeholders, streams the answer through ask under a size cap, then
 * parses and interprets it; the first manifest that passes ends the search and alone decides the
 * outcome. Transport and interpretation errors are held back while later endpoints are tried, an
 * unusable status just moves on, and other errors end the check where they occur. Version,
 * platform entry and package address are examined only after the loop, in that order.
 */
#include "updater/check.hpp"

#include <charconv>
#include <filesystem>
#include <utility>

namespace korvaset::updater {

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty one matches everywhere and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::unexpected<UpdateError> manifest_too_large() {
  return update_fail(UpdateErrorKind::body_too_large,
                     "the manifest is longer than " + std::to_string(kMaxManifestBytes) + " bytes");
}

// The answer of one endpoint, as far as the check cares.
struct Answer {
  // The default stands for a refused status: on_head returns false for it without touching the
  // answer.
  enum class Kind { unusable_status, no_content, body } kind = Kind::unusable_status;
  std::string body;
};

// Refuses a non-2xx or 204 answer at its head, so such bodies are never read, and stops a body
// at kMaxManifestBytes.
UpdateResult<Answer> ask(HttpClient& client, const std::string& url, const Headers& headers) {
  Answer answer;
  bool too_large = false;
  StreamHandlers handlers;
  // A handler that returns false leaves its reason in `answer` or `too_large`. Both are looked at
  // only after stream has returned without an error, so this relies on a stop asked for by a
  // handler not being reported as a failure.
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    if (head.status == 204) {
      answer.kind = Answer::Kind::no_content;
      return false;
    }
    answer.kind = Answer::Kind::body;
    if (auto length = find_header(head.headers, "Content-Length")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // Only a length that is a number to its last character counts. Anything else, such as
      // "12abc" or a value too big for size_t, is ignored here and the cap is left to on_chunk.
      if (ec == std::errc() && end == length->data() + length->size()) {
        if (n > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        answer.body.reserve(n);
      }
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Compares with the room left, which cannot wrap because the body never grows past the cap.
    // With 1048570 of 1048576 bytes held, a chunk of 6 is still taken and one of 7 is refused.
    if (chunk.size() > kMaxManifestBytes - answer.body.size()) {
      too_large = true;
      return false;
    }
    answer.body.append(chunk);
    return true;
  };
  auto result = client.stream(url, headers, handlers);
  if (!result) return std::unexpected(std::move(result.error()));
  if (too_large) return manifest_too_large();
  return answer;
}

}  // namespace

std::string encode_version_for_url(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : version) {
    // Where char is signed, bytes above 0x7F would be negative, and the shift below would index
    // outside kHex. Example: "1.2.0+5" becomes "1.2.0%2B5", as "+" is 0x2B.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c >= 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

UpdateResult<base::Url> expand_endpoint(const base::Url& endpoint, std::string_view current_version,
                                        const Target& target) {
  std::string text = endpoint.href();
  const std::string version = encode_version_for_url(current_version);
  const std::string kind(to_string(target.installer_kind));
  // The pairs hold views only, so `version`, `kind` and `target` have to outlive the loop below.
  const std::pair<std::string_view, std::string_view> replacements[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", target.os},
      {"%7B%7Barch%7D%7D", target.arch},
      {"%7B%7Bbundle_type%7D%7D", kind},
      {"{{current_version}}", version},
      {"{{target}}", target.os},
      {"{{arch}}", target.arch},
      {"{{bundle_type}}", kind},
  };
  for (const auto& [from, to] : replacements) replace_all(text, from, to);
  auto url = base::parse_url(text);
  if (!url) {
    // The address stays out of the message: it may carry credentials.
    return update_fail(
        UpdateErrorKind::bad_address,
        "an endpoint does not parse once its placeholders are filled in: " + url.error().message);
  }
  return std::move(*url);
}

HttpClientOptions client_options(const CheckContext& context) {
  HttpClientOptions o;
  o.user_agent = updater_user_agent();
  o.timeout = context.timeout;
  o.no_proxy = context.no_proxy;
  o.proxy = context.proxy;
  o.accept_invalid_certs = context.settings.dangerous_accept_invalid_certs;
  o.accept_invalid_hostnames = context.settings.dangerous_accept_invalid_hostnames;
  o.allow_http = context.settings.dangerous_insecure_transport_protocol;
  return o;
}

// Walks the text once without building anything, so its own stack use does not grow with the
// nesting. `[{"a":"]"}]` gives 2: the bracket inside the string is skipped.
std::size_t json_nesting_depth(std::string_view json_text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json_text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // With a limit of 64 the 65th open bracket returns 65, which is enough for the caller's
      // comparison.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

UpdateResult<nlohmann::json> parse_manifest_body(std::string_view body) {
  if (body.size() > kMaxManifestBytes) return manifest_too_large();
  // Has to come before the parse, so that a value nested too deep is never built.
  if (json_nesting_depth(body, kMaxManifestDepth) > kMaxManifestDepth) {
    return update_fail(
        UpdateErrorKind::not_json,
        "the answer nests deeper than " + std::to_string(kMaxManifestDepth) + " levels");
  }
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return update_fail(UpdateErrorKind::not_json, "the answer is not JSON");
  }
  return parsed;
}

// Headers, timeout, proxy, no_proxy and failed_version keep their defaults here; a caller that
// needs them sets them on the result.
CheckContext make_check_context(const config::AppConfig& config, UpdaterSettings settings,
                                Target target, std::vector<std::string> args) {
  CheckContext c;
  c.settings = std::move(settings);
  c.current_version = config.parsed_version;
  c.app_name = config.product_name;
  c.target = std::move(target);
  c.args = std::move(args);
  return c;
}

UpdateResult<CheckOutcome> check_for_update(const CheckContext& context,
                                            const CheckPlatform& platform) {
  Headers headers = context.headers;
  // An Accept header already in the context wins. The addition goes into the local copy only.
  if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

  if (context.settings.endpoints.empty()) {
    return update_fail(UpdateErrorKind::no_endpoints, "no update endpoint is configured");
  }
  auto exe = platform.executable_path ? platform.executable_path()
                                      : Result<std::string>(fail("no way to ask"));
  if (!exe) {
    return update_fail(UpdateErrorKind::executable_path,
                       "the program's own path is unknown: " + exe.error().message);
  }
  // A bare file name such as "app.exe" has an empty parent path and is refused. The path is only
  // checked here and plays no further part in the check.
  if (std::filesystem::path(*exe).parent_path().empty()) {
    return update_fail(UpdateErrorKind::executable_path, "the program's folder is unknown");
  }

  const std::string current = context.current_version.text();
  const HttpClientOptions options = client_options(context);
  // Holds the latest failure that did not end the loop. It is reported only if no endpoint
  // delivers a usable manifest.
  std::optional<UpdateError> last_error;
  std::optional<Manifest> manifest;
  nlohmann::json raw;

  for (const base::Url& endpoint : context.settings.endpoints) {
    auto url = expand_endpoint(endpoint, current, context.target);
    if (!url) return std::unexpected(std::move(url.error()));

    UpdateResult<std::unique_ptr<HttpClient>> client =
        platform.make_client ? platform.make_client(options)
                             : update_fail(UpdateErrorKind::client, "no HTTP client");
    if (!client) {
      return update_fail(UpdateErrorKind::client,
                         "the HTTP client cannot be built: " + client.error().message);
    }

    auto answer = ask(**client, url->href(), headers);
    if (!answer) {
      if (answer.error().kind != UpdateErrorKind::transport) {
        return std::unexpected(std::move(answer.error()));
      }
      last_error = std::move(answer.error());
      continue;
    }
    // A 204 settles the check at once, even when an earlier endpoint failed.
    if (answer->kind == Answer::Kind::no_content) return CheckOutcome();
    // Leaves last_error alone: a transport error followed by a 404 still reports the transport
    // error, while nothing but 404s ends in no_release.
    if (answer->kind == Answer::Kind::unusable_status) continue;

    auto parsed = parse_manifest_body(answer->body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto interpreted = interpret_manifest(*parsed);
    if (!interpreted) {
      last_error = std::move(interpreted.error());
      continue;
    }
    manifest = std::move(*interpreted);
    raw = std::move(*parsed);
    // The test after the loop looks at last_error first, so an earlier endpoint's failure left
    // standing would discard the manifest just found.
    last_error.reset();
    break;
  }

  if (last_error) return std::unexpected(std::move(*last_error));
  if (!manifest) {
    return update_fail(UpdateErrorKind::no_release, "no endpoint answered with a manifest");
  }
  // Decided before the platform is looked up, so a manifest that offers nothing newer is "no
  // update" even if it has no entry for this target.
  if (!release_offered(manifest->version, context.current_version,
                       context.settings.allow_downgrades)) {
    return CheckOutcome();
  }
  if (context.failed_version && manifest->version == *context.failed_version) {
    return CheckOutcome();
  }
  auto entry = select_platform(*manifest, context.target);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Checked while the entry still owns its address, which is moved into the description below.
  if (auto r = check_package_address(entry->url, context.settings); !r) {
    return std::unexpected(std::move(r.error()));
  }

  UpdateDescription d;
  d.version = manifest->version.text();
  d.current_version = current;
  d.target = context.target.os;
  d.download_url = std::move(entry->url);
  d.signature = std::move(entry->signature);
  d.notes = std::move(manifest->notes);
  d.pub_date = manifest->pub_date;
  d.raw_manifest = std::move(raw);
  d.app_name = context.app_name;
  d.pubkey = context.settings.pubkey;
  d.install_mode = context.settings.install_mode;
  d.installer_args = context.settings.installer_args;
  d.require_signed_version = context.settings.require_signed_version;
  d.client_options = options;
  d.headers = context.headers;
  d.args = context.args;
  return CheckOutcome(std::move(d));
}

}  // namespace korvaset::updater
