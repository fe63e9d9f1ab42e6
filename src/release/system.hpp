// What korvaset-release needs from the operating system: a password typed without echo or handed
// over on a file descriptor, and output files that appear whole or not at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "updater/minisign_writer.hpp"

namespace korvaset::release {

// Longest password accepted, in bytes of UTF-8.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// Shows `prompt` on the terminal, reads one line typed there with echo off and restores the
// terminal, also when the process is interrupted meanwhile. Fails when there is no terminal.
Result<updater::SecretBuffer> read_password_from_terminal(std::string_view prompt);

// Reads one line (up to "\n" or the end of input; a "\r" before the "\n" is dropped) from an
// inherited file descriptor, for scripts. Windows: a C runtime descriptor, in practice 0.
Result<updater::SecretBuffer> read_password_from_fd(int fd);

enum class FileAccess {
  usual,       // as the user's defaults give (umask, inherited access list)
  owner_only,  // 0600; on Windows an access list naming only the current user
};

// A file written in full and flushed beside its final path (same folder, name + ".tmp-" + six
// random characters), then moved into place by commit(). Until then the final path is untouched,
// and a staged file never committed is removed.
class StagedFile {
 public:
  static Result<StagedFile> write(const std::filesystem::path& path,
                                  std::span<const unsigned char> bytes, FileAccess access);
  static Result<StagedFile> write(const std::filesystem::path& path, std::string_view text,
                                  FileAccess access);

  // Moves the file into place in one step. Without `replace`, an existing file at the final
  // path is kept and commit fails.
  Result<void> commit(bool replace);

  const std::filesystem::path& path() const { return path_; }

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path temp)
      : path_(std::move(path)), temp_(std::move(temp)) {}
  void discard();

  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once committed or discarded
};

// A file's bytes mapped read-only into memory instead of copied: verify holds a package whole, as
// the shell holds a finished download, without paying for a second copy of it. The file must not
// be shortened while it is mapped.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path);

  std::span<const unsigned char> bytes() const {
    return {static_cast<const unsigned char*>(data_), size_};
  }

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

 private:
  MappedFile() = default;
  void release();

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// How much of a file read_in_pieces maps at a time (a multiple of every system's mapping
// granularity).
inline constexpr std::size_t kFilePieceBytes = std::size_t{2} << 20;

// Hands a file's bytes to `consume` front to back, in pieces of at most kFilePieceBytes mapped
// rather than copied; memory stays at one piece whatever the file's size. For sign, which only
// streams the file through a hash.
Result<void> read_in_pieces(const std::filesystem::path& path,
                            const std::function<void(std::span<const unsigned char>)>& consume);

// Platform pieces of StagedFile (system_posix.cpp, system_win32.cpp).
Result<void> create_new_file(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes, FileAccess access);
Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool replace);

}  // namespace korvaset::release
