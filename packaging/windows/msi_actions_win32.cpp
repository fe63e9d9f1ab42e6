// Custom actions of Korvaset's MSI (korvaset_msi_actions.dll, stored in the package's Binary
// table): saying where to get the WebView2 runtime when none is installed, waiting for a running
// Korvaset to end before files are replaced, putting the new program in place, and deleting the
// web view data on an uninstall that asks for it. Messages go through the installer session, so
// they appear or not as msiexec's UI level decides (/quiet shows none, /passive and /qb+ do), and
// always reach its log.
//
// The program in place. The package installs the program into update\next of the install
// folder, never over the one that runs: an installer ended halfway (Wine's msiexec writes the
// files itself, in its own process) leaves at most a part of a file there. Before anything is
// installed, a copy of the installed program and its version go to update\previous (the
// NSIS installer keeps the same), for a return to it if the new one fails; once the install is
// done, the new program takes the place of the old one with one rename. korvaset.exe is always a
// whole program, the old or the new.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <msi.h>
#include <msiquery.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "config/identity.hpp"
#include "base/system_win32.hpp"
#include "webview_env/environment.hpp"

namespace {

constexpr DWORD kDefaultWaitSeconds = 30;
constexpr DWORD kPollMilliseconds = 250;
constexpr const wchar_t* kProgram = L"korvaset.exe";

namespace fs = std::filesystem;

// The install folder's part that belongs to the installers: update\next (what comes in) and
// update\previous (what was replaced).
struct Layout {
  fs::path folder;
  fs::path program() const { return folder / kProgram; }
  fs::path update() const { return folder / L"update"; }
  fs::path next() const { return update() / L"next"; }
  fs::path previous() const { return update() / L"previous"; }
  fs::path previous_new() const { return update() / L"previous.new"; }
};

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// Writes `text` to the install log and, where the UI level shows errors, to the user.
void report(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  const MSIHANDLE record = MsiCreateRecord(1);
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text.c_str());
  MsiProcessMessage(install, kind, record);
  MsiCloseHandle(record);
}

// A running program's file cannot be opened for writing; any other refusal is not ours to wait
// for (the file step reports it).
bool still_running(const std::wstring& program) {
  const HANDLE file = CreateFileW(program.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The installed Evergreen runtime registers its version as "pv" (an uninstalled one leaves
// "0.0.0.0"), per machine in either registry view or per user.
bool runtime_registered() {
  constexpr const wchar_t* kClient =
      L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const struct {
    HKEY root;
    REGSAM view;
  } places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
                {HKEY_CURRENT_USER, 0}};
  for (const auto& place : places) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(place.root, kClient, 0, KEY_QUERY_VALUE | place.view, &key) != ERROR_SUCCESS)
      continue;
    wchar_t version[64] = L"";
    DWORD size = sizeof version - sizeof(wchar_t);
    DWORD type = 0;
    const bool read = RegQueryValueExW(key, L"pv", nullptr, &type,
                                       reinterpret_cast<BYTE*>(version), &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (read && type == REG_SZ && version[0] != L'\0' && std::wstring(version) != L"0.0.0.0")
      return true;
  }
  return false;
}

// Whether another version of the product (same UpgradeCode) is installed: when this one is being
// removed then, the removal is part of an update that owns the program file now.
bool another_version_installed(MSIHANDLE install) {
  const std::wstring upgrade_code = property(install, L"UpgradeCode");
  const std::wstring own = property(install, L"ProductCode");
  if (upgrade_code.empty()) return false;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, i, product) == ERROR_SUCCESS;
       ++i) {
    if (_wcsicmp(product, own.c_str()) != 0) return true;
  }
  return false;
}

#if KORVASET_TEST_BUILD
// Test builds only: the install stops for good at the point named by the environment variable
// KORVASET_TEST_INSTALLER_STOP, after creating the file named by KORVASET_TEST_INSTALLER_MARK,
// so that a test can end it exactly there.
void stop_point(const wchar_t* name) {
  const wchar_t* stop = _wgetenv(L"KORVASET_TEST_INSTALLER_STOP");
  if (!stop || std::wcscmp(stop, name) != 0) return;
  if (const wchar_t* mark = _wgetenv(L"KORVASET_TEST_INSTALLER_MARK"))
    CloseHandle(CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  Sleep(INFINITE);
}
#else
void stop_point(const wchar_t*) {}
#endif

// A file's data on the disk before a rename makes it the one in place.
bool flush(const fs::path& file) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(handle) != 0;
  CloseHandle(handle);
  return flushed;
}

std::wstring last_error_text() {
  return korvaset::win32::to_wide(korvaset::win32::system_message(GetLastError()));
}

// The version of another installed version of the product (the one this install replaces).
std::wstring other_version(MSIHANDLE install) {
  const std::wstring upgrade_code = property(install, L"UpgradeCode");
  const std::wstring own = property(install, L"ProductCode");
  if (upgrade_code.empty()) return {};
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, i, product) == ERROR_SUCCESS;
       ++i) {
    if (_wcsicmp(product, own.c_str()) == 0) continue;
    wchar_t version[64] = L"";
    DWORD size = 64;
    if (MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, version, &size) ==
        ERROR_SUCCESS)
      return version;
  }
  return {};
}

// The version the program in place says it is: its version block's ProductVersion, the build's
// whole version text. The product's record is not enough: after an update that the update guard
// took back it names the failed version while the previous program is in place again.
std::wstring program_version(const fs::path& program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return {};
  struct Translation {
    WORD language;
    WORD codepage;
  };
  void* found = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &found, &length) ||
      length < sizeof(Translation)) {
    return {};
  }
  const auto* translation = static_cast<const Translation*>(found);
  wchar_t key[64];
  std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
                translation->codepage);
  if (!VerQueryValueW(block.data(), key, &found, &length) || length == 0) return {};
  const auto* text = static_cast<const wchar_t*>(found);
  return std::wstring(text, wcsnlen(text, length));
}

// A copy of the installed program and its version in update\previous, made whole in
// update\previous.new first: update\previous is the last complete copy or none, never a part.
bool keep_previous(MSIHANDLE install, const Layout& layout, std::wstring& why) {
  std::error_code ec;
  fs::remove_all(layout.previous_new(), ec);
  fs::create_directories(layout.previous_new(), ec);
  if (ec) {
    why = layout.previous_new().wstring() + L": " + korvaset::win32::to_wide(ec.message());
    return false;
  }
  const fs::path copy = layout.previous_new() / kProgram;
  if (!CopyFileW(layout.program().c_str(), copy.c_str(), FALSE) || !flush(copy)) {
    why = copy.wstring() + L": " + last_error_text();
    return false;
  }
  const fs::path version = layout.previous_new() / L"version.txt";
  {
    std::ofstream out(version, std::ios::binary);
    std::wstring kept = program_version(copy);
    if (kept.empty()) kept = other_version(install);
    out << korvaset::win32::from_wide(kept);
  }
  flush(version);
  stop_point(L"keeping");
  fs::remove_all(layout.previous(), ec);
  if (!MoveFileExW(layout.previous_new().c_str(), layout.previous().c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    why = layout.previous().wstring() + L": " + last_error_text();
    return false;
  }
  return true;
}

}  // namespace

// Immediate, on install: a warning, not a failure; the shell says the same when it starts.
extern "C" __declspec(dllexport) UINT __stdcall WarnWithoutRuntime(MSIHANDLE install) {
  if (runtime_registered()) return ERROR_SUCCESS;
  report(install, INSTALLMESSAGE(INSTALLMESSAGE_WARNING | MB_OK | MB_ICONWARNING),
         L"Korvaset'in çalışması için gereken Microsoft Edge WebView2 çalışma ortamı bu "
         L"bilgisayarda kurulu değil.\r\n\r\nÇalışma ortamını şu sayfadan indirip "
         L"kurabilirsiniz:\r\n" +
             property(install, L"KORVASETRUNTIMEURL"));
  return ERROR_SUCCESS;
}

// Immediate, before InstallValidate: nothing has been changed yet when it gives up.
extern "C" __declspec(dllexport) UINT __stdcall WaitForShell(MSIHANDLE install) {
  const std::wstring folder = property(install, L"INSTALLDIR");
  if (folder.empty()) return ERROR_SUCCESS;
  // The removal of an older version during an update: the update waited already (and with
  // Wine's msiexec, which removes the older version last, the new program is running by now).
  if (_wcsicmp(property(install, L"REMOVE").c_str(), L"ALL") == 0 &&
      another_version_installed(install))
    return ERROR_SUCCESS;
  const std::wstring program = (std::filesystem::path(folder) / L"korvaset.exe").wstring();
  DWORD seconds = kDefaultWaitSeconds;
  if (const std::wstring s = property(install, L"KORVASETWAITSECONDS"); !s.empty())
    seconds = std::wcstoul(s.c_str(), nullptr, 10);
  for (DWORD waited = 0; still_running(program); waited += kPollMilliseconds) {
    if (waited >= seconds * 1000) {
      report(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
             L"Korvaset " + std::to_wstring(seconds) +
                 L" saniye içinde kapanmadığı için kurulum yapılamadı. Hiçbir dosya "
                 L"değiştirilmedi.\r\n\r\nKorvaset'i kapatıp kurulumu yeniden başlatın.");
      return ERROR_INSTALL_FAILURE;
    }
    Sleep(kPollMilliseconds);
  }
  stop_point(L"waited");
  return ERROR_SUCCESS;
}

// Immediate, on install, before anything is installed: the files an install that was ended left
// in update\next go, and the installed program is kept in update\previous.
extern "C" __declspec(dllexport) UINT __stdcall KeepPrevious(MSIHANDLE install) {
  const Layout layout{property(install, L"INSTALLDIR")};
  if (layout.folder.empty()) return ERROR_SUCCESS;
  std::error_code ec;
  fs::remove_all(layout.next(), ec);
  if (!fs::exists(layout.program(), ec)) return ERROR_SUCCESS;
  std::wstring why;
  if (!keep_previous(install, layout, why)) {
    report(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
           L"Korvaset'in kurulu sürümü saklanamadı; kurulum hiçbir şeyi değiştirmeden durdu.\r\n" +
               why);
    return ERROR_INSTALL_FAILURE;
  }
  stop_point(L"kept");
  return ERROR_SUCCESS;
}

// Immediate, on install, once the files are installed: the new program takes the place of the
// one that runs with one rename. Nothing to do when the package installed no program (a repair
// of the installed version).
extern "C" __declspec(dllexport) UINT __stdcall SwitchProgram(MSIHANDLE install) {
  const Layout layout{property(install, L"INSTALLDIR")};
  if (layout.folder.empty()) return ERROR_SUCCESS;
  const fs::path staged = layout.next() / kProgram;
  std::error_code ec;
  if (!fs::exists(staged, ec)) return ERROR_SUCCESS;
  flush(staged);
  stop_point(L"staged");
  if (!MoveFileExW(staged.c_str(), layout.program().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    report(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
           L"Korvaset'in dosyası değiştirilemedi; kurulu sürüm yerinde kaldı.\r\n" +
               layout.program().wstring() + L": " + last_error_text());
    return ERROR_INSTALL_FAILURE;
  }
  stop_point(L"switched");
  RemoveDirectoryW(layout.next().c_str());
  RemoveDirectoryW(layout.update().c_str());
  return ERROR_SUCCESS;
}

// Immediate, on an uninstall, before anything is removed: whether RemoveProgram is to remove the
// program in place, which no component owns (its CustomActionData: the install folder, or
// nothing). Not in the removal of an older version during an update, which must leave the new
// program alone; Wine's msiexec does not say that it is one (no UPGRADINGPRODUCTCODE), but the new
// version is registered by then, and later in the removal no longer to be found.
extern "C" __declspec(dllexport) UINT __stdcall PlanRemoveProgram(MSIHANDLE install) {
  const std::wstring folder = property(install, L"INSTALLDIR");
  if (folder.empty() || another_version_installed(install)) return ERROR_SUCCESS;
  MsiSetPropertyW(install, L"RemoveProgram", folder.c_str());
  return ERROR_SUCCESS;
}

// Deferred, on an uninstall that PlanRemoveProgram said removes the program: the program in place
// and the installers' folder (update\next, update\previous), then the install folder when
// nothing else is left in it.
extern "C" __declspec(dllexport) UINT __stdcall RemoveProgram(MSIHANDLE install) {
  const Layout layout{property(install, L"CustomActionData")};
  if (layout.folder.empty()) return ERROR_SUCCESS;
  std::error_code ec;
  fs::remove(layout.program(), ec);
  if (ec) {
    report(install, INSTALLMESSAGE_WARNING,
           L"Korvaset'in dosyası silinemedi: " + layout.program().wstring() + L": " +
               korvaset::win32::to_wide(ec.message()));
    return ERROR_SUCCESS;
  }
  fs::remove_all(layout.update(), ec);
  RemoveDirectoryW(layout.folder.c_str());
  return ERROR_SUCCESS;
}

// Deferred, on an uninstall with REMOVEUSERDATA=1: the folder the shell's web view keeps its data
// in, found the way the shell finds it.
extern "C" __declspec(dllexport) UINT __stdcall RemoveUserData(MSIHANDLE install) {
  using namespace korvaset;
  const auto folders = webview_env::user_folders();
  if (!folders) {
    report(install, INSTALLMESSAGE_WARNING,
           L"Kullanıcı verilerinin klasörü bulunamadı: " + win32::to_wide(folders.error().message));
    return ERROR_SUCCESS;
  }
  const auto data = folders->local_data / config::identity::identifier;
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (ec) {
    report(install, INSTALLMESSAGE_WARNING,
           L"Kullanıcı verileri silinemedi: " + data.wstring() + L": " +
               win32::to_wide(ec.message()));
  }
  return ERROR_SUCCESS;
}
