// ZIP extraction onto a POSIX file system: every entry is checked, then every entry's data is
// read and CRC-checked, and only then is anything created, relative to a directory descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "updater/archive.hpp"

namespace korvaset::updater {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 16;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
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

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string path;  // normalized, "/"-separated, relative to the target folder
  bool directory = false;
  zip_uint64_t size = 0;
};

std::string errno_text(int err) {
  return std::strerror(err);
}

UpdateResult<std::vector<PlannedEntry>> plan_entries(zip_t* za, std::size_t archive_size) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return update_fail(UpdateErrorKind::bad_archive, "cannot count entries");
  std::vector<PlannedEntry> plan;
  std::set<std::string> files, directories;
  zip_uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD)) {
      return update_fail(UpdateErrorKind::bad_archive,
                         "cannot read entry " + std::to_string(i) + ": " + zip_strerror(za));
    }
    const std::string_view name = st.name;
    auto path = safe_entry_path(name);
    if (!path) return std::unexpected(path.error());
    const std::string quoted = "entry '" + std::string(name) + "'";

    if (st.comp_method != ZIP_CM_STORE) {
      return update_fail(UpdateErrorKind::unsupported_entry,
                         quoted + " is compressed; only stored entries are accepted");
    }
    if (st.encryption_method != ZIP_EM_NONE) {
      return update_fail(UpdateErrorKind::unsupported_entry, quoted + " is encrypted");
    }
    bool directory = name.ends_with('/') || name.ends_with('\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
      return update_fail(UpdateErrorKind::bad_archive, quoted + ": unreadable attributes");
    }
    if (opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = (attributes >> 16) & S_IFMT;
      if (type == S_IFLNK) {
        return update_fail(UpdateErrorKind::unsupported_entry, quoted + " is a symbolic link");
      }
      if (type == S_IFDIR) {
        directory = true;
      } else if (type != 0 && type != S_IFREG) {
        return update_fail(UpdateErrorKind::unsupported_entry, quoted + " is a special file");
      }
    }
    if (st.size != st.comp_size || (directory && st.size != 0)) {
      return update_fail(UpdateErrorKind::bad_archive, quoted + ": inconsistent sizes");
    }
    // Stored data occupies distinct bytes of the archive; a larger total means entries share
    // data, the trick behind archives that expand far beyond their own size.
    total += st.size;
    if (total > archive_size) {
      return update_fail(UpdateErrorKind::bad_archive, "entries claim more data than the archive");
    }

    const std::string& p = *path;
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      directories.insert(p.substr(0, slash));
    }
    if (directory) {
      directories.insert(p);
    } else if (!files.insert(p).second) {
      return update_fail(UpdateErrorKind::unsafe_entry, quoted + " appears twice");
    }
    plan.push_back({i, p, directory, st.size});
  }
  for (const auto& f : files) {
    if (directories.contains(f)) {
      return update_fail(UpdateErrorKind::unsafe_entry,
                         "'" + f + "' is both a file and a directory");
    }
  }
  return plan;
}

// Streams one entry's data to `sink`; libzip checks the CRC when the end is reached.
template <class Sink>
UpdateResult<void> read_entry(zip_t* za, const PlannedEntry& e, Sink&& sink) {
  ZipFilePtr file(zip_fopen_index(za, e.index, 0));
  if (!file) {
    return update_fail(UpdateErrorKind::bad_archive,
                       "cannot open '" + e.path + "': " + zip_strerror(za));
  }
  std::vector<char> buf(kCopyChunkBytes);
  zip_uint64_t done = 0;
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0) {
      return update_fail(UpdateErrorKind::bad_archive,
                         "cannot read '" + e.path + "': " + zip_file_strerror(file.get()));
    }
    if (n == 0) break;
    done += static_cast<zip_uint64_t>(n);
    if (auto r = sink(buf.data(), static_cast<std::size_t>(n)); !r) return r;
  }
  if (done != e.size) {
    return update_fail(UpdateErrorKind::bad_archive, "'" + e.path + "' is truncated");
  }
  return {};
}

UpdateResult<void> write_all(int fd, const char* data, std::size_t len, const std::string& what) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return update_fail(UpdateErrorKind::io, "cannot write '" + what + "': " + errno_text(errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates files and directories below `root`, remembering each so a failure can undo them all.
class Writer {
 public:
  explicit Writer(Fd root) : root_(std::move(root)) {}

  ~Writer() {
    if (!committed_) rollback();
  }

  void commit() { committed_ = true; }

  UpdateResult<void> make_directory(const std::string& path) {
    auto fd = open_directory(path);
    if (!fd) return std::unexpected(fd.error());
    return {};
  }

  UpdateResult<void> write_file(zip_t* za, const PlannedEntry& e) {
    const auto slash = e.path.rfind('/');
    auto parent = open_directory(slash == std::string::npos ? "" : e.path.substr(0, slash));
    if (!parent) return std::unexpected(parent.error());
    const std::string leaf = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    Fd out(::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode));
    if (!out) {
      return update_fail(UpdateErrorKind::io,
                         "cannot create '" + e.path + "': " + errno_text(errno));
    }
    created_.push_back({e.path, false});
    // The mode given to openat is filtered by the umask; the package must be exactly owner-only.
    if (::fchmod(out.fd, kFileMode) != 0) {
      return update_fail(UpdateErrorKind::io,
                         "cannot chmod '" + e.path + "': " + errno_text(errno));
    }
    auto r = read_entry(za, e, [&](const char* data, std::size_t len) {
      return write_all(out.fd, data, len, e.path);
    });
    if (!r) return r;
    if (::close(std::exchange(out.fd, -1)) != 0) {
      return update_fail(UpdateErrorKind::io,
                         "cannot close '" + e.path + "': " + errno_text(errno));
    }
    return {};
  }

 private:
  // Walks `path` one component at a time with O_NOFOLLOW, creating what is missing, so no
  // symlink planted in the folder can redirect a write.
  UpdateResult<Fd> open_directory(const std::string& path) {
    Fd current(::dup(root_.fd));
    if (!current) return update_fail(UpdateErrorKind::io, "dup: " + errno_text(errno));
    std::string walked;
    std::size_t start = 0;
    while (start < path.size()) {
      auto slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string part = path.substr(start, slash - start);
      walked = path.substr(0, slash);
      bool made = false;
      if (::mkdirat(current.fd, part.c_str(), kDirMode) == 0) {
        created_.push_back({walked, true});
        made = true;
      } else if (errno != EEXIST) {
        return update_fail(UpdateErrorKind::io,
                           "cannot create '" + walked + "': " + errno_text(errno));
      }
      Fd next(::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        return update_fail(UpdateErrorKind::io,
                           "cannot open '" + walked + "': " + errno_text(errno));
      }
      if (made && ::fchmod(next.fd, kDirMode) != 0) {
        return update_fail(UpdateErrorKind::io,
                           "cannot chmod '" + walked + "': " + errno_text(errno));
      }
      current = std::move(next);
      start = slash + 1;
    }
    return current;
  }

  void rollback() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      ::unlinkat(root_.fd, it->path.c_str(), it->directory ? AT_REMOVEDIR : 0);
    }
    created_.clear();
  }

  struct Created {
    std::string path;
    bool directory;
  };
  Fd root_;
  std::vector<Created> created_;
  bool committed_ = false;
};

}  // namespace

UpdateResult<void> extract_stored_zip(std::span<const unsigned char> zip_bytes,
                                      const std::filesystem::path& folder) {
  // libzip takes a zero-length source for a new, empty archive; a download of nothing is not one.
  if (zip_bytes.empty()) return update_fail(UpdateErrorKind::bad_archive, "package is empty");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return update_fail(UpdateErrorKind::bad_archive, "cannot read archive: " + why);
  }
  ZipPtr za(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!za) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return update_fail(UpdateErrorKind::bad_archive, "not a usable ZIP archive: " + why);
  }
  zip_error_fini(&error);

  auto plan = plan_entries(za.get(), zip_bytes.size());
  if (!plan) return std::unexpected(plan.error());

  // Read everything once before writing, so a corrupt entry late in the archive cannot leave
  // the entries before it on disk.
  for (const auto& e : *plan) {
    if (e.directory) continue;
    auto r =
        read_entry(za.get(), e, [](const char*, std::size_t) -> UpdateResult<void> { return {}; });
    if (!r) return r;
  }

  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    return update_fail(UpdateErrorKind::io,
                       "cannot open folder '" + folder.string() + "': " + errno_text(errno));
  }
  Writer writer(std::move(root));
  for (const auto& e : *plan) {
    auto r = e.directory ? writer.make_directory(e.path) : writer.write_file(za.get(), e);
    if (!r) return r;
  }
  writer.commit();
  return {};
}

}  // namespace korvaset::updater
