/*
 * Judges a manifest file and, if one is given, a package file the way the updater would, and
 * prints the verdict. verify() builds a check context from the shell's configuration, settings and
 * key, runs the manifest text through check_as_shell, and takes an offer on to the size limit, the
 * signature check and check_placing. The order matters: a package is looked at only for an offer,
 * and its kind is read only after verify_package accepted its bytes. Findings gather in one list
 * that say() prints below the verdict, while unusable input goes to report().
 */
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/semver.hpp"
#include "base/utf8_path.hpp"
#include "config/app_config.hpp"
#include "release/release.hpp"
#include "release/system.hpp"
#include "updater/archive.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"

namespace korvaset::release {

namespace {

// The product as shipped: the Windows program in its NSIS installer.
constexpr std::string_view kDefaultTarget = "windows-x86_64-nsis";

// The verdict, first line of the output; details follow on lines of their own.
int say(const std::string& verdict, const std::vector<std::string>& details, int code) {
  std::printf("%s\n", verdict.c_str());
  for (const auto& d : details) std::printf("  %s\n", d.c_str());
  return code;
}

// Takes the details gathered so far, so a failure still shows how far the check came before it
// stopped.
int shell_fails(const updater::UpdateError& e, std::vector<std::string> details) {
  return say("fail " + std::string(updater::to_string(e.kind)) + ": " + e.message, details,
             kExitFailed);
}

std::string kinds_text(const std::vector<updater::PackageKind>& kinds) {
  std::string out;
  for (const auto k : kinds) out += (out.empty() ? "" : ", ") + std::string(updater::to_string(k));
  // An empty list becomes a word of its own, because the text ends a sentence in check_placing's
  // error message.
  return out.empty() ? "none" : out;
}

// What the shell does with a verified download before it starts anything: the kind from the
// first bytes, refused unless its system installs that kind, and for an archive every check of
// the extraction and the installer it would find.
updater::UpdateResult<std::string> check_placing(std::span<const unsigned char> package,
                                                 const std::string& os) {
  const auto kind = updater::detect_package_kind(package);
  // Tested before the lookup below, so that unrecognized bytes are reported as an invalid package
  // and not as a kind this system does not take.
  if (kind == updater::PackageKind::invalid) {
    return updater::update_fail(
        updater::UpdateErrorKind::invalid_package,
        "the package is no ZIP archive, NSIS installer, MSI or Debian package");
  }
  // The system is the target's, not that of the machine running this, so a Windows package can be
  // judged on Linux.
  const auto installed = updater::package_kinds_installed_on(os);
  if (std::find(installed.begin(), installed.end(), kind) == installed.end()) {
    return updater::update_fail(updater::UpdateErrorKind::unsupported_package,
                                "a package of kind " + std::string(updater::to_string(kind)) +
                                    " cannot be installed on " + os + ", which takes " +
                                    kinds_text(installed));
  }
  // Three kinds are described and returned here; only a ZIP goes on to the code below, as invalid
  // has already been refused.
  switch (kind) {
    case updater::PackageKind::nsis:
      return std::string("an executable installer (NSIS), started as it is");
    case updater::PackageKind::msi:
      return std::string("a Windows Installer package, started through msiexec");
    case updater::PackageKind::deb:
      return std::string("a Debian package, installed by the system's package manager");
    case updater::PackageKind::zip:
    case updater::PackageKind::invalid:
      break;
  }
  // An archive without an installer comes back as the error no_installer, which is why front() is
  // used without a test for an empty list.
  auto installers = updater::installers_in_stored_zip(package);
  if (!installers) return std::unexpected(std::move(installers.error()));
  std::string what = "a ZIP archive; its installer: " + installers->front();
  // Several installers are reported, not refused. The list is in archive order but find_installer
  // goes by directory order, so the one named first need not be the one started.
  if (installers->size() > 1) {
    what += " (it holds " + std::to_string(installers->size()) +
            " installers at its top; the shell starts whichever its file system lists first)";
  }
  return what;
}

}  // namespace

// Returns kExitUsage for arguments or input files that cannot be used, and kExitFailed when the
// configuration or settings cannot be had or the manifest or package is refused. "no update"
// counts as kExitOk.
int verify(const Arguments& args) {
  const auto manifest_arg = args.value("manifest");
  // Operands are refused, so a file named without its option is not silently passed over.
  if (!manifest_arg || !args.operands().empty()) {
    report("verify: needs --manifest FILE (and optionally --package FILE)");
    return kExitUsage;
  }
  auto config = config::build_app_config();
  if (!config) {
    report("verify: the shell's configuration: " + config.error().message);
    return kExitFailed;
  }
  auto settings = shell_settings();
  if (!settings) {
    report("verify: " + settings.error().message);
    return kExitFailed;
  }
  auto pubkey = resolve_pubkey(args.value("pubkey"), *settings);
  if (!pubkey) {
    report("verify: " + pubkey.error().message);
    return kExitUsage;
  }
  // Has to precede the move of the settings into the context: the key read back from there for the
  // details must be the resolved one.
  settings->pubkey = *pubkey;

  const std::string target_key = args.value("target").value_or(std::string(kDefaultTarget));
  auto target = updater::target_of_key(target_key);
  if (!target) {
    report("verify: --target '" + target_key + "' is no platform a build of ours runs on");
    return kExitUsage;
  }
  auto context = updater::make_check_context(*config, std::move(*settings), *target, {});
  // Replaces the version the context was made with, to see the manifest as a shell of another
  // version would. Without the option that version stays.
  if (const auto current = args.value("current")) {
    auto v = base::parse_version(base::strip_v(*current));
    if (!v) {
      report("verify: --current '" + *current + "' is not a version: " + v.error().message);
      return kExitUsage;
    }
    context.current_version = std::move(*v);
  }

  // One byte over the cap is enough for the check to refuse the answer as the shell would.
  auto manifest_text =
      read_file_head(base::path_from_utf8(*manifest_arg), updater::kMaxManifestBytes);
  if (!manifest_text) {
    report("verify: " + manifest_text.error().message);
    return kExitUsage;
  }

  const auto key = updater::parse_public_key(context.settings.pubkey);
  // The first detail names the version, target and key the verdict rests on, so refusals show them
  // as well.
  std::vector<std::string> details = {"shell " + context.current_version.text() + " on " +
                                      target_key + ", trusting key " +
                                      updater::key_id_text(key->key_id)};

  auto outcome = check_as_shell(context, *manifest_text);
  if (!outcome) return shell_fails(outcome.error(), details);
  // The outcome has two layers: an error means the manifest was refused, an empty optional that it
  // was accepted but offers no update.
  if (!outcome->has_value()) {
    // Read a second time only to name the version in the details. If either step fails, that line
    // is left out and the verdict stays the same.
    auto offered = updater::parse_manifest_body(*manifest_text);
    auto m = offered ? updater::interpret_manifest(*offered)
                     : updater::UpdateResult<updater::Manifest>(std::unexpected(offered.error()));
    if (m) {
      details.push_back("the manifest offers " + m->version.text() + ", not newer than " +
                        context.current_version.text());
    }
    // Returns before --package is read, so a package given along with such a manifest is not
    // checked.
    return say("no update", details, kExitOk);
  }

  const updater::UpdateDescription& d = **outcome;
  details.push_back("offer " + d.version + " from " + d.download_url.href());
  const auto package_arg = args.value("package");
  if (!package_arg) {
    details.push_back("package not checked (no --package)");
    return say("offer " + d.version, details, kExitOk);
  }
  const auto package_path = base::path_from_utf8(*package_arg);
  std::error_code ec;
  // Asked before the file is mapped, so an oversized one is refused unopened; a size of exactly
  // the maximum passes. If the query itself fails, the decision is left to opening the file below.
  const auto package_size = std::filesystem::file_size(package_path, ec);
  if (!ec && package_size > updater::max_package_bytes()) {
    // The download stops there; nothing of it is verified.
    return shell_fails(
        {updater::UpdateErrorKind::body_too_large,
         "the package is larger than " + std::to_string(updater::max_package_bytes()) + " bytes"},
        details);
  }
  auto package = MappedFile::open(package_path);
  if (!package) {
    report("verify: " + package.error().message);
    return kExitUsage;
  }
  // The same call the shell makes on a finished download.
  if (auto verified = updater::verify_package(d, package->bytes()); !verified) {
    return shell_fails(verified.error(), details);
  }
  // Parsed again only for the report: the key id and the signed version, if there is one. The
  // verdict on the signature has already been given above.
  const auto sig = updater::parse_signature(d.signature);
  const auto signed_version = updater::signed_version(*sig);
  details.push_back("package " + *package_arg + " (" + std::to_string(package->bytes().size()) +
                    " bytes): signature by key " + updater::key_id_text(sig->key_id) + " holds" +
                    (signed_version ? ", signed version " + *signed_version
                                    : std::string(", no signed version")));
  auto placing = check_placing(package->bytes(), context.target.os);
  if (!placing) return shell_fails(placing.error(), details);
  details.push_back(*placing);
  return say("offer " + d.version, details, kExitOk);
}

}  // namespace korvaset::release
