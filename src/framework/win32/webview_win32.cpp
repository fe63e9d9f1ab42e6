// The WebView2 web view of a window. The environment (data folder, browser arguments) and the
// controller are created asynchronously by the runtime; creation waits for them on the message
// loop, so a runtime that cannot start fails the window's creation like any other error. The
// window's policies, the top-frame scripts, the local asset origin and page-to-shell messages
// are attached before the first page is asked for. The runtime's process failures are reported
// to the shell, which decides; a web view whose browser process ended is replaced by a new one
// when the shell loads a page into it.
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/url.hpp"
#include "framework/responsiveness.hpp"
#include "framework/win32/webview2_abi.hpp"
#include "framework/win32/webview2_loader.hpp"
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
  // Keeps a reference of our own to an object we were handed but do not own.
  void share(T* next) {
    if (next) next->AddRef();
    reset(next);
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

// An unset string property answers null, as the runtime's own options object does.
HRESULT give_string(const std::optional<std::wstring>& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!text) return S_OK;
  const std::size_t bytes = (text->size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text->c_str(), bytes);
  return S_OK;
}

std::string describe(HRESULT hr) {
  return system_message(static_cast<DWORD>(hr));
}

// IUnknown for an object of ours that implements one interface: reference counted, answering
// QueryInterface for IUnknown and that interface's identifier.
template <typename Interface>
class ComObject : public Interface {
 public:
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv2::iid_of<Interface>)) {
      *out = static_cast<Interface*>(this);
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
  std::atomic<ULONG> refs_{1};
};

// A handler with one Invoke(A, B).
template <typename Interface, typename A, typename B>
class Callback final : public ComObject<Interface> {
 public:
  explicit Callback(std::function<HRESULT(A, B)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

 private:
  std::function<HRESULT(A, B)> fn_;
};

template <typename Interface, typename A, typename B>
Interface* make_callback(std::function<HRESULT(A, B)> fn) {
  return new Callback<Interface, A, B>(std::move(fn));
}

// Registers `fn` for an event through `add` (the source's add_… method); the source keeps its
// own reference to the handler until it is removed with the token or the source goes.
template <typename Handler, typename Add>
HRESULT subscribe(
    Add&& add,
    std::function<HRESULT(typename Handler::sender_type, typename Handler::args_type)> fn,
    wv2::EventRegistrationToken* kept = nullptr) {
  wv2::EventRegistrationToken token{};
  auto* handler =
      make_callback<Handler, typename Handler::sender_type, typename Handler::args_type>(
          std::move(fn));
  const HRESULT hr = add(handler, &token);
  handler->Release();
  if (kept && SUCCEEDED(hr)) *kept = token;
  return hr;
}

class Options final : public ComObject<wv2::ICoreWebView2EnvironmentOptions> {
 public:
  explicit Options(std::wstring args) : args_(std::move(args)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return give_string(args_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    args_ = value ? std::optional<std::wstring>(value) : std::nullopt;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return give_string(language_, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? std::optional<std::wstring>(value) : std::nullopt;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give_string(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    // Never null: the runtime refuses to start without a version to be compatible with.
    target_version_ = value ? value : wv2::target_browser_version;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  std::optional<std::wstring> args_, language_;
  std::wstring target_version_ = wv2::target_browser_version;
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

constexpr const char* malformed_message_text = "malformed command message";

std::string origin_of(const std::string& address) {
  auto url = base::parse_url(address);
  if (!url) return {};
  return url->origin();
}

class WebView2Host final : public WebViewHost {
 public:
  enum class Phase { creating, ready, failed };

  struct State {
    HWND hwnd = nullptr;
    WindowSpec spec;
    WebViewHooks hooks;
    bool alive = true;
    bool visible = true;
    Phase phase = Phase::creating;
    std::string failure;  // why creation failed
    int scripts_pending = 0;
    // The first page asked for: the start page, or what a new web view takes over.
    std::string first_address;
    // The runtime's browser process ended: the web view is closed and takes no more calls.
    bool engine_gone = false;
    // The registration of the top-level load watch, taken back when the web view goes.
    std::optional<wv2::EventRegistrationToken> completion_watch;
    // Counts the top-level documents lost with their process, so that an answer to a page
    // command never reaches the document loaded after the one that asked.
    int document = 0;
    // The shell's own check that the page answers; a new web view starts it afresh.
    ResponsivenessProbe probe;
    ComPtr<wv2::ICoreWebView2Environment> environment;
    ComPtr<wv2::ICoreWebView2Controller> controller;
    ComPtr<wv2::ICoreWebView2> web_view;
  };

  explicit WebView2Host(std::shared_ptr<State> state) : state_(std::move(state)) {}

  ~WebView2Host() override { close(*state_); }

  static void close(State& s) {
    s.alive = false;
    if (s.completion_watch && s.web_view && !s.engine_gone)
      s.web_view->remove_NavigationCompleted(*s.completion_watch);
    s.completion_watch.reset();
    if (s.controller) s.controller->Close();
    s.web_view.reset();
    s.controller.reset();
    s.environment.reset();
  }

  void resize(RECT bounds) override {
    if (state_->controller) state_->controller->put_Bounds(bounds);
  }

  void set_visible(bool visible) override {
    state_->visible = visible;
    if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
  }

  void focus() override {
    if (state_->controller)
      state_->controller->MoveFocus(wv2::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void parent_moved() override {
    if (state_->controller) state_->controller->NotifyParentWindowPositionChanged();
  }

  Result<void> load_page(const std::string& address) override;
  void end_content() override;
  void check_responsiveness() override;

 private:
  // A new web view in place of the old one, asking for `address` (the start page when empty).
  Result<void> renew(const std::string& address);

  std::shared_ptr<State> state_;
};

using State = WebView2Host::State;
using Phase = WebView2Host::Phase;

void fail_creation(State& s, std::string why) {
  if (s.phase != Phase::creating) return;
  s.phase = Phase::failed;
  s.failure = std::move(why);
}

void attach_navigation(const std::shared_ptr<State>& s) {
  auto* web_view = s->web_view.p;
  subscribe<wv2::ICoreWebView2NavigationStartingEventHandler>(
      [web_view](auto* handler, auto* token) {
        return web_view->add_NavigationStarting(handler, token);
      },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        auto url = base::parse_url(take_string(raw));
        // An address the parser refuses has no scheme to allow; it never loads.
        const bool allow = url && (!s->spec.on_navigation || s->spec.on_navigation(*url));
        if (!allow) args->put_Cancel(TRUE);
        return S_OK;
      });
  // Raised for top-level documents only (frames have an event of their own), once each load
  // has ended either way.
  wv2::EventRegistrationToken completion{};
  const HRESULT watched = subscribe<wv2::ICoreWebView2NavigationCompletedEventHandler>(
      [web_view](auto* handler, auto* token) {
        return web_view->add_NavigationCompleted(handler, token);
      },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        auto status = wv2::COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        args->get_IsSuccess(&success);
        args->get_WebErrorStatus(&status);
        // A cancelled navigation (refused by the navigation policy, or replaced by a later one
        // before it ended) leaves the window showing what it showed; the one that replaced it
        // ends with an event of its own. Any other failure shows the runtime's error page.
        if (!success && status == wv2::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED)
          return S_OK;
        if (s->alive && s->hooks.page_loaded) s->hooks.page_loaded();
        return S_OK;
      },
      &completion);
  if (SUCCEEDED(watched)) s->completion_watch = completion;
  subscribe<wv2::ICoreWebView2NewWindowRequestedEventHandler>(
      [web_view](auto* handler, auto* token) {
        return web_view->add_NewWindowRequested(handler, token);
      },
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

// Reports the end of an accepted download once: completed, or interrupted for good. A download
// the user paused is interrupted too, but may still be resumed and complete later.
void watch_download(const std::shared_ptr<State>& s, wv2::ICoreWebView2DownloadOperation* operation,
                    std::string url) {
  auto reported = std::make_shared<bool>(false);
  subscribe<wv2::ICoreWebView2StateChangedEventHandler>(
      [operation](auto* handler, auto* token) {
        return operation->add_StateChanged(handler, token);
      },
      [s, url, reported](wv2::ICoreWebView2DownloadOperation* op, IUnknown*) {
        auto state = wv2::COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        if (*reported || !op || FAILED(op->get_State(&state)) ||
            state == wv2::COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS)
          return S_OK;
        if (state == wv2::COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
          auto reason = wv2::COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
          if (SUCCEEDED(op->get_InterruptReason(&reason)) &&
              reason == wv2::COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_PAUSED)
            return S_OK;
        }
        *reported = true;
        if (!s->alive || !s->spec.on_download) return S_OK;
        DownloadEvent done;
        done.stage = DownloadEvent::Stage::finished;
        done.url = url;
        done.success = state == wv2::COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
        LPWSTR raw = nullptr;
        op->get_ResultFilePath(&raw);
        done.path = path_of(raw);
        s->spec.on_download(done);
        return S_OK;
      });
}

void attach_downloads(const std::shared_ptr<State>& s) {
  ComPtr<wv2::ICoreWebView2_4> web_view4;
  if (FAILED(s->web_view->QueryInterface(wv2::iid_of<wv2::ICoreWebView2_4>,
                                         reinterpret_cast<void**>(web_view4.put()))))
    return;  // a runtime without download events keeps its own download behaviour
  subscribe<wv2::ICoreWebView2DownloadStartingEventHandler>(
      [&web_view4](auto* handler, auto* token) {
        return web_view4->add_DownloadStarting(handler, token);
      },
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

bool is_local_address(const std::string& address) {
  const std::string origin(local_origin_text);
  return address.size() >= origin.size() && address.compare(0, origin.size(), origin) == 0 &&
         (address.size() == origin.size() || address[origin.size()] == '/');
}

// Every request for the local origin is answered from the embedded files, so no document under
// that trusted origin can come from a program listening on the loopback address. Runtimes with
// the filter for every request source (frames of other origins, workers) get it; older ones
// have a filter that misses frames of other origins, so there a frame may not navigate to the
// local origin at all. Top-level documents are always covered, and only they reach the shell.
HRESULT attach_local_origin(const std::shared_ptr<State>& s) {
  const std::wstring filter = to_wide(std::string(local_origin_text) + "/*");
  ComPtr<wv2::ICoreWebView2_22> web_view22;
  HRESULT hr;
  if (SUCCEEDED(s->web_view->QueryInterface(wv2::iid_of<wv2::ICoreWebView2_22>,
                                            reinterpret_cast<void**>(web_view22.put())))) {
    hr = web_view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
        filter.c_str(), wv2::COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
        wv2::COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
  } else {
    hr = s->web_view->AddWebResourceRequestedFilter(filter.c_str(),
                                                    wv2::COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    auto* web_view = s->web_view.p;
    if (SUCCEEDED(hr))
      hr = subscribe<wv2::ICoreWebView2NavigationStartingEventHandler>(
          [web_view](auto* handler, auto* token) {
            return web_view->add_FrameNavigationStarting(handler, token);
          },
          [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR raw = nullptr;
            args->get_Uri(&raw);
            if (is_local_address(take_string(raw))) args->put_Cancel(TRUE);
            return S_OK;
          });
  }
  if (FAILED(hr)) return hr;

  auto* web_view = s->web_view.p;
  return subscribe<wv2::ICoreWebView2WebResourceRequestedEventHandler>(
      [web_view](auto* handler, auto* token) {
        return web_view->add_WebResourceRequested(handler, token);
      },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (!s->hooks.local_handler || !*s->hooks.local_handler || !s->environment) return S_OK;
        ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
        LPWSTR raw = nullptr;
        request->get_Uri(&raw);
        const std::string address = take_string(raw);
        if (!is_local_address(address)) return S_OK;
        const LocalResponse answer = (*s->hooks.local_handler)(address, local_origin_text);
        std::string headers;
        for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
        ComPtr<IStream> body;
        body.reset(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                     static_cast<UINT>(answer.body.size())));
        ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
        const std::wstring reason = answer.status == 200 ? L"OK" : L"Internal Server Error";
        s->environment->CreateWebResourceResponse(body.p, answer.status, reason.c_str(),
                                                  to_wide(headers).c_str(), response.put());
        if (response) args->put_Response(response.p);
        return S_OK;
      });
}

// Answers one page message of document number `document`; `id` is null when the message
// carried none we could read.
void reply(const std::shared_ptr<State>& s, int document, nlohmann::json id,
           const CommandResult& result) {
  const nlohmann::json answer{{"id", std::move(id)}, {"ok", result.ok}, {"value", result.value}};
  s->hooks.post([s, document, text = to_wide(answer.dump())] {
    if (s->alive && s->web_view && !s->engine_gone && s->document == document)
      s->web_view->PostWebMessageAsJson(text.c_str());
  });
}

void attach_commands(const std::shared_ptr<State>& s) {
  auto* web_view = s->web_view.p;
  subscribe<wv2::ICoreWebView2WebMessageReceivedEventHandler>(
      [web_view](auto* handler, auto* token) {
        return web_view->add_WebMessageReceived(handler, token);
      },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR raw_source = nullptr, raw_json = nullptr;
        args->get_Source(&raw_source);
        args->get_WebMessageAsJson(&raw_json);
        const std::string source = take_string(raw_source);
        const auto message = nlohmann::json::parse(take_string(raw_json), nullptr, false);
        nlohmann::json id = nullptr;
        if (message.is_object() && message.contains("id") && message["id"].is_number())
          id = message["id"];
        const int document = s->document;
        if (id.is_null() || !message.contains("cmd") || !message["cmd"].is_string()) {
          reply(s, document, id, {false, malformed_message_text});
          return S_OK;
        }
        if (!s->hooks.command_endpoint || !*s->hooks.command_endpoint) return S_OK;
        CommandCaller caller;
        caller.window_label = s->spec.definition.label;
        // The runtime reports the sending document's address; page script cannot change it.
        if (auto origin = origin_of(source); !origin.empty() && origin != "null")
          caller.origin = origin;
        const std::string body = message.value("payload", nlohmann::json::object()).dump();
        // The answer may come later and from any thread; the web view is called on the
        // main thread only, and not at all once the window is gone.
        (*s->hooks.command_endpoint)(
            message["cmd"].get<std::string>(), caller,
            [body]() -> Result<std::string> {
              if (body.size() > max_command_body) return fail("command body too large");
              return body;
            },
            [s, document, id](CommandResult result) { reply(s, document, id, result); });
        return S_OK;
      });
}

std::string source_of(const State& s) {
  if (!s.web_view || s.engine_gone) return {};
  LPWSTR raw = nullptr;
  if (FAILED(s.web_view->get_Source(&raw))) return {};
  return take_string(raw);
}

// What each kind of process failure is to the shell. The main frame's renderer ending leaves
// the runtime's error page; a sub-frame's renderer, the GPU and utility processes are replaced
// by the runtime and the page stays; the browser process takes the web view with it.
struct Failure {
  ContentEvent::Kind kind;
  const char* detail;
};

Failure failure_of(wv2::COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  using K = ContentEvent::Kind;
  switch (kind) {
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return {K::engine_ended, "browser process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return {K::ended, "render process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return {K::unresponsive, "render process unresponsive"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      return {K::helper_ended, "frame render process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED:
      return {K::helper_ended, "utility process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED:
      return {K::helper_ended, "sandbox helper process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
      return {K::helper_ended, "gpu process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED:
      return {K::helper_ended, "plugin process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED:
      return {K::helper_ended, "plugin broker process exited"};
    case wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED:
      break;
  }
  return {K::helper_ended, "unknown process exited"};
}

// Hands an event to the shell later, from the message loop: never from inside the runtime's
// own event, and never for a web view that has been replaced meanwhile.
void report(const std::shared_ptr<State>& s, ContentEvent event) {
  s->hooks.post([s, event = std::move(event)] {
    if (s->alive && s->hooks.report) s->hooks.report(event);
  });
}

void attach_process_failures(const std::shared_ptr<State>& s) {
  auto* web_view = s->web_view.p;
  subscribe<wv2::ICoreWebView2ProcessFailedEventHandler>(
      [web_view](auto* handler, auto* token) {
        return web_view->add_ProcessFailed(handler, token);
      },
      [s](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
        auto kind = wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        const Failure failure = failure_of(kind);
        ContentEvent event{failure.kind, source_of(*s), failure.detail};
        switch (failure.kind) {
          case ContentEvent::Kind::engine_ended:
            s->engine_gone = true;
            ++s->document;
            s->probe.reset();
            break;
          case ContentEvent::Kind::ended:
            ++s->document;
            s->probe.reset();
            break;
          case ContentEvent::Kind::unresponsive:
            s->probe.engine_reported_unresponsive();
            break;
          default:
            break;
        }
        report(s, std::move(event));
        return S_OK;
      });
}

std::string start_address(const WindowSpec& spec) {
  const auto& d = spec.definition;
  if (auto base = base::parse_url(spec.local_origin + "/")) {
    if (auto resolved = base::parse_url(d.url, &*base)) return resolved->href();
  }
  return d.url;
}

void navigate_to_start(const std::shared_ptr<State>& s) {
  const std::string first = s->first_address.empty() ? start_address(s->spec) : s->first_address;
  const HRESULT hr = s->web_view->Navigate(to_wide(first).c_str());
  if (FAILED(hr)) return fail_creation(*s, "the start page cannot be opened: " + describe(hr));
  s->phase = Phase::ready;
}

// The first page may only be asked for once every script is registered: a document created
// earlier would miss them.
void add_scripts_then_navigate(const std::shared_ptr<State>& s) {
  std::vector<std::wstring> scripts;
  for (const auto& script : s->spec.main_frame_scripts) scripts.push_back(top_frame_only(script));
  scripts.push_back(to_wide(command_bridge));
  s->scripts_pending = static_cast<int>(scripts.size());
  for (const auto& script : scripts) {
    auto* done =
        make_callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                      HRESULT, LPCWSTR>([s](HRESULT result, LPCWSTR) {
          if (!s->alive || s->phase != Phase::creating) return S_OK;
          if (FAILED(result)) {
            fail_creation(*s, "a page script cannot be registered: " + describe(result));
          } else if (--s->scripts_pending == 0) {
            navigate_to_start(s);
          }
          return S_OK;
        });
    const HRESULT hr = s->web_view->AddScriptToExecuteOnDocumentCreated(script.c_str(), done);
    done->Release();
    if (FAILED(hr)) return fail_creation(*s, "a page script cannot be registered: " + describe(hr));
  }
}

HRESULT on_controller(const std::shared_ptr<State>& s, HRESULT result,
                      wv2::ICoreWebView2Controller* controller) {
  if (!s->alive || s->phase != Phase::creating) return S_OK;
  if (FAILED(result) || !controller) {
    fail_creation(*s,
                  "failed to create the web view: " + describe(FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  s->controller.share(controller);
  if (FAILED(controller->get_CoreWebView2(s->web_view.put())) || !s->web_view) {
    fail_creation(*s, "the web view controller has no web view");
    return S_OK;
  }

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
  attach_navigation(s);
  attach_downloads(s);
  if (const HRESULT hr = attach_local_origin(s); FAILED(hr)) {
    fail_creation(*s, "the local asset origin cannot be served: " + describe(hr));
    return S_OK;
  }
  attach_commands(s);
  attach_process_failures(s);

  RECT bounds{};
  GetClientRect(s->hwnd, &bounds);
  controller->put_Bounds(bounds);
  controller->put_IsVisible(s->visible ? TRUE : FALSE);
  add_scripts_then_navigate(s);
  return S_OK;
}

HRESULT on_environment(const std::shared_ptr<State>& s, HRESULT result,
                       wv2::ICoreWebView2Environment* environment) {
  if (!s->alive || s->phase != Phase::creating) return S_OK;
  if (FAILED(result) || !environment) {
    fail_creation(*s, "failed to create the web view environment: " +
                          describe(FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  s->environment.share(environment);
  auto* handler = make_callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                HRESULT, wv2::ICoreWebView2Controller*>(
      [s](HRESULT r, wv2::ICoreWebView2Controller* c) { return on_controller(s, r, c); });
  const HRESULT hr = environment->CreateCoreWebView2Controller(s->hwnd, handler);
  handler->Release();
  if (FAILED(hr)) fail_creation(*s, "failed to create the web view: " + describe(hr));
  return S_OK;
}

// Runs the message loop until creation has ended one way or the other; the runtime's
// completion handlers arrive through it.
void wait_for_creation(State& s) {
  MSG msg;
  while (s.phase == Phase::creating) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The loop is being ended: leave the quit request for the outer loop.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      return fail_creation(s, "the application ended while the web view was being created");
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Creates a web view for `hwnd` and waits until it has asked for its first page: `first`, or
// the start page when that is empty.
Result<std::shared_ptr<State>> create_state(HWND hwnd, const WindowSpec& spec,
                                            const WebViewHooks& hooks, bool visible,
                                            std::string first = {}) {
  auto state = std::make_shared<State>();
  state->hwnd = hwnd;
  state->spec = spec;
  state->hooks = hooks;
  state->visible = visible;
  state->first_address = std::move(first);

  auto* on_created = make_callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, wv2::ICoreWebView2Environment*>(
      [state](HRESULT result, wv2::ICoreWebView2Environment* env) {
        return on_environment(state, result, env);
      });
  auto* options = new Options(to_wide(spec.environment.browser_args));
  const std::wstring data_dir = spec.environment.data_dir.wstring();
  const HRESULT hr = create_webview2_environment(data_dir.empty() ? nullptr : data_dir.c_str(),
                                                 options, on_created);
  options->Release();
  on_created->Release();
  if (FAILED(hr)) return fail("failed to create the web view environment: " + describe(hr));

  wait_for_creation(*state);
  if (state->phase == Phase::failed) {
    WebView2Host::close(*state);
    return fail(state->failure);
  }
  return state;
}

Result<void> WebView2Host::renew(const std::string& address) {
  const WindowSpec spec = state_->spec;
  const WebViewHooks hooks = state_->hooks;
  const bool visible = state_->visible;
  const HWND hwnd = state_->hwnd;
  close(*state_);
  auto fresh = create_state(hwnd, spec, hooks, visible, address);
  if (!fresh) return std::unexpected(fresh.error());
  state_ = std::move(*fresh);
  return {};
}

Result<void> WebView2Host::load_page(const std::string& address) {
  State& s = *state_;
  if (!s.alive || s.engine_gone || !s.web_view) return renew(address);
  s.probe.reset();
  HRESULT hr;
  if (address.empty()) {
    hr = s.web_view->Navigate(to_wide(start_address(s.spec)).c_str());
  } else if (address == source_of(s)) {
    // The runtime's own recovery for a page whose renderer ended: the entry stays in history.
    hr = s.web_view->Reload();
  } else {
    hr = s.web_view->Navigate(to_wide(address).c_str());
  }
  // A web view that takes no more calls is replaced.
  if (FAILED(hr)) return renew(address);
  return {};
}

// The runtime offers no call that ends one renderer; closing the web view ends its renderer
// with it, and the shell's answer to that end brings a new web view.
void WebView2Host::end_content() {
  if (!state_->alive) return;
  ContentEvent event{ContentEvent::Kind::ended, source_of(*state_), "ended by the shell"};
  auto hooks = state_->hooks;
  close(*state_);
  hooks.post([hooks, event = std::move(event)] {
    if (hooks.report) hooks.report(event);
  });
}

void WebView2Host::check_responsiveness() {
  auto s = state_;
  if (!s->alive || s->engine_gone || !s->web_view || s->phase != Phase::ready) return;
  const auto tick = s->probe.tick(ResponsivenessProbe::Clock::now());
  if (tick.unresponsive) report(s, {ContentEvent::Kind::unresponsive, source_of(*s), "no answer"});
  if (!tick.ask) return;
  auto* done = make_callback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      [s, question = tick.question](HRESULT, LPCWSTR) {
        // Any answer, a failure too, shows that the page's process runs again.
        if (s->alive && s->probe.answered(question))
          report(s, {ContentEvent::Kind::responsive, source_of(*s), "answered"});
        return S_OK;
      });
  // The smallest script there is.
  s->web_view->ExecuteScript(L"0", done);
  done->Release();
}

}  // namespace

Result<std::unique_ptr<WebViewHost>> start_web_view(HWND hwnd, const WindowSpec& spec,
                                                    WebViewHooks hooks) {
  auto state = create_state(hwnd, spec, hooks, true);
  if (!state) return std::unexpected(state.error());
  return std::make_unique<WebView2Host>(std::move(*state));
}

}  // namespace korvaset::framework::win32
