/*
 * Turns a parsed JSON document into a typed manifest, then picks one package from it for a target.
 * interpret_manifest checks fields in a fixed order and returns the first problem it meets, so a
 * caller gets a complete manifest or an error, not a partly filled one. It fills either the
 * platform map or the single dynamic entry, and select_platform uses that difference to choose
 * between a key lookup and a direct answer. Selection and the reverse lookup in target_of_key both
 * spell keys through platform_keys, so they agree on the form of a key.
 */
#include "updater/manifest.hpp"

namespace korvaset::updater {

namespace {

using nlohmann::json;

std::unexpected<UpdateError> invalid(std::string message) {
  return update_fail(UpdateErrorKind::invalid_manifest, std::move(message));
}

// The pointer refers into `object` and lasts only as long as it does. nullptr means the key is
// absent; a key holding JSON null gives a non-null pointer, so callers must test for null
// separately.
const json* find(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string or null; anything else is a schema error.
UpdateResult<std::optional<std::string>> optional_string(const json& object, const char* key) {
  const json* v = find(object, key);
  // Absent and null both become an empty inner optional; the outer result carries only schema
  // errors.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(std::string("\"") + key + "\" must be a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

UpdateResult<PlatformEntry> entry_from(const json* url, const json* signature,
                                       const std::string& where) {
  // The pointer test comes first, so a missing key and a wrong type end in the same message.
  if (!url || !url->is_string()) return invalid(where + ": \"url\" must be a string");
  if (!signature || !signature->is_string()) {
    return invalid(where + ": \"signature\" must be a string");
  }
  // get_ref throws on a type mismatch, so this line depends on the string check above.
  auto parsed = base::parse_url(url->get_ref<const std::string&>());
  if (!parsed) return invalid(where + ": \"url\" is not an absolute URL");
  return PlatformEntry{std::move(*parsed), signature->get<std::string>()};
}

}  // namespace

UpdateResult<Manifest> interpret_manifest(const json& manifest) {
  if (!manifest.is_object()) return invalid("the manifest is not a JSON object");
  Manifest m;

  const json* version = find(manifest, "version");
  const json* name = find(manifest, "name");
  // Presence alone counts here: a null "name" next to a valid "version" is rejected too.
  if (version && name) return invalid("both \"version\" and \"name\" are present");
  // From here on `version` may point at the value of "name"; the messages below still say
  // "version".
  if (!version) version = name;
  if (!version) return invalid("\"version\" is missing");
  if (!version->is_string()) return invalid("\"version\" must be a string");
  auto parsed = base::parse_version(base::strip_v(version->get_ref<const std::string&>()));
  if (!parsed) return invalid("\"version\" is not a version: " + parsed.error().message);
  m.version = std::move(*parsed);

  auto notes = optional_string(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  // The outer result is known to hold a value, so this tests the inner optional. An empty string
  // counts as present and goes to the date parser, unlike null.
  if (*pub_date) {
    auto when = base::parse_rfc3339(**pub_date);
    if (!when) return invalid("\"pub_date\" is not an RFC 3339 date-time: " + when.error().message);
    m.pub_date = *when;
  }

  const json* platforms = find(manifest, "platforms");
  // An empty object still selects the static form: the map is then present but empty, and
  // select_platform finds nothing in it. In this form a top-level "url" or "signature" is ignored.
  if (platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("\"platforms\" must be an object or null");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      const std::string where = "platform \"" + key + "\"";
      if (!value.is_object()) return invalid(where + " is not an object");
      // One bad entry fails the whole manifest, even when it belongs to a platform this build
      // would not ask for.
      auto entry = entry_from(find(value, "url"), find(value, "signature"), where);
      if (!entry) return std::unexpected(entry.error());
      entries.emplace(key, std::move(*entry));
    }
    m.platforms = std::move(entries);
  } else {
    // Dynamic form: the server already picked the package from the request address.
    auto entry = entry_from(find(manifest, "url"), find(manifest, "signature"), "dynamic form");
    if (!entry) return std::unexpected(entry.error());
    m.dynamic_entry = std::move(*entry);
  }
  return m;
}

// Order matters: select_platform takes the first hit and target_of_key compares only the front, so
// the most specific key must stay first.
std::vector<std::string> platform_keys(const Target& target) {
  const std::string two = target.os + "-" + target.arch;
  if (target.installer_kind == InstallerKind::unknown) return {two};
  return {two + "-" + std::string(to_string(target.installer_kind)), two};
}

std::vector<InstallerKind> installer_kinds_for(std::string_view os) {
  if (os == "windows") return {InstallerKind::nsis, InstallerKind::msi};
  if (os == "linux") return {InstallerKind::deb, InstallerKind::rpm, InstallerKind::appimage};
  return {};
}

// With the current tables this gives 28 targets: for each of four architectures, four on Linux
// (unstamped plus three kinds) and three on Windows (unstamped plus two).
std::vector<Target> targets_of_our_builds() {
  std::vector<Target> out;
  for (const std::string_view os : kOperatingSystemNames) {
    for (const std::string_view arch : kArchitectureNames) {
      out.push_back({std::string(os), std::string(arch), InstallerKind::unknown});
      for (const InstallerKind kind : installer_kinds_for(os)) {
        out.push_back({std::string(os), std::string(arch), kind});
      }
    }
  }
  return out;
}

std::optional<Target> target_of_key(std::string_view key) {
  for (Target& t : targets_of_our_builds()) {
    // Only the first key is compared. "windows-x86_64" is also the fallback key of the nsis and
    // msi targets, but here it must name the unstamped one.
    if (platform_keys(t).front() == key) return std::move(t);
  }
  return std::nullopt;
}

bool release_offered(const base::Version& offered, const base::Version& current,
                     bool allow_downgrades) {
  // An equal version is refused either way. Offering 1.2.0 to a running 1.3.0 is refused by
  // default and accepted with `allow_downgrades`.
  return allow_downgrades ? offered != current : offered > current;
}

UpdateResult<PlatformEntry> select_platform(const Manifest& manifest, const Target& target) {
  const auto keys = platform_keys(target);
  // The dynamic entry is returned without comparing any key, since it carries none.
  if (!manifest.platforms && manifest.dynamic_entry) return *manifest.dynamic_entry;
  for (const std::string& key : keys) {
    // Reached when a manifest has neither form, such as a default-constructed one; it then ends in
    // the error below instead of dereferencing an empty optional.
    if (!manifest.platforms) break;
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
      return it->second;
    }
  }
  std::string tried;
  // For a Windows nsis build on x86_64 this yields "windows-x86_64-nsis", "windows-x86_64", each
  // in quotes.
  for (const std::string& key : keys) tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
  return update_fail(UpdateErrorKind::platform_not_found, "the manifest has no entry for " + tried);
}

}  // namespace korvaset::updater
