// The steps of korvaset-install-update that run against this machine as root: a folder of
// root's own, copies of the caller's files taken through one descriptor each, the trusted key,
// the signature check of a copy, and the package system's programs (dpkg-deb, dpkg-query, dpkg,
// apt-get), run by absolute path with an environment of the helper's own. Each mode is a short
// sequence of these steps; nothing here reads a file of the caller's twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "install_update/helper.hpp"
#include "updater/minisign.hpp"

namespace korvaset::install_update {

// Largest package copied: the shell downloads nothing larger (the same build setting).
inline constexpr std::uint64_t kMaxPackageBytes = KORVASET_UPDATE_MAX_PACKAGE_BYTES;
// A .minisig is a few hundred bytes; a trusted comment longer than this is none of ours.
inline constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxKeyBytes = 4 * 1024;

// The process as a root helper needs it: a umask that keeps its files its own, the root folder
// as working folder (nothing relative to the caller's). Refuses with `not_root` without root.
Checked<void> settle_process();

// A new folder that only root can enter, removed with everything in it when this object goes.
// Made under /tmp by mkdtemp (never $TMPDIR or another folder the caller could name).
class PrivateFolder {
 public:
  static Checked<PrivateFolder> create();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

// How one of the caller's files is taken.
struct CallerFile {
  std::string path;       // absolute, as the caller gave it
  std::string_view what;  // "package", "signature": for the messages
  std::uint64_t max_bytes = 0;
  Status refusal = Status::no_package_file;  // missing, a link, not a regular file, too large
};

// Copies `file` into `destination` (a new file in a PrivateFolder) through one descriptor,
// opened without following a link in its last component and held until the copy is complete:
// a path swapped meanwhile changes nothing, and the copy is what every later step reads.
Checked<void> copy_caller_file(const CallerFile& file, const std::string& destination);

// The key the installed package put in kTrustedKeyPath: a regular file of root's that nobody
// else may write. `no_trusted_key` otherwise.
Checked<updater::PublicKey> read_trusted_key();

// Checks the signature in `signature_copy` over the bytes of `package_copy` under `key`
// (no_signature, other_key, bad_signature) and returns it, trusted comment included.
Checked<updater::Signature> verify_copy(const std::string& package_copy,
                                        const std::string& signature_copy,
                                        const updater::PublicKey& key);

struct PackageFields {
  std::string package;
  std::string version;
};

// The Package and Version control fields of a (verified) package file; `not_korvaset` when
// dpkg-deb cannot read them.
Checked<PackageFields> package_fields(const std::string& package_copy);

// The version of the installed korvaset package; `not_installed` when dpkg knows none (never
// installed, or removed with its configuration kept).
Checked<std::string> installed_version();

// Whether dpkg has the installed korvaset whole ("installed"), not left half done by a package
// manager that ended half way (half-installed, half-configured, unpacked, …).
Checked<bool> installed_whole();

// The Version of the package kept in kKeptFolder; `nothing_kept` when there is none.
Checked<std::string> kept_version();

// `dpkg --compare-versions a relation b`, relation one of lt, le, eq, ge, gt.
Checked<bool> compare_versions(const std::string& a, std::string_view relation,
                               const std::string& b);

// apt-get installs the package file: it resolves what the new version needs before it touches
// anything, so an update it cannot complete leaves the installed version as it was.
// `package_manager` when it fails.
Checked<void> apt_install(const std::string& package_copy);

// The way back: apt-get installs the kept package file over a newer installed version.
Checked<void> apt_downgrade(const std::string& package_copy);

// The installed korvaset package made into a package file again, as dpkg recorded it (its
// control fields, maintainer scripts and md5sums) and with the installed files, then kept as
// kKeptFolder/kKeptPackageName (replacing any older one). `work` holds the tree meanwhile.
// `cannot_keep` when any step fails: the folder is not root's alone, a file is missing, dpkg-deb
// refuses.
Checked<void> keep_installed(const PrivateFolder& work);

// ---- modes --------------------------------------------------------------------------------------

// The update: verified, newer than the installed version, then installed (install_posix.cpp).
Outcome install(const InstallRequest& request);

// The kept package installed again when it is korvaset at `debian_version` and another version
// is installed (a newer one, or one the package manager left half done); nothing when that
// version is installed already. `nothing_kept` when there is no such package.
Checked<void> put_back_kept(const std::string& debian_version);

// The way back after an update whose new version failed: the kept package, checked to be
// korvaset at exactly the version asked for, installed over the newer one (restore_posix.cpp).
Outcome restore(const RestoreRequest& request);

}  // namespace korvaset::install_update
