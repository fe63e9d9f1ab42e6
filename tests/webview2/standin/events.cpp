// Events the runtime raises, fired at the shell's handlers with argument objects of the SDK's
// shape, and the commands through which a test fires them (commands.jsonl, one JSON object a
// line: {"id": n, "do": "<command>", ...}; the record answers {"done": n, ...}).
#include <cstring>

#include "objects.hpp"

namespace standin {

namespace {

// Builds one COM-style object of kind T with a table shared by every object of that kind. Table
// slots that an initializer does not name start out null, so the table passes through
// fill_unexpected before an object points at it. The caller gets the pointer back and ends its own
// use with release.
template <typename T, typename Vtbl>
T* make(const char* kind, Vtbl& vtbl) {
  fill_unexpected(&vtbl, sizeof vtbl);
  auto* o = new T;
  o->vtbl = &vtbl;
  o->type_name = kind;
  // Deletes through the concrete type T, so that the strings and other members of the derived
  // struct are destroyed too. The pointers some structs hold to other objects are not released
  // here; the function that raised the event does that.
  o->destroy = [](Object* x) { delete static_cast<T*>(x); };
  born(kind);
  return o;
}

// Shared by the string getters. A null out-pointer is refused before a string is allocated;
// otherwise the caller owns the string, as with the SDK's getters, and frees it with
// CoTaskMemFree.
HRESULT give(const std::string& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = co_string(text);
  return S_OK;
}

// ---- navigation -------------------------------------------------------------------------------

struct NavigationArgs : Object {
  std::string uri;
  // cancel starts FALSE, so a navigation goes ahead unless a handler calls put_Cancel.
  BOOL cancel = FALSE, user_initiated = FALSE;
};

ICoreWebView2NavigationStartingEventArgsVtbl navigation_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2NavigationStartingEventArgs,
                     &IID_ICoreWebView2NavigationStartingEventArgs),
    .get_Uri = [](ICoreWebView2NavigationStartingEventArgs* t, LPWSTR* out) -> HRESULT {
      return give(self<NavigationArgs>(t)->uri, out);
    },
    .get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<NavigationArgs>(t)->user_initiated;
      return S_OK;
    },
    .get_IsRedirected = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = FALSE;
      return S_OK;
    },
    .get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<NavigationArgs>(t)->cancel;
      return S_OK;
    },
    .put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL cancel) -> HRESULT {
      // The setters that change an outcome go through enter first; when it refuses, the caller
      // gets RPC_E_WRONG_THREAD and the arguments keep their old value. The plain getters do not
      // make this check.
      if (!enter("put_Cancel")) return RPC_E_WRONG_THREAD;
      self<NavigationArgs>(t)->cancel = cancel;
      return S_OK;
    },
};

struct CompletedArgs : Object {
  UINT64 id = 0;
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
};

ICoreWebView2NavigationCompletedEventArgsVtbl completed_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2NavigationCompletedEventArgs,
                     &IID_ICoreWebView2NavigationCompletedEventArgs),
    .get_IsSuccess = [](ICoreWebView2NavigationCompletedEventArgs* t, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<CompletedArgs>(t)->success;
      return S_OK;
    },
    .get_WebErrorStatus = [](ICoreWebView2NavigationCompletedEventArgs* t,
                             COREWEBVIEW2_WEB_ERROR_STATUS* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<CompletedArgs>(t)->status;
      return S_OK;
    },
    .get_NavigationId = [](ICoreWebView2NavigationCompletedEventArgs* t, UINT64* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<CompletedArgs>(t)->id;
      return S_OK;
    },
};

// The runtime ends a navigation from its message loop, after NavigationStarting has returned.
void complete_later(WebView* w, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
  // With this fault set nothing is posted, so the navigation stays open until a test ends it with
  // the navigation_completed command.
  if (fault("navigation-held")) return;
  // The posted closure outlives this call, so it holds its own reference to the web view and gives
  // it back on both paths, closed or not.
  add_ref(w);
  // The id is copied now, because another navigation may raise w->navigation_id before the loop
  // gets here. If navigations 1 and 2 both start first, their completions still carry 1 and 2.
  post([w, id = w->navigation_id, success, status] {
    // The web view may have been closed while the closure waited; then no event fires. The result
    // goes to the record directly, since the command that began the navigation has already
    // returned its own.
    if (!w->closed) record(navigation_completed(w, id, success, status));
    release(w);
  });
}

// Serves main-frame and frame navigations alike; only the handler list differs. All handlers
// receive the same argument object, so when several call put_Cancel the last value counts.
bool starting_cancelled(WebView* w, EventList<ICoreWebView2NavigationStartingEventHandler>& list,
                        const std::string& uri, bool user_initiated) {
  auto* args =
      make<NavigationArgs>("ICoreWebView2NavigationStartingEventArgs", navigation_args_vtbl);
  args->uri = uri;
  args->user_initiated = user_initiated;
  list.each([&](ICoreWebView2NavigationStartingEventHandler* h) {
    h->lpVtbl->Invoke(h, as<ICoreWebView2>(w), as<ICoreWebView2NavigationStartingEventArgs>(args));
  });
  // Read before the release, which may destroy args. Any nonzero BOOL counts as a cancellation.
  const bool cancel = args->cancel != FALSE;
  release(args);
  return cancel;
}

// ---- resource requests ------------------------------------------------------------------------

struct Request : Object {
  std::string uri, method = "GET";
};

ICoreWebView2WebResourceRequestVtbl request_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest),
    .get_Uri = [](ICoreWebView2WebResourceRequest* t, LPWSTR* out) -> HRESULT {
      return give(self<Request>(t)->uri, out);
    },
    .get_Method = [](ICoreWebView2WebResourceRequest* t, LPWSTR* out) -> HRESULT {
      return give(self<Request>(t)->method, out);
    },
};

// Holds one reference to the request and, once put_Response has been called with a response, one
// to that response. Destroying the struct releases neither, so resource_request drops both before
// it releases the arguments.
struct ResourceArgs : Object {
  Request* request = nullptr;
  Response* response = nullptr;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
};

ICoreWebView2WebResourceRequestedEventArgsVtbl resource_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2WebResourceRequestedEventArgs,
                     &IID_ICoreWebView2WebResourceRequestedEventArgs),
    .get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* t,
                      ICoreWebView2WebResourceRequest** out) -> HRESULT {
      if (!out) return E_POINTER;
      auto* a = self<ResourceArgs>(t);
      // The caller receives a reference of its own and must release it, as COM getters require.
      add_ref(a->request);
      *out = as<ICoreWebView2WebResourceRequest>(a->request);
      return S_OK;
    },
    .put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* t,
                       ICoreWebView2WebResourceResponse* response) -> HRESULT {
      if (!enter("put_Response")) return RPC_E_WRONG_THREAD;
      auto* a = self<ResourceArgs>(t);
      // The new response is referenced before the old one is released. In the other order, setting
      // the same response twice could destroy it in between. A null response clears an earlier
      // answer, and the request counts as going to the network again.
      if (response) add_ref(as_object(response));
      if (a->response) release(a->response);
      a->response = response ? self<Response>(response) : nullptr;
      return S_OK;
    },
    .get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs* t,
                              COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<ResourceArgs>(t)->context;
      return S_OK;
    },
};

// The runtime's filter wildcards: * any run of characters, ? one character, \ escapes either.
bool wildcard(const char* pattern, const char* text) {
  // The pattern must cover the whole text, not just a part of it, so an exhausted pattern matches
  // only when the text is exhausted too.
  if (*pattern == '\0') return *text == '\0';
  // Tries the star as an empty run first, then lets it take one character and tries again. For
  // "a*c" against "abc", "c" fails on "bc", the star takes "b", and "c" then matches "c".
  if (*pattern == '*') return wildcard(pattern + 1, text) || (*text && wildcard(pattern, text + 1));
  // Must come before the literal comparison, so that "\?" matches a real question mark, as in the
  // query part of an address. A backslash before any other character falls through and stands for
  // itself.
  if (*pattern == '\\' && (pattern[1] == '*' || pattern[1] == '?'))
    return *text == pattern[1] && wildcard(pattern + 2, text + 1);
  // Needs a character to consume, so "a?" matches "ab" but not "a".
  if (*pattern == '?') return *text && wildcard(pattern + 1, text + 1);
  // At the end of the text the terminator differs from the pattern's character, so the recursion
  // stops there and does not read past the end.
  return *pattern == *text && wildcard(pattern + 1, text + 1);
}

// Request sources: "document" (the main frame or a frame of its origin), "frame" (a frame of
// another origin), "shared_worker", "service_worker".
bool filter_covers(const Filter& f, const std::string& uri,
                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, const std::string& source) {
  // Address, context and source must all fit. The address is tested on the full string, so a
  // filter for a whole site needs a trailing star.
  if (!wildcard(f.uri.c_str(), uri.c_str())) return false;
  if (f.context != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL && f.context != context) return false;
  // Such a filter is decided by the source alone and its kinds mask is not consulted: a frame of
  // another origin and both worker sources are left out.
  if (f.same_origin_frames_only) return source == "document";
  // The default kind stands for "document" and "frame" alike, so a filter that is not limited to
  // same-origin frames and has the document bit set covers frames of any origin.
  unsigned kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  if (source == "shared_worker")
    kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER;
  if (source == "service_worker")
    kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;
  // kinds is a bit mask, so one filter can cover several sources at once.
  return (f.kinds & kind) != 0;
}

// Lets a response body with arbitrary bytes travel inside a JSON string. Each group of three bytes
// becomes 24 bits and then four digits of six bits; an empty body gives an empty string.
std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be widened with its sign and set bits that belong to the other bytes.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    // Missing bytes leave zero bits in n and are shown by padding. The single byte "M" (0x4D)
    // makes n 0x4D0000, whose first two digits are 19 and 16, so the result is "TQ==". With two
    // bytes only the last place is padded.
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string read_all(IStream* stream) {
  std::string bytes;
  // A response without a content stream yields an empty body.
  if (!stream) return bytes;
  LARGE_INTEGER start{};
  // Rewinds first, because whoever filled the stream may have left its position at the end, where
  // a read would return nothing.
  IStream_Seek(stream, start, STREAM_SEEK_SET, nullptr);
  char chunk[4096];
  // Reset by each read to the number of bytes it delivered. The loop also tests it for zero, since
  // a stream may report the end with a success code such as S_FALSE, which SUCCEEDED accepts.
  ULONG n = 0;
  while (SUCCEEDED(IStream_Read(stream, chunk, sizeof chunk, &n)) && n > 0) bytes.append(chunk, n);
  return bytes;
}

// ---- new windows ------------------------------------------------------------------------------

struct NewWindowArgs : Object {
  std::string uri;
  BOOL handled = FALSE;
  bool window_given = false;
};

ICoreWebView2NewWindowRequestedEventArgsVtbl new_window_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2NewWindowRequestedEventArgs,
                     &IID_ICoreWebView2NewWindowRequestedEventArgs),
    .get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* t, LPWSTR* out) -> HRESULT {
      return give(self<NewWindowArgs>(t)->uri, out);
    },
    .put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs* t, ICoreWebView2*) -> HRESULT {
      // Only the fact of the call is kept, for the result of new_window; the window itself is
      // neither stored nor referenced.
      self<NewWindowArgs>(t)->window_given = true;
      return S_OK;
    },
    .put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* t, BOOL handled) -> HRESULT {
      if (!enter("put_Handled")) return RPC_E_WRONG_THREAD;
      self<NewWindowArgs>(t)->handled = handled;
      return S_OK;
    },
    .get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* t, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<NewWindowArgs>(t)->handled;
      return S_OK;
    },
    .get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs*, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = TRUE;
      return S_OK;
    },
};

// ---- web messages -----------------------------------------------------------------------------

struct MessageArgs : Object {
  // message_json is JSON text and is handed to the shell exactly as the test gave it, with no
  // parsing on the way.
  std::string source, message_json;
};

ICoreWebView2WebMessageReceivedEventArgsVtbl message_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs,
                     &IID_ICoreWebView2WebMessageReceivedEventArgs),
    .get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) -> HRESULT {
      return give(self<MessageArgs>(t)->source, out);
    },
    .get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out)
        -> HRESULT { return give(self<MessageArgs>(t)->message_json, out); },
};

// ---- downloads --------------------------------------------------------------------------------

ICoreWebView2DownloadOperationVtbl download_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2DownloadOperation, &IID_ICoreWebView2DownloadOperation),
    .add_StateChanged = [](ICoreWebView2DownloadOperation* t,
                           ICoreWebView2StateChangedEventHandler* h,
                           EventRegistrationToken* token) -> HRESULT {
      if (!enter("add_StateChanged")) return RPC_E_WRONG_THREAD;
      // Both pointers are checked before the handler joins the list, so a refused call leaves no
      // subscription behind.
      if (!h || !token) return E_POINTER;
      *token = self<DownloadOperation>(t)->state_changed.add(h);
      // Recorded so that a test can see the shell subscribe and need not infer it from later state
      // changes.
      record({{"call", "add_StateChanged"}});
      return S_OK;
    },
    .remove_StateChanged = [](ICoreWebView2DownloadOperation* t,
                              EventRegistrationToken token) -> HRESULT {
      self<DownloadOperation>(t)->state_changed.remove(token);
      return S_OK;
    },
    .get_Uri = [](ICoreWebView2DownloadOperation* t, LPWSTR* out) -> HRESULT {
      return give(self<DownloadOperation>(t)->uri, out);
    },
    .get_ResultFilePath = [](ICoreWebView2DownloadOperation* t, LPWSTR* out) -> HRESULT {
      return give(self<DownloadOperation>(t)->path, out);
    },
    .get_State = [](ICoreWebView2DownloadOperation* t,
                    COREWEBVIEW2_DOWNLOAD_STATE* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<DownloadOperation>(t)->state;
      return S_OK;
    },
    .get_InterruptReason = [](ICoreWebView2DownloadOperation* t,
                              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<DownloadOperation>(t)->reason;
      return S_OK;
    },
    .get_CanResume = [](ICoreWebView2DownloadOperation* t, BOOL* out) -> HRESULT {
      // Derived from the state alone: an interrupted download can be resumed whatever its reason,
      // and one in progress or completed cannot.
      if (!out) return E_POINTER;
      *out = self<DownloadOperation>(t)->state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
      return S_OK;
    },
};

struct DownloadArgs : Object {
  // Borrowed from download(), which holds the reference while the handlers run. A handler that
  // asks for the operation gets a reference of its own through get_DownloadOperation.
  DownloadOperation* operation = nullptr;
  std::string path;
  BOOL cancel = FALSE;
};

ICoreWebView2DownloadStartingEventArgsVtbl download_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2DownloadStartingEventArgs,
                     &IID_ICoreWebView2DownloadStartingEventArgs),
    .get_DownloadOperation = [](ICoreWebView2DownloadStartingEventArgs* t,
                                ICoreWebView2DownloadOperation** out) -> HRESULT {
      if (!out) return E_POINTER;
      auto* a = self<DownloadArgs>(t);
      add_ref(a->operation);
      *out = as<ICoreWebView2DownloadOperation>(a->operation);
      return S_OK;
    },
    .get_Cancel = [](ICoreWebView2DownloadStartingEventArgs* t, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<DownloadArgs>(t)->cancel;
      return S_OK;
    },
    .put_Cancel = [](ICoreWebView2DownloadStartingEventArgs* t, BOOL cancel) -> HRESULT {
      if (!enter("DownloadStarting.put_Cancel")) return RPC_E_WRONG_THREAD;
      self<DownloadArgs>(t)->cancel = cancel;
      return S_OK;
    },
    .get_ResultFilePath = [](ICoreWebView2DownloadStartingEventArgs* t, LPWSTR* out) -> HRESULT {
      return give(self<DownloadArgs>(t)->path, out);
    },
    .put_ResultFilePath = [](ICoreWebView2DownloadStartingEventArgs* t, LPCWSTR path) -> HRESULT {
      if (!enter("put_ResultFilePath")) return RPC_E_WRONG_THREAD;
      // Replaces the proposed path. download() reads it back after the handlers have run, so the
      // last path set is the one the operation gets.
      self<DownloadArgs>(t)->path = utf8(path);
      return S_OK;
    },
};

// ---- process failures ---------------------------------------------------------------------

struct ProcessFailedArgs : Object {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
};

ICoreWebView2ProcessFailedEventArgsVtbl process_failed_args_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs),
    .get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* t,
                                COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<ProcessFailedArgs>(t)->kind;
      return S_OK;
    },
};

}  // namespace

// Plays one main-frame navigation in order: the starting event, then, unless it was cancelled, the
// document request, the script list and the new source. The completion is only posted, so the
// returned result does not contain it.
json navigation(WebView* w, const std::string& uri, bool user_initiated) {
  // Counted up before any handler runs, so the id belongs to this navigation even if it is
  // cancelled.
  const UINT64 id = ++w->navigation_id;
  json result{{"event", "NavigationStarting"}, {"uri", uri}, {"navigation_id", id}};
  result["cancelled"] = starting_cancelled(w, w->navigation_starting, uri, user_initiated);
  // A cancelled navigation still ends with NavigationCompleted, with success false and the
  // cancelled status. It makes no request and leaves w->source as it was.
  if (result["cancelled"].get<bool>()) {
    complete_later(w, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
    return result;
  }
  // The new document: its request (answered by the shell where a filter covers it) and the
  // scripts it runs, the ones registered completely by now.
  result["document"] =
      resource_request(w, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, "document");
  result["scripts"] = w->scripts;
  // Set after the request, so w->source holds the previous address while the starting and request
  // handlers run.
  w->source = uri;
  // Every document loads, whether the shell answered its request or the network would.
  complete_later(w, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  return result;
}

// Called both from the closure posted by complete_later and directly by the test command. The id
// is reported as given and is not compared with the current navigation.
json navigation_completed(WebView* w, UINT64 id, bool success,
                          COREWEBVIEW2_WEB_ERROR_STATUS status) {
  auto* args =
      make<CompletedArgs>("ICoreWebView2NavigationCompletedEventArgs", completed_args_vtbl);
  args->id = id;
  args->success = success ? TRUE : FALSE;
  args->status = status;
  w->navigation_completed.each([&](ICoreWebView2NavigationCompletedEventHandler* h) {
    h->lpVtbl->Invoke(h, as<ICoreWebView2>(w), as<ICoreWebView2NavigationCompletedEventArgs>(args));
  });
  release(args);
  return {{"event", "NavigationCompleted"},
          {"navigation_id", id},
          {"success", success},
          {"status", static_cast<int>(status)}};
}

// Unlike a main-frame navigation, this takes no navigation id, changes no source and posts no
// completion.
json frame_navigation(WebView* w, const std::string& uri) {
  json result{{"event", "FrameNavigationStarting"}, {"uri", uri}};
  // Frame navigations have a handler list of their own and are reported as not started by the
  // user.
  result["cancelled"] = starting_cancelled(w, w->frame_navigation_starting, uri, false);
  if (!result["cancelled"].get<bool>())
    result["document"] =
        resource_request(w, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, "frame");
  return result;
}

// Raises the event only if a filter covers the request, then reports what the page would have
// received: the shell's response with its body in base64, or the network.
json resource_request(WebView* w, const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                      const std::string& source) {
  json result{{"event", "WebResourceRequested"}, {"uri", uri}, {"source", source}};
  bool covered = false;
  // The filters are joined by "or", so the event is raised once however many of them match. With
  // no filters the handlers are not called at all.
  for (const auto& f : w->filters) covered = covered || filter_covers(f, uri, context, source);
  result["raised"] = covered;
  Response* answer = nullptr;
  if (covered) {
    auto* args =
        make<ResourceArgs>("ICoreWebView2WebResourceRequestedEventArgs", resource_args_vtbl);
    args->request = make<Request>("ICoreWebView2WebResourceRequest", request_vtbl);
    args->request->uri = uri;
    args->context = context;
    w->web_resource_requested.each([&](ICoreWebView2WebResourceRequestedEventHandler* h) {
      h->lpVtbl->Invoke(h, as<ICoreWebView2>(w),
                        as<ICoreWebView2WebResourceRequestedEventArgs>(args));
    });
    answer = args->response;
    // Takes a reference for this function before the one held by the arguments is dropped below;
    // without it the response could be gone before its body is read.
    if (answer) add_ref(answer);
    // The arguments do not release what they point to, so the request and response go first, while
    // args can still be read.
    release(args->request);
    if (args->response) release(args->response);
    release(args);
  }
  // Without an answer of the shell's the request goes to the network.
  result["network"] = answer == nullptr;
  if (answer) {
    result["status"] = answer->status;
    result["reason"] = answer->reason;
    result["headers"] = answer->headers;
    result["body"] = base64(read_all(answer->content));
    // Released last, after the status, headers and content stream have been read from it.
    release(answer);
  }
  return result;
}

// Reports what the shell decided and opens no window itself. handled and window_given are
// separate, so a test can tell a refused window from one the shell supplied.
json new_window(WebView* w, const std::string& uri) {
  auto* args =
      make<NewWindowArgs>("ICoreWebView2NewWindowRequestedEventArgs", new_window_args_vtbl);
  args->uri = uri;
  w->new_window_requested.each([&](ICoreWebView2NewWindowRequestedEventHandler* h) {
    h->lpVtbl->Invoke(h, as<ICoreWebView2>(w), as<ICoreWebView2NewWindowRequestedEventArgs>(args));
  });
  // Unhandled and without a window of the shell's, the runtime would open a window itself.
  json result{{"event", "NewWindowRequested"},
              {"uri", uri},
              {"handled", args->handled != FALSE},
              {"window_given", args->window_given}};
  // The result above has already copied both flags, so the arguments may go now.
  release(args);
  return result;
}

json web_message(WebView* w, const std::string& source, const std::string& message_json) {
  auto* args = make<MessageArgs>("ICoreWebView2WebMessageReceivedEventArgs", message_args_vtbl);
  args->source = source;
  args->message_json = message_json;
  w->web_message_received.each([&](ICoreWebView2WebMessageReceivedEventHandler* h) {
    h->lpVtbl->Invoke(h, as<ICoreWebView2>(w), as<ICoreWebView2WebMessageReceivedEventArgs>(args));
  });
  release(args);
  return {{"event", "WebMessageReceived"}, {"source", source}};
}

json download(WebView* w, const std::string& uri, const std::string& path) {
  // Ids start at 1 and run on across all web views in the process. The download_state command
  // takes 0 when no id is given, which matches no download.
  static int next = 1;
  auto* op = make<DownloadOperation>("ICoreWebView2DownloadOperation", download_vtbl);
  op->id = next++;
  op->uri = uri;
  // Replaces the plain delete installed by make: the operation holds the shell's StateChanged
  // handlers, and the list is cleared before the object goes.
  op->destroy = [](Object* x) {
    auto* op = static_cast<DownloadOperation*>(x);
    op->state_changed.clear("StateChanged");
    delete op;
  };
  auto* args = make<DownloadArgs>("ICoreWebView2DownloadStartingEventArgs", download_args_vtbl);
  args->operation = op;
  args->path = path;
  w->download_starting.each([&](ICoreWebView2DownloadStartingEventHandler* h) {
    h->lpVtbl->Invoke(h, as<ICoreWebView2>(w), as<ICoreWebView2DownloadStartingEventArgs>(args));
  });
  json result{{"event", "DownloadStarting"},
              {"id", op->id},
              {"cancelled", args->cancel != FALSE},
              {"path", args->path}};
  // Copied after the event, so the operation carries the path the handlers settled on, not
  // necessarily the proposed one.
  op->path = args->path;
  release(args);
  // The reference from make is still held here. A cancelled download gives it up; otherwise it
  // passes to w->downloads without another add_ref, and the operation stays reachable for
  // download_state.
  if (result["cancelled"].get<bool>())
    release(op);
  else
    w->downloads.push_back(op);
  return result;
}

// Moves a download to a new state and tells its subscribers. Only downloads that were not
// cancelled are in the list, so the id of a cancelled one gives the error result.
json download_state(WebView* w, int id, const std::string& state, const std::string& reason) {
  for (auto* op : w->downloads) {
    if (op->id != id) continue;
    // Any word other than "completed" and "interrupted" means in progress. Unknown reasons
    // likewise become NONE, so an omitted reason clears an earlier one.
    op->state = state == "completed"     ? COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED
                : state == "interrupted" ? COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED
                                         : COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    op->reason = reason == "user_paused" ? COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_PAUSED
                 : reason == "network_failed"
                     ? COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED
                     : COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    // State and reason are both set before this, because the handlers receive no argument object
    // and must read them from the operation they are given.
    op->state_changed.each([&](ICoreWebView2StateChangedEventHandler* h) {
      h->lpVtbl->Invoke(h, as<ICoreWebView2DownloadOperation>(op), nullptr);
    });
    // Returns from inside the loop, so w->downloads is not walked any further after the handlers
    // have run.
    return {{"event", "StateChanged"}, {"id", id}};
  }
  return {{"error", "no such download"}};
}

json process_failed(WebView* w, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto* args =
      make<ProcessFailedArgs>("ICoreWebView2ProcessFailedEventArgs", process_failed_args_vtbl);
  args->kind = kind;
  w->process_failed.each([&](ICoreWebView2ProcessFailedEventHandler* h) {
    h->lpVtbl->Invoke(h, as<ICoreWebView2>(w), as<ICoreWebView2ProcessFailedEventArgs>(args));
  });
  release(args);
  return {{"event", "ProcessFailed"}, {"kind", static_cast<int>(kind)}};
}

// Maps one line of commands.jsonl to an event function and returns its result. Omitted fields take
// the defaults given here, and an absent "do" ends as an unknown command.
json run_command(const json& c) {
  const std::string what = c.value("do", "");
  WebView* w = current_web_view();
  if (what == "dpi") {
    // What Windows sends when the window moves to a monitor of another scale: the new DPI and
    // the window rectangle it suggests for it.
    if (!w) return {{"error", "no web view"}};
    const int dpi = c.value("dpi", 96);
    RECT r{};
    GetWindowRect(w->parent, &r);
    // The top left corner stays and the size is multiplied before it is divided, since 144 / 96
    // alone would truncate to 1. At dpi 144 a window of 800 by 600 gets 1200 by 900.
    RECT suggested{r.left, r.top, r.left + (r.right - r.left) * dpi / 96,
                   r.top + (r.bottom - r.top) * dpi / 96};
    // Sent rather than posted: the suggested rectangle lives on this stack, and the client area
    // read below must already reflect the shell's response.
    SendMessageW(w->parent, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    RECT client{};
    // A client rectangle starts at 0, 0, so right and bottom are its width and height.
    GetClientRect(w->parent, &client);
    return {{"client", {client.right, client.bottom}}};
  }
  if (!w) return {{"error", "no web view"}};
  if (what == "navigate") return navigation(w, c.value("uri", ""), c.value("user", true));
  if (what == "frame_navigate") return frame_navigation(w, c.value("uri", ""));
  // Ends the latest navigation with an outcome of the test's choosing, which is how one kept open
  // by the navigation-held fault is finished.
  if (what == "navigation_completed")
    return navigation_completed(w, w->navigation_id, c.value("success", true),
                                static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(c.value("status", 0)));
  // Makes a single request without a navigation around it, so a test can choose context and source
  // freely.
  if (what == "request")
    return resource_request(w, c.value("uri", ""),
                            static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(c.value("context", 1)),
                            c.value("source", "document"));
  if (what == "new_window") return new_window(w, c.value("uri", ""));
  if (what == "message") {
    // The message handlers have all returned before the optional failure is raised, so work they
    // put off to the message loop meets a process that has already failed.
    json result = web_message(w, c.value("source", ""), c.value("json", ""));
    // The page's renderer ends right after it sent the message, before any answer can come.
    if (c.contains("then_fail"))
      result["then"] =
          process_failed(w, static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(c.value("then_fail", 1)));
    return result;
  }
  if (what == "download") return download(w, c.value("uri", ""), c.value("path", ""));
  if (what == "download_state")
    return download_state(w, c.value("download", 0), c.value("state", ""), c.value("reason", ""));
  if (what == "process_failed")
    return process_failed(w, static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(c.value("kind", 0)));
  if (what == "freeze" || what == "thaw") {
    // The page's renderer stops running scripts, or runs them again.
    w->frozen = what == "freeze";
    // Called after the flag is set, for freeze and thaw alike; the count returned is of the
    // scripts still waiting afterwards.
    answer_scripts(w);
    return {{"event", what}, {"waiting", w->scripts_waiting.size()}};
  }
  return {{"error", "unknown command " + what}};
}

}  // namespace standin
