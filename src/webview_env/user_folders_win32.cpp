// The current user's local application data folder (FOLDERID_LocalAppData), which holds the
// web view's data and cache alike.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <knownfolders.h>
#include <shlobj.h>

#include "base/system_win32.hpp"
#include "webview_env/environment.hpp"

namespace korvaset::webview_env {

Result<UserFolders> user_folders() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  std::wstring path = SUCCEEDED(hr) && raw ? std::wstring(raw) : std::wstring();
  CoTaskMemFree(raw);
  if (FAILED(hr) || path.empty())
    return fail("the local application data folder cannot be determined: " +
                win32::system_message(static_cast<DWORD>(hr)));
  std::filesystem::path folder(path);
  return UserFolders{folder, folder};
}

}  // namespace korvaset::webview_env
