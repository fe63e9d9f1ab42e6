// Windows side of the installer hand-off: the user's temporary folder, exclusive file creation,
// ZIP extraction (archive_win32.cpp), the update guard's copy that starts the installer, and
// ShellExecuteW through launch_installer where no guard can.
//
// Paths are UTF-16 here and UTF-8 in the portable code; every crossing goes through the wide
// conversions, never a path built from a narrow string, which Windows would read in the ANSI
// code page: a temporary folder under a user name such as "Çağrı" must reach the installer intact.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/system_win32.hpp"
#include "updater/archive.hpp"
#include "updater/install.hpp"
#include "updater/installer_command.hpp"
#include "updater/launch.hpp"

namespace korvaset::updater {

namespace {

constexpr int kFolderAttempts = 16;

}  // namespace

UpdateResult<std::filesystem::path> create_update_folder(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return update_fail(UpdateErrorKind::io, "no temporary folder: " + ec.message());
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    const auto folder =
        temp / win32::to_wide(std::string(prefix) + random_alphanumerics(kFolderRandomLength));
    // create_directory is false for a name that exists: never reuse someone else's folder.
    if (std::filesystem::create_directory(folder, ec)) return folder;
    if (ec) return update_fail(UpdateErrorKind::io, "cannot create the folder: " + ec.message());
  }
  return update_fail(UpdateErrorKind::io, "every temporary folder name tried was taken");
}

UpdateResult<void> write_new_file(const std::filesystem::path& path,
                                  std::span<const unsigned char> bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return update_fail(UpdateErrorKind::io, "cannot create the installer file (error " +
                                                std::to_string(::GetLastError()) + ")");
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    ok = ::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written > 0;
    done += written;
  }
  const DWORD error = ok ? 0 : ::GetLastError();
  ok = ::CloseHandle(file) && ok;
  if (!ok)
    return update_fail(UpdateErrorKind::io,
                       "cannot write the installer file (error " + std::to_string(error) + ")");
  return {};
}

void remove_update_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

UpdateResult<void> open_installer(const LaunchCommand& command) {
  // The program is UTF-8 text: the placed installer's path, or msiexec's.
  auto launched = launch_installer(std::filesystem::path(win32::to_wide(command.program)),
                                   join_parameters(command.arguments));
  if (!launched) return update_fail(UpdateErrorKind::launch, launched.error().message);
  return {};
}

// A Debian package is refused before it is placed (package_kinds_installed_on), so these two are
// never reached; they say why if they were.
UpdateResult<void> install_package(const LaunchCommand&) {
  return update_fail(UpdateErrorKind::unsupported_package, "Windows installs no Debian packages");
}

UpdateResult<void> restart_program(const std::vector<std::string>&) {
  return update_fail(UpdateErrorKind::launch, "the installer restarts the program on Windows");
}

namespace {

namespace fs = std::filesystem;

// Installed beside this program: watches the first start after an update (src/guard).
constexpr std::wstring_view kGuardFile = L"korvaset-update-guard.exe";
// Its copy's folder: this and random characters, outside the install folder the installer
// replaces; "-guard-" in it tells it from the updater's own folders.
constexpr std::string_view kGuardFolderPrefix = "korvaset-update-guard-";

// What earlier updates left behind: a guard cannot remove the file it runs from, so its folder
// stays until the next update. A guard that still runs keeps its file, and so its folder. Only
// what the shell put there is removed (the file by name, then the folder when empty), and no
// link is followed.
void clear_old_guards(const fs::path& temp) {
  const fs::path pattern = temp / (win32::to_wide(kGuardFolderPrefix) + L"*");
  WIN32_FIND_DATAW found{};
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const DWORD attributes = found.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      const fs::path folder = temp / found.cFileName;
      DeleteFileW((folder / kGuardFile).c_str());
      RemoveDirectoryW(folder.c_str());
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

}  // namespace

std::optional<std::filesystem::path> place_update_guard() {
  auto self = current_executable_path();
  if (!self) return std::nullopt;
  const fs::path installed = fs::path(win32::to_wide(*self)).parent_path() / kGuardFile;
  std::error_code ec;
  if (!fs::is_regular_file(installed, ec)) return std::nullopt;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  clear_old_guards(temp);
  auto folder = create_update_folder(kGuardFolderPrefix);
  if (!folder) return std::nullopt;
  const fs::path copy = *folder / kGuardFile;
  if (!CopyFileW(installed.c_str(), copy.c_str(), TRUE)) {
    remove_update_folder(*folder);
    return std::nullopt;
  }
  return copy;
}

UpdateResult<void> open_installer_guarded(const std::filesystem::path& guard,
                                          std::string_view previous, std::string_view next,
                                          const LaunchCommand& command,
                                          const std::vector<std::string>& args) {
  auto self = current_executable_path();
  if (!self) return update_fail(UpdateErrorKind::launch, self.error().message);
  std::vector<std::string> argv = {win32::from_wide(guard.native()),
                                   "--previous",
                                   std::string(previous),
                                   "--next",
                                   std::string(next),
                                   "--installer",
                                   command.program,
                                   "--installer-parameters",
                                   join_parameters(command.arguments),
                                   "--",
                                   *self};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = win32::to_wide(windows_command_line(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // It outlives this process, which ends as soon as the guard runs; it inherits no handle.
  if (!CreateProcessW(guard.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      guard.parent_path().c_str(), &startup, &started)) {
    return update_fail(UpdateErrorKind::launch, "the update guard could not be started: " +
                                                    win32::system_message(GetLastError()));
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

UpdateResult<void> restart_guarded(const std::filesystem::path&, std::string_view,
                                   std::string_view, const std::vector<std::string>&) {
  return update_fail(UpdateErrorKind::launch, "the installer restarts the program on Windows");
}

decltype(InstallPlatform::extract_zip) native_zip_extraction() {
  return &extract_stored_zip;
}

}  // namespace korvaset::updater
