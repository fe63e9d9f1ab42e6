// Turning an update description into a running installer: download, signature check in memory,
// placing the package in a fresh owner-only folder, and the hand-off that ends this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/error.hpp"
#include "updater/package.hpp"

namespace korvaset::updater {

// The installer is always told to start the shell again when it is done.
inline constexpr bool kRelaunchAfterInstall = true;

// A Debian package's signature is written beside it under its name and this suffix, for the
// root helper that installs it.
inline constexpr std::string_view kSignatureFileSuffix = ".minisig";

// Length of the random part of the temporary folder name.
inline constexpr std::size_t kFolderRandomLength = 6;

// What the platform is asked to start.
struct LaunchCommand {
  PackageKind kind = PackageKind::invalid;  // nsis, msi or deb: whose rules were applied
  std::filesystem::path installer;          // the placed installer file
  // What is opened, as UTF-8: the installer itself, or msiexec. For a Debian package, the
  // package; the platform hands it to its package manager.
  std::string program;
  // One entry per parameter, each already escaped by its installer's rule; Windows joins them
  // with single spaces, Linux passes each as one argv entry.
  std::vector<std::string> arguments;
};

// What the hand-off needs from the operating system and the application; injected so that the
// order of the steps can be tested without a network, a disk or an exit.
struct InstallPlatform {
  HttpClientFactory make_client;
  // The package kinds this system can install; any other is refused before anything is written.
  std::vector<PackageKind> runnable_kinds;
  // Creates a new folder, owner-only, in the user's temporary folder, named `prefix` followed by
  // kFolderRandomLength random letters and digits; never reuses an existing one.
  std::function<UpdateResult<std::filesystem::path>(std::string_view prefix)> create_folder;
  // Creates the file `path`, which must not exist yet, owner-only, holding `bytes`.
  std::function<UpdateResult<void>(const std::filesystem::path& path,
                                   std::span<const unsigned char> bytes)>
      write_file;
  // extract_stored_zip on this platform.
  std::function<UpdateResult<void>(std::span<const unsigned char> zip,
                                   const std::filesystem::path& folder)>
      extract_zip;
  // Removes a folder made by create_folder with everything in it; failures are ignored.
  std::function<void(const std::filesystem::path& folder)> remove_folder;
  // The SYSTEMROOT environment value, where the system has one (it locates msiexec).
  std::optional<std::string> systemroot;
  // The platform's "open this file with these parameters"; returns once the installer runs.
  std::function<UpdateResult<void>(const LaunchCommand&)> open_installer;
  // Debian packages: installs the placed package with the system's rights and returns once the
  // package manager has ended; success means the new version is in place.
  std::function<UpdateResult<void>(const LaunchCommand&)> install_package;
  // Starts the installed program anew with these arguments; returns once it runs.
  std::function<UpdateResult<void>(const std::vector<std::string>& args)> restart;
  // A copy of the update guard outside every folder the installation replaces, made before it
  // (the installed guard is the new version's afterwards); nullopt when this program has no
  // guard beside it, and the new version's first start is then unwatched.
  std::function<std::optional<std::filesystem::path>()> place_guard;
  // Debian packages: starts the placed guard, which starts the installed program with `args` and
  // watches that first start of `next`, putting `previous` back when it fails; returns once the
  // guard runs.
  std::function<UpdateResult<void>(const std::filesystem::path& guard, std::string_view previous,
                                   std::string_view next, const std::vector<std::string>& args)>
      restart_guarded;
  // Windows installers: starts the placed guard, which starts `command` itself and watches the
  // first start of `next` that the installer makes; should it fail, the guard starts `previous`
  // again with `args`. Returns once the guard runs.
  std::function<UpdateResult<void>(const std::filesystem::path& guard, std::string_view previous,
                                   std::string_view next, const LaunchCommand& command,
                                   const std::vector<std::string>& args)>
      open_installer_guarded;
  // The application's pre-exit cleanup (windows hidden, single-instance lock released).
  std::function<void()> cleanup_before_exit;
  // The largest package the download accepts (the build's limit); a test may set its own
  // whatever the build, so a limit at work needs no package hundreds of megabytes long.
  std::uint64_t package_byte_limit = max_package_bytes();
  // Ends the process; only a test's stand-in returns.
  std::function<void(int code)> exit;
};

// `count` characters from [A-Za-z0-9], each drawn uniformly by the system's CSPRNG.
std::string random_alphanumerics(std::size_t count);

// "{app}-{version}-updater-": the temporary folder's name before its random part.
std::string update_folder_prefix(std::string_view app_name, std::string_view version);

// "{app}-{version}-installer.exe", ".msi" or ".deb".
std::string installer_file_name(std::string_view app_name, std::string_view version,
                                PackageKind kind);

// The signature of the whole package under the description's public key, then the signed
// version rule. Kinds: bad_key, bad_signature, key_id_mismatch, signature_invalid,
// global_signature_invalid, version_mismatch, version_missing.
UpdateResult<void> verify_package(const UpdateDescription& description,
                                  std::span<const unsigned char> package);

struct PlacedInstaller {
  std::filesystem::path folder;     // the temporary folder; removed again on any later failure
  std::filesystem::path installer;  // the file to start
  PackageKind kind = PackageKind::invalid;  // nsis, msi or deb
};

// Recognises the kind (an invalid package, or one this platform cannot install, fails before any
// folder exists), creates the folder and writes the installer into it, or extracts a ZIP and
// takes the first top-level ".exe"/".msi". On failure the folder is gone again.
UpdateResult<PlacedInstaller> place_package(std::span<const unsigned char> package,
                                            std::string_view app_name, std::string_view version,
                                            const InstallPlatform& platform);

// NSIS: the installer itself with nsis_arguments. MSI: msiexec (from `systemroot`) with
// msi_arguments, the installer's path among them. Debian package: the package, no arguments.
LaunchCommand launch_command(const PlacedInstaller& placed, const UpdateDescription& description,
                             const std::optional<std::string>& systemroot);

// Download, verification, placing, cleanup and launch, in that order. When the launch succeeds
// the process ends through `platform.exit(0)` and the temporary folder stays for the installer;
// success is returned only when that stand-in returns. Any failure removes the folder if one was
// made and returns the error; a failed launch comes after the cleanup has run. The installer is
// started through the update guard when one could be placed, else (or when the guard does not
// start) directly.
//
// A Debian package is installed, with its signature beside it (kSignatureFileSuffix), while this
// process waits, and the cleanup, the restart with the description's arguments (through the
// update guard when one was placed) and the exit follow only once it is in place; a refused or failed installation returns its error before the
// cleanup, with the window still there. The folder is removed in either case: the package
// manager is done with the file.
UpdateResult<void> install_update(const UpdateDescription& description,
                                  const ProgressCallback& on_progress,
                                  const FinishedCallback& on_finished,
                                  const InstallPlatform& platform);

// ---- native_platform.cpp -----------------------------------------------------------------------

// The platform layer's pieces below and its HTTP client: everything but the application's
// cleanup and exit, which the caller adds.
InstallPlatform native_install_platform();

// ---- provided by the platform layer (install_posix.cpp, install_win32.cpp) -------------------

// The InstallPlatform members of the same purpose.
UpdateResult<std::filesystem::path> create_update_folder(std::string_view prefix);
UpdateResult<void> write_new_file(const std::filesystem::path& path,
                                  std::span<const unsigned char> bytes);
void remove_update_folder(const std::filesystem::path& folder);
UpdateResult<void> open_installer(const LaunchCommand& command);
// Linux only (empty members elsewhere): the package manager and the restart.
UpdateResult<void> install_package(const LaunchCommand& command);
UpdateResult<void> restart_program(const std::vector<std::string>& args);
std::optional<std::filesystem::path> place_update_guard();
UpdateResult<void> restart_guarded(const std::filesystem::path& guard, std::string_view previous,
                                   std::string_view next, const std::vector<std::string>& args);
// Windows only (a refusal elsewhere).
UpdateResult<void> open_installer_guarded(const std::filesystem::path& guard,
                                          std::string_view previous, std::string_view next,
                                          const LaunchCommand& command,
                                          const std::vector<std::string>& args);
// extract_stored_zip where this system installs ZIP packages (Windows); empty on Linux, which
// refuses them before anything is written, so that its shell links no ZIP reader at all.
decltype(InstallPlatform::extract_zip) native_zip_extraction();

// This process's SYSTEMROOT as UTF-8; nullopt when it is unset or did not survive the
// conversion (no usable folder name then).
std::optional<std::string> system_root();

}  // namespace korvaset::updater
