// Linux side of update-state.json: read whole, and replaced through a temporary file in the same
// folder that is flushed and renamed over it, so a crash or a full disk leaves the old file or
// the new one. The folder and the file are the user's alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/unique_fd_posix.hpp"
#include "updater/update_state.hpp"

namespace korvaset::updater {

namespace {

constexpr std::size_t kMaxReadBytes = 64 * 1024;
constexpr mode_t kFolderMode = 0700;

std::string why(const std::filesystem::path& path, int err) {
  return path.string() + ": " + std::strerror(err);
}

std::optional<std::string> read_state(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxReadBytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<void> replace_state(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), kFolderMode);

  std::string temporary = file.string() + ".XXXXXX";
  // mkostemp: a new file of the user's alone (mode 0600), never one that was there.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return fail(why(temporary, errno));
  const auto give_up = [&](int err) {
    ::unlink(temporary.c_str());
    return fail(why(temporary, err));
  };
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return give_up(errno);
  // The rename itself reaches the disk with the folder.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
  return {};
}

}  // namespace

UpdateStateFiles native_update_state_files() {
  return UpdateStateFiles{&read_state, &replace_state};
}

}  // namespace korvaset::updater
