// Top-level windows built from a window definition. Sizes in the definition are logical pixels;
// they are scaled by the monitor's DPI here, and again whenever the window changes monitor.
#include <cmath>
#include <cstring>
#include <optional>

#include "framework/responsiveness.hpp"
#include "framework/win32/platform_win32.hpp"
#include "framework/win32/webview_host.hpp"
#include "framework/win32/window_lookup.hpp"

namespace korvaset::framework::win32 {

namespace {

const wchar_t* const window_class_name = L"korvaset-window";
// The timer that asks the page whether it still answers.
constexpr UINT_PTR probe_timer = 1;
// WebView2 draws the page in the runtime's own processes and composes it into the window
// without a paint message of ours, and it raises no event for the first frame it shows. When the
// first page's load has ended (NavigationCompleted) that frame is shown or about to be, so a
// short timer after it stands in for the frame, as on Linux for a view that draws no more.
constexpr UINT_PTR first_paint_timer = 2;
constexpr UINT first_paint_grace_ms = 300;

// Looks GetDpiForWindow up at run time and falls back to the DPI of the screen device context,
// then to 96. A null `hwnd` goes straight to the fallback.
UINT dpi_for_window(HWND hwnd) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static auto get_dpi =
      library_function<GetDpi>(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (get_dpi && hwnd) {
    if (UINT dpi = get_dpi(hwnd)) return dpi;
  }
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT dpi_for_monitor(HMONITOR monitor) {
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // The library is never freed, because the static pointer leads into it for the rest of the
  // process.
  static auto get_dpi = library_function<GetDpi>(LoadLibraryW(L"shcore.dll"), "GetDpiForMonitor");
  UINT x = 0, y = 0;
  if (get_dpi && SUCCEEDED(get_dpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x) return x;
  return dpi_for_window(nullptr);
}

// Logical to physical pixels, rounded to the nearest: 101 at 120 DPI is 126.25 and gives 126.
int scale(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * dpi / USER_DEFAULT_SCREEN_DPI));
}

// The outer size of a window whose client area is `width` × `height` physical pixels.
SIZE outer_size(int width, int height, DWORD style, DWORD ex_style, UINT dpi) {
  RECT r{0, 0, width, height};
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  // The per-DPI function sizes the frame for `dpi`; the fallback cannot take a DPI.
  static auto adjust =
      library_function<Adjust>(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi");
  if (adjust)
    adjust(&r, style, FALSE, ex_style, dpi);
  else
    AdjustWindowRectEx(&r, style, FALSE, ex_style);
  // The frame grows outwards from the client rectangle, so left and top usually end up negative
  // and the differences give the full size.
  return {r.right - r.left, r.bottom - r.top};
}

struct IconDeleter {
  void operator()(HICON icon) const {
    if (icon) DestroyIcon(icon);
  }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

UniqueIcon icon_from_rgba(const config::RgbaImage& image) {
  // The copy into the bitmap below relies on this exact size: a 2 × 2 image must bring 16 bytes.
  // The cast widens the product before it is multiplied.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  std::vector<std::uint8_t> bgra(image.rgba.size());
  // Windows wants blue first, so red and blue change places: 10 20 30 FF becomes 30 20 10 FF.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = image.rgba[i + 2];
    bgra[i + 1] = image.rgba[i + 1];
    bgra[i + 2] = image.rgba[i];
    bgra[i + 3] = image.rgba[i + 3];
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(image.width);
  // A negative height makes the rows run from top to bottom, as they do in the source image.
  header.bV5Height = -static_cast<LONG>(image.height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_RGB;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  // Rows of 32-bit pixels need no padding, so one copy fills the whole bitmap.
  std::memcpy(bits, bgra.data(), bgra.size());
  HBITMAP mask =
      CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect makes its own copies, so both bitmaps are released here whether or not it
  // succeeded. A failed call yields an empty UniqueIcon.
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return UniqueIcon(icon);
}

// Ties one native window to one object through GWLP_USERDATA, which is set in WM_NCCREATE and
// cleared in WM_DESTROY or the destructor. The object must stay at one address, since the window,
// its label property and the web view hooks all point into it.
class Win32Window final : public Window {
 public:
  Win32Window(WindowSpec spec, std::function<void()> on_closed)
      : spec_(std::move(spec)), on_closed_(std::move(on_closed)) {}

  ~Win32Window() override {
    *alive_ = false;
    web_view_.reset();
    if (hwnd_) {
      // With the pointer cleared, the messages sent by DestroyWindow get default handling instead
      // of entering an object that is being torn down. For the same reason on_closed_ is not
      // called on this path.
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  // Builds the window hidden, starts the web view in it and only then shows it. When a later step
  // fails, the window already made is left to the destructor.
  Result<void> create(WebViewHooks hooks) {
    // The class is registered once per process, and the static keeps the result for every later
    // window.
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.style = CS_HREDRAW | CS_VREDRAW;
      wc.lpfnWndProc = window_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      wc.lpszClassName = window_class_name;
      return RegisterClassExW(&wc) != 0;
    }();
    if (!registered)
      return fail("cannot register the window class: " + system_message(GetLastError()));

    const auto& d = spec_.definition;
    style_ = WS_OVERLAPPEDWINDOW;
    if (!d.resizable) style_ &= ~static_cast<DWORD>(WS_THICKFRAME);
    if (!d.maximizable) style_ &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    if (!d.minimizable) style_ &= ~static_cast<DWORD>(WS_MINIMIZEBOX);

    // The window opens on the primary monitor, so its DPI decides the first size.
    HMONITOR monitor = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    const UINT dpi = dpi_for_monitor(monitor);
    // An 800 × 600 definition at 144 DPI asks for a 1200 × 900 client area, and the frame is added
    // to that.
    const SIZE outer = outer_size(scale(d.width, dpi), scale(d.height, dpi), style_, 0, dpi);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (d.center && GetMonitorInfoW(monitor, &mi)) {
      const RECT& work = mi.rcWork;
      // The work area leaves out the taskbar. With a work area from 0 to 1920 and an outer width
      // of 1200, x is 360.
      x = work.left + ((work.right - work.left) - outer.cx) / 2;
      y = work.top + ((work.bottom - work.top) - outer.cy) / 2;
    } else if (d.x && d.y) {
      x = scale(*d.x, dpi);
      y = scale(*d.y, dpi);
    }
    const std::wstring title = to_wide(d.title.value_or(""));
    hwnd_ = CreateWindowExW(0, window_class_name, title.c_str(), style_, x, y, outer.cx, outer.cy,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd_) return fail("cannot create the window: " + system_message(GetLastError()));
    // The property points into spec_, so the label must not be reassigned while the window exists.
    set_window_label(hwnd_, &spec_.definition.label);
    if (spec_.icon) {
      icon_ = icon_from_rgba(*spec_.icon);
      if (icon_) {
        // The window uses this handle without taking ownership, so icon_ has to keep it alive as
        // long as the window.
        SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
      }
    }
    // The hook may run after this object is gone. The weak pointer fails once the members are
    // destroyed, and the flag is already false while the destructor runs, so `this` is used only
    // after both tests.
    hooks.report = [alive = std::weak_ptr<bool>(alive_), this](const ContentEvent& event) {
      auto still = alive.lock();
      if (still && *still && spec_.on_content) spec_.on_content(*this, event);
    };
    // Only the window's first page counts: later loads, and the pages of a web view that
    // replaced one whose browser process ended, share these hooks and find it reported.
    hooks.page_loaded = [alive = std::weak_ptr<bool>(alive_), this] {
      auto still = alive.lock();
      // hwnd_ is null once WM_DESTROY has run, even though the object may still be alive.
      if (!still || !*still || !hwnd_ || first_paint_ != FirstPaint::waiting) return;
      first_paint_ = FirstPaint::loaded;
      SetTimer(hwnd_, first_paint_timer, first_paint_grace_ms, nullptr);
    };
    // Both hooks must be filled in before this call, which hands them to the host.
    auto host = start_web_view(hwnd_, spec_, hooks);
    if (!host) return fail(host.error().message);
    web_view_ = std::move(*host);
    SetTimer(hwnd_, probe_timer, static_cast<UINT>(ResponsivenessProbe::interval.count()), nullptr);
    // `maximized` and `focus` take effect only for a window that starts visible.
    if (d.visible) {
      ShowWindow(hwnd_, d.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
      if (d.focus) SetForegroundWindow(hwnd_);
    }
    UpdateWindow(hwnd_);
    return {};
  }

  const std::string& label() const override { return spec_.definition.label; }

  Result<void> unminimize() override {
    // SW_RESTORE would also shrink a maximized window, hence the test for a minimized one.
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    return {};
  }

  Result<void> set_focus() override {
    if (!IsWindowVisible(hwnd_)) ShowWindow(hwnd_, SW_SHOW);
    // Windows restricts which process may take the foreground, so a refusal is an ordinary result
    // and is passed to the caller.
    if (!SetForegroundWindow(hwnd_)) return fail("the window cannot come to the foreground");
    SetFocus(hwnd_);
    return {};
  }

  void hide() override { ShowWindow(hwnd_, SW_HIDE); }

  std::string title() const override {
    // One extra character leaves room for the terminator. The count returned by GetWindowTextW
    // excludes it, so the resize cuts it off again.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd_)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(hwnd_, text.data(), static_cast<int>(text.size()))));
    return from_wide(text);
  }

  // Physical pixels, unlike the sizes in the definition; dividing by scale_factor() gives logical
  // ones, such as 1200 / 1.5 = 800.
  Size inner_size() const override {
    RECT r{};
    GetClientRect(hwnd_, &r);
    return {static_cast<double>(r.right - r.left), static_cast<double>(r.bottom - r.top)};
  }

  double scale_factor() const override {
    return static_cast<double>(dpi_for_window(hwnd_)) / USER_DEFAULT_SCREEN_DPI;
  }

  bool is_maximized() const override { return IsZoomed(hwnd_) != FALSE; }

  Result<void> load_page(const std::string& address) override {
    if (!web_view_) return {};  // closing: nothing to show any more
    return web_view_->load_page(address);
  }

  void end_content() override {
    if (web_view_) web_view_->end_content();
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      // Messages arrive before CreateWindowExW returns the handle.
      static_cast<Win32Window*>(create->lpCreateParams)->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages, WM_GETMINMAXINFO among them, come before WM_NCCREATE, and others follow
    // WM_DESTROY. Neither have an object to go to.
    if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
    return self->handle(msg, wparam, lparam);
  }

  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    const auto& d = spec_.definition;
    switch (msg) {
      // The definition limits the client area in logical pixels, while Windows wants outer
      // physical sizes. A missing dimension is computed as 0 but never written, so the system's
      // default stays in place for it.
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const UINT dpi = dpi_for_window(hwnd_);
        if (d.min_width || d.min_height) {
          const SIZE min = outer_size(d.min_width ? scale(*d.min_width, dpi) : 0,
                                      d.min_height ? scale(*d.min_height, dpi) : 0, style_, 0, dpi);
          if (d.min_width) info->ptMinTrackSize.x = min.cx;
          if (d.min_height) info->ptMinTrackSize.y = min.cy;
        }
        if (d.max_width || d.max_height) {
          const SIZE max = outer_size(d.max_width ? scale(*d.max_width, dpi) : 0,
                                      d.max_height ? scale(*d.max_height, dpi) : 0, style_, 0, dpi);
          if (d.max_width) info->ptMaxTrackSize.x = max.cx;
          if (d.max_height) info->ptMaxTrackSize.y = max.cy;
        }
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Windows proposes a rectangle suited to the new DPI. Taking it over also leads to
        // WM_SIZE, which fits the web view to the new client area.
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        // The first WM_SIZE can come while the window is being created, before there is a web
        // view.
        if (web_view_) {
          RECT r{};
          GetClientRect(hwnd_, &r);
          web_view_->resize(r);
          web_view_->set_visible(wparam != SIZE_MINIMIZED);
        }
        return 0;
      case WM_SETFOCUS:
        if (web_view_) web_view_->focus();
        return 0;
      case WM_MOVE:
        if (web_view_) web_view_->parent_moved();
        return 0;
      case WM_TIMER:
        if (wparam == first_paint_timer) {
          // Windows timers repeat until killed, and this one must fire once.
          KillTimer(hwnd_, first_paint_timer);
          report_first_paint();
          return 0;
        }
        // Nobody looks at a hidden or minimized window; its page is asked once it is back.
        if (wparam == probe_timer && web_view_ && IsWindowVisible(hwnd_) && !IsIconic(hwnd_))
          web_view_->check_responsiveness();
        return 0;
      case WM_CLOSE:
        // Returning without DestroyWindow keeps the window open. This stops only close requests;
        // destroying the object still removes the window.
        if (!d.closable) return 0;
        DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY: {
        KillTimer(hwnd_, probe_timer);
        // A window that goes before its first page showed has painted nothing; the framework's
        // own close handling releases whoever waits for that page.
        KillTimer(hwnd_, first_paint_timer);
        first_paint_ = FirstPaint::reported;
        // The web view is released while its parent window still exists.
        web_view_.reset();
        clear_window_label(hwnd_);
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        // Tells the destructor that there is no window left to destroy, and the page_loaded hook
        // that no timer can be set.
        hwnd_ = nullptr;
        // The callback is moved to a local because it may delete this object; after the call no
        // member is touched.
        auto closed = std::move(on_closed_);
        if (closed) closed();
        return 0;
      }
      default:
        return DefWindowProcW(hwnd_, msg, wparam, lparam);
    }
  }

  // Reports at most once, and only from `loaded`, so a timer message that arrives after the state
  // has moved on does nothing.
  void report_first_paint() {
    if (first_paint_ != FirstPaint::loaded) return;
    first_paint_ = FirstPaint::reported;
    if (spec_.on_first_paint) spec_.on_first_paint();
  }

  // Moves forward only: waiting, loaded when the first page's load ends, reported when the timer
  // fires. WM_DESTROY jumps straight to reported.
  enum class FirstPaint { waiting, loaded, reported };

  WindowSpec spec_;
  std::function<void()> on_closed_;
  FirstPaint first_paint_ = FirstPaint::waiting;
  HWND hwnd_ = nullptr;
  DWORD style_ = 0;
  UniqueIcon icon_;
  std::unique_ptr<WebViewHost> web_view_;
  // Read by reports queued on the message loop, which may come after the window is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// On failure the unique_ptr destroys the partly built window, and the caller gets the error from
// create().
Result<std::unique_ptr<Window>> create_win32_window(WindowSpec spec, WebViewHooks hooks,
                                                    std::function<void()> on_closed) {
  auto window = std::make_unique<Win32Window>(std::move(spec), std::move(on_closed));
  if (auto created = window->create(hooks); !created) return std::unexpected(created.error());
  return window;
}

}  // namespace korvaset::framework::win32
