// Custom actions of Korvaset's MSI (korvaset_msi_actions.dll, stored in the package's Binary
// table): waiting for a running Korvaset to end before files are replaced, and deleting the web
// view data on an uninstall that asks for it. Messages go through the installer session, so they
// appear or not as msiexec's UI level decides (/quiet shows none, /passive and /qb+ do).
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <msi.h>
#include <msiquery.h>

#include <cstdlib>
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

}  // namespace

// Immediate, before InstallValidate: nothing has been changed yet when it gives up.
extern "C" __declspec(dllexport) UINT __stdcall WaitForShell(MSIHANDLE install) {
  const std::wstring folder = property(install, L"INSTALLDIR");
  if (folder.empty()) return ERROR_SUCCESS;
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
