// The POSIX writer of ZIP extraction: everything is created relative to a directory descriptor,
// one component at a time with O_NOFOLLOW, so no symlink planted in the folder can redirect it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "updater/archive.hpp"
#include "updater/archive_writer.hpp"

namespace korvaset::updater {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Owns one descriptor and closes it at the end of its life; -1 means none. Declaring the moves
// removes the implicit copies, so two objects do not come to close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave -1 behind.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

std::string errno_text(int err) {
  return std::strerror(err);
}

// Holds at most one open file, in file_: create_file, then write_chunk as often as needed, then
// finish_file. Parent directories must exist before anything is created in them. Errors are
// returned without cleaning up; the caller has to call rollback(), which goes by the list in
// created_.
class PosixWriter final : public ArchiveWriter {
 public:
  explicit PosixWriter(Fd root) : root_(std::move(root)) {}

  UpdateResult<void> make_directory(const std::string& path) override {
    auto [parent, leaf] = split(path);
    auto dir = open_parent(parent);
    if (!dir) return std::unexpected(dir.error());
    bool made = false;
    // A name that already exists is accepted here but not recorded, so rollback() leaves it alone.
    // Whether it is a real directory is settled by the openat below, which fails on a file or a
    // symlink.
    if (::mkdirat(dir->fd, leaf.c_str(), kDirMode) == 0) {
      created_.push_back({path, true});
      made = true;
    } else if (errno != EEXIST) {
      return update_fail(UpdateErrorKind::io, "cannot create '" + path + "': " + errno_text(errno));
    }
    Fd opened(::openat(dir->fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
      return update_fail(UpdateErrorKind::io, "cannot open '" + path + "': " + errno_text(errno));
    }
    // mkdirat's mode passes through the umask, which may take the owner's own rights away.
    if (made && ::fchmod(opened.fd, kDirMode) != 0) {
      return update_fail(UpdateErrorKind::io, "cannot chmod '" + path + "': " + errno_text(errno));
    }
    return {};
  }

  UpdateResult<void> create_file(const std::string& path) override {
    auto [parent, leaf] = split(path);
    auto dir = open_parent(parent);
    if (!dir) return std::unexpected(dir.error());
    // O_EXCL turns an existing name into an error instead of overwriting it. That includes "A.exe"
    // after "a.exe" on a file system that ignores case.
    Fd out(::openat(dir->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode));
    if (!out) {
      return update_fail(UpdateErrorKind::io, "cannot create '" + path + "': " + errno_text(errno));
    }
    // Recorded as soon as the file exists, so that rollback() also removes one whose chmod or
    // writing fails.
    created_.push_back({path, false});
    // The mode given to openat is filtered by the umask; the package must be exactly owner-only.
    if (::fchmod(out.fd, kFileMode) != 0) {
      return update_fail(UpdateErrorKind::io, "cannot chmod '" + path + "': " + errno_text(errno));
    }
    file_ = std::move(out);
    file_path_ = path;
    return {};
  }

  UpdateResult<void> write_chunk(std::span<const char> data) override {
    // write may take less than it was given: if 4 of 10 bytes go out, the next round starts at the
    // remaining 6. After EINTR nothing was written, so the same data is tried again.
    while (!data.empty()) {
      const ssize_t n = ::write(file_.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return update_fail(UpdateErrorKind::io,
                           "cannot write '" + file_path_ + "': " + errno_text(errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  UpdateResult<void> finish_file() override {
    // The number leaves file_ before the result is known, so a failed close is not repeated by
    // rollback() or the destructor. The result matters because some file systems report a write
    // error only here.
    if (::close(std::exchange(file_.fd, -1)) != 0) {
      return update_fail(UpdateErrorKind::io,
                         "cannot close '" + file_path_ + "': " + errno_text(errno));
    }
    return {};
  }

  void rollback() override {
    file_.reset();
    // Backwards, since AT_REMOVEDIR removes only empty directories: after "a" and "a/b.exe" were
    // created, the file goes first. A removal that fails is passed over and the rest still tried.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      ::unlinkat(root_.fd, it->path.c_str(), it->directory ? AT_REMOVEDIR : 0);
    }
    created_.clear();
  }

 private:
  // "a/b/c.exe" gives "a/b" and "c.exe"; a plain "c.exe" gives an empty parent, which open_parent
  // answers with the root folder.
  static std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  // Walks `path` one component at a time with O_NOFOLLOW; a link anywhere on the way fails.
  UpdateResult<Fd> open_parent(const std::string& path) {
    // A duplicate, so the caller can close what it gets without closing root_.
    Fd current(::dup(root_.fd));
    if (!current) return update_fail(UpdateErrorKind::io, "dup: " + errno_text(errno));
    std::size_t start = 0;
    // For "a/b" the first round opens "a" and sets start to 2; the second opens "b" below it and
    // sets start to 4, past the end.
    while (start < path.size()) {
      auto slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string part = path.substr(start, slash - start);
      Fd next(::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        return update_fail(UpdateErrorKind::io,
                           "cannot open '" + path.substr(0, slash) + "': " + errno_text(errno));
      }
      // The assignment closes the directory just left, so a deep path does not pile up
      // descriptors.
      current = std::move(next);
      start = slash + 1;
    }
    return current;
  }

  struct Created {
    std::string path;
    bool directory;
  };
  Fd root_;
  Fd file_;
  std::string file_path_;
  std::vector<Created> created_;
};

}  // namespace

UpdateResult<void> extract_stored_zip(std::span<const unsigned char> zip_bytes,
                                      const std::filesystem::path& folder) {
  // The folder is opened inside the callback, which leaves it to extract_stored_zip_with when a
  // writer is made. O_NOFOLLOW concerns only the last component of the folder's path.
  return extract_stored_zip_with(zip_bytes, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
      return update_fail(UpdateErrorKind::io,
                         "cannot open folder '" + folder.string() + "': " + errno_text(errno));
    }
    return std::make_unique<PosixWriter>(std::move(root));
  });
}

}  // namespace korvaset::updater
