#include "updater/install.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/utf8_path.hpp"
#include "updater/archive.hpp"
#include "updater/installer_command.hpp"
#include "updater/minisign.hpp"

namespace korvaset::updater {

namespace {

constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The kind a file found in an archive is started as: its extension decides, as for a download.
PackageKind kind_by_extension(const std::filesystem::path& installer) {
  return installer.extension() == ".msi" ? PackageKind::msi : PackageKind::nsis;
}

// "deb", "zip, nsis or msi": for the refusal of a package this system cannot install.
std::string runnable_list(const std::vector<PackageKind>& kinds) {
  if (kinds.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += i + 1 == kinds.size() ? " or " : ", ";
    out += to_string(kinds[i]);
  }
  return out;
}

// A stand-in platform may leave out what a test does not reach.
std::unexpected<UpdateError> missing(std::string_view what) {
  return update_fail(UpdateErrorKind::io, "this platform cannot " + std::string(what));
}

}  // namespace

std::string random_alphanumerics(std::size_t count) {
  // Picks libsodium's random source once; randombytes falls back to picking it lazily, so a
  // failure here changes nothing below.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out += kAlphanumerics[randombytes_uniform(static_cast<std::uint32_t>(kAlphanumerics.size()))];
  }
  return out;
}

std::string update_folder_prefix(std::string_view app_name, std::string_view version) {
  return std::string(app_name) + "-" + std::string(version) + "-updater-";
}

std::string installer_file_name(std::string_view app_name, std::string_view version,
                                PackageKind kind) {
  const std::string_view extension = kind == PackageKind::msi   ? ".msi"
                                     : kind == PackageKind::deb ? ".deb"
                                                                : ".exe";
  return std::string(app_name) + "-" + std::string(version) + "-installer" + std::string(extension);
}

UpdateResult<void> verify_package(const UpdateDescription& description,
                                  std::span<const unsigned char> package) {
  auto key = parse_public_key(description.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = parse_signature(description.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (auto r = verify(*key, *signature, package); !r) return r;
  return check_signed_version(*signature, description.version, description.require_signed_version);
}

UpdateResult<PlacedInstaller> place_package(std::span<const unsigned char> package,
                                            std::string_view app_name, std::string_view version,
                                            const InstallPlatform& platform) {
  const PackageKind kind = detect_package_kind(package);
  if (kind == PackageKind::invalid) {
    return update_fail(UpdateErrorKind::invalid_package,
                       "the package is no ZIP archive, NSIS installer, MSI or Debian package (" +
                           std::to_string(package.size()) + " bytes)");
  }
  if (std::find(platform.runnable_kinds.begin(), platform.runnable_kinds.end(), kind) ==
      platform.runnable_kinds.end()) {
    return update_fail(UpdateErrorKind::unsupported_package,
                       "a package of kind " + std::string(to_string(kind)) +
                           " cannot be installed on this system, which takes " +
                           runnable_list(platform.runnable_kinds));
  }
  // A name that could climb out of the temporary folder is not ours to create.
  for (const std::string_view part : {app_name, version}) {
    if (part.empty() ||
        part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || part == "." ||
        part == "..") {
      return update_fail(UpdateErrorKind::io, "unusable name for the temporary folder");
    }
  }

  if (!platform.create_folder) return missing("create a folder");
  auto folder = platform.create_folder(update_folder_prefix(app_name, version));
  if (!folder) return std::unexpected(std::move(folder.error()));
  PlacedInstaller placed{*folder, {}, kind};

  UpdateResult<void> written;
  if (kind == PackageKind::zip) {
    written = platform.extract_zip ? platform.extract_zip(package, placed.folder)
                                   : missing("extract an archive");
    if (written) {
      auto found = find_installer(placed.folder);
      if (found) {
        placed.installer = std::move(*found);
        placed.kind = kind_by_extension(placed.installer);
      } else {
        written = std::unexpected(std::move(found.error()));
      }
    }
  } else {
    placed.installer = placed.folder / installer_file_name(app_name, version, kind);
    written = platform.write_file ? platform.write_file(placed.installer, package)
                                  : missing("write a file");
  }
  if (!written) {
    if (platform.remove_folder) platform.remove_folder(placed.folder);
    return std::unexpected(std::move(written.error()));
  }
  return placed;
}

LaunchCommand launch_command(const PlacedInstaller& placed, const UpdateDescription& description,
                             const std::optional<std::string>& systemroot) {
  LaunchCommand c;
  c.kind = placed.kind;
  c.installer = placed.installer;
  if (placed.kind == PackageKind::deb) {
    c.program = base::path_to_utf8(placed.installer);
  } else if (placed.kind == PackageKind::msi) {
    c.program =
        msiexec_path(systemroot ? std::optional<std::string_view>(*systemroot) : std::nullopt);
    c.arguments = msi_arguments(description.install_mode, kRelaunchAfterInstall,
                                base::path_to_utf8(placed.installer), description.args,
                                description.installer_args);
  } else {
    c.program = base::path_to_utf8(placed.installer);
    c.arguments = nsis_arguments(description.install_mode, kRelaunchAfterInstall, description.args,
                                 description.installer_args);
  }
  return c;
}

namespace {

// The helper that installs a Debian package runs as root and trusts nothing it is handed, so it
// checks the signature again itself: it reads it from "<package>.minisig" beside the package, in
// minisign's own file form.
UpdateResult<void> place_signature(const PlacedInstaller& placed,
                                   const UpdateDescription& description,
                                   const InstallPlatform& platform) {
  const auto text = from_base64(description.signature);
  if (!text) return update_fail(UpdateErrorKind::bad_signature, "the signature is not base64");
  const std::span<const unsigned char> file(reinterpret_cast<const unsigned char*>(text->data()),
                                            text->size());
  std::filesystem::path path = placed.installer;
  path += kSignatureFileSuffix;
  return platform.write_file ? platform.write_file(path, file) : missing("write a file");
}

// The guard's copy is no use once it has not started; a guard that runs removes its own copy
// where the system lets it (Windows cannot remove a running program's file: the next update
// clears those).
void drop_guard(const std::optional<std::filesystem::path>& guard,
                const InstallPlatform& platform) {
  if (guard && platform.remove_folder) platform.remove_folder(guard->parent_path());
}

// A package manager replaces the files of a running program safely (each new file is renamed
// into place), so, unlike an installer that must overwrite this program, it can run while this
// process waits: a refusal or a failure then comes back here while the window is still there,
// and the new version is started only once it is really installed.
UpdateResult<void> install_and_restart(const LaunchCommand& command, const PlacedInstaller& placed,
                                       const UpdateDescription& description,
                                       const InstallPlatform& platform) {
  // Copied while the installed guard is still this version's: the one that knows how to put
  // this version back.
  const std::optional<std::filesystem::path> guard =
      platform.place_guard ? platform.place_guard() : std::nullopt;
  auto installed =
      platform.install_package ? platform.install_package(command) : missing("install a package");
  // Installed or not, the package manager is done with the file.
  if (platform.remove_folder) platform.remove_folder(placed.folder);
  if (!installed) {
    drop_guard(guard, platform);
    return installed;
  }
  if (platform.cleanup_before_exit) platform.cleanup_before_exit();
  UpdateResult<void> restarted = missing("start a program");
  if (guard && platform.restart_guarded) {
    restarted = platform.restart_guarded(*guard, description.current_version, description.version,
                                         description.args);
    // Without its guard the new version still has to start.
    if (!restarted) drop_guard(guard, platform);
  }
  if (!restarted && platform.restart) restarted = platform.restart(description.args);
  if (!restarted) return restarted;
  if (platform.exit) platform.exit(0);
  return {};
}

}  // namespace

UpdateResult<void> install_update(const UpdateDescription& description,
                                  const ProgressCallback& on_progress,
                                  const FinishedCallback& on_finished,
                                  const InstallPlatform& platform) {
  // The client of the check: https only, redirects included, unless the settings allow http.
  const HttpClientOptions& options = description.client_options;
  auto client = platform.make_client ? platform.make_client(options)
                                     : update_fail(UpdateErrorKind::client, "no HTTP client");
  if (!client) return std::unexpected(std::move(client.error()));

  auto package = download_package(**client, description.download_url.href(), description.headers,
                                  platform.package_byte_limit, on_progress, on_finished);
  if (!package) return std::unexpected(std::move(package.error()));
  client->reset();  // the connection is of no further use

  if (auto verified = verify_package(description, *package); !verified) return verified;

  auto placed = place_package(*package, description.app_name, description.version, platform);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // The bytes are on disk now; the installer may need the memory more than we do.
  PackageBytes().swap(*package);

  const LaunchCommand command = launch_command(*placed, description, platform.systemroot);
  if (command.kind == PackageKind::deb) {
    if (auto written = place_signature(*placed, description, platform); !written) {
      if (platform.remove_folder) platform.remove_folder(placed->folder);
      return written;
    }
    return install_and_restart(command, *placed, description, platform);
  }
  // Copied while the installed guard is still this version's: the installer replaces it.
  const std::optional<std::filesystem::path> guard =
      platform.place_guard ? platform.place_guard() : std::nullopt;
  if (platform.cleanup_before_exit) platform.cleanup_before_exit();
  UpdateResult<void> launched = missing("start a program");
  if (guard && platform.open_installer_guarded) {
    launched = platform.open_installer_guarded(*guard, description.current_version,
                                               description.version, command, description.args);
    // Without its guard the update still has to happen.
    if (!launched) drop_guard(guard, platform);
  } else {
    drop_guard(guard, platform);
  }
  if (!launched && platform.open_installer) launched = platform.open_installer(command);
  if (!launched) {
    if (platform.remove_folder) platform.remove_folder(placed->folder);
    return launched;
  }
  if (platform.exit) platform.exit(0);
  return {};
}

}  // namespace korvaset::updater
