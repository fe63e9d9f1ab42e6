// The stand-in's entry points: the two functions of WebView2Loader.dll, and the environment
// entry of the runtime's client library (EmbeddedBrowserWebView.dll) that a loader calls. The
// same DLL serves as either file; the SDK header declares the first two, so their shape is the
// SDK's.
#include <regex>

#include "objects.hpp"

namespace standin {

namespace {

// Every getter of the options must answer, with a null out-pointer refused rather than used.
json read_options(IUnknown* unknown, HRESULT* verdict) {
  // Collects what the options answer for the call record. Most failings are only noted as
  // violations; a missing interface or an unusable browser version also changes the verdict and so
  // refuses the creation.
  json seen = json::object();
  *verdict = S_OK;
  // Absent options are accepted: the record shows an empty object, and no version is demanded.
  if (!unknown) return seen;
  ICoreWebView2EnvironmentOptions* options = nullptr;
  // The query hands back a reference of its own, released once the last getter has been called.
  if (FAILED(IUnknown_QueryInterface(unknown, IID_ICoreWebView2EnvironmentOptions,
                                     reinterpret_cast<void**>(&options)))) {
    violation("the environment options do not answer for ICoreWebView2EnvironmentOptions");
    *verdict = E_NOINTERFACE;
    return seen;
  }
  using Getter = HRESULT(STDMETHODCALLTYPE*)(ICoreWebView2EnvironmentOptions*, LPWSTR*);
  const std::pair<const char*, Getter> strings[] = {
      {"AdditionalBrowserArguments", options->lpVtbl->get_AdditionalBrowserArguments},
      {"Language", options->lpVtbl->get_Language},
      {"TargetCompatibleBrowserVersion", options->lpVtbl->get_TargetCompatibleBrowserVersion},
  };
  for (const auto& [name, get] : strings) {
    // Starts null, so a getter that fails without writing is recorded as null and the free below
    // does nothing.
    LPWSTR value = nullptr;
    const HRESULT hr = get(options, &value);
    if (FAILED(hr)) violation(std::string("options getter ") + name + " failed");
    seen[name] = value ? json(utf8(value)) : json(nullptr);
    CoTaskMemFree(value);
    // A second call with no place to write; anything but E_POINTER is a violation, though it does
    // not change the verdict.
    if (get(options, nullptr) != E_POINTER)
      violation(std::string("options getter ") + name + " accepts a null out-pointer");
  }
  BOOL sso = TRUE;
  if (FAILED(options->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &sso)))
    violation("options getter AllowSingleSignOnUsingOSPrimaryAccount failed");
  seen["AllowSingleSignOnUsingOSPrimaryAccount"] = sso != FALSE;
  if (options->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, nullptr) != E_POINTER)
    violation("options getter AllowSingleSignOnUsingOSPrimaryAccount accepts a null out-pointer");
  IUnknown_Release(options);

  // A browser version ("120.0.2210.91"), never null: the runtime refuses the creation else.
  static const std::regex browser_version(R"((\d+)\.\d+\.\d+\.\d+)");
  std::smatch m;
  const std::string target = seen["TargetCompatibleBrowserVersion"].is_string()
                                 ? seen["TargetCompatibleBrowserVersion"].get<std::string>()
                                 : std::string();
  if (!std::regex_match(target, m, browser_version) || std::stoi(m[1]) < 86) {
    violation("TargetCompatibleBrowserVersion is not a browser version: " +
              seen["TargetCompatibleBrowserVersion"].dump());
    *verdict = E_INVALIDARG;
  }
  return seen;
}

}  // namespace

// Both entry points end here. Checks that fail are answered by the return value and the handler is
// never invoked; after S_OK the outcome reaches the shell through the handler alone.
HRESULT create_environment(const char* entry_point, PCWSTR user_data_folder, IUnknown* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  json call{{"call", entry_point},
            {"user_data_folder", user_data_folder ? json(utf8(user_data_folder)) : json(nullptr)},
            {"sta", is_single_threaded_apartment()},
            {"process", GetCurrentProcessId()}};
  // Refused calls are recorded before they return, so a test sees the attempt too.
  if (!handler) {
    record(call);
    return E_POINTER;
  }
  if (!call["sta"].get<bool>()) {
    record(call);
    violation(std::string(entry_point) + " called on a thread without a single-threaded apartment");
    return CO_E_NOTINITIALIZED;
  }
  // Reached only with a handler and on a single-threaded apartment, so a refused call does not set
  // the UI thread or start the control.
  set_ui_thread();
  start_control();
  HRESULT verdict = S_OK;
  call["options"] = read_options(options, &verdict);
  // Written after the options are read, so that they are part of it, and before the verdict is
  // acted on, so that a refusal is still logged.
  record(call);
  if (FAILED(verdict)) return verdict;
  // Fails the call itself. The "environment" fault below is the other case: the call succeeds and
  // the handler is later given E_FAIL with no environment.
  if (fault("environment-sync")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

  // The handler runs later, from the message loop of this thread, never within this call.
  handler->lpVtbl->AddRef(handler);
  post([handler] {
    if (fault("environment")) {
      handler->lpVtbl->Invoke(handler, E_FAIL, nullptr);
    } else {
      Object* env = new_environment();
      handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Environment>(env));
      // Drops the creator's reference once the handler has returned; a shell that wants to keep
      // the environment must have added its own by then.
      release(env);
    }
    // Balances the AddRef made before posting, on the failure path as well.
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

}  // namespace standin

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  // A named folder is noted as a violation, but the creation goes on. Null and the empty string
  // both mean none was named.
  if (browserExecutableFolder && *browserExecutableFolder)
    standin::violation("the shell names a browser folder of its own");
  // The cast works because every COM interface begins with the methods of IUnknown; read_options
  // queries for the options interface again.
  return standin::create_environment("CreateCoreWebView2EnvironmentWithOptions", userDataFolder,
                                     reinterpret_cast<IUnknown*>(environmentOptions),
                                     environmentCreatedHandler);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder,
                                                 LPWSTR* versionInfo) {
  standin::record(
      {{"call", "GetAvailableCoreWebView2BrowserVersionString"},
       {"folder", browserExecutableFolder ? standin::json(standin::utf8(browserExecutableFolder))
                                          : standin::json(nullptr)}});
  if (!versionInfo) return E_POINTER;
  const std::string version = standin::setting("KORVASET_STANDIN_VERSION");
  // Without a configured version this behaves as if no runtime were installed: a null string and
  // the file-not-found error.
  if (version.empty()) {
    *versionInfo = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *versionInfo = standin::co_string(version);
  return S_OK;
}

// The client library's entry, as loaders call it: (check for a running browser of the same
// data folder, runtime kind 0 = installed, data folder, options, completion handler).
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // These two arguments are not passed on to create_environment, so they get a record of their
  // own, ahead of the one for the call itself.
  standin::record({{"call", "CreateWebViewEnvironmentWithOptionsInternal.arguments"},
                   {"check_running_instance", checkRunningInstance},
                   {"runtime_type", runtimeType}});
  return standin::create_environment("CreateWebViewEnvironmentWithOptionsInternal", userDataFolder,
                                     options, handler);
}

}  // extern "C"
