// Custom actions of Korvaset's MSI (korvaset_msi_actions.dll, stored in the package's Binary
// table): saying where to get the WebView2 runtime when none is installed, waiting for a running
// Korvaset to end before files are replaced, and deleting the web view data on an uninstall that
// asks for it. Messages go through the installer session, so they appear or not as msiexec's UI
// level decides (/quiet shows none, /passive and /qb+ do), and always reach its log.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <msi.h>
#include <msiquery.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/identity.hpp"
#include "base/system_win32.hpp"
#include "webview_env/environment.hpp"

namespace {

constexpr DWORD kDefaultWaitSeconds = 30;
constexpr DWORD kPollMilliseconds = 250;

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
