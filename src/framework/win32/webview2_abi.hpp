// The part of the WebView2 COM interface this backend calls, declared by hand from Microsoft's
// public API reference because the SDK headers and the static loader are not available to the
// cross build. Only the methods used are named; the others keep their vtable slots as
// placeholders, so the order of every declaration below is part of the binary interface.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <objbase.h>

namespace korvaset::framework::win32::wv2 {

// A vtable slot this backend never calls. Every slot is a pointer-sized function pointer, so
// one placeholder per method keeps the following slots at their offsets.
#define KV_WV2_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

struct EventRegistrationToken {
  INT64 value;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int web_resource_context_all = 0;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2DownloadStartingEventHandler;
struct ICoreWebView2DownloadOperation;
struct ICoreWebView2StateChangedEventHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* ctrl) = 0;
};

// Implemented by us and handed to the loader, which reads the browser arguments from it.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason_phrase,
                            LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
  KV_WV2_UNUSED(get_BrowserVersionString);
  KV_WV2_UNUSED(add_NewBrowserVersionAvailable);
  KV_WV2_UNUSED(remove_NewBrowserVersionAvailable);
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  KV_WV2_UNUSED(get_ZoomFactor);
  KV_WV2_UNUSED(put_ZoomFactor);
  KV_WV2_UNUSED(add_ZoomFactorChanged);
  KV_WV2_UNUSED(remove_ZoomFactorChanged);
  KV_WV2_UNUSED(SetBoundsAndZoomFactor);
  KV_WV2_UNUSED(MoveFocus);
  KV_WV2_UNUSED(add_MoveFocusRequested);
  KV_WV2_UNUSED(remove_MoveFocusRequested);
  KV_WV2_UNUSED(add_GotFocus);
  KV_WV2_UNUSED(remove_GotFocus);
  KV_WV2_UNUSED(add_LostFocus);
  KV_WV2_UNUSED(remove_LostFocus);
  KV_WV2_UNUSED(add_AcceleratorKeyPressed);
  KV_WV2_UNUSED(remove_AcceleratorKeyPressed);
  KV_WV2_UNUSED(get_ParentWindow);
  KV_WV2_UNUSED(put_ParentWindow);
  KV_WV2_UNUSED(NotifyParentWindowPositionChanged);
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

struct ICoreWebView2Settings : IUnknown {
  KV_WV2_UNUSED(get_IsScriptEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
  KV_WV2_UNUSED(get_IsWebMessageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
  KV_WV2_UNUSED(get_AreDefaultScriptDialogsEnabled);
  KV_WV2_UNUSED(put_AreDefaultScriptDialogsEnabled);
  KV_WV2_UNUSED(get_IsStatusBarEnabled);
  KV_WV2_UNUSED(put_IsStatusBarEnabled);
  KV_WV2_UNUSED(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  KV_WV2_UNUSED(get_AreDefaultContextMenusEnabled);
  KV_WV2_UNUSED(put_AreDefaultContextMenusEnabled);
  KV_WV2_UNUSED(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
  KV_WV2_UNUSED(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
  KV_WV2_UNUSED(get_IsBuiltInErrorPageEnabled);
  KV_WV2_UNUSED(put_IsBuiltInErrorPageEnabled);
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  KV_WV2_UNUSED(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  KV_WV2_UNUSED(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_NavigationStarting);
  KV_WV2_UNUSED(add_ContentLoading);
  KV_WV2_UNUSED(remove_ContentLoading);
  KV_WV2_UNUSED(add_SourceChanged);
  KV_WV2_UNUSED(remove_SourceChanged);
  KV_WV2_UNUSED(add_HistoryChanged);
  KV_WV2_UNUSED(remove_HistoryChanged);
  KV_WV2_UNUSED(add_NavigationCompleted);
  KV_WV2_UNUSED(remove_NavigationCompleted);
  KV_WV2_UNUSED(add_FrameNavigationStarting);
  KV_WV2_UNUSED(remove_FrameNavigationStarting);
  KV_WV2_UNUSED(add_FrameNavigationCompleted);
  KV_WV2_UNUSED(remove_FrameNavigationCompleted);
  KV_WV2_UNUSED(add_ScriptDialogOpening);
  KV_WV2_UNUSED(remove_ScriptDialogOpening);
  KV_WV2_UNUSED(add_PermissionRequested);
  KV_WV2_UNUSED(remove_PermissionRequested);
  KV_WV2_UNUSED(add_ProcessFailed);
  KV_WV2_UNUSED(remove_ProcessFailed);
  // The completion handler is optional; passing none is documented as allowed.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                        IUnknown* handler) = 0;
  KV_WV2_UNUSED(RemoveScriptToExecuteOnDocumentCreated);
  KV_WV2_UNUSED(ExecuteScript);
  KV_WV2_UNUSED(CapturePreview);
  KV_WV2_UNUSED(Reload);
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  KV_WV2_UNUSED(PostWebMessageAsString);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_WebMessageReceived);
  KV_WV2_UNUSED(CallDevToolsProtocolMethod);
  KV_WV2_UNUSED(get_BrowserProcessId);
  KV_WV2_UNUSED(get_CanGoBack);
  KV_WV2_UNUSED(get_CanGoForward);
  KV_WV2_UNUSED(GoBack);
  KV_WV2_UNUSED(GoForward);
  KV_WV2_UNUSED(GetDevToolsProtocolEventReceiver);
  KV_WV2_UNUSED(Stop);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_NewWindowRequested);
  KV_WV2_UNUSED(add_DocumentTitleChanged);
  KV_WV2_UNUSED(remove_DocumentTitleChanged);
  KV_WV2_UNUSED(get_DocumentTitle);
  KV_WV2_UNUSED(AddHostObjectToScript);
  KV_WV2_UNUSED(RemoveHostObjectFromScript);
  KV_WV2_UNUSED(OpenDevToolsWindow);
  KV_WV2_UNUSED(add_ContainsFullScreenElementChanged);
  KV_WV2_UNUSED(remove_ContainsFullScreenElementChanged);
  KV_WV2_UNUSED(get_ContainsFullScreenElement);
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_WebResourceRequested);
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  KV_WV2_UNUSED(RemoveWebResourceRequestedFilter);
  KV_WV2_UNUSED(add_WindowCloseRequested);
  KV_WV2_UNUSED(remove_WindowCloseRequested);
};

// ICoreWebView2_2 and _3 only extend the vtable on the way to _4's download event.
struct ICoreWebView2_4 : ICoreWebView2 {
  KV_WV2_UNUSED(add_WebResourceResponseReceived);      // _2
  KV_WV2_UNUSED(remove_WebResourceResponseReceived);   // _2
  KV_WV2_UNUSED(NavigateWithWebResourceRequest);       // _2
  KV_WV2_UNUSED(add_DOMContentLoaded);                 // _2
  KV_WV2_UNUSED(remove_DOMContentLoaded);              // _2
  KV_WV2_UNUSED(get_CookieManager);                    // _2
  KV_WV2_UNUSED(get_Environment);                      // _2
  KV_WV2_UNUSED(TrySuspend);                           // _3
  KV_WV2_UNUSED(Resume);                               // _3
  KV_WV2_UNUSED(get_IsSuspended);                      // _3
  KV_WV2_UNUSED(SetVirtualHostNameToFolderMapping);    // _3
  KV_WV2_UNUSED(ClearVirtualHostNameToFolderMapping);  // _3
  KV_WV2_UNUSED(add_FrameCreated);
  KV_WV2_UNUSED(remove_FrameCreated);
  virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(
      ICoreWebView2DownloadStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_DownloadStarting);
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(get_IsUserInitiated);
  KV_WV2_UNUSED(get_IsRedirected);
  KV_WV2_UNUSED(get_RequestHeaders);
  KV_WV2_UNUSED(get_Cancel);
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  KV_WV2_UNUSED(get_NavigationId);
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(put_NewWindow);
  KV_WV2_UNUSED(get_NewWindow);
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  KV_WV2_UNUSED(get_Handled);
  KV_WV2_UNUSED(get_IsUserInitiated);
  KV_WV2_UNUSED(GetDeferral);
  KV_WV2_UNUSED(get_WindowFeatures);
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  KV_WV2_UNUSED(TryGetWebMessageAsString);
};

struct ICoreWebView2HttpRequestHeaders : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) = 0;
  KV_WV2_UNUSED(GetHeaders);
  KV_WV2_UNUSED(Contains);
  KV_WV2_UNUSED(SetHeader);
  KV_WV2_UNUSED(RemoveHeader);
  KV_WV2_UNUSED(GetIterator);
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(put_Uri);
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  KV_WV2_UNUSED(put_Method);
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  KV_WV2_UNUSED(put_Content);
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  KV_WV2_UNUSED(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  KV_WV2_UNUSED(GetDeferral);
  KV_WV2_UNUSED(get_ResourceContext);
};

struct ICoreWebView2WebResourceResponse : IUnknown {};

// COREWEBVIEW2_DOWNLOAD_STATE
inline constexpr int download_state_in_progress = 0;
inline constexpr int download_state_interrupted = 1;
inline constexpr int download_state_completed = 2;

struct ICoreWebView2DownloadOperation : IUnknown {
  KV_WV2_UNUSED(add_BytesReceivedChanged);
  KV_WV2_UNUSED(remove_BytesReceivedChanged);
  KV_WV2_UNUSED(add_EstimatedEndTimeChanged);
  KV_WV2_UNUSED(remove_EstimatedEndTimeChanged);
  virtual HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                                     EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(get_ContentDisposition);
  KV_WV2_UNUSED(get_MimeType);
  KV_WV2_UNUSED(get_TotalBytesToReceive);
  KV_WV2_UNUSED(get_BytesReceived);
  KV_WV2_UNUSED(get_EstimatedEndTime);
  virtual HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(int* state) = 0;
  KV_WV2_UNUSED(get_InterruptReason);
  KV_WV2_UNUSED(Cancel);
  KV_WV2_UNUSED(Pause);
  KV_WV2_UNUSED(Resume);
  KV_WV2_UNUSED(get_CanResume);
};

struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** operation) = 0;
  KV_WV2_UNUSED(get_Cancel);
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) = 0;
  KV_WV2_UNUSED(get_Handled);
  KV_WV2_UNUSED(put_Handled);
  KV_WV2_UNUSED(GetDeferral);
};

// Event handlers: each is IUnknown plus Invoke(sender, args).
template <typename Args, typename Sender = ICoreWebView2>
struct EventHandler : IUnknown {
  using sender_type = Sender*;
  using args_type = Args*;
  virtual HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler
    : EventHandler<ICoreWebView2NavigationStartingEventArgs> {};
struct ICoreWebView2NewWindowRequestedEventHandler
    : EventHandler<ICoreWebView2NewWindowRequestedEventArgs> {};
struct ICoreWebView2WebMessageReceivedEventHandler
    : EventHandler<ICoreWebView2WebMessageReceivedEventArgs> {};
struct ICoreWebView2WebResourceRequestedEventHandler
    : EventHandler<ICoreWebView2WebResourceRequestedEventArgs> {};
struct ICoreWebView2DownloadStartingEventHandler
    : EventHandler<ICoreWebView2DownloadStartingEventArgs> {};
// The download's state change carries no arguments of its own (an IUnknown placeholder).
struct ICoreWebView2StateChangedEventHandler
    : EventHandler<IUnknown, ICoreWebView2DownloadOperation> {};

#undef KV_WV2_UNUSED

// Interface identifiers: the loader and the runtime QueryInterface for these.
inline constexpr IID iid_environment_options = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
inline constexpr IID iid_environment_completed = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID iid_controller_completed = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID iid_navigation_starting_handler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID iid_new_window_requested_handler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID iid_web_message_received_handler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID iid_web_resource_requested_handler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr IID iid_download_starting_handler = {
    0xefedc989, 0xc396, 0x41ca, {0x83, 0xf7, 0x07, 0xf8, 0x45, 0xa5, 0x57, 0x24}};
inline constexpr IID iid_state_changed_handler = {
    0x81336594, 0x7ede, 0x4ba9, {0xbf, 0x71, 0xac, 0xf0, 0xa9, 0x5b, 0x58, 0xdd}};
inline constexpr IID iid_core_webview2_4 = {
    0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};

// Exported by WebView2Loader.dll.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace korvaset::framework::win32::wv2
