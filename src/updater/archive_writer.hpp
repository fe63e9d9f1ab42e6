// The file-system half of ZIP extraction: what each platform provides so that the portable half
// (archive.cpp) can create the checked entries below the target folder and undo them on failure.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "updater/error.hpp"

namespace korvaset::updater {

// Writes below one folder, opened when the writer was made. Every path handed in is a result of
// safe_entry_path: relative, normalized, "/"-separated, and its parent directory was made (or
// found) through make_directory before, unless it lies directly in the folder. Nothing is ever
// followed through a symlink or reparse point, and no existing file is ever replaced.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;

  // Creates the directory (0700 on Linux; on Windows it inherits the folder's access list); one
  // that exists already must be a real directory.
  virtual UpdateResult<void> make_directory(const std::string& path) = 0;

  // Creates the file (0600 on Linux, inherited access on Windows), which must not exist yet; it
  // stays open for write_chunk until finish_file. At most one file is open at a time.
  virtual UpdateResult<void> create_file(const std::string& path) = 0;
  virtual UpdateResult<void> write_chunk(std::span<const char> data) = 0;
  virtual UpdateResult<void> finish_file() = 0;

  // Closes an open file and removes everything this writer created, newest first; what existed
  // before stays. Failures are ignored: the caller is already reporting one.
  virtual void rollback() = 0;
};

// Opens the writer for the target folder; called only once every entry has been checked and read.
using OpenArchiveWriter = std::function<UpdateResult<std::unique_ptr<ArchiveWriter>>()>;

// extract_stored_zip without the file system: checks every entry, reads and CRC-checks every
// entry, and only then opens the writer and writes; a failed write rolls everything back.
UpdateResult<void> extract_stored_zip_with(std::span<const unsigned char> zip_bytes,
                                           const OpenArchiveWriter& open_writer);

}  // namespace korvaset::updater
