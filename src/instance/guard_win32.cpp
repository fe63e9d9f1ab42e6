// The Windows half of the single-instance guard: a named mutex in the logon session's namespace
// and a hidden top-level message window that later launches find by class and title and reach
// with WM_COPYDATA. Every object is named after the application identifier.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <shellapi.h>

#include <memory>

#include "base/system_win32.hpp"
#include "instance/transport.hpp"

namespace korvaset::instance {

namespace {

std::wstring window_class(std::string_view identifier) {
  return win32::to_wide(std::string(identifier) + "-sic");
}
std::wstring window_title(std::string_view identifier) {
  return win32::to_wide(endpoint_name(identifier));
}

// WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT: a window that never
// takes the focus, draws nothing and has no taskbar button.
constexpr DWORD message_window_ex_style = 0x080800A0;
// WS_POPUP | WS_VISIBLE. A visible top-level window (rather than a message-only one) is what
// FindWindowW enumerates; with no area it still shows nothing.
constexpr LONG_PTR message_window_style = static_cast<LONG_PTR>(0x90000000u);

class Mutex final : public Held {
 public:
  explicit Mutex(HANDLE h) : handle_(h) {}
  ~Mutex() override {
    ReleaseMutex(handle_);
    CloseHandle(handle_);
  }

 private:
  HANDLE handle_;
};

LRESULT CALLBACK message_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return 0;
    }
    case WM_DESTROY:
      delete reinterpret_cast<MessageHandler*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      return 0;
    case WM_COPYDATA: {
      auto* handler = reinterpret_cast<MessageHandler*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      std::string_view payload;
      if (data->lpData) payload = {static_cast<const char*>(data->lpData), data->cbData};
      if (!handler) return answer_handled;
      return static_cast<LRESULT>((*handler)(static_cast<std::uint64_t>(data->dwData), payload));
    }
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

class MessageWindow final : public Held {
 public:
  explicit MessageWindow(HWND hwnd) : hwnd_(hwnd) {}
  ~MessageWindow() override {
    // A window can only be destroyed by its own thread; from elsewhere it is asked to close.
    if (GetWindowThreadProcessId(hwnd_, nullptr) == GetCurrentThreadId())
      DestroyWindow(hwnd_);
    else
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

 private:
  HWND hwnd_;
};

class WindowLink final : public Link {
 public:
  explicit WindowLink(HWND hwnd) : hwnd_(hwnd) {}

  std::expected<void, int> send(std::uint64_t kind, std::string_view payload,
                                std::chrono::milliseconds timeout) override {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd_, &pid);
    // The running instance brings its window to the front; it may only do so when allowed.
    if (pid != 0) AllowSetForegroundWindow(pid);
    COPYDATASTRUCT data{};
    data.dwData = static_cast<ULONG_PTR>(kind);
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = const_cast<char*>(payload.data());
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(hwnd_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                             static_cast<UINT>(timeout.count()), &answer))
      return std::unexpected(static_cast<int>(GetLastError()));
    return {};
  }

 private:
  HWND hwnd_;
};

}  // namespace

LockAttempt take_instance_lock(std::string_view identifier) {
  const std::wstring name = win32::to_wide(lock_name(identifier));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  const DWORD error = GetLastError();
  LockAttempt attempt;
  if (error == ERROR_ALREADY_EXISTS) {
    if (mutex) CloseHandle(mutex);
    attempt.outcome = LockOutcome::held_elsewhere;
  } else if (!mutex) {
    attempt.outcome = LockOutcome::failed;
    attempt.error = "CreateMutexW failed: " + win32::system_message(error);
  } else {
    attempt.outcome = LockOutcome::acquired;
    attempt.lock = std::make_unique<Mutex>(mutex);
  }
  return attempt;
}

Result<std::unique_ptr<Held>> open_endpoint(std::string_view identifier, MessageHandler handler) {
  const std::wstring class_name = window_class(identifier);
  const std::wstring title = window_title(identifier);
  HINSTANCE module = GetModuleHandleW(nullptr);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.lpfnWndProc = message_window_proc;
  wc.hInstance = module;
  wc.lpszClassName = class_name.c_str();
  RegisterClassExW(&wc);  // fails harmlessly when this process registered it before

  auto record = std::make_unique<MessageHandler>(std::move(handler));
  HWND hwnd = CreateWindowExW(message_window_ex_style, class_name.c_str(), title.c_str(), 0, 0, 0,
                              0, 0, nullptr, nullptr, module, record.get());
  if (!hwnd) return fail("CreateWindowExW failed: " + win32::system_message(GetLastError()));
  record.release();  // the window frees it when it is destroyed
  SetWindowLongPtrW(hwnd, GWL_STYLE, message_window_style);
  return std::make_unique<MessageWindow>(hwnd);
}

std::unique_ptr<Link> connect_to_endpoint(std::string_view identifier) {
  const std::wstring class_name = window_class(identifier);
  const std::wstring title = window_title(identifier);
  HWND hwnd = FindWindowW(class_name.c_str(), title.c_str());
  if (!hwnd) return nullptr;
  return std::make_unique<WindowLink>(hwnd);
}

std::string current_directory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring buffer(size, L'\0');
  const DWORD written = GetCurrentDirectoryW(size, buffer.data());
  if (written == 0 || written >= size) return {};
  buffer.resize(written);
  return win32::from_wide(buffer);
}

std::vector<std::string> command_line() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::from_wide(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace korvaset::instance
