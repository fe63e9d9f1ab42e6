// The ZIP half of the updater's archive code: reading a stored ZIP with libzip, checking every
// entry, and writing them through a platform's ArchiveWriter. Apart from archive.cpp so that a
// program that never opens a ZIP (the Linux shell, which installs Debian packages only) links
// neither libzip nor the OpenSSL library libzip brings.
#include <zip.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "updater/archive.hpp"
#include "updater/archive_writer.hpp"

namespace korvaset::updater {

namespace {

constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 16;

// A ZIP entry made on Unix carries its st_mode in the upper 16 bits of the external attributes;
// these are the file-type bits of that field, as the format's writers store them.
constexpr std::uint32_t kUnixModeShift = 16;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixTypeDirectory = 0040000;
constexpr std::uint32_t kUnixTypeRegular = 0100000;
constexpr std::uint32_t kUnixTypeSymlink = 0120000;

}  // namespace

namespace {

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
  // The directories this entry is the first to need, parents first, as lengths of prefixes of
  // `path` (the entry itself last when it is a directory): each is made exactly once, before
  // anything inside it.
  std::vector<std::size_t> new_directories;
};

// The entries' paths as a tree of components, so that checking a path costs its own length:
// storing every prefix of every path instead costs the square of a long name's length.
class PathTree {
 public:
  enum class Kind { directory, file };
  struct Added {
    bool conflict = false;   // a file where a directory is needed, or the other way round
    bool duplicate = false;  // the same file twice
    std::vector<std::size_t> new_directories;
  };

  Added add(const std::string& path, Kind kind) {
    Added out;
    std::size_t node = 0;  // the target folder
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const bool last = slash == std::string::npos;
      const std::size_t end = last ? path.size() : slash;
      const Kind wanted = last ? kind : Kind::directory;
      auto [it, inserted] =
          children_.try_emplace({node, path.substr(start, end - start)}, kinds_.size());
      if (inserted) {
        kinds_.push_back(wanted);
        if (wanted == Kind::directory) out.new_directories.push_back(end);
      } else if (kinds_[it->second] != wanted) {
        out.conflict = true;
      } else if (wanted == Kind::file) {
        out.duplicate = true;
      }
      if (last) return out;
      node = it->second;
      start = slash + 1;
    }
  }

 private:
  std::vector<Kind> kinds_{Kind::directory};
  std::map<std::pair<std::size_t, std::string>, std::size_t> children_;  // (parent, name) → node
};

UpdateResult<std::vector<PlannedEntry>> plan_entries(zip_t* za, std::size_t archive_size) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return update_fail(UpdateErrorKind::bad_archive, "cannot count entries");
  std::vector<PlannedEntry> plan;
  PathTree tree;
  std::optional<std::string> conflict;  // reported once every entry has passed its own checks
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
      const std::uint32_t type = (attributes >> kUnixModeShift) & kUnixTypeMask;
      if (type == kUnixTypeSymlink) {
        return update_fail(UpdateErrorKind::unsupported_entry, quoted + " is a symbolic link");
      }
      if (type == kUnixTypeDirectory) {
        directory = true;
      } else if (type != 0 && type != kUnixTypeRegular) {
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

    auto added = tree.add(*path, directory ? PathTree::Kind::directory : PathTree::Kind::file);
    if (added.duplicate) {
      return update_fail(UpdateErrorKind::unsafe_entry, quoted + " appears twice");
    }
    if (added.conflict && !conflict) {
      conflict = "'" + *path + "' is both a file and a directory";
    }
    plan.push_back({i, std::move(*path), directory, st.size, std::move(added.new_directories)});
  }
  if (conflict) return update_fail(UpdateErrorKind::unsafe_entry, *conflict);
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
    if (auto r = sink(std::span<const char>(buf.data(), static_cast<std::size_t>(n))); !r) {
      return r;
    }
  }
  if (done != e.size) {
    return update_fail(UpdateErrorKind::bad_archive, "'" + e.path + "' is truncated");
  }
  return {};
}

// Makes each directory before anything inside it, so a writer only ever creates one level.
UpdateResult<void> write_entries(zip_t* za, const std::vector<PlannedEntry>& plan,
                                 ArchiveWriter& writer) {
  for (const auto& e : plan) {
    for (const std::size_t length : e.new_directories) {
      if (auto r = writer.make_directory(e.path.substr(0, length)); !r) return r;
    }
    if (e.directory) continue;
    if (auto r = writer.create_file(e.path); !r) return r;
    auto r =
        read_entry(za, e, [&](std::span<const char> chunk) { return writer.write_chunk(chunk); });
    if (!r) return r;
    if (auto f = writer.finish_file(); !f) return f;
  }
  return {};
}

}  // namespace

UpdateResult<void> extract_stored_zip_with(std::span<const unsigned char> zip_bytes,
                                           const OpenArchiveWriter& open_writer) {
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
        read_entry(za.get(), e, [](std::span<const char>) -> UpdateResult<void> { return {}; });
    if (!r) return r;
  }

  auto writer = open_writer();
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto written = write_entries(za.get(), *plan, **writer);
  if (!written) (*writer)->rollback();
  return written;
}

namespace {

// Takes what an extraction would write and keeps only the names of its top-level files.
class ListingWriter : public ArchiveWriter {
 public:
  explicit ListingWriter(std::vector<std::string>& top_level_files) : files_(top_level_files) {}
  UpdateResult<void> make_directory(const std::string&) override { return {}; }
  UpdateResult<void> create_file(const std::string& path) override {
    if (path.find('/') == std::string::npos) files_.push_back(path);
    return {};
  }
  UpdateResult<void> write_chunk(std::span<const char>) override { return {}; }
  UpdateResult<void> finish_file() override { return {}; }
  void rollback() override {}

 private:
  std::vector<std::string>& files_;
};

}  // namespace

UpdateResult<std::vector<std::string>> installers_in_stored_zip(
    std::span<const unsigned char> zip_bytes) {
  std::vector<std::string> files;
  auto extracted =
      extract_stored_zip_with(zip_bytes, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
        return std::make_unique<ListingWriter>(files);
      });
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  std::vector<std::string> installers;
  for (auto& name : files) {
    if (is_installer_name(name)) installers.push_back(std::move(name));
  }
  if (installers.empty()) {
    return update_fail(UpdateErrorKind::no_installer,
                       "no .exe or .msi file at the top of the archive");
  }
  return installers;
}

}  // namespace korvaset::updater
