// The way to the WebView2 runtime. WebView2Loader.dll beside the program, when it is there, is
// asked through its two documented entry points. Otherwise the program is its own loader: it
// finds the installed Evergreen runtime from the runtime's registration with its updater, loads
// the runtime's client library and calls the library's environment entry point, as the loader
// does.
#include <array>
#include <cwchar>
#include <filesystem>
#include <optional>

#include "base/system_win32.hpp"
#include "framework/win32/webview2_loader.hpp"

namespace korvaset::framework::win32 {

namespace {

using namespace korvaset::win32;

// The Evergreen runtime's stable channel, as its updater registers it.
constexpr const wchar_t* client_key =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* client_state_key =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The client library inside the runtime's version folder, for this program's architecture.
constexpr const wchar_t* client_library = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// The oldest runtime the loader accepts.
constexpr std::array<unsigned long, 4> minimum_version{86, 0, 616, 0};

// (check for a browser already running on the same data folder, runtime kind, data folder,
// options, completion handler); kind 0 is an installed runtime, as opposed to a fixed folder.
using CreateWebViewEnvironmentWithOptionsInternal = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_kind, PCWSTR user_data_folder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
constexpr int installed_runtime = 0;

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

std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key, REGSAM view,
                                          const wchar_t* name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(MAX_PATH, L'\0');
  std::optional<std::wstring> result;
  for (;;) {
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (status == ERROR_MORE_DATA) {
      text.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (status == ERROR_SUCCESS) {
      text.resize(std::wcslen(text.c_str()));
      result = text;
    }
    break;
  }
  RegCloseKey(opened);
  return result;
}

// "120.0.2210.91" as four numbers; anything else is no version.
std::optional<std::array<unsigned long, 4>> parse_version(const std::wstring& text) {
  std::array<unsigned long, 4> parts{};
  const wchar_t* at = text.c_str();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (*at < L'0' || *at > L'9') return std::nullopt;
    wchar_t* end = nullptr;
    parts[i] = std::wcstoul(at, &end, 10);
    if (i + 1 < parts.size() ? *end != L'.' : *end != L'\0') return std::nullopt;
    at = end + 1;
  }
  return parts;
}

struct InstalledRuntime {
  std::string version;
  std::filesystem::path library;  // the client library
};

// The runtime one registration names: per machine (in the 32-bit or the 64-bit view of the
// registry) or per user. Its version ("pv") must be set, not "0.0.0.0" and not older than the
// loader's minimum; the version's folder is the registration's "location" followed by the
// version, or else the folder the runtime's state key names ("EBWebView"); the client library
// must be in it.
std::optional<InstalledRuntime> registered_runtime(HKEY root, REGSAM view) {
  const auto text = registry_text(root, client_key, view, L"pv");
  if (!text) return std::nullopt;
  const auto version = parse_version(*text);
  if (!version || *version == std::array<unsigned long, 4>{} || *version < minimum_version)
    return std::nullopt;
  std::filesystem::path folder;
  if (auto location = registry_text(root, client_key, view, L"location");
      location && !location->empty())
    folder = std::filesystem::path(*location) / *text;
  else if (auto state = registry_text(root, client_state_key, view, L"EBWebView"))
    folder = *state;
  else
    return std::nullopt;
  const auto library = folder / client_library;
  const DWORD attributes = GetFileAttributesW(library.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return InstalledRuntime{from_wide(*text), library};
}

// Per machine first, then per user; the first registration with a usable runtime counts.
std::optional<InstalledRuntime> installed_runtime_found() {
  const std::pair<HKEY, REGSAM> registrations[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
      {HKEY_CURRENT_USER, 0},
  };
  for (const auto& [root, view] : registrations)
    if (auto runtime = registered_runtime(root, view)) return runtime;
  return std::nullopt;
}

}  // namespace

Result<std::string> webview2_browser_version() {
  if (HMODULE loader = loader_beside_program()) {
    auto get_version = library_function<wv2::GetAvailableCoreWebView2BrowserVersionString>(
        loader, "GetAvailableCoreWebView2BrowserVersionString");
    if (!get_version) return fail("the WebView2 loader beside the program has no version query");
    LPWSTR version = nullptr;
    const HRESULT hr = get_version(nullptr, &version);
    std::string text = SUCCEEDED(hr) && version ? from_wide(version) : std::string();
    CoTaskMemFree(version);
    if (FAILED(hr)) return fail(system_message(static_cast<DWORD>(hr)));
    if (text.empty()) return fail("the WebView2 loader reports no runtime version");
    return text;
  }
  auto runtime = installed_runtime_found();
  if (!runtime) return fail("no WebView2 runtime is installed");
  return runtime->version;
}

HRESULT create_webview2_environment(
    const wchar_t* user_data_folder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  if (HMODULE loader = loader_beside_program()) {
    auto create = library_function<wv2::CreateCoreWebView2EnvironmentWithOptions>(
        loader, "CreateCoreWebView2EnvironmentWithOptions");
    if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return create(nullptr, user_data_folder, options, handler);
  }
  auto runtime = installed_runtime_found();
  if (!runtime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Its own folder first for the libraries it needs; it stays loaded for the process.
  HMODULE library =
      LoadLibraryExW(runtime->library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) return HRESULT_FROM_WIN32(GetLastError());
  auto create = library_function<CreateWebViewEnvironmentWithOptionsInternal>(
      library, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return create(true, installed_runtime, user_data_folder, options, handler);
}

}  // namespace korvaset::framework::win32
