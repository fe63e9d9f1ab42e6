/*
 * Connects the framework to Windows: process start-up, the main-thread message loop and the dialog
 * for a missing web runtime. create_event_loop must come first, since it records the main thread
 * and creates the window that post signals. A posted task goes into a mutex-guarded queue, a
 * message wakes the window procedure, and drain runs the task on the main thread. Windows made
 * here receive the same post as a hook. The loop in run ends once quit has put WM_QUIT in the main
 * thread's queue.
 */
#include "framework/win32/platform_win32.hpp"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include "framework/win32/webview2_loader.hpp"

namespace korvaset::framework {

std::unique_ptr<Platform> make_platform() {
  return std::make_unique<win32::Win32Platform>();
}

}  // namespace korvaset::framework

namespace korvaset::framework::win32 {

namespace {

constexpr UINT wm_run_posted = WM_APP + 1;
const wchar_t* const post_window_class = L"korvaset-main-thread";

// DPI_AWARENESS_CONTEXT values; older SDK headers lack the newest one.
const auto per_monitor_aware_v2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
const auto per_monitor_aware = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3));
constexpr int process_per_monitor_dpi_aware = 2;

}  // namespace

void make_process_dpi_aware() {
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(HANDLE);
    // Looked up at run time, because a static import would stop the program from loading on a
    // system whose user32 lacks the function.
    if (auto set_context = library_function<SetContext>(user32, "SetProcessDpiAwarenessContext")) {
      // A system can have the function yet refuse the newer context, so the older one is tried
      // next.
      if (!set_context(per_monitor_aware_v2)) set_context(per_monitor_aware);
      return;
    }
    // shcore.dll stays loaded: unloading a library whose setting the process keeps gains nothing.
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (auto set_awareness =
            library_function<SetAwareness>(LoadLibraryW(L"shcore.dll"), "SetProcessDpiAwareness")) {
      set_awareness(process_per_monitor_dpi_aware);
      return;
    }
    using SetAware = BOOL(WINAPI*)();
    if (auto set_aware = library_function<SetAware>(user32, "SetProcessDPIAware")) set_aware();
  });
}

void show_runtime_missing_task_dialog(const RuntimeMissingNotice& notice) {
  const std::wstring title = to_wide(notice.title);
  const std::wstring content = to_wide(notice.message);
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszContent = content.c_str();
  config.pfCallback = [](HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) -> HRESULT {
    // The link opens in the default browser and the dialog stays (S_OK keeps it open).
    if (notification == TDN_HYPERLINK_CLICKED)
      ShellExecuteW(nullptr, nullptr, reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr,
                    SW_SHOWNORMAL);
    return S_OK;
  };
  int button = 0;
  TaskDialogIndirect(&config, &button, nullptr, nullptr);
}

Result<void> Win32Platform::create_event_loop() {
  main_thread_ = GetCurrentThreadId();
  make_process_dpi_aware();
  // The web view runtime works only on a thread of a single-threaded apartment; the main thread
  // stays in it for the life of the process.
  if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    return fail("cannot enter a single-threaded apartment: " +
                system_message(static_cast<DWORD>(hr)));
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = post_window_proc;
  wc.hInstance = module;
  wc.lpszClassName = post_window_class;
  RegisterClassExW(&wc);
  // HWND_MESSAGE makes a message-only window, which is never shown and gets no broadcasts. The
  // last argument carries this object to WM_NCCREATE.
  post_window_ = CreateWindowExW(0, post_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 module, this);
  if (!post_window_) return fail("cannot create the event loop: " + system_message(GetLastError()));
  return {};
}

RuntimeInfo Win32Platform::check_runtime() {
  auto version = webview2_browser_version();
  if (!version) return {};
  return {true, *version};
}

LRESULT CALLBACK Win32Platform::post_window_proc(HWND hwnd, UINT msg, WPARAM wparam,
                                                 LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    // Creation messages arrive before posted ones, so wm_run_posted finds the pointer stored. The
    // message still goes on to DefWindowProcW, because returning 0 here would abort the creation.
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (msg == wm_run_posted) {
    if (auto* self = reinterpret_cast<Win32Platform*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      self->drain();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Empties the queue, including tasks added meanwhile. After two quick posts, the first message
// runs both tasks and the second finds nothing to do.
void Win32Platform::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is released by now: queue_mutex_ is not recursive, and a task may call post.
    task();
  }
}

void Win32Platform::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  // Sent after the push, so the drain it causes finds the task.
  PostMessageW(post_window_, wm_run_posted, 0, 0);
}

Result<std::unique_ptr<Window>> Win32Platform::create_window(WindowSpec spec,
                                                             std::function<void()> on_closed) {
  // The hooks point at this object's members, so the platform must outlive the window. A handler
  // replaced later is seen through the same pointer.
  WebViewHooks hooks{&local_handler_, &command_endpoint_,
                     [this](std::function<void()> task) { post(std::move(task)); }};
  return create_win32_window(std::move(spec), std::move(hooks), std::move(on_closed));
}

void Win32Platform::run(std::function<void()> ready) {
  post(std::move(ready));
  // A quit made before the loop starts returns here, with ready left in the queue.
  if (quit_requested_) return;
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Win32Platform::quit() {
  if (!on_main_thread()) {
    // PostQuitMessage acts on the calling thread's queue, so the call has to move to the main
    // thread.
    post([this] { quit(); });
    return;
  }
  quit_requested_ = true;
  PostQuitMessage(0);
}

}  // namespace korvaset::framework::win32
