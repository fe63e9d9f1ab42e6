/*
 * Builds an update manifest from the command line and refuses it when the shell's own parsers or
 * rules would. Settings and public key are loaded first, because the address, key and version
 * checks of each platform depend on them. Each --platform argument becomes one Entry, with its
 * signature read from a file, and the entries are then written out as JSON. That text is parsed
 * again as a whole before it is stored or printed. A summary on standard error ends the run,
 * showing which package each kind of shell would pick.
 */
#include "updater/manifest.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8_path.hpp"
#include "release/release.hpp"
#include "release/system.hpp"
#include "updater/minisign.hpp"

namespace korvaset::release {

namespace {

// Tells the two signature file forms apart: a .minisig file begins with this comment, and a file
// that does not is taken as base64 already.
constexpr std::string_view kMinisigFileStart = "untrusted comment:";
constexpr std::size_t kMaxSignatureFileBytes = 64 * 1024;

// Splits the clock into whole days and the rest of the day. For example, 90123 seconds after the
// epoch are 1 day and 3723 seconds, which gives 1970-01-02T01:02:03Z.
std::string utc_now_rfc3339() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  // The text takes 20 characters and a NUL with a four-digit year, so it fits.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Serves the error message for an unknown platform key. Only x86_64 is listed to keep it short;
// the message itself says that other architectures are alike.
std::string our_keys_for(std::string_view os) {
  std::string out;
  for (const auto& t : updater::targets_of_our_builds()) {
    if (t.os != os || t.arch != "x86_64") continue;
    out += (out.empty() ? "" : ", ") + key_of(t);
  }
  return out;
}

// The manifest's "signature" for a .sig file (already that form) or a .minisig file.
Result<std::string> signature_from_file(const std::string& file_arg) {
  auto text = read_text_file(base::path_from_utf8(file_arg), kMaxSignatureFileBytes);
  if (!text) return std::unexpected(text.error());
  if (text->starts_with(kMinisigFileStart)) return updater::to_base64(*text);
  // Editors and shells often end a file with a line break, which would otherwise become part of
  // the JSON value. Only the end is trimmed.
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  return std::string(s);
}

// The URL's last path segment, percent-decoded: the file `sign` wrote the .sig beside.
std::optional<std::string> file_name_of(const base::Url& url) {
  if (url.opaque_path || url.path.empty() || url.path.back().empty()) return std::nullopt;
  std::string name = base::percent_decode(url.path.back());
  // Checked after decoding, because one segment can decode to a path: "a%2Fb" becomes "a/b".
  // Refusing these keeps the default signature file in the current folder.
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  return name;
}

// One checked platform: its key as typed, the address as the parser writes it, and the signature
// in base64.
struct Entry {
  std::string key;
  std::string url;
  std::string signature;
};

}  // namespace

int manifest(const Arguments& args) {
  // Gives every refusal the same prefix and status 1, apart from the usage error below, which
  // returns 2.
  const auto refuse = [](const std::string& why) {
    report("manifest refused: " + why);
    return kExitFailed;
  };
  const auto version_arg = args.value("version");
  const auto& platforms = args.values("platform");
  if (!version_arg || platforms.empty() || !args.operands().empty()) {
    report("manifest: needs --version V and at least one --platform KEY=URL[,SIGFILE]");
    return kExitUsage;
  }

  auto settings = shell_settings();
  if (!settings) return refuse(settings.error().message);
  auto pubkey_setting = resolve_pubkey(args.value("pubkey"), *settings);
  if (!pubkey_setting) return refuse(pubkey_setting.error().message);
  // Dereferenced without a test because resolve_pubkey() has already parsed this same text with
  // success.
  const updater::PublicKey pubkey = *updater::parse_public_key(*pubkey_setting);

  // The shell's reading of each field, in the order the manifest lists them.
  auto version = base::parse_version(base::strip_v(*version_arg));
  if (!version) {
    return refuse("--version '" + *version_arg +
                  "' is not a version the shell reads: " + version.error().message);
  }
  // The parsed version's own spelling is used from here on, in the manifest, in the signature
  // check and in the summary, so the three cannot differ.
  const std::string version_text = version->text();

  std::optional<std::string> notes;
  if (const auto notes_file = args.value("notes-file")) {
    // The limit is the one for a whole manifest, as longer notes could not fit into one anyway.
    auto text = read_text_file(base::path_from_utf8(*notes_file), updater::kMaxManifestBytes);
    if (!text) return refuse("--notes-file " + text.error().message);
    // Tested here because dump() throws on a string that is not valid UTF-8.
    if (!base::is_valid_utf8(*text)) return refuse("--notes-file " + *notes_file + " is not UTF-8");
    notes = std::move(*text);
  }

  std::optional<std::string> pub_date;
  if (const auto when = args.value("pub-date")) {
    // The generated time passes through the same parser as a typed one.
    pub_date = *when == "now" ? utc_now_rfc3339() : *when;
    if (auto parsed = base::parse_rfc3339(*pub_date); !parsed) {
      return refuse("--pub-date '" + *when +
                    "' is not an RFC 3339 date-time the shell reads: " + parsed.error().message);
    }
  }

  std::vector<Entry> entries;
  // Finds repeated keys, which in the JSON object would silently overwrite the earlier entry. The
  // vector beside it keeps the order of the command line.
  std::set<std::string, std::less<>> seen;
  for (const std::string& spec : platforms) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0) {
      return refuse("--platform '" + spec + "' is not KEY=URL[,SIGFILE]");
    }
    Entry e;
    e.key = spec.substr(0, eq);
    const auto target = updater::target_of_key(e.key);
    if (!target) {
      return refuse("platform key '" + e.key +
                    "' is asked for by no build of ours (Windows: " + our_keys_for("windows") +
                    "; Linux: " + our_keys_for("linux") + "; other architectures alike)");
    }
    if (!seen.insert(e.key).second) return refuse("platform key '" + e.key + "' is given twice");

    std::string rest = spec.substr(eq + 1);
    std::optional<std::string> sig_file;
    if (const auto comma = rest.rfind(','); comma != std::string::npos) {
      sig_file = rest.substr(comma + 1);
      rest.resize(comma);
    }
    auto url = base::parse_url(rest);
    if (!url) {
      return refuse(e.key + ": '" + rest + "' is not an absolute URL: " + url.error().message);
    }
    // The shell's own rule, under the shell's own settings.
    if (auto secure = updater::check_package_address(*url, *settings); !secure) {
      return refuse(e.key + ": the shell downloads packages over https only, not " + url->scheme +
                    ":");
    }
    if (url->scheme == "http") {
      inform("note: " + e.key + " is downloaded over plain http, which this build's update "
             "settings allow (dangerousInsecureTransportProtocol)");
    }
    e.url = url->href();

    if (!sig_file) {
      const auto name = file_name_of(*url);
      if (!name) return refuse(e.key + ": the URL names no file; give KEY=URL,SIGFILE");
      sig_file = *name + ".sig";
    }
    auto signature = signature_from_file(*sig_file);
    if (!signature) return refuse(e.key + ": " + signature.error().message);
    auto sig = updater::parse_signature(*signature);
    if (!sig) {
      return refuse(e.key + ": " + *sig_file +
                    " is not a minisign signature the shell reads: " + sig.error().message);
    }
    // Only the key ids are compared, since the package that the signature covers is not an input
    // here; verify with --package checks the signature against it.
    if (sig->key_id != pubkey.key_id) {
      return refuse(e.key + ": " + *sig_file + " is signed by key " +
                    updater::key_id_text(sig->key_id) + ", but the shell trusts key " +
                    updater::key_id_text(pubkey.key_id));
    }
    if (auto r =
            updater::check_signed_version(*sig, version_text, settings->require_signed_version);
        !r) {
      return refuse(e.key + ": " + *sig_file + ": " + r.error().message);
    }
    // Moved only now, after the last check that could refuse this entry.
    e.signature = std::move(*signature);
    entries.push_back(std::move(e));
  }

  // ordered_json keeps the order of insertion, where the plain json type would sort the names.
  nlohmann::ordered_json doc;
  doc["version"] = version_text;
  // An absent option leaves its field out altogether instead of writing a null.
  if (notes) doc["notes"] = *notes;
  if (pub_date) doc["pub_date"] = *pub_date;
  doc["platforms"] = nlohmann::ordered_json::object();
  for (const Entry& e : entries) {
    // A list of pairs that each start with a string becomes a JSON object, here with the members
    // url and signature.
    doc["platforms"][e.key] = {{"url", e.url}, {"signature", e.signature}};
  }
  const std::string text = doc.dump(2) + "\n";

  // The finished text, read back exactly as a shell reads its endpoint's answer.
  auto body = updater::parse_manifest_body(text);
  // Both readings come before any output, so a refused manifest leaves an existing file untouched.
  if (!body) return refuse(body.error().message);
  auto interpreted = updater::interpret_manifest(*body);
  if (!interpreted) return refuse(interpreted.error().message);

  if (const auto out = args.value("out")) {
    const auto path = base::path_from_utf8(*out);
    auto staged = StagedFile::write(path, text, FileAccess::usual);
    if (!staged) return refuse(staged.error().message);
    // An older manifest is replaced without asking, unlike the keys that keygen guards with
    // --force.
    if (auto r = staged->commit(/*replace=*/true); !r) return refuse(r.error().message);
  } else {
    // Standard output carries the manifest alone; the summary goes to standard error, so the
    // output can be piped.
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  // What each kind of shell on these platforms picks from it.
  std::set<std::string> systems;
  for (const Entry& e : entries) {
    // Has a value for each entry, as keys without a target were refused in the loop above.
    const auto t = updater::target_of_key(e.key);
    systems.insert(t->os + "-" + t->arch);
  }
  inform("manifest for version " + version_text + "; what each shell takes from it:");
  for (const auto& t : updater::targets_of_our_builds()) {
    // Limits the summary to systems the manifest covers: with only Windows x86_64 entries, no
    // Linux shell is listed.
    if (!systems.contains(t.os + "-" + t.arch)) continue;
    auto entry = updater::select_platform(*interpreted, t);
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "literal" + string here.
    std::string line = "  ";
    line += key_of(t);
    if (t.installer_kind == updater::InstallerKind::unknown) line += " (unstamped)";
    line += ": ";
    if (entry) {
      line += '"';
      line += entry->url.href();
      line += '"';
    } else {
      // Reported but not refused, so a manifest that serves only some installer kinds still ends
      // with status 0.
      line += "nothing, its check fails (no entry)";
    }
    inform(line);
  }
  return kExitOk;
}

}  // namespace korvaset::release
