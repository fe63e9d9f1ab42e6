// The part of the WebView2 COM interface this backend calls, declared by hand from Microsoft's
// public API reference: the program carries no SDK header and needs no static loader library.
// Only the methods used are named; the others keep their vtable slots as placeholders, so the
// order of every declaration below is part of the binary interface. Names are the SDK's own, so
// the conformance test (tests/webview2/abi_check_gen.py) can hold each one against the SDK.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <objbase.h>

namespace korvaset::framework::win32::wv2 {

// A vtable slot this backend never calls. Every slot is a pointer-sized function pointer, so
// one placeholder per method keeps the following slots at their offsets.
#define KV_WV2_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Filled in by an add_ method and handed back by value to the matching remove_ method. The size is
// part of the interface: the runtime writes eight bytes through the pointer it is given.
struct EventRegistrationToken {
  INT64 value;
};

// The interface identifier of each interface below that this backend implements or asks for;
// using one that is not declared at the end of this file does not compile.
template <typename Interface>
constexpr IID undeclared_iid() {
  // The condition depends on the template parameter, so it is checked only when the template is
  // instantiated. sizeof is never 0 for a complete type, so an instantiation always fails here; a
  // plain false could be rejected even with no use at all.
  static_assert(sizeof(Interface) == 0, "no interface identifier declared for this interface");
  return {};
}
// The primary template, whose initializer triggers the assertion above. A specialization replaces
// the initializer, and it has to be declared before the first use of iid_of for that interface, or
// the primary would be instantiated instead.
template <typename Interface>
inline constexpr IID iid_of = undeclared_iid<Interface>();

// The runtime version the declarations below were checked against (the SDK 1.0.3719.77 default
// of TargetCompatibleBrowserVersion): a browser version, never an SDK package version.
inline constexpr const wchar_t* target_browser_version = L"144.0.3719.77";

// The fixed underlying type keeps the enum at 32 bits, as the interface passes it. It also makes
// any int a valid value of the enum, so numbers without a name here can be received and compared
// without undefined behaviour.
enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int {
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT = 1,
};

// Unsigned, unlike the other enums here, because these are flag bits and 0xffffffff does not fit
// in an int.
enum COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS : unsigned {
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT = 0x1,
  // All 32 bits are set, so it contains DOCUMENT (0x1) as well as bits that have no name here. A
  // test for one kind must therefore mask the bit, not compare for equality.
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL = 0xffffffff,
};

// Only the statuses this backend tells apart.
enum COREWEBVIEW2_WEB_ERROR_STATUS : int {
  // A status that is not listed arrives as its own number and not as UNKNOWN, so code that
  // switches on this enum needs a default branch.
  COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN = 0,
  // Kept apart from the real failures because a navigation that is cancelled, for example by a
  // newer one, also completes without success.
  COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED = 14,
};

// IN_PROGRESS is 0, so a zero-initialised variable reads as a running download if get_State fails.
// Check the HRESULT before trusting the value.
enum COREWEBVIEW2_DOWNLOAD_STATE : int {
  COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS = 0,
  COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED = 1,
  COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED = 2,
};

// The reasons from 1 to 27 exist in the interface but have no name here; a download that broke off
// usually reports one of them, so treat whatever is not listed as a plain interruption.
enum COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON : int {
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE = 0,
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_PAUSED = 28,
};

// The kinds differ in what survives. When the browser process exits, the web view is gone and must
// be created again, while after a render process exit the web view object remains and can be
// reloaded. The value 0 is a real kind too, so a variable left at zero by a failed getter would
// look like the most serious case.
enum COREWEBVIEW2_PROCESS_FAILED_KIND : int {
  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
  COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED = 3,
  COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED = 4,
  COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED = 5,
  COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED = 6,
  COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED = 7,
  COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED = 8,
  COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED = 9,
};

enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
};

// The interfaces name one another in their signatures, in both directions, so no order of
// definitions would do without these declarations. Pointers to incomplete types are enough there;
// only a call through the pointer needs the full definition.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NavigationCompletedEventHandler;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2DownloadStartingEventHandler;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2DownloadOperation;
struct ICoreWebView2StateChangedEventHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;

// Receives the result of the asynchronous creation of the environment. Check errorCode before
// using result, which may be null on failure. The pointer is borrowed for the length of the call
// under the COM rules, so an implementation that keeps it must AddRef it.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};

// Has the same shape and ownership rules as the environment handler. The controller is the object
// that has to be kept: once its last reference is released the web view goes away, even if the
// window stays.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};

// The id names the registered script for a later removal. It is an input string owned by the
// caller, so it must be copied if it is needed after Invoke returns.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// The result is JSON text, not the bare value: a script that yields the string ok arrives as "ok"
// with its quotes, and one that yields undefined arrives as null. The string is valid only during
// the call.
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;
};

// Implemented by us and handed to the loader, which reads the browser arguments from it.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // Here the roles are reversed and the runtime side is the caller. A getter must return a string
  // allocated with CoTaskMemAlloc, because the caller frees it with CoTaskMemFree; a pointer to a
  // literal or to a member's buffer would corrupt the heap.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  // target_browser_version has the form expected here. The loader compares it with the installed
  // runtime, so the getter should not return an SDK package version.
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  // An implementing class has to define this pair as well as the others, even if the feature is
  // unused: all the methods are pure virtual, and one left out keeps the class abstract.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // Only starts the work. The return value tells whether the request was accepted, and the
  // controller or the error comes later through the handler, on the thread that called and only
  // while that thread pumps messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // The response comes back with a reference that the caller owns and must release after handing
  // it on. The headers are one string, with the lines separated by CR LF.
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
  // A placeholder has no parameters, so it must not be called as it stands: the arguments would be
  // missing, and on 32-bit x86 the callee would also unbalance the stack. To use such a method,
  // replace its placeholder in the same position with the real signature.
  KV_WV2_UNUSED(get_BrowserVersionString);
  KV_WV2_UNUSED(add_NewBrowserVersionAvailable);
  KV_WV2_UNUSED(remove_NewBrowserVersionAvailable);
};

// Slots count from 0 and IUnknown takes 0 to 2, so get_IsVisible is slot 3 and put_Bounds slot 6.
// The five zoom placeholders fill 7 to 11, which puts MoveFocus at 12. Dropping one of them would
// make a MoveFocus call land on SetBoundsAndZoomFactor, with no compile error.
struct ICoreWebView2Controller : IUnknown {
  // BOOL is a four-byte int. Passing the address of a one-byte bool through a cast would let the
  // runtime write past it.
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  KV_WV2_UNUSED(get_ZoomFactor);
  KV_WV2_UNUSED(put_ZoomFactor);
  KV_WV2_UNUSED(add_ZoomFactorChanged);
  KV_WV2_UNUSED(remove_ZoomFactorChanged);
  KV_WV2_UNUSED(SetBoundsAndZoomFactor);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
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
  // Slot 23, after the ten placeholders that follow MoveFocus. The runtime does not see the parent
  // window move by itself, so this call is what keeps popups such as drop-down lists in the right
  // place.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the web view down explicitly. Releasing the references is still needed afterwards, since
  // Close does not change the reference count.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Returns an added reference to the web view. The controller handles the place in the window
  // (visibility, bounds, focus), while the content goes through the object returned here.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

// The properties come in get and put pairs, so the setter of property k, counted from 0, sits in
// slot 4 + 2k. AreDevToolsEnabled is property 4 and its setter slot 12; IsZoomControlEnabled is
// property 7 and its setter slot 18. Changed settings generally apply from the next navigation, so
// they belong before the first Navigate.
struct ICoreWebView2Settings : IUnknown {
  KV_WV2_UNUSED(get_IsScriptEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) = 0;
  KV_WV2_UNUSED(get_IsWebMessageEnabled);
  // With this off, pages cannot post messages to the host and add_WebMessageReceived delivers
  // nothing.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) = 0;
  KV_WV2_UNUSED(get_AreDefaultScriptDialogsEnabled);
  KV_WV2_UNUSED(put_AreDefaultScriptDialogsEnabled);
  KV_WV2_UNUSED(get_IsStatusBarEnabled);
  KV_WV2_UNUSED(put_IsStatusBarEnabled);
  KV_WV2_UNUSED(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) = 0;
  KV_WV2_UNUSED(get_AreDefaultContextMenusEnabled);
  KV_WV2_UNUSED(put_AreDefaultContextMenusEnabled);
  KV_WV2_UNUSED(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
  KV_WV2_UNUSED(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  KV_WV2_UNUSED(get_IsBuiltInErrorPageEnabled);
  KV_WV2_UNUSED(put_IsBuiltInErrorPageEnabled);
};

// The base of the versioned interfaces. With IUnknown it fills slots 0 to 60, so the first method
// of an extension is slot 61. A slot added or lost anywhere in this list shifts the rest of it and
// the extensions declared below.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  // The string is allocated by the runtime and belongs to the caller, who frees it with
  // CoTaskMemFree. The same holds for the other LPWSTR results that the runtime returns.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Returns before the page has loaded; success here only means that the navigation could be
  // started. The outcome arrives at the NavigationCompleted handler.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  KV_WV2_UNUSED(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_NavigationStarting);
  KV_WV2_UNUSED(add_ContentLoading);
  KV_WV2_UNUSED(remove_ContentLoading);
  KV_WV2_UNUSED(add_SourceChanged);
  KV_WV2_UNUSED(remove_SourceChanged);
  KV_WV2_UNUSED(add_HistoryChanged);
  KV_WV2_UNUSED(remove_HistoryChanged);
  virtual HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* eventHandler,
                          EventRegistrationToken* token) = 0;
  // Takes the token by value, exactly as add_NavigationCompleted wrote it. The other events of
  // this interface keep a placeholder for removal, so their handlers stay registered as long as
  // the web view lives.
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
  // Uses the same handler type as add_NavigationStarting, so the arguments alone do not tell a
  // frame from the top-level page. Code that treats the two differently needs separate handler
  // objects.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_FrameNavigationStarting);
  KV_WV2_UNUSED(add_FrameNavigationCompleted);
  KV_WV2_UNUSED(remove_FrameNavigationCompleted);
  KV_WV2_UNUSED(add_ScriptDialogOpening);
  KV_WV2_UNUSED(remove_ScriptDialogOpening);
  KV_WV2_UNUSED(add_PermissionRequested);
  KV_WV2_UNUSED(remove_PermissionRequested);
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(
      ICoreWebView2ProcessFailedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_ProcessFailed);
  // Affects documents created later, not the one already shown, and registration is asynchronous.
  // A script the first page depends on must therefore be registered before Navigate.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  KV_WV2_UNUSED(RemoveScriptToExecuteOnDocumentCreated);
  // Runs in the document that is current at that moment, so a navigation in between can make the
  // script run in a different page than intended.
  virtual HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  KV_WV2_UNUSED(CapturePreview);
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The argument must already be valid JSON. A plain text has to be quoted and escaped first: the
  // word ready without quotes is not JSON and the call fails.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;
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
      ICoreWebView2NewWindowRequestedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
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
  // The handler alone receives nothing: the event is raised only for requests that match a filter,
  // so at least one filter has to be added as well.
  virtual HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* eventHandler,
                           EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_WebResourceRequested);
  virtual HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) = 0;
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
  // Slot 75: the base ends at 60, the _2 and _3 methods take 61 to 72, and the FrameCreated pair
  // takes 73 and 74.
  virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(
      ICoreWebView2DownloadStartingEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  KV_WV2_UNUSED(remove_DownloadStarting);
};

// _5 to _21 only extend the vtable on the way to _22's filter that covers every request source
// (workers and frames of other origins, which the filter of ICoreWebView2 misses).
struct ICoreWebView2_22 : ICoreWebView2_4 {
  // The names matter as well as the count. A placeholder that repeated an inherited placeholder's
  // name would override that one instead of adding a slot, and the methods after it would move up
  // by one.
  KV_WV2_UNUSED(add_ClientCertificateRequested);             // _5
  KV_WV2_UNUSED(remove_ClientCertificateRequested);          // _5
  KV_WV2_UNUSED(OpenTaskManagerWindow);                      // _6
  KV_WV2_UNUSED(PrintToPdf);                                 // _7
  KV_WV2_UNUSED(add_IsMutedChanged);                         // _8
  KV_WV2_UNUSED(remove_IsMutedChanged);                      // _8
  KV_WV2_UNUSED(get_IsMuted);                                // _8
  KV_WV2_UNUSED(put_IsMuted);                                // _8
  KV_WV2_UNUSED(add_IsDocumentPlayingAudioChanged);          // _8
  KV_WV2_UNUSED(remove_IsDocumentPlayingAudioChanged);       // _8
  KV_WV2_UNUSED(get_IsDocumentPlayingAudio);                 // _8
  KV_WV2_UNUSED(add_IsDefaultDownloadDialogOpenChanged);     // _9
  KV_WV2_UNUSED(remove_IsDefaultDownloadDialogOpenChanged);  // _9
  KV_WV2_UNUSED(get_IsDefaultDownloadDialogOpen);            // _9
  KV_WV2_UNUSED(OpenDefaultDownloadDialog);                  // _9
  KV_WV2_UNUSED(CloseDefaultDownloadDialog);                 // _9
  KV_WV2_UNUSED(get_DefaultDownloadDialogCornerAlignment);   // _9
  KV_WV2_UNUSED(put_DefaultDownloadDialogCornerAlignment);   // _9
  KV_WV2_UNUSED(get_DefaultDownloadDialogMargin);            // _9
  KV_WV2_UNUSED(put_DefaultDownloadDialogMargin);            // _9
  KV_WV2_UNUSED(add_BasicAuthenticationRequested);           // _10
  KV_WV2_UNUSED(remove_BasicAuthenticationRequested);        // _10
  KV_WV2_UNUSED(CallDevToolsProtocolMethodForSession);       // _11
  KV_WV2_UNUSED(add_ContextMenuRequested);                   // _11
  KV_WV2_UNUSED(remove_ContextMenuRequested);                // _11
  KV_WV2_UNUSED(add_StatusBarTextChanged);                   // _12
  KV_WV2_UNUSED(remove_StatusBarTextChanged);                // _12
  KV_WV2_UNUSED(get_StatusBarText);                          // _12
  KV_WV2_UNUSED(get_Profile);                                // _13
  KV_WV2_UNUSED(add_ServerCertificateErrorDetected);         // _14
  KV_WV2_UNUSED(remove_ServerCertificateErrorDetected);      // _14
  KV_WV2_UNUSED(ClearServerCertificateErrorActions);         // _14
  KV_WV2_UNUSED(add_FaviconChanged);                         // _15
  KV_WV2_UNUSED(remove_FaviconChanged);                      // _15
  KV_WV2_UNUSED(get_FaviconUri);                             // _15
  KV_WV2_UNUSED(GetFavicon);                                 // _15
  KV_WV2_UNUSED(Print);                                      // _16
  KV_WV2_UNUSED(ShowPrintUI);                                // _16
  KV_WV2_UNUSED(PrintToPdfStream);                           // _16
  KV_WV2_UNUSED(PostSharedBufferToScript);                   // _17
  KV_WV2_UNUSED(add_LaunchingExternalUriScheme);             // _18
  KV_WV2_UNUSED(remove_LaunchingExternalUriScheme);          // _18
  KV_WV2_UNUSED(get_MemoryUsageTargetLevel);                 // _19
  KV_WV2_UNUSED(put_MemoryUsageTargetLevel);                 // _19
  KV_WV2_UNUSED(get_FrameId);                                // _20
  KV_WV2_UNUSED(ExecuteScriptWithResult);                    // _21
  // Slot 123: ICoreWebView2_4 ends at 76 and the 46 placeholders above take 77 to 122. Obtain this
  // interface with QueryInterface, never by casting an ICoreWebView2 pointer, because an older
  // runtime has a shorter vtable and the call would read past its end.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS requestSourceKinds) = 0;
  KV_WV2_UNUSED(RemoveWebResourceRequestedFilterWithRequestSourceKinds);
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(get_IsUserInitiated);
  KV_WV2_UNUSED(get_IsRedirected);
  KV_WV2_UNUSED(get_RequestHeaders);
  KV_WV2_UNUSED(get_Cancel);
  // The decision has to be made before Invoke returns. Unlike the new-window and download
  // arguments, these have no GetDeferral slot, so a question to the user cannot be awaited
  // asynchronously here.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  KV_WV2_UNUSED(get_NavigationId);
};

// Completion covers failure too. Read IsSuccess first and look at the status only when it is
// FALSE.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* webErrorStatus) = 0;
  KV_WV2_UNUSED(get_NavigationId);
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(put_NewWindow);
  KV_WV2_UNUSED(get_NewWindow);
  // TRUE tells the runtime that the host has dealt with the request. Without it, and without a
  // window supplied, the runtime opens a popup window of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  KV_WV2_UNUSED(get_Handled);
  KV_WV2_UNUSED(get_IsUserInitiated);
  KV_WV2_UNUSED(GetDeferral);
  KV_WV2_UNUSED(get_WindowFeatures);
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The URI of the document that sent the message, which is what a receiver compares with its own
  // origin before acting on the content.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // A JavaScript string arrives with its JSON quotes and escapes, an object as its JSON text, so
  // both go through the same parser.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;
  KV_WV2_UNUSED(TryGetWebMessageAsString);
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(put_Uri);
  KV_WV2_UNUSED(get_Method);
  KV_WV2_UNUSED(put_Method);
  KV_WV2_UNUSED(get_Content);
  KV_WV2_UNUSED(put_Content);
  KV_WV2_UNUSED(get_Headers);
};

// Ties one intercepted request to its answer. If the handler sets no response, the request
// continues to the network as usual.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  // The request comes with an added reference, which the handler must release even when it decides
  // not to answer.
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  KV_WV2_UNUSED(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  KV_WV2_UNUSED(GetDeferral);
  KV_WV2_UNUSED(get_ResourceContext);
};

// Made by the environment and handed back to the runtime; this backend calls none of its own.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Outlives the DownloadStarting event that delivers it, so a host that follows the download keeps
// a reference until a final state. Breaking the cycle between the operation and a handler that
// holds it takes remove_StateChanged or a release inside the handler.
struct ICoreWebView2DownloadOperation : IUnknown {
  KV_WV2_UNUSED(add_BytesReceivedChanged);
  KV_WV2_UNUSED(remove_BytesReceivedChanged);
  KV_WV2_UNUSED(add_EstimatedEndTimeChanged);
  KV_WV2_UNUSED(remove_EstimatedEndTimeChanged);
  virtual HRESULT STDMETHODCALLTYPE add_StateChanged(
      ICoreWebView2StateChangedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  KV_WV2_UNUSED(get_ContentDisposition);
  KV_WV2_UNUSED(get_MimeType);
  KV_WV2_UNUSED(get_TotalBytesToReceive);
  KV_WV2_UNUSED(get_BytesReceived);
  KV_WV2_UNUSED(get_EstimatedEndTime);
  virtual HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* resultFilePath) = 0;
  // The state is read from here after each change, because the event carries no arguments and only
  // identifies its sender.
  virtual HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* downloadState) = 0;
  // Meaningful only once the state is INTERRUPTED; before that the reason is NONE.
  virtual HRESULT STDMETHODCALLTYPE
  get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* interruptReason) = 0;
  KV_WV2_UNUSED(Cancel);
  KV_WV2_UNUSED(Pause);
  KV_WV2_UNUSED(Resume);
  KV_WV2_UNUSED(get_CanResume);
};

struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** downloadOperation) = 0;
  KV_WV2_UNUSED(get_Cancel);
  // TRUE stops the download before the file is written. Like the path below, it has to be set
  // before Invoke returns, unless a deferral has been taken.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  // Gives the path the runtime proposes, which can serve as the source of the file name when
  // put_ResultFilePath picks another folder.
  virtual HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* resultFilePath) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR resultFilePath) = 0;
  KV_WV2_UNUSED(get_Handled);
  KV_WV2_UNUSED(put_Handled);
  KV_WV2_UNUSED(GetDeferral);
};

// The exit code and similar details belong to later versions of these arguments; this base version
// tells only which kind of process failed.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* processFailedKind) = 0;
};

// Event handlers: each is IUnknown plus Invoke(sender, args).
template <typename Args, typename Sender = ICoreWebView2>
struct EventHandler : IUnknown {
  using sender_type = Sender*;
  using args_type = Args*;
  // Invoke is slot 3 for every handler built on this template. The two aliases above add nothing
  // to the vtable; they let a generic implementation take its parameter types from the interface.
  virtual HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) = 0;
};
// The handlers are structs of their own rather than aliases of EventHandler, since an alias could
// not match the forward declarations above. Being distinct types also lets each have its own
// identifier in iid_of.
struct ICoreWebView2NavigationStartingEventHandler
    : EventHandler<ICoreWebView2NavigationStartingEventArgs> {};
struct ICoreWebView2NavigationCompletedEventHandler
    : EventHandler<ICoreWebView2NavigationCompletedEventArgs> {};
struct ICoreWebView2NewWindowRequestedEventHandler
    : EventHandler<ICoreWebView2NewWindowRequestedEventArgs> {};
struct ICoreWebView2WebMessageReceivedEventHandler
    : EventHandler<ICoreWebView2WebMessageReceivedEventArgs> {};
struct ICoreWebView2WebResourceRequestedEventHandler
    : EventHandler<ICoreWebView2WebResourceRequestedEventArgs> {};
struct ICoreWebView2DownloadStartingEventHandler
    : EventHandler<ICoreWebView2DownloadStartingEventArgs> {};
struct ICoreWebView2ProcessFailedEventHandler : EventHandler<ICoreWebView2ProcessFailedEventArgs> {
};
// The download's state change carries no arguments of its own (an IUnknown placeholder).
struct ICoreWebView2StateChangedEventHandler
    : EventHandler<IUnknown, ICoreWebView2DownloadOperation> {};

#undef KV_WV2_UNUSED

// Interfaces we implement answer QueryInterface for these; the others we ask the runtime for.
template <>
inline constexpr IID iid_of<ICoreWebView2EnvironmentOptions> = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// A wrong digit in an identifier still compiles. It shows only at run time, when QueryInterface
// answers E_NOINTERFACE for an object that does support the interface.
template <>
inline constexpr IID iid_of<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
template <>
inline constexpr IID iid_of<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
template <>
inline constexpr IID iid_of<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
template <>
inline constexpr IID iid_of<ICoreWebView2ExecuteScriptCompletedHandler> = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
template <>
inline constexpr IID iid_of<ICoreWebView2NavigationStartingEventHandler> = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
template <>
inline constexpr IID iid_of<ICoreWebView2NavigationCompletedEventHandler> = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
template <>
inline constexpr IID iid_of<ICoreWebView2NewWindowRequestedEventHandler> = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
template <>
inline constexpr IID iid_of<ICoreWebView2WebMessageReceivedEventHandler> = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
template <>
inline constexpr IID iid_of<ICoreWebView2WebResourceRequestedEventHandler> = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
template <>
inline constexpr IID iid_of<ICoreWebView2DownloadStartingEventHandler> = {
    0xefedc989, 0xc396, 0x41ca, {0x83, 0xf7, 0x07, 0xf8, 0x45, 0xa5, 0x57, 0x24}};
// The sender type differs from the other event handlers, but the identifier belongs to the handler
// interface alone and says nothing about its parameters.
template <>
inline constexpr IID iid_of<ICoreWebView2StateChangedEventHandler> = {
    0x81336594, 0x7ede, 0x4ba9, {0xbf, 0x71, 0xac, 0xf0, 0xa9, 0x5b, 0x58, 0xdd}};
template <>
inline constexpr IID iid_of<ICoreWebView2ProcessFailedEventHandler> = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
template <>
inline constexpr IID iid_of<ICoreWebView2Environment> = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// An identifier promises one exact vtable, so it has to change together with the declaration. The
// interfaces _2 and _3 have none here because they are not declared as types of their own.
template <>
inline constexpr IID iid_of<ICoreWebView2_4> = {
    0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};
// Asking for this one succeeds only on a runtime new enough to have it, so a caller has to be
// ready for E_NOINTERFACE.
template <>
inline constexpr IID iid_of<ICoreWebView2_22> = {
    0xdb75dfc7, 0xa857, 0x4632, {0xa3, 0x98, 0x69, 0x69, 0xdd, 0xe2, 0x6c, 0x0a}};

// Exported by WebView2Loader.dll.
using CreateCoreWebView2EnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
using GetAvailableCoreWebView2BrowserVersionString =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

}  // namespace korvaset::framework::win32::wv2
