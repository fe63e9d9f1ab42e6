// WebView2Loader.dll beside the program: the runtime's own loader, reached through its two
// documented entry points.
#include <filesystem>

#include "base/system_win32.hpp"
#include "framework/win32/webview2_loader.hpp"

namespace korvaset::framework::win32 {

namespace {

using namespace korvaset::win32;

std::filesystem::path program_folder() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return {};
    if (n < exe.size()) {
      exe.resize(n);
      return std::filesystem::path(exe).parent_path();
    }
    exe.resize(exe.size() * 2);
  }
}

// The loader DLL beside the program, or nullptr when it is not there.
HMODULE loader_beside_program() {
  static HMODULE loader = [] {
    const auto folder = program_folder();
    if (folder.empty()) return static_cast<HMODULE>(nullptr);
    const auto dll = folder / L"WebView2Loader.dll";
    // Only the copy beside the program: the search path must not pick up a stranger's DLL.
    return LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }();
  return loader;
}

}  // namespace

Result<std::string> webview2_browser_version() {
  auto get_version = library_function<wv2::GetAvailableCoreWebView2BrowserVersionString>(
      loader_beside_program(), "GetAvailableCoreWebView2BrowserVersionString");
  if (!get_version) return fail("no WebView2 loader beside the program");
  LPWSTR version = nullptr;
  const HRESULT hr = get_version(nullptr, &version);
  std::string text = SUCCEEDED(hr) && version ? from_wide(version) : std::string();
  CoTaskMemFree(version);
  if (FAILED(hr)) return fail(system_message(static_cast<DWORD>(hr)));
  if (text.empty()) return fail("the WebView2 loader reports no runtime version");
  return text;
}

HRESULT create_webview2_environment(
    const wchar_t* user_data_folder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  auto create = library_function<wv2::CreateCoreWebView2EnvironmentWithOptions>(
      loader_beside_program(), "CreateCoreWebView2EnvironmentWithOptions");
  if (!create) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return create(nullptr, user_data_folder, options, handler);
}

}  // namespace korvaset::framework::win32
