// Unpacks a verified ZIP update package into a fresh folder and finds the installer in it.
// Only stored entries with harmless paths are written, and only after all of them passed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.hpp"

namespace korvaset::updater {

// Limits on entry names, far beyond any installer package (Windows itself stops at 260 characters
// for a whole path unless a program opts in to more), so that a package from a broken build tool
// is refused at once instead of costing time and memory that grow with its names.
inline constexpr std::size_t kMaxEntryNameBytes = 1024;
inline constexpr std::size_t kMaxEntryDepth = 32;  // folders and file together

// Decides whether an entry name may be written below the target folder. "/" and "\" both
// separate; absolute names, drive letters (any ":"), NUL bytes and ".." that climbs out are
// refused. The answer is the normalized relative path with "/" separators, e.g. "a/../b.exe"
// gives "b.exe". A name that normalizes to nothing (the folder itself) is refused too, and so is
// any part that Windows cannot create as named: a device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, in any case and with any extension) or one ending in a dot or space, and so is a name
// longer than kMaxEntryNameBytes or deeper than kMaxEntryDepth parts once normalized. The rule is
// the same on every platform, so a package is accepted or refused alike wherever it is installed.
UpdateResult<std::string> safe_entry_path(std::string_view entry_name);

// Writes every entry of `zip_bytes` below the existing directory `folder`, or nothing at all.
// Refused: any entry that is not stored uncompressed, encrypted entries, symlinks and other
// special files (every symlink, not only those pointing outside: an installer package has no
// use for them), unsafe names, duplicates. Files get mode 0600 and directories 0700 on Linux;
// on Windows they inherit the folder's access list. Defined by the platform (archive_posix.cpp,
// archive_win32.cpp) on top of extract_stored_zip_with (archive_writer.hpp).
UpdateResult<void> extract_stored_zip(std::span<const unsigned char> zip_bytes,
                                      const std::filesystem::path& folder);

// The first regular file directly in `folder`, in directory order, whose extension is exactly
// ".exe" or ".msi" (lower case).
UpdateResult<std::filesystem::path> find_installer(const std::filesystem::path& folder);

// The name rule of find_installer for one file name (UTF-8, no folder): its extension, as
// std::filesystem::path sees one (not a leading dot), is exactly ".exe" or ".msi".
bool is_installer_name(std::string_view file_name);

// What extract_stored_zip and find_installer would make of `zip_bytes`, without a disk: every
// check and error of the extraction, then the top-level files find_installer may pick, in
// archive order (no_installer when there is none). Of several, the updater starts whichever
// its file system lists first.
UpdateResult<std::vector<std::string>> installers_in_stored_zip(
    std::span<const unsigned char> zip_bytes);

}  // namespace korvaset::updater
