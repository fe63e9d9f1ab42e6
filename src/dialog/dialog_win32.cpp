// Message dialogs as system task dialogs. Each dialog runs its own message loop on a thread of
// its own, so the main window keeps working; a second thread waits for it and reports.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <commctrl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "base/system_win32.hpp"
#include "dialog/native.hpp"
#include "framework/native_window.hpp"

namespace korvaset::dialog {

namespace {

PCWSTR icon_for(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return TD_WARNING_ICON;
    case MessageKind::error:
      return TD_ERROR_ICON;
    case MessageKind::info:
      break;
  }
  return TD_INFORMATION_ICON;
}

TASKDIALOG_COMMON_BUTTON_FLAGS common_flag(int id) {
  switch (id) {
    case id_ok:
      return TDCBF_OK_BUTTON;
    case id_cancel:
      return TDCBF_CANCEL_BUTTON;
    case id_yes:
      return TDCBF_YES_BUTTON;
    case id_no:
      return TDCBF_NO_BUTTON;
    default:
      return 0;
  }
}

// Everything the dialog thread reads; the wide strings must outlive TaskDialogIndirect.
struct Prepared {
  HWND owner = nullptr;
  std::wstring title, text;
  std::vector<std::wstring> labels;
  std::vector<TASKDIALOG_BUTTON> custom;
  TASKDIALOG_COMMON_BUTTON_FLAGS common = 0;
  int default_button = 0;
  PCWSTR icon = TD_INFORMATION_ICON;
};

std::unique_ptr<Prepared> prepare(const NativeDialog& native) {
  auto p = std::make_unique<Prepared>();
  if (native.owner) p->owner = static_cast<HWND>(framework::find_native_window(*native.owner));
  p->title = win32::to_wide(native.title);
  p->text = win32::to_wide(native.text);
  p->icon = icon_for(native.kind);
  p->labels.reserve(native.buttons.size());
  for (const auto& b : native.buttons) {
    if (p->default_button == 0) p->default_button = b.id;
    if (b.label) {
      p->labels.push_back(win32::to_wide(*b.label));
      p->custom.push_back({b.id, p->labels.back().c_str()});
    } else {
      p->common |= common_flag(b.id);
    }
  }
  return p;
}

// The dialog's window, shared between its own thread (which learns it once the dialog exists)
// and the main thread (which may ask it to close before or after that).
struct Closing {
  std::mutex mutex;
  HWND hwnd = nullptr;
  bool asked = false;
  bool done = false;

  void close() {
    std::lock_guard lock(mutex);
    asked = true;
    // As the close box does: the dialog allows cancellation, so it ends with Cancel.
    if (hwnd && !done) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
};

HRESULT CALLBACK on_notification(HWND hwnd, UINT notification, WPARAM, LPARAM, LONG_PTR data) {
  auto* closing = reinterpret_cast<Closing*>(data);
  if (notification == TDN_CREATED) {
    std::lock_guard lock(closing->mutex);
    closing->hwnd = hwnd;
    if (closing->asked) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  } else if (notification == TDN_DESTROYED) {
    std::lock_guard lock(closing->mutex);
    closing->done = true;
    closing->hwnd = nullptr;
  }
  return S_OK;
}

NativeResponse run_dialog(const Prepared& p, Closing& closing) {
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hwndParent = p.owner;
  // Escape, Alt+F4 and the close box close the dialog even without a Cancel button.
  config.dwFlags = TDF_SIZE_TO_CONTENT | TDF_ALLOW_DIALOG_CANCELLATION;
  config.dwCommonButtons = p.common;
  config.pszWindowTitle = p.title.c_str();
  config.pszMainIcon = p.icon;
  config.pszContent = p.text.c_str();
  config.cButtons = static_cast<UINT>(p.custom.size());
  config.pButtons = p.custom.empty() ? nullptr : p.custom.data();
  config.nDefaultButton = p.default_button;
  config.pfCallback = on_notification;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&closing);
  int pressed = 0;
  if (FAILED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) return std::nullopt;
  return pressed;
}

}  // namespace

NativeCloser show_native(NativeDialog native, std::function<void(NativeResponse)> on_closed) {
  auto prepared = std::shared_ptr<Prepared>(prepare(native));
  auto result = std::make_shared<NativeResponse>();
  auto closing = std::make_shared<Closing>();
  NativeCloser closer = [closing] { closing->close(); };
  std::thread dialog_thread;
  try {
    dialog_thread =
        std::thread([prepared, result, closing] { *result = run_dialog(*prepared, *closing); });
  } catch (const std::system_error&) {
    on_closed(std::nullopt);
    return closer;
  }
  try {
    std::thread([t = std::move(dialog_thread), result, on_closed]() mutable {
      t.join();
      on_closed(*result);
    }).detach();
  } catch (const std::system_error&) {
    // The dialog still shows; nobody is left to report it, so report dismissal now.
    on_closed(std::nullopt);
  }
  return closer;
}

}  // namespace korvaset::dialog
