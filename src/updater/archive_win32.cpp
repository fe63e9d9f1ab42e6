// The Windows writer of ZIP extraction. Entry names are UTF-8 and reach the system only through
// the wide-character calls, so every letter survives whatever the ANSI code page is. Each
// directory on the way is held open, which keeps it from being renamed or swapped for a junction
// while the package is written, and no reparse point is ever entered or written through.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <algorithm>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8_path.hpp"
#include "base/system_win32.hpp"
#include "updater/archive.hpp"
#include "updater/archive_writer.hpp"

namespace korvaset::updater {
namespace {

using win32::UniqueHandle;

std::unexpected<UpdateError> io_fail(std::string what, DWORD code) {
  return update_fail(UpdateErrorKind::io, std::move(what) + ": " + win32::system_message(code));
}

// Opens an existing directory itself, never what a reparse point leads to. Listing access makes
// the missing FILE_SHARE_DELETE count: nobody can delete or rename the directory while the
// handle lives. The error is the reason alone, for the caller to name the directory.
std::expected<UniqueHandle, std::string> hold_directory(const std::wstring& path) {
  UniqueHandle dir(::CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (dir.get() == INVALID_HANDLE_VALUE) {
    dir.release();
    return std::unexpected(win32::system_message(::GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info)) {
    return std::unexpected(win32::system_message(::GetLastError()));
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::unexpected(std::string("not a directory"));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(std::string("a junction or symbolic link, not a directory"));
  }
  return dir;
}

class Win32Writer final : public ArchiveWriter {
 public:
  Win32Writer(std::wstring root, UniqueHandle root_handle) : root_(std::move(root)) {
    held_.emplace(std::wstring(), std::move(root_handle));
  }

  UpdateResult<void> make_directory(const std::string& path) override {
    const std::wstring full = full_path(path);
    if (::CreateDirectoryW(full.c_str(), nullptr)) {
      created_.push_back({full, true});
    } else if (const DWORD code = ::GetLastError(); code != ERROR_ALREADY_EXISTS) {
      return io_fail("cannot create '" + path + "'", code);
    }
    // Checked after the creation too: what the name shows now is what the files go into.
    auto held = hold_directory(full);
    if (!held) {
      return update_fail(UpdateErrorKind::io, "cannot open '" + path + "': " + held.error());
    }
    held_.insert_or_assign(full, std::move(*held));
    return {};
  }

  UpdateResult<void> create_file(const std::string& path) override {
    const std::wstring full = full_path(path);
    // CREATE_NEW never opens what exists; FILE_FLAG_OPEN_REPARSE_POINT keeps a dangling
    // symbolic link of this name from having its target created instead.
    UniqueHandle file(::CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      file.release();
      return io_fail("cannot create '" + path + "'", ::GetLastError());
    }
    created_.push_back({full, false});
    file_ = std::move(file);
    file_path_ = path;
    return {};
  }

  UpdateResult<void> write_chunk(std::span<const char> data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), data.data(), chunk, &written, nullptr) || written == 0) {
        return io_fail("cannot write '" + file_path_ + "'", ::GetLastError());
      }
      data = data.subspan(written);
    }
    return {};
  }

  UpdateResult<void> finish_file() override {
    if (!::CloseHandle(file_.release())) {
      return io_fail("cannot close '" + file_path_ + "'", ::GetLastError());
    }
    return {};
  }

  void rollback() override {
    file_.reset();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (it->directory) {
        held_.erase(it->path);  // our own handle would refuse the removal
        ::RemoveDirectoryW(it->path.c_str());
      } else {
        ::DeleteFileW(it->path.c_str());
      }
    }
    created_.clear();
  }

 private:
  std::wstring full_path(const std::string& relative) const {
    std::wstring rel = win32::to_wide(relative);
    std::replace(rel.begin(), rel.end(), L'/', L'\\');
    if (root_.ends_with(L'\\') || root_.ends_with(L'/')) return root_ + rel;
    return root_ + L'\\' + rel;
  }

  struct Created {
    std::wstring path;
    bool directory;
  };
  std::wstring root_;
  std::map<std::wstring, UniqueHandle> held_;  // by full path; the root under ""
  UniqueHandle file_;
  std::string file_path_;
  std::vector<Created> created_;
};

}  // namespace

UpdateResult<void> extract_stored_zip(std::span<const unsigned char> zip_bytes,
                                      const std::filesystem::path& folder) {
  return extract_stored_zip_with(zip_bytes, [&]() -> UpdateResult<std::unique_ptr<ArchiveWriter>> {
    const std::wstring root = folder.native();
    auto held = hold_directory(root);
    if (!held) {
      return update_fail(UpdateErrorKind::io, "cannot open folder '" + base::path_to_utf8(folder) +
                                                  "': " + held.error());
    }
    return std::make_unique<Win32Writer>(root, std::move(*held));
  });
}

}  // namespace korvaset::updater
