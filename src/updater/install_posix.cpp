// Linux side of the installer hand-off: the owner-only temporary folder and package file, the
// installation of a Debian package through pkexec, and the restart of the installed program.
//
// Linux installs Debian packages only. NSIS and MSI installers are Windows programs, and a ZIP
// would have to hold a program that runs with no package manager watching; all three are
// refused before anything is written. The package, its signature beside it, goes to the helper
// that the installed package put beside this program (korvaset-install-update, src/install_update),
// run as root by pkexec: it takes a private copy, verifies it again against the key the installed
// package trusts, checks that it is a newer Korvaset and installs it with apt-get.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/own_environment.hpp"
#include "base/spawn_posix.hpp"
#include "base/unique_fd_posix.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"


namespace korvaset::updater {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Names drawn before giving up; a clash needs one of 62^6 names to be taken already.
constexpr int kFolderAttempts = 32;

std::string errno_text(int err) {
  return std::strerror(err);
}

// $TMPDIR when it names a folder by an absolute path, else /tmp: where the user's programs put
// temporary files.
std::filesystem::path temporary_folder() {
  if (const char* env = std::getenv("TMPDIR"); env && env[0] == '/') return env;
  return "/tmp";
}

}  // namespace

UpdateResult<std::filesystem::path> create_update_folder(std::string_view prefix) {
  const std::filesystem::path base = temporary_folder();
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    const std::filesystem::path folder =
        base / (std::string(prefix) + random_alphanumerics(kFolderRandomLength));
    if (::mkdir(folder.c_str(), kFolderMode) != 0) {
      if (errno == EEXIST) continue;
      return update_fail(UpdateErrorKind::io,
                         "cannot create '" + folder.string() + "': " + errno_text(errno));
    }
    // mkdir's mode passes through the umask, which may take the owner's own rights away.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), kFolderMode) != 0) {
      const int err = errno;
      ::rmdir(folder.c_str());
      return update_fail(UpdateErrorKind::io,
                         "cannot restrict '" + folder.string() + "': " + errno_text(err));
    }
    return folder;
  }
  return update_fail(UpdateErrorKind::io, "every temporary folder name tried was taken");
}

UpdateResult<void> write_new_file(const std::filesystem::path& path,
                                  std::span<const unsigned char> bytes) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd) {
    return update_fail(UpdateErrorKind::io,
                       "cannot create '" + path.string() + "': " + errno_text(errno));
  }
  if (::fchmod(fd.get(), kFileMode) != 0) {
    return update_fail(UpdateErrorKind::io,
                       "cannot restrict '" + path.string() + "': " + errno_text(errno));
  }
  const unsigned char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return update_fail(UpdateErrorKind::io,
                         "cannot write '" + path.string() + "': " + errno_text(errno));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    return update_fail(UpdateErrorKind::io,
                       "cannot write '" + path.string() + "': " + errno_text(errno));
  }
  return {};
}

void remove_update_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

namespace {

// pkexec: the one privileged path for a desktop program; it asks the session's authentication
// agent and runs one program as root.
constexpr const char* kPrivilegeProgram = "/usr/bin/pkexec";
// Installed beside this program by its package: checks the package and runs the package manager.
constexpr const char* kPackageHelper = "korvaset-install-update";
// What users start: the launcher, which settles the single-instance question first.
constexpr const char* kLauncher = "korvaset";
// Installed beside this program: watches the first start after an update (src/guard).
constexpr const char* kGuard = "korvaset-update-guard";
// Its copy's folder: "korvaset-update-guard-" and random characters; the guard removes the
// folder it runs from only when its name has "-guard-" in it (src/guard/guard.hpp).
constexpr std::string_view kGuardFolderPrefix = "korvaset-update-guard-";
constexpr mode_t kProgramMode = 0700;
// pkexec's own statuses: authorisation dismissed or refused, no agent to ask.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::string privilege_program() {
#ifdef KORVASET_TEST_BUILD
  // Test builds only: a recorder stands in for pkexec, which would ask for a password.
  if (const char* p = std::getenv("KORVASET_TEST_PKEXEC"); p && *p) return p;
#endif
  return kPrivilegeProgram;
}

// The folder this program was installed in; the helper and the launcher are beside it.
UpdateResult<std::filesystem::path> own_folder() {
  auto self = current_executable_path();
  if (!self) return update_fail(UpdateErrorKind::launch, self.error().message);
  return std::filesystem::path(*self).parent_path();
}

// Starts `argv` (argv[0] is the program's absolute path) with the environment this process
// was started with: what it set for itself stays here. With `new_session` it also outlives this
// process and its terminal.
Result<pid_t> spawn(const std::vector<std::string>& argv, bool new_session) {
  const std::vector<std::string> own = base::own_environment();
  return base::spawn_program(
      argv, {.environment = base::environment_without([&](std::string_view name) {
               return std::find(own.begin(), own.end(), name) != own.end();
             }),
             .new_session = new_session});
}

}  // namespace

UpdateResult<void> open_installer(const LaunchCommand& command) {
  // Only Debian packages are placed here (package_kinds_installed_on), and they go through
  // install_package; this says why if anything else got this far.
  return update_fail(
      UpdateErrorKind::unsupported_package,
      "a package of kind " + std::string(to_string(command.kind)) + " cannot run on Linux");
}

UpdateResult<void> install_package(const LaunchCommand& command) {
  // The helper takes the package's absolute path, which this process made, as one argv entry:
  // no shell reads it, and no package manager can take it for an option.
  if (command.kind != PackageKind::deb || !command.installer.is_absolute()) {
    return update_fail(UpdateErrorKind::install_failed,
                       "not a placed Debian package: " + command.installer.string());
  }
  auto folder = own_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::vector<std::string> argv = {privilege_program(), (*folder / kPackageHelper).string(),
                                         command.installer.string()};
  // In this session: pkexec asks the agent of the session its parent belongs to.
  auto pid = spawn(argv, /*new_session=*/false);
  if (!pid) return update_fail(UpdateErrorKind::launch, pid.error().message);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return update_fail(UpdateErrorKind::install_failed,
                         "lost the package installation: " + errno_text(errno));
    }
  }
  if (WIFSIGNALED(status)) {
    return update_fail(
        UpdateErrorKind::install_failed,
        "the package installation ended by signal " + std::to_string(WTERMSIG(status)));
  }
  const int code = WEXITSTATUS(status);
  if (code == 0) return {};
  if (code == kPkexecDismissed || code == kPkexecNotAuthorized) {
    return update_fail(UpdateErrorKind::install_failed,
                       "authorisation was refused or could not be asked (" + argv[0] +
                           " exit status " + std::to_string(code) + ")");
  }
  return update_fail(UpdateErrorKind::install_failed,
                     "the package installation failed with exit status " + std::to_string(code));
}

UpdateResult<void> restart_program(const std::vector<std::string>& args) {
  auto folder = own_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<std::string> argv = {(*folder / kLauncher).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn(argv, /*new_session=*/true);
  if (!pid) return update_fail(UpdateErrorKind::launch, pid.error().message);
  return {};
}

std::optional<std::filesystem::path> place_update_guard() {
  auto folder = own_folder();
  if (!folder) return std::nullopt;
  UniqueFd in(::open((*folder / kGuard).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(in.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  auto copy_folder = create_update_folder(kGuardFolderPrefix);
  if (!copy_folder) return std::nullopt;
  const std::filesystem::path copy = *copy_folder / kGuard;
  if (!write_new_file(copy, bytes) || ::chmod(copy.c_str(), kProgramMode) != 0) {
    remove_update_folder(*copy_folder);
    return std::nullopt;
  }
  return copy;
}

UpdateResult<void> restart_guarded(const std::filesystem::path& guard, std::string_view previous,
                                   std::string_view next, const std::vector<std::string>& args) {
  auto folder = own_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<std::string> argv = {guard.string(),
                                   "--previous",
                                   std::string(previous),
                                   "--next",
                                   std::string(next),
                                   "--helper",
                                   (*folder / kPackageHelper).string(),
                                   "--",
                                   (*folder / kLauncher).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own session: it outlives this process, and starts the new version itself.
  auto pid = spawn(argv, /*new_session=*/true);
  if (!pid) return update_fail(UpdateErrorKind::launch, pid.error().message);
  return {};
}

UpdateResult<void> open_installer_guarded(const std::filesystem::path&, std::string_view,
                                          std::string_view, const LaunchCommand& command,
                                          const std::vector<std::string>&) {
  return open_installer(command);
}

std::optional<std::string> system_root() {
  // Windows sets it; read alike everywhere so that the MSI command line is built alike.
  if (const char* root = std::getenv("SYSTEMROOT")) return std::string(root);
  return std::nullopt;
}

decltype(InstallPlatform::extract_zip) native_zip_extraction() {
  return {};
}

}  // namespace korvaset::updater
