// The WebView2 web view of a window: environment (data folder, browser arguments) and
// controller are created asynchronously through the loader DLL; the window's policies, the
// top-frame scripts, the local asset origin and page-to-shell messages are attached once the
// web view exists.
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/url.hpp"
#include "framework/win32/webview2_abi.hpp"
#include "framework/win32/webview_host.hpp"

namespace korvaset::framework::win32 {

namespace {

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset(T* next = nullptr) {
    if (p) p->Release();
    p = next;
  }
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Strings the runtime hands out belong to the caller and are freed with CoTaskMemFree.
std::string take_string(LPWSTR raw) {
  std::string text = raw ? from_wide(raw) : std::string();
  CoTaskMemFree(raw);
  return text;
}

LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// IUnknown for an object of ours that implements one interface: reference counted, answering
// QueryInterface for IUnknown and that interface's identifier.
template <typename Iface>
class ComObject : public Iface {
 public:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// A handler with one Invoke(A, B).
template <typename Iface, typename A, typename B>
class Callback final : public ComObject<Iface> {
 public:
  Callback(const IID& iid, std::function<HRESULT(A, B)> fn)
      : ComObject<Iface>(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

 private:
  std::function<HRESULT(A, B)> fn_;
};

template <typename Iface, typename A, typename B>
Iface* make_callback(const IID& iid, std::function<HRESULT(A, B)> fn) {
  return new Callback<Iface, A, B>(iid, std::move(fn));
}

// Registers `fn` for an event through `add` (the source's add_… method); the source keeps its
// own reference to the handler for as long as it lives.
template <typename Handler, typename Add>
wv2::EventRegistrationToken subscribe(
    const IID& iid, Add&& add,
    std::function<HRESULT(typename Handler::sender_type, typename Handler::args_type)> fn) {
  wv2::EventRegistrationToken token{};
  auto* handler =
      make_callback<Handler, typename Handler::sender_type, typename Handler::args_type>(
          iid, std::move(fn));
  add(handler, &token);
  handler->Release();
  return token;
}

class Options final : public ComObject<wv2::ICoreWebView2EnvironmentOptions> {
 public:
  explicit Options(std::wstring args)
      : ComObject(wv2::iid_environment_options), args_(std::move(args)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return (*value = co_string(args_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    args_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return (*value = co_string(language_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return (*value = co_string(target_version_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  std::wstring args_, language_;
  // The oldest runtime whose interfaces this backend declares (download events need 1.0.902).
  std::wstring target_version_ = L"1.0.902.49";
};

// WebView2 runs document-created scripts in child frames as well; the shell's scripts belong
// to the top-level document only.
std::wstring top_frame_only(const std::string& script) {
  return to_wide("if (window === window.top) {\n" + script + "\n}");
}

// Page-to-shell calls travel as web messages {id, cmd, payload}; the answer comes back as
// {id, ok, value}. The page's side is this bridge.
constexpr const char* command_bridge = R"JS(
(() => {
  const wv = window.chrome && window.chrome.webview;
  if (!wv || window.__KV_INVOKE) return;
  let next = 1;
  const pending = new Map();
  wv.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m.id !== 'number' || !pending.has(m.id)) return;
    const { resolve, reject } = pending.get(m.id);
    pending.delete(m.id);
    m.ok ? resolve(m.value) : reject(m.value);
  });
  Object.defineProperty(window, '__KV_INVOKE', {
    value: (cmd, payload) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      wv.postMessage({ id, cmd, payload: payload === undefined ? {} : payload });
    }),
  });
})();
)JS";

std::string origin_of(const std::string& address) {
  auto url = base::parse_url(address);
  if (!url) return {};
  return url->origin();
}

class WebView2Host final : public WebViewHost {
 public:
  struct State {
    HWND hwnd = nullptr;
    WindowSpec spec;
    WebViewHooks hooks;
    bool alive = true;
    bool visible = true;
    ComPtr<wv2::ICoreWebView2Environment> environment;
    ComPtr<wv2::ICoreWebView2Controller> controller;
    ComPtr<wv2::ICoreWebView2> web_view;
  };

  explicit WebView2Host(std::shared_ptr<State> state) : state_(std::move(state)) {}

  ~WebView2Host() override {
    state_->alive = false;
    if (state_->controller) state_->controller->Close();
    state_->web_view.reset();
    state_->controller.reset();
    state_->environment.reset();
  }

  void resize(RECT bounds) override {
    if (state_->controller) state_->controller->put_Bounds(bounds);
  }

  void set_visible(bool visible) override {
    state_->visible = visible;
    if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
  }

  static HRESULT on_controller(const std::shared_ptr<State>& s, HRESULT result,
                               wv2::ICoreWebView2Controller* controller);

 private:
  std::shared_ptr<State> state_;
};

void attach_navigation(const std::shared_ptr<WebView2Host::State>& s) {
  auto* web_view = s->web_view.p;
  subscribe<wv2::ICoreWebView2NavigationStartingEventHandler>(
      wv2::iid_navigation_starting_handler,
      [web_view](auto* handler, auto* token) { web_view->add_NavigationStarting(handler, token); },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        auto url = base::parse_url(take_string(raw));
        // An address the parser refuses has no scheme to allow; it never loads.
        const bool allow = url && (!s->spec.on_navigation || s->spec.on_navigation(*url));
        if (!allow) args->put_Cancel(TRUE);
        return S_OK;
      });
  subscribe<wv2::ICoreWebView2NewWindowRequestedEventHandler>(
      wv2::iid_new_window_requested_handler,
      [web_view](auto* handler, auto* token) { web_view->add_NewWindowRequested(handler, token); },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        auto url = base::parse_url(take_string(raw));
        NewWindowAnswer answer = NewWindowAnswer::deny;
        if (url && s->spec.on_new_window) answer = s->spec.on_new_window(*url);
        // Handled without a new window: the runtime opens none of its own.
        if (answer == NewWindowAnswer::deny) args->put_Handled(TRUE);
        return S_OK;
      });
}

std::optional<std::filesystem::path> path_of(LPWSTR raw) {
  const std::string path = take_string(raw);
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(to_wide(path));
}

// Reports the end of an accepted download once, as finished with or without success.
void watch_download(const std::shared_ptr<WebView2Host::State>& s,
                    wv2::ICoreWebView2DownloadOperation* operation, std::string url) {
  auto reported = std::make_shared<bool>(false);
  subscribe<wv2::ICoreWebView2StateChangedEventHandler>(
      wv2::iid_state_changed_handler,
      [operation](auto* handler, auto* token) { operation->add_StateChanged(handler, token); },
      [s, url, reported](wv2::ICoreWebView2DownloadOperation* op, IUnknown*) {
        int state = wv2::download_state_in_progress;
        if (*reported || !op || FAILED(op->get_State(&state)) ||
            state == wv2::download_state_in_progress)
          return S_OK;
        *reported = true;
        if (!s->alive || !s->spec.on_download) return S_OK;
        DownloadEvent done;
        done.stage = DownloadEvent::Stage::finished;
        done.url = url;
        done.success = state == wv2::download_state_completed;
        LPWSTR raw = nullptr;
        op->get_ResultFilePath(&raw);
        done.path = path_of(raw);
        s->spec.on_download(done);
        return S_OK;
      });
}

void attach_downloads(const std::shared_ptr<WebView2Host::State>& s) {
  ComPtr<wv2::ICoreWebView2_4> web_view4;
  if (FAILED(s->web_view->QueryInterface(wv2::iid_core_webview2_4,
                                         reinterpret_cast<void**>(web_view4.put()))))
    return;  // a runtime without download events keeps its own download behaviour
  subscribe<wv2::ICoreWebView2DownloadStartingEventHandler>(
      wv2::iid_download_starting_handler,
      [&web_view4](auto* handler, auto* token) { web_view4->add_DownloadStarting(handler, token); },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2DownloadStartingEventArgs* args) {
        if (!s->spec.on_download) return S_OK;
        ComPtr<wv2::ICoreWebView2DownloadOperation> operation;
        args->get_DownloadOperation(operation.put());
        DownloadEvent event;
        event.stage = DownloadEvent::Stage::requested;
        if (operation) {
          LPWSTR raw_url = nullptr;
          operation->get_Uri(&raw_url);
          event.url = take_string(raw_url);
        }
        LPWSTR raw = nullptr;
        args->get_ResultFilePath(&raw);
        event.path = path_of(raw);
        if (!s->spec.on_download(event)) {
          args->put_Cancel(TRUE);
          return S_OK;
        }
        if (event.path) args->put_ResultFilePath(event.path->wstring().c_str());
        if (operation) watch_download(s, operation.p, event.url);
        return S_OK;
      });
}

void attach_local_origin(const std::shared_ptr<WebView2Host::State>& s) {
  const std::wstring filter = to_wide(std::string(local_origin_text) + "/*");
  s->web_view->AddWebResourceRequestedFilter(filter.c_str(), wv2::web_resource_context_all);
  auto* web_view = s->web_view.p;
  subscribe<wv2::ICoreWebView2WebResourceRequestedEventHandler>(
      wv2::iid_web_resource_requested_handler,
      [web_view](auto* handler, auto* token) {
        web_view->add_WebResourceRequested(handler, token);
      },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (!s->hooks.local_handler || !*s->hooks.local_handler || !s->environment) return S_OK;
        ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
        LPWSTR raw = nullptr;
        request->get_Uri(&raw);
        const LocalResponse answer = (*s->hooks.local_handler)(take_string(raw), local_origin_text);
        std::string headers;
        for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
        IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                          static_cast<UINT>(answer.body.size()));
        ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
        const std::wstring reason = answer.status == 200 ? L"OK" : L"";
        s->environment->CreateWebResourceResponse(body, answer.status, reason.c_str(),
                                                  to_wide(headers).c_str(), response.put());
        if (body) body->Release();
        if (response) args->put_Response(response.p);
        return S_OK;
      });
}

void attach_commands(const std::shared_ptr<WebView2Host::State>& s) {
  auto* web_view = s->web_view.p;
  subscribe<wv2::ICoreWebView2WebMessageReceivedEventHandler>(
      wv2::iid_web_message_received_handler,
      [web_view](auto* handler, auto* token) { web_view->add_WebMessageReceived(handler, token); },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (!s->hooks.command_endpoint || !*s->hooks.command_endpoint) return S_OK;
        LPWSTR raw_source = nullptr, raw_json = nullptr;
        args->get_Source(&raw_source);
        args->get_WebMessageAsJson(&raw_json);
        const std::string source = take_string(raw_source);
        const auto message = nlohmann::json::parse(take_string(raw_json), nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number() ||
            !message.contains("cmd") || !message["cmd"].is_string())
          return S_OK;
        CommandCaller caller;
        caller.window_label = s->spec.definition.label;
        // The runtime reports the sending document's address; page script cannot change it.
        if (auto origin = origin_of(source); !origin.empty() && origin != "null")
          caller.origin = origin;
        const std::string body = message.value("payload", nlohmann::json::object()).dump();
        // The answer may come later and from any thread; the web view is called on the
        // main thread only, and not at all once the window is gone.
        const nlohmann::json id = message["id"];
        (*s->hooks.command_endpoint)(
            message["cmd"].get<std::string>(), caller,
            [body]() -> Result<std::string> { return body; },
            [s, id](CommandResult result) {
              const nlohmann::json reply{{"id", id}, {"ok", result.ok}, {"value", result.value}};
              s->hooks.post([s, text = to_wide(reply.dump())] {
                if (s->alive && s->web_view) s->web_view->PostWebMessageAsJson(text.c_str());
              });
            });
        return S_OK;
      });
}

HRESULT WebView2Host::on_controller(const std::shared_ptr<State>& s, HRESULT result,
                                    wv2::ICoreWebView2Controller* controller) {
  if (!s->alive || FAILED(result) || !controller) return S_OK;
  controller->AddRef();
  s->controller.reset(controller);
  if (FAILED(controller->get_CoreWebView2(s->web_view.put())) || !s->web_view) return S_OK;

  const auto& d = s->spec.definition;
  ComPtr<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(s->web_view->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(d.javascript_disabled ? FALSE : TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(d.zoom_hotkeys_enabled ? TRUE : FALSE);
    // Developer tools stay off in the shipped program.
    settings->put_AreDevToolsEnabled(FALSE);
  }
  for (const auto& script : s->spec.main_frame_scripts)
    s->web_view->AddScriptToExecuteOnDocumentCreated(top_frame_only(script).c_str(), nullptr);
  s->web_view->AddScriptToExecuteOnDocumentCreated(to_wide(command_bridge).c_str(), nullptr);
  attach_navigation(s);
  attach_downloads(s);
  attach_local_origin(s);
  attach_commands(s);

  RECT bounds{};
  GetClientRect(s->hwnd, &bounds);
  controller->put_Bounds(bounds);
  controller->put_IsVisible(s->visible ? TRUE : FALSE);

  std::string start = d.url;
  if (auto base = base::parse_url(s->spec.local_origin + "/")) {
    if (auto resolved = base::parse_url(d.url, &*base)) start = resolved->href();
  }
  s->web_view->Navigate(to_wide(start).c_str());
  return S_OK;
}

}  // namespace

Result<std::unique_ptr<WebViewHost>> start_web_view(HWND hwnd, const WindowSpec& spec,
                                                    WebViewHooks hooks) {
  auto create = library_function<wv2::CreateEnvironmentWithOptions>(
      webview_loader(), "CreateCoreWebView2EnvironmentWithOptions");
  if (!create) return fail("the WebView2 loader has no CreateCoreWebView2EnvironmentWithOptions");

  auto state = std::make_shared<WebView2Host::State>();
  state->hwnd = hwnd;
  state->spec = spec;
  state->hooks = hooks;

  auto* on_environment =
      make_callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    wv2::ICoreWebView2Environment*>(
          wv2::iid_environment_completed,
          [state](HRESULT result, wv2::ICoreWebView2Environment* env) -> HRESULT {
            if (!state->alive || FAILED(result) || !env) return S_OK;
            env->AddRef();
            state->environment.reset(env);
            auto* on_controller =
                make_callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                              HRESULT, wv2::ICoreWebView2Controller*>(
                    wv2::iid_controller_completed,
                    [state](HRESULT r, wv2::ICoreWebView2Controller* c) {
                      return WebView2Host::on_controller(state, r, c);
                    });
            env->CreateCoreWebView2Controller(state->hwnd, on_controller);
            on_controller->Release();
            return S_OK;
          });
  auto* options = new Options(to_wide(spec.environment.browser_args));
  const std::wstring data_dir = spec.environment.data_dir.wstring();
  const HRESULT hr =
      create(nullptr, data_dir.empty() ? nullptr : data_dir.c_str(), options, on_environment);
  options->Release();
  on_environment->Release();
  if (FAILED(hr))
    return fail("failed to create the web view environment: " +
                system_message(static_cast<DWORD>(hr)));
  return std::make_unique<WebView2Host>(std::move(state));
}

}  // namespace korvaset::framework::win32
