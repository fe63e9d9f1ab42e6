/*
 * Turns the updater's section of a JSON configuration into checked settings and decides whether a
 * package address may be used under them. Parsing starts from the defaults and overwrites what the
 * section gives; absent and null members leave their default, and members it does not look up are
 * ignored. The first bad value ends it with a bad_settings error, so no half-read settings reach
 * the caller. The flags are read before the endpoints because one of them decides which addresses
 * pass.
 */
#include "updater/settings.hpp"

namespace korvaset::updater {

namespace {

using nlohmann::json;

std::unexpected<UpdateError> bad(std::string message) {
  return update_fail(UpdateErrorKind::bad_settings, std::move(message));
}

// The value under `key`, or nullptr when it is absent or null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves `out` untouched when the member is absent or null, so the default survives. Numbers and
// strings such as 1 or "true" are refused, not converted.
UpdateResult<void> read_flag(const json& object, const char* key, bool& out) {
  const json* v = member(object, key);
  if (!v) return {};
  if (!v->is_boolean()) return bad(std::string("\"") + key + "\" must be true or false");
  out = v->get<bool>();
  return {};
}

// One item that is not a string fails the whole list; an empty array gives an empty list.
UpdateResult<std::vector<std::string>> read_strings(const json& value, const char* key) {
  if (!value.is_array()) return bad(std::string("\"") + key + "\" must be an array of strings");
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return bad(std::string("\"") + key + "\" must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// The setting admits http and nothing else: an ftp address is refused with or without it.
UpdateResult<void> check_package_address(const base::Url& url, const UpdaterSettings& settings) {
  if (url.scheme == "https") return {};
  if (url.scheme == "http" && settings.dangerous_insecure_transport_protocol) return {};
  return update_fail(UpdateErrorKind::insecure_address,
                     "the package address is " + url.scheme +
                         ", not https; set dangerousInsecureTransportProtocol to allow http");
}

UpdateResult<UpdaterSettings> parse_updater_settings(const json& section) {
  UpdaterSettings s;
  if (section.is_null()) return s;
  if (!section.is_object()) return bad("the updater section must be an object");

  // Pairs each JSON name with the address of its field in `s`, so one loop reads them all. A new
  // flag needs only a line here.
  for (const auto& [key, flag] : {
           std::pair{"dangerousInsecureTransportProtocol",
                     &s.dangerous_insecure_transport_protocol},
           std::pair{"dangerousAcceptInvalidCerts", &s.dangerous_accept_invalid_certs},
           std::pair{"dangerousAcceptInvalidHostnames", &s.dangerous_accept_invalid_hostnames},
           std::pair{"requireSignedVersion", &s.require_signed_version},
           std::pair{"allowDowngrades", &s.allow_downgrades},
       }) {
    if (auto r = read_flag(section, key, *flag); !r) return std::unexpected(r.error());
  }

  if (const json* endpoints = member(section, "endpoints")) {
    auto texts = read_strings(*endpoints, "endpoints");
    if (!texts) return std::unexpected(texts.error());
    for (std::size_t i = 0; i < texts->size(); ++i) {
      // Named by position only: an address may carry credentials.
      const std::string name = "endpoints[" + std::to_string(i) + "]";
      auto url = base::parse_url((*texts)[i]);
      if (!url) return bad(name + " is not an absolute URL");
      if (url->scheme != "https" && !s.dangerous_insecure_transport_protocol) {
        return bad(name + " is not https; set dangerousInsecureTransportProtocol to allow it");
      }
      s.endpoints.push_back(std::move(*url));
    }
  }

  if (const json* pubkey = member(section, "pubkey")) {
    if (!pubkey->is_string()) return bad("\"pubkey\" must be a string");
    s.pubkey = pubkey->get<std::string>();
  }

  if (const json* windows = member(section, "windows")) {
    if (!windows->is_object()) return bad("\"windows\" must be an object");
    if (const json* mode = member(*windows, "installMode")) {
      // get_ref throws on a value of another type, so the string test must come first. A
      // non-string and an unknown mode both end as nullopt and share one message.
      auto parsed = mode->is_string() ? parse_install_mode(mode->get_ref<const std::string&>())
                                      : std::nullopt;
      if (!parsed) return bad("\"installMode\" must be \"basicUi\", \"quiet\" or \"passive\"");
      s.install_mode = *parsed;
    }
    if (const json* args = member(*windows, "installerArgs")) {
      auto list = read_strings(*args, "installerArgs");
      if (!list) return std::unexpected(list.error());
      s.installer_args = std::move(*list);
    }
  }
  return s;
}

}  // namespace korvaset::updater
