// Linux side of korvaset-release: the controlling terminal through /dev/tty, descriptors, and
// files created with open(O_EXCL) and moved into place with link or rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/utf8_path.hpp"
#include "release/system.hpp"

namespace korvaset::release {

namespace {

std::string describe(const std::filesystem::path& path, int error) {
  return base::path_to_utf8(path) + ": " + std::strerror(error);
}

// A regular file opened for reading; the caller closes `fd`.
struct ReadableFile {
  int fd;
  std::size_t size;
};

Result<ReadableFile> open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(describe(path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(base::path_to_utf8(path) + ": not a regular file");
  }
  return ReadableFile{fd, static_cast<std::size_t>(st.st_size)};
}

// Reads one line into a buffer of kMaxPasswordBytes, byte by byte so that nothing after the line
// is consumed from a descriptor the caller may still use.
Result<updater::SecretBuffer> read_line(int fd) {
  updater::SecretBuffer line(kMaxPasswordBytes);
  while (true) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the password: ") + std::strerror(errno));
    if (n == 0 || c == '\n') break;
    if (line.size() == line.capacity()) {
      return fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
    }
    line.resize(line.size() + 1);
    line.data()[line.size() - 1] = c;
  }
  if (!line.empty() && line.data()[line.size() - 1] == '\r') line.resize(line.size() - 1);
  return line;
}

// The terminal's settings while echo is off, for the signal handler to put back.
int g_tty = -1;
termios g_saved_tty;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restore_and_reraise(int sig) {
  ::tcsetattr(g_tty, TCSAFLUSH, &g_saved_tty);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<updater::SecretBuffer> read_password_from_terminal(std::string_view prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return fail("there is no terminal to read the password from");
  termios saved;
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return fail("there is no terminal to read the password from");
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;

  g_tty = tty;
  g_saved_tty = saved;
  struct sigaction restore {};
  restore.sa_handler = restore_and_reraise;
  sigemptyset(&restore.sa_mask);
  struct sigaction previous[std::size(kRestoringSignals)];
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    ::sigaction(kRestoringSignals[i], &restore, &previous[i]);
  }

  // Echo goes off before the prompt shows, so nothing typed after it is ever echoed; what was
  // typed ahead of the prompt is discarded rather than taken for the password.
  Result<updater::SecretBuffer> line = fail("cannot turn off the terminal's echo");
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) == 0) {
    write_all(tty, prompt);
    line = read_line(tty);
  }
  ::tcsetattr(tty, TCSADRAIN, &saved);
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    ::sigaction(kRestoringSignals[i], &previous[i], nullptr);
  }
  g_tty = -1;
  write_all(tty, "\n");  // the Enter that was not echoed
  ::close(tty);
  return line;
}

Result<updater::SecretBuffer> read_password_from_fd(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) {
    return fail("--password-fd " + std::to_string(fd) + ": no such open descriptor");
  }
  return read_line(fd);
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->fd;
  MappedFile m;
  m.size_ = file->size;
  if (m.size_ > 0) {
    void* data = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    if (data == MAP_FAILED) {
      ::close(fd);
      return fail(describe(path, error));
    }
    m.data_ = data;
    // Read once, front to back: the kernel may read ahead and drop what was read.
    ::madvise(data, m.size_, MADV_SEQUENTIAL);
  }
  ::close(fd);  // the mapping keeps the file
  return m;
}

Result<void> read_in_pieces(const std::filesystem::path& path,
                            const std::function<void(std::span<const unsigned char>)>& consume) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto [fd, size] = *file;
  for (std::size_t at = 0; at < size; at += kFilePieceBytes) {
    const std::size_t n = std::min(kFilePieceBytes, size - at);
    void* piece =
        ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(at));
    if (piece == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      return fail(describe(path, error));
    }
    consume({static_cast<const unsigned char*>(piece), n});
    ::munmap(piece, n);
  }
  ::close(fd);
  return {};
}

void MappedFile::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<void> create_new_file(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(describe(path, errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before it gets its name: a crash must not leave a named but empty file.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) {
    ::unlink(path.c_str());
    return fail(describe(path, error));
  }
  return {};
}

Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(describe(to, errno));
  } else if (::link(from.c_str(), to.c_str()) == 0) {
    // A hard link fails when the name exists, so nothing can slip in between check and move.
    ::unlink(from.c_str());
  } else if (errno == EEXIST) {
    return fail(base::path_to_utf8(to) + " exists already");
  } else {
    // File systems without hard links (FAT, some network shares): check, then rename.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return fail(base::path_to_utf8(to) + " exists already");
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(describe(to, errno));
  }
  // The new name is on disk too once its folder is.
  const auto folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace korvaset::release
