/*
 * Creates a signing key pair and writes it as a secret key file, a public key file and the build
 * setting's form of the public key. Refusals that need no input come first, then the password,
 * then the key itself. The files are staged together and afterwards given their names one by one.
 * Standard output gets only the public key setting; everything meant for a person goes to standard
 * error.
 */
#include <cstdio>
#include <system_error>

#include "base/utf8_path.hpp"
#include "release/release.hpp"
#include "release/system.hpp"

namespace korvaset::release {

namespace {

constexpr std::string_view kSecretKeyName = "update.key";
constexpr std::string_view kPublicKeyName = "update.pub";
constexpr std::string_view kSettingName = "update.pub.b64";  // as keys/update.pub.b64

// Asked twice on a terminal, so that a typo does not lock the maker out of their own key.
Result<updater::SecretBuffer> new_password(const Arguments& args) {
  auto first = password(args, "Password for the new secret key: ");
  if (!first) return first;
  // Tested before the repeat is asked for, so nobody types an empty password twice. It applies to
  // a password from a descriptor as well.
  if (first->empty()) {
    return fail("an empty password protects nothing; use --unencrypted for a key without one");
  }
  // A descriptor is read once: there is no typing to confirm, and a second read would need a
  // second line.
  if (args.value("password-fd")) return first;
  auto again = password(args, "The same password again: ");
  if (!again) return again;
  if (first->text() != again->text()) return fail("the two passwords differ; nothing was written");
  return first;
}

}  // namespace

int keygen(const Arguments& args) {
  if (!args.operands().empty()) {
    report("keygen: unexpected '" + args.operands().front() + "'");
    return kExitUsage;
  }
  const bool encrypted = !args.flag("unencrypted");
  // Without a password to ask for, the descriptor would go unread, so the pair is refused instead
  // of one option being silently ignored.
  if (!encrypted && args.value("password-fd")) {
    report("keygen: --password-fd and --unencrypted exclude each other");
    return kExitUsage;
  }
  const bool force = args.flag("force");
  const std::filesystem::path dir = base::path_from_utf8(args.value("out").value_or("."));
  const std::filesystem::path secret_path = dir / base::path_from_utf8(kSecretKeyName);
  const std::filesystem::path public_path = dir / base::path_from_utf8(kPublicKeyName);
  const std::filesystem::path setting_path = dir / base::path_from_utf8(kSettingName);

  std::error_code ec;
  if (!force) {
    for (const auto& p : {secret_path, public_path, setting_path}) {
      // symlink_status() looks at the link and not at its target, so an update.key that links to a
      // missing file still counts as existing. One existing name among the three is enough to
      // stop, before a password is asked for.
      if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
        report("keygen: " + base::path_to_utf8(p) +
               " exists; keygen never replaces a key unless --force is given");
        return kExitFailed;
      }
    }
  }
  std::filesystem::create_directories(dir, ec);
  // The error code is tested and not the return value, because create_directories() also returns
  // false, without an error, when the folder is already there.
  if (ec) {
    report("keygen: cannot create " + base::path_to_utf8(dir) + ": " + ec.message());
    return kExitFailed;
  }

  // Stays empty with --unencrypted, and is then passed on as a null pointer when the secret key's
  // text is made.
  std::optional<updater::SecretBuffer> pass;
  if (encrypted) {
    auto p = new_password(args);
    if (!p) {
      report("keygen: " + p.error().message);
      return kExitFailed;
    }
    pass = std::move(*p);
  }

  auto key = updater::generate_secret_key();
  if (!key) {
    report("keygen: " + key.error().message);
    return kExitFailed;
  }
  if (encrypted) inform("deriving the encryption key from the password (a few seconds)...");
  auto secret_text =
      updater::secret_key_file_text(*key, pass ? &*pass : nullptr, updater::minisign_kdf_cost());
  if (!secret_text) {
    report("keygen: " + secret_text.error().message);
    return kExitFailed;
  }
  // Derived from the secret key just made, so the files written below belong to one pair.
  const updater::PublicKey pk = key->public_key();
  const std::string setting = updater::public_key_setting(pk);

  // All three are written in full first; only then does any of them take its name.
  auto secret_file = StagedFile::write(secret_path, secret_text->bytes(), FileAccess::owner_only);
  // Each step runs only when the one before it succeeded and otherwise carries its error along.
  // Testing setting_file alone therefore covers all three, and the message names the first
  // failure.
  auto public_file = secret_file ? StagedFile::write(public_path, updater::public_key_file_text(pk),
                                                     FileAccess::usual)
                                 : Result<StagedFile>(std::unexpected(secret_file.error()));
  auto setting_file = public_file
                          ? StagedFile::write(setting_path, setting + "\n", FileAccess::usual)
                          : Result<StagedFile>(std::unexpected(public_file.error()));
  if (!setting_file) {
    report("keygen: " + setting_file.error().message + "; nothing was written");
    return kExitFailed;
  }
  // The secret key takes its name first, so the new public key does not appear under its own name
  // before the secret key that belongs to it. A failed commit ends the loop and leaves the later
  // files unnamed. The force flag is passed on, so the choice to replace also holds at this point.
  for (StagedFile* f : {&*secret_file, &*public_file, &*setting_file}) {
    if (auto r = f->commit(force); !r) {
      report("keygen: " + r.error().message);
      return kExitFailed;
    }
  }

  // Printed only after every commit succeeded, so a script that captures this line has a key whose
  // files are in place.
  std::printf("%s\n", setting.c_str());
  inform("key " + updater::key_id_text(pk.key_id) + ":");
  inform("  secret key  " + base::path_to_utf8(secret_path) +
         (encrypted ? " (password-protected; keep it off shared machines)"
                    : " (NOT password-protected; keep it off shared machines)"));
  inform("  public key  " + base::path_to_utf8(public_path) + ", " +
         base::path_to_utf8(setting_path));
  inform("  build with  -DKORVASET_UPDATE_PUBKEY=" + setting +
         " (printed above), or copy update.pub.b64 to keys/");
  return kExitOk;
}

}  // namespace korvaset::release
