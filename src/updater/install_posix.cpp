// Linux side of the installer hand-off: the owner-only temporary folder and installer file, and
// starting the installer as a program of its own.
//
// Linux cannot run what the updater normally installs: an NSIS installer is a Windows
// executable and an MSI package needs Windows Installer, so both fail the launch with an error
// that says so. A ZIP package may hold a native program instead (that is how this platform's
// updates and the end-to-end tests ship one); it is named "*.exe", so it gets the NSIS command
// line, and it is started directly, without a shell, with each parameter as one argv entry
// exactly as the Windows parameter string would list it (NSIS escaping included, no further
// quoting).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "updater/archive.hpp"
#include "updater/install.hpp"

extern char** environ;

namespace korvaset::updater {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Names drawn before giving up; a clash needs one of 62^6 names to be taken already.
constexpr int kFolderAttempts = 32;
constexpr int kBusyAttempts = 20;
constexpr auto kBusyPause = std::chrono::milliseconds(50);

std::string errno_text(int err) {
  return std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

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
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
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

std::unexpected<UpdateError> launch_fail(const LaunchCommand& command, std::string why) {
  return update_fail(UpdateErrorKind::launch,
                     "cannot start '" + command.installer.string() + "': " + std::move(why));
}

}  // namespace

UpdateResult<void> open_installer(const LaunchCommand& command) {
  if (command.kind == PackageKind::msi) {
    return launch_fail(command, "an MSI package needs Windows Installer, which Linux lacks");
  }
  // O_NOFOLLOW: the file checked, made executable and started must be the one placed there.
  Fd fd(::open(command.installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return launch_fail(command, errno_text(errno));
  char magic[2] = {};
  if (::pread(fd.get(), magic, sizeof magic, 0) == 2 && magic[0] == 'M' && magic[1] == 'Z') {
    return launch_fail(command, "a Windows executable (NSIS installer) cannot run on Linux");
  }
  // Archives and downloads carry no execute bit.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || ::fchmod(fd.get(), (st.st_mode & 07777) | S_IXUSR) != 0) {
    return launch_fail(command, "cannot make it executable: " + errno_text(errno));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.installer.c_str()));
  for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Descriptors this process holds (window system, web view, sockets) are none of the
  // installer's business, and it must not keep any of them open once we are gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session, so it outlives this process and its terminal; signals as for a fresh
  // program, whatever this thread blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = 0;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    // Reports a failed exec too: glibc's posix_spawn returns only once the program runs.
    rc = ::posix_spawn(&pid, command.installer.c_str(), &actions, &attr, argv.data(), environ);
    // ETXTBSY: a child that another thread forked while the file was still open for writing
    // holds that descriptor until its own exec; it lets go within moments.
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return launch_fail(command, errno_text(rc));
  return {};
}

std::optional<std::string> system_root() {
  // Windows sets it; read alike everywhere so that the MSI command line is built alike.
  if (const char* root = std::getenv("SYSTEMROOT")) return std::string(root);
  return std::nullopt;
}

}  // namespace korvaset::updater
