// The restore mode: after an update whose new version could not start, the update guard asks
// (through pkexec, with its own password prompt) for the version the update replaced. Only a
// version is named; the package is the one this helper kept itself in its folder of root's own
// when it installed the update, checked to be korvaset at exactly that version.
#include <sys/stat.h>

#include "install_update/system_posix.hpp"

namespace korvaset::install_update {

namespace {

constexpr std::string_view kKeptCopy = "kept.deb";

Checked<void> restore_checked(const RestoreRequest& request) {
  const auto wanted = debian_version(request.version);
  if (!wanted) return refuse(Status::usage, "not a version: " + request.version);
  return put_back_kept(*wanted);
}

}  // namespace

Checked<void> put_back_kept(const std::string& wanted_version) {
  // The folder first: root's and nobody else's, so that what is in it is what the helper kept.
  const std::string folder(kKeptFolder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0) {
    return refuse(Status::nothing_kept, "nothing kept to go back to (" + folder + ")");
  }
  auto work = PrivateFolder::create();
  if (!work) return std::unexpected(std::move(work.error()));
  const std::string copy = work->file(kKeptCopy);
  if (auto copied = copy_caller_file({folder + "/" + std::string(kKeptPackageName), "kept package",
                                      kMaxPackageBytes, Status::nothing_kept},
                                     copy);
      !copied) {
    return copied;
  }
  auto fields = package_fields(copy);
  if (!fields || fields->package != kPackageName) {
    return refuse(Status::nothing_kept, "the kept package is not korvaset's");
  }
  auto same = compare_versions(fields->version, "eq", wanted_version);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) {
    return refuse(Status::nothing_kept, "the kept package is version " + fields->version +
                                            ", not " + wanted_version);
  }
  // Asked twice (a guard that ran again, say): what was wanted is there already, whole.
  if (auto installed = installed_version()) {
    auto back = compare_versions(*installed, "eq", fields->version);
    if (!back) return std::unexpected(std::move(back.error()));
    auto whole = installed_whole();
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (*back && *whole) return {};
  }
  return apt_downgrade(copy);
}

Outcome restore(const RestoreRequest& request) {
  auto done = restore_checked(request);
  return done ? Outcome{} : done.error();
}

}  // namespace korvaset::install_update
