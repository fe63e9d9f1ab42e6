// Windows side of update-state.json: read whole, and replaced through a temporary file in the
// same folder that is flushed and moved over it with MoveFileExW (replace, write through), so a
// crash or a full disk leaves the old file or the new one.
#include <windows.h>

#include <string>
#include <system_error>

#include "base/system_win32.hpp"
#include "updater/install.hpp"
#include "updater/update_state.hpp"

namespace korvaset::updater {

namespace {

constexpr DWORD kMaxReadBytes = 64 * 1024;

std::optional<std::string> read_state(const std::filesystem::path& file) {
  win32::UniqueHandle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxReadBytes) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

Result<void> replace_state(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create the folder: " + ec.message());
  std::filesystem::path temporary = file;
  temporary += win32::to_wide("." + random_alphanumerics(kFolderRandomLength) + ".tmp");
  win32::UniqueHandle h(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return fail(win32::system_message(GetLastError()));
  const auto give_up = [&](DWORD err) {
    h.reset();
    DeleteFileW(temporary.c_str());
    return fail(win32::system_message(err));
  };
  DWORD written = 0;
  if (!WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    return give_up(GetLastError());
  }
  if (!FlushFileBuffers(h.get())) return give_up(GetLastError());
  h.reset();
  if (!MoveFileExW(temporary.c_str(), file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(temporary.c_str());
    return fail(win32::system_message(err));
  }
  return {};
}

}  // namespace

UpdateStateFiles native_update_state_files() {
  return UpdateStateFiles{&read_state, &replace_state};
}

}  // namespace korvaset::updater
