// The update mode: the package the shell downloaded and verified is checked again here, as root
// and on root's own copy, because the caller is any program of the user's session and the
// password prompt looks the same for each of them.
#include "install_update/system_posix.hpp"
#include "updater/install.hpp"

namespace korvaset::install_update {

namespace {

constexpr std::string_view kPackageCopy = "korvaset.deb";
constexpr std::string_view kSignatureCopy = "korvaset.deb.minisig";

// `stated` (a version named outside the package) names the package's own Version.
Checked<bool> names_version(std::string_view stated, const std::string& version) {
  const auto as_debian = stated_debian_version(stated);
  if (!as_debian) return false;
  return compare_versions(*as_debian, "eq", version);
}

Checked<void> install_checked(const InstallRequest& request) {
  auto key = read_trusted_key();
  if (!key) return std::unexpected(std::move(key.error()));

  // Both files are the caller's until they are copied; from then on only the copies count.
  auto folder = PrivateFolder::create();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string package = folder->file(kPackageCopy);
  const std::string signature_file = folder->file(kSignatureCopy);
  if (auto copied = copy_caller_file(
          {request.package, "package", kMaxPackageBytes, Status::no_package_file}, package);
      !copied) {
    return copied;
  }
  if (auto copied = copy_caller_file({request.package + std::string(updater::kSignatureFileSuffix),
                                      "signature", kMaxSignatureBytes, Status::no_signature},
                                     signature_file);
      !copied) {
    return copied;
  }

  // The signature first: nothing parses a byte of the package before it is known to be ours.
  auto signature = verify_copy(package, signature_file, *key);
  if (!signature) return std::unexpected(std::move(signature.error()));

  auto fields = package_fields(package);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (fields->package != kPackageName) {
    return refuse(Status::not_korvaset, "a package of " + fields->package + ", not of " +
                                            std::string(kPackageName) + ": " + request.package);
  }
  if (const auto signed_v = updater::signed_version(*signature)) {
    auto same = names_version(*signed_v, fields->version);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) {
      return refuse(Status::signed_version_differs, "the signature is for version " + *signed_v +
                                                        ", but the package is version " +
                                                        fields->version);
    }
  }
  // The password prompt shows the command line, and with it this name: it must not promise
  // another version than the one installed.
  const std::string_view name =
      std::string_view(request.package).substr(request.package.rfind('/') + 1);
  if (const auto named = version_in_file_name(name)) {
    auto same = names_version(*named, fields->version);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) {
      return refuse(Status::named_version_differs, "the file name names version " + *named +
                                                       ", but the package is version " +
                                                       fields->version);
    }
  }

  // A package manager that ended half way before (the machine went off, say) left the installed
  // version half done: the version kept before goes back first, so that the one kept below is
  // whole and the comparison below is with a real installation.
  auto whole = installed_whole();
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (!*whole && installed_version()) {
    auto kept = kept_version();
    if (!kept) {
      return refuse(Status::cannot_keep,
                    "the installed korvaset is half done, and no version is kept to heal it");
    }
    if (auto back = put_back_kept(*kept); !back) return back;
  }

  auto installed = installed_version();
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto newer = compare_versions(fields->version, "gt", *installed);
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (!*newer) {
    auto same = compare_versions(fields->version, "eq", *installed);
    if (!same) return std::unexpected(std::move(same.error()));
    if (*same) {
      return refuse(Status::same_version,
                    "version " + fields->version + " is the one installed already");
    }
    return refuse(Status::older_version,
                  "version " + fields->version + " is older than the installed " + *installed);
  }
  // What this update replaces is kept first, for the way back if the new version cannot start;
  // an update that could not be taken back is not begun.
  if (auto kept = keep_installed(*folder); !kept) return kept;
  auto done = apt_install(package);
  if (!done) {
    // A package manager that stopped half way (a maintainer script failed, the disk filled)
    // leaves the program half replaced; the kept version goes back whole. One that refused
    // before it began left the kept version installed, and this changes nothing.
    if (auto back = put_back_kept(*installed); !back) {
      done.error().message += "; the version it replaced could not be put back: " +
                              back.error().message;
    }
  }
  return done;
}

}  // namespace

Outcome install(const InstallRequest& request) {
  auto done = install_checked(request);
  return done ? Outcome{} : done.error();
}

}  // namespace korvaset::install_update
