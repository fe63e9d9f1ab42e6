// The environment, controller, web view, settings and response objects: what the shell calls
// on them is recorded, checked against the SDK's documented rules and answered like the runtime.
#include "objects.hpp"

namespace standin {

namespace {

// Creates an object of one kind: completes its shared vtable, links it and counts it as alive. The
// creator holds the first reference and must hand it on or release it.
template <typename T, typename Vtbl>
T* make(const char* kind, Vtbl& vtbl) {
  // The table is shared by all objects of the kind; after the first one there are no null slots
  // left to fill.
  fill_unexpected(&vtbl, sizeof vtbl);
  auto* o = new T;
  o->vtbl = &vtbl;
  o->type_name = kind;
  // Deletes through the real type, so the members of T are destroyed too. Types that own
  // references to other objects replace this function after make returns.
  o->destroy = [](Object* x) { delete static_cast<T*>(x); };
  born(kind);
  return o;
}

// The web view created last. It is not a counted reference, so the web view's destroy function
// must clear it before the memory goes.
WebView* latest = nullptr;

json rect_json(const RECT& r) {
  return {r.left, r.top, r.right, r.bottom};
}

// ---- settings ---------------------------------------------------------------------------------

HRESULT put_setting(ICoreWebView2Settings* t, const char* name, BOOL value) {
  if (!enter(name)) return RPC_E_WRONG_THREAD;
  // Stored under the same name that the getter looks up; a later put overwrites the earlier value.
  self<Settings>(t)->values[name] = value;
  record({{"call", std::string("Settings.") + name}, {"value", value != FALSE}});
  return S_OK;
}

// Reading is neither recorded nor bound to the UI thread.
HRESULT get_setting(ICoreWebView2Settings* t, const char* name, BOOL* value) {
  if (!value) return E_POINTER;
  // A setting that was never put reads as TRUE, so the shell sees a feature as enabled until it
  // turns it off.
  auto& values = self<Settings>(t)->values;
  *value = values.contains(name) ? values[name] : TRUE;
  return S_OK;
}

// Only two settings can be read back; the others have just a setter. Entries not named here start
// as null and are filled by make, so calling one is recorded as a violation. The designators must
// keep the order in which the SDK declares the slots.
ICoreWebView2SettingsVtbl settings_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2Settings, &IID_ICoreWebView2Settings),
    .get_IsScriptEnabled = [](ICoreWebView2Settings* t, BOOL* v) -> HRESULT {
      return get_setting(t, "IsScriptEnabled", v);
    },
    .put_IsScriptEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "IsScriptEnabled", v);
    },
    .get_IsWebMessageEnabled = [](ICoreWebView2Settings* t, BOOL* v) -> HRESULT {
      return get_setting(t, "IsWebMessageEnabled", v);
    },
    .put_IsWebMessageEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "IsWebMessageEnabled", v);
    },
    .put_AreDefaultScriptDialogsEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "AreDefaultScriptDialogsEnabled", v);
    },
    .put_IsStatusBarEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "IsStatusBarEnabled", v);
    },
    .put_AreDevToolsEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "AreDevToolsEnabled", v);
    },
    .put_AreDefaultContextMenusEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "AreDefaultContextMenusEnabled", v);
    },
    .put_AreHostObjectsAllowed = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "AreHostObjectsAllowed", v);
    },
    .put_IsZoomControlEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "IsZoomControlEnabled", v);
    },
    .put_IsBuiltInErrorPageEnabled = [](ICoreWebView2Settings* t, BOOL v) -> HRESULT {
      return put_setting(t, "IsBuiltInErrorPageEnabled", v);
    },
};

// ---- web view ---------------------------------------------------------------------------------

// add_… of one event: the handler is kept until removed or the web view is closed.
template <typename Handler>
HRESULT subscribe(ICoreWebView2_22* t, const char* event, EventList<Handler> WebView::*list,
                  Handler* handler, EventRegistrationToken* token) {
  // The checks run from thread to arguments to state, and a refused call leaves no add_ entry and
  // no token. The list arrives as a pointer to member, which lets one template serve each event of
  // the web view.
  if (!enter(event)) return RPC_E_WRONG_THREAD;
  if (!handler || !token) return E_POINTER;
  auto* w = self<WebView>(t);
  if (w->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  *token = (w->*list).add(handler);
  record({{"call", std::string("add_") + event}});
  return S_OK;
}

template <typename Handler>
HRESULT unsubscribe(ICoreWebView2_22* t, const char* event, EventList<Handler> WebView::*list,
                    EventRegistrationToken token) {
  // A closed web view is accepted here, unlike in subscribe: closing has already emptied the
  // lists, and a shell may still hand back its tokens afterwards.
  if (!enter(event)) return RPC_E_WRONG_THREAD;
  (self<WebView>(t)->*list).remove(token);
  record({{"call", std::string("remove_") + event}});
  return S_OK;
}

// Shared by both filter methods. The old one has no argument for source kinds, so its caller
// passes the document kind and sets old_filter to keep the two apart.
HRESULT add_filter(ICoreWebView2_22* t, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                   unsigned kinds, bool old_filter) {
  const char* name = old_filter ? "AddWebResourceRequestedFilter"
                                : "AddWebResourceRequestedFilterWithRequestSourceKinds";
  if (!enter(name)) return RPC_E_WRONG_THREAD;
  auto* w = self<WebView>(t);
  const std::string pattern = utf8(uri);
  w->filters.push_back({pattern, context, kinds, old_filter});
  // The navigated value tells whether the web view already had a source when the filter was added,
  // which shows the order of filter and first navigation.
  record({{"call", name},
          {"uri", pattern},
          {"context", static_cast<int>(context)},
          {"kinds", kinds},
          {"navigated", !w->source.empty()}});
  return S_OK;
}

// Valid JSON, as the runtime demands of PostWebMessageAsJson.
bool is_json(const std::string& text) {
  // Parsed without exceptions, so bad text gives a discarded value. A bare number or quoted string
  // is valid JSON too; empty text is not.
  return !json::parse(text, nullptr, false).is_discarded();
}

// One table in the layout of ICoreWebView2_22 serves all the older interfaces, because each
// version only appends methods to the one before. That is why QueryInterface can return the same
// pointer for any of them.
ICoreWebView2_22Vtbl web_view_vtbl = {
    .QueryInterface = [](ICoreWebView2_22* t, REFIID riid, void** out) -> HRESULT {
      // An old runtime ends at ICoreWebView2_4, before the filter for every request source.
      if (setting("KORVASET_STANDIN_RUNTIME") == "old")
        return query(as_object(t), riid, out,
                     {&IID_IUnknown, &IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3,
                      &IID_ICoreWebView2_4});
      return query(as_object(t), riid, out,
                   {&IID_IUnknown,         &IID_ICoreWebView2,    &IID_ICoreWebView2_2,
                    &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,  &IID_ICoreWebView2_5,
                    &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
                    &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11,
                    &IID_ICoreWebView2_12, &IID_ICoreWebView2_13, &IID_ICoreWebView2_14,
                    &IID_ICoreWebView2_15, &IID_ICoreWebView2_16, &IID_ICoreWebView2_17,
                    &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
                    &IID_ICoreWebView2_21, &IID_ICoreWebView2_22});
    },
    .AddRef = [](ICoreWebView2_22* t) -> ULONG { return add_ref(as_object(t)); },
    .Release = [](ICoreWebView2_22* t) -> ULONG { return release(as_object(t)); },
    .get_Settings = [](ICoreWebView2_22* t, ICoreWebView2Settings** out) -> HRESULT {
      if (!enter("get_Settings")) return RPC_E_WRONG_THREAD;
      if (!out) return E_POINTER;
      auto* w = self<WebView>(t);
      // The web view keeps its own reference to the settings; this one belongs to the caller.
      add_ref(w->settings);
      *out = as<ICoreWebView2Settings>(w->settings);
      return S_OK;
    },
    .get_Source = [](ICoreWebView2_22* t, LPWSTR* out) -> HRESULT {
      // The caller gets its own copy to free. It is an empty string while the web view has no
      // source.
      if (!out) return E_POINTER;
      *out = co_string(self<WebView>(t)->source);
      return S_OK;
    },
    .Navigate = [](ICoreWebView2_22* t, LPCWSTR uri) -> HRESULT {
      if (!enter("Navigate")) return RPC_E_WRONG_THREAD;
      auto* w = self<WebView>(t);
      if (w->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      const std::string target = utf8(uri);
      // Records the scripts registered at this moment, so a script whose completion is still
      // pending when the shell navigates is absent from the list.
      record({{"call", "Navigate"}, {"uri", target}, {"scripts", w->scripts}});
      // Keeps the web view alive until the task has run, even if the shell releases its last
      // reference first. The task gives the reference back.
      add_ref(w);
      post([w, target] {
        // Checked again because the web view can be closed between the call and the task. What
        // navigation returns is recorded as an entry of its own.
        if (!w->closed) record(navigation(w, target, false));
        release(w);
      });
      return S_OK;
    },
    .add_NavigationStarting = [](ICoreWebView2_22* t,
                                 ICoreWebView2NavigationStartingEventHandler* h,
                                 EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "NavigationStarting", &WebView::navigation_starting, h, token);
    },
    .remove_NavigationStarting = [](ICoreWebView2_22* t, EventRegistrationToken token) -> HRESULT {
      return unsubscribe(t, "NavigationStarting", &WebView::navigation_starting, token);
    },
    .add_NavigationCompleted = [](ICoreWebView2_22* t,
                                  ICoreWebView2NavigationCompletedEventHandler* h,
                                  EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "NavigationCompleted", &WebView::navigation_completed, h, token);
    },
    .remove_NavigationCompleted = [](ICoreWebView2_22* t, EventRegistrationToken token) -> HRESULT {
      return unsubscribe(t, "NavigationCompleted", &WebView::navigation_completed, token);
    },
    .add_FrameNavigationStarting = [](ICoreWebView2_22* t,
                                      ICoreWebView2NavigationStartingEventHandler* h,
                                      EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "FrameNavigationStarting", &WebView::frame_navigation_starting, h, token);
    },
    .add_ProcessFailed = [](ICoreWebView2_22* t, ICoreWebView2ProcessFailedEventHandler* h,
                            EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "ProcessFailed", &WebView::process_failed, h, token);
    },
    .AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2_22* t, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
      if (!enter("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
      if (!script) return E_INVALIDARG;
      auto* w = self<WebView>(t);
      const std::string text = utf8(script);
      // Recorded at the call, before it is known whether the registration succeeds.
      record({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"script", text}});
      // Registration completes later, as with the runtime: only documents created after the
      // completion run the script.
      add_ref(w);
      // The handler must outlive this call, so the task holds a reference to it. A null handler is
      // allowed, and the script is then registered without notice.
      if (done) done->lpVtbl->AddRef(done);
      post([w, text, done] {
        // The fault is looked up when the task runs. It leaves the script unregistered and gives
        // the handler E_FAIL with a null id.
        const bool failed = fault("script");
        if (!failed) w->scripts.push_back(text);
        if (done) {
          // The id is the number of scripts after the new one was added, so the first script gets
          // "1" and the second "2".
          const std::wstring id = std::to_wstring(w->scripts.size());
          done->lpVtbl->Invoke(done, failed ? E_FAIL : S_OK, failed ? nullptr : id.c_str());
          done->lpVtbl->Release(done);
        }
        release(w);
      });
      return S_OK;
    },
    .ExecuteScript = [](ICoreWebView2_22* t, LPCWSTR script,
                        ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
      if (!enter("ExecuteScript")) return RPC_E_WRONG_THREAD;
      if (!script) return E_INVALIDARG;
      auto* w = self<WebView>(t);
      if (w->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      // Recorded before the handler is looked at, so a script sent without one still shows up. The
      // frozen value tells whether an answer could come at that time.
      record({{"call", "ExecuteScript"}, {"script", utf8(script)}, {"frozen", w->frozen}});
      if (!done) return S_OK;
      // The result comes later, as with the runtime, and not at all from a frozen page.
      done->lpVtbl->AddRef(done);
      // The queue now owns the handler's reference; answer_scripts or close_web_view gives it
      // back.
      w->scripts_waiting.push_back(done);
      add_ref(w);
      // One task answers all handlers waiting at that time. After two calls in a row the first
      // task serves both and the second finds an empty queue.
      post([w] {
        answer_scripts(w);
        release(w);
      });
      return S_OK;
    },
    .Reload = [](ICoreWebView2_22* t) -> HRESULT {
      if (!enter("Reload")) return RPC_E_WRONG_THREAD;
      auto* w = self<WebView>(t);
      if (w->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      // Copied now, so the reload goes to the page shown at the time of the call even if the
      // source changes before the task runs.
      const std::string target = w->source;
      record({{"call", "Reload"}, {"uri", target}});
      add_ref(w);
      // From here a reload takes the same path as Navigate, with the same second check for a
      // closed web view.
      post([w, target] {
        if (!w->closed) record(navigation(w, target, false));
        release(w);
      });
      return S_OK;
    },
    .PostWebMessageAsJson = [](ICoreWebView2_22* t, LPCWSTR message) -> HRESULT {
      if (!enter("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
      // A null message becomes empty text, which is not JSON, and so ends as E_INVALIDARG below.
      const std::string text = utf8(message);
      record({{"call", "PostWebMessageAsJson"}, {"json", text}});
      if (!is_json(text)) {
        violation("PostWebMessageAsJson with text that is not JSON: " + text);
        return E_INVALIDARG;
      }
      // Bad JSON is reported before the closed state, so a message that is wrong on both counts
      // returns E_INVALIDARG.
      return self<WebView>(t)->closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
    },
    .add_WebMessageReceived = [](ICoreWebView2_22* t,
                                 ICoreWebView2WebMessageReceivedEventHandler* h,
                                 EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "WebMessageReceived", &WebView::web_message_received, h, token);
    },
    .add_NewWindowRequested = [](ICoreWebView2_22* t,
                                 ICoreWebView2NewWindowRequestedEventHandler* h,
                                 EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "NewWindowRequested", &WebView::new_window_requested, h, token);
    },
    .add_WebResourceRequested = [](ICoreWebView2_22* t,
                                   ICoreWebView2WebResourceRequestedEventHandler* h,
                                   EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "WebResourceRequested", &WebView::web_resource_requested, h, token);
    },
    .AddWebResourceRequestedFilter = [](ICoreWebView2_22* t, LPCWSTR uri,
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      // The old method covers requests of the document only, which the fixed source kind
      // expresses; the last argument marks the filter as added by it.
      return add_filter(t, uri, context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT,
                        true);
    },
    .add_DownloadStarting = [](ICoreWebView2_22* t, ICoreWebView2DownloadStartingEventHandler* h,
                               EventRegistrationToken* token) -> HRESULT {
      return subscribe(t, "DownloadStarting", &WebView::download_starting, h, token);
    },
    .AddWebResourceRequestedFilterWithRequestSourceKinds =
        [](ICoreWebView2_22* t, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
           COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) -> HRESULT {
      return add_filter(t, uri, context, static_cast<unsigned>(kinds), false);
    },
};

// ---- controller -------------------------------------------------------------------------------

ICoreWebView2ControllerVtbl controller_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2Controller, &IID_ICoreWebView2Controller),
    .get_IsVisible = [](ICoreWebView2Controller* t, BOOL* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<Controller>(t)->visible;
      return S_OK;
    },
    .put_IsVisible = [](ICoreWebView2Controller* t, BOOL visible) -> HRESULT {
      if (!enter("put_IsVisible")) return RPC_E_WRONG_THREAD;
      // Stored and recorded even after Close; the closed flag is not looked at here.
      self<Controller>(t)->visible = visible;
      record({{"call", "put_IsVisible"}, {"visible", visible != FALSE}});
      return S_OK;
    },
    .get_Bounds = [](ICoreWebView2Controller* t, RECT* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<Controller>(t)->bounds;
      return S_OK;
    },
    .put_Bounds = [](ICoreWebView2Controller* t, RECT bounds) -> HRESULT {
      if (!enter("put_Bounds")) return RPC_E_WRONG_THREAD;
      auto* c = self<Controller>(t);
      c->bounds = bounds;
      RECT client{};
      // The parent's client area is taken at the same moment, so the record shows whether the
      // bounds matched the window. If the window is gone, the rectangle stays all zero.
      GetClientRect(c->web_view->parent, &client);
      record(
          {{"call", "put_Bounds"}, {"bounds", rect_json(bounds)}, {"client", rect_json(client)}});
      return S_OK;
    },
    .MoveFocus = [](ICoreWebView2Controller* t, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
      if (!enter("MoveFocus")) return RPC_E_WRONG_THREAD;
      // The attempt is recorded first, so a focus move on a closed controller appears in the
      // record although it returns an error.
      record({{"call", "MoveFocus"}, {"reason", static_cast<int>(reason)}});
      return self<Controller>(t)->closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
    },
    .get_ParentWindow = [](ICoreWebView2Controller* t, HWND* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<Controller>(t)->web_view->parent;
      return S_OK;
    },
    .NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT {
      if (!enter("NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
      record({{"call", "NotifyParentWindowPositionChanged"}});
      return S_OK;
    },
    .Close = [](ICoreWebView2Controller* t) -> HRESULT {
      if (!enter("Close")) return RPC_E_WRONG_THREAD;
      auto* c = self<Controller>(t);
      // The again value is false for the first Close and true for a repeated one, which still
      // returns S_OK.
      record({{"call", "Close"}, {"again", c->closed}});
      // Closing ends the web view's events and pending scripts but frees neither object; both live
      // until their references are released.
      if (!c->closed) close_web_view(c->web_view);
      c->closed = true;
      return S_OK;
    },
    .get_CoreWebView2 = [](ICoreWebView2Controller* t, ICoreWebView2** out) -> HRESULT {
      if (!enter("get_CoreWebView2")) return RPC_E_WRONG_THREAD;
      if (!out) return E_POINTER;
      auto* c = self<Controller>(t);
      // The caller receives its own reference. The controller holds the web view until its own
      // destruction, so this also works after Close.
      add_ref(c->web_view);
      *out = as<ICoreWebView2>(c->web_view);
      return S_OK;
    },
};

// ---- environment ------------------------------------------------------------------------------

ICoreWebView2EnvironmentVtbl environment_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2Environment, &IID_ICoreWebView2Environment),
    .CreateCoreWebView2Controller =
        [](ICoreWebView2Environment* t, HWND parent,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
      if (!enter("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
      if (!done) return E_POINTER;
      // Recorded before the window is checked, so a call with a bad window is visible together
      // with its E_INVALIDARG.
      record({{"call", "CreateCoreWebView2Controller"}, {"window", IsWindow(parent) != FALSE}});
      if (!IsWindow(parent)) return E_INVALIDARG;
      // The task needs both the handler and the environment after this call has returned, so it
      // holds a reference to each and releases them at its end.
      done->lpVtbl->AddRef(done);
      add_ref(as_object(t));
      auto* env = as_object(t);
      post([parent, done, env] {
        // With this fault the call itself still succeeds, and the failure reaches the shell only
        // through the handler, with a null controller.
        if (fault("controller")) {
          done->lpVtbl->Invoke(done, E_FAIL, nullptr);
        } else {
          Controller* c = new_controller(parent);
          done->lpVtbl->Invoke(done, S_OK, as<ICoreWebView2Controller>(c));
          // Drops the creator's reference. A handler that wants the controller must have added its
          // own during Invoke; otherwise the controller is destroyed here, along with a web view
          // that nobody else holds.
          release(c);
        }
        done->lpVtbl->Release(done);
        release(env);
      });
      return S_OK;
    },
    .CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                    LPCWSTR reason, LPCWSTR headers,
                                    ICoreWebView2WebResourceResponse** out) -> HRESULT {
      if (!enter("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
      if (!out) return E_POINTER;
      *out = as<ICoreWebView2WebResourceResponse>(
          new_response(content, status, utf8(reason), utf8(headers)));
      return S_OK;
    },
    .get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = co_string(setting("KORVASET_STANDIN_VERSION"));
      return S_OK;
    },
};

// ---- response ---------------------------------------------------------------------------------

ICoreWebView2WebResourceResponseVtbl response_vtbl = {
    STANDIN_IUNKNOWN(ICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse),
    .get_Content = [](ICoreWebView2WebResourceResponse* t, IStream** out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<Response>(t)->content;
      // A response without a body returns S_OK with a null stream, so there may be nothing to add
      // a reference to.
      if (*out) IStream_AddRef(*out);
      return S_OK;
    },
    .get_StatusCode = [](ICoreWebView2WebResourceResponse* t, int* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = self<Response>(t)->status;
      return S_OK;
    },
    .get_ReasonPhrase = [](ICoreWebView2WebResourceResponse* t, LPWSTR* out) -> HRESULT {
      if (!out) return E_POINTER;
      *out = co_string(self<Response>(t)->reason);
      return S_OK;
    },
};

}  // namespace

// The environment has no state of its own, so the plain base object with its vtable is enough.
Object* new_environment() {
  return make<Object>("ICoreWebView2Environment", environment_vtbl);
}

// Builds the chain of ownership: the controller holds the web view and the web view holds its
// settings, each through the first reference from make. The caller gets the controller's first
// reference.
Controller* new_controller(HWND parent) {
  auto* c = make<Controller>("ICoreWebView2Controller", controller_vtbl);
  auto* w = make<WebView>("ICoreWebView2", web_view_vtbl);
  w->parent = parent;
  w->settings = make<Settings>("ICoreWebView2Settings", settings_vtbl);
  c->web_view = w;
  // Replaces the plain delete from make, which would leave the web view's reference unreleased. A
  // web view that the shell still holds outlives its controller.
  c->destroy = [](Object* x) {
    auto* c = static_cast<Controller*>(x);
    release(c->web_view);
    delete c;
  };
  w->destroy = [](Object* x) {
    auto* w = static_cast<WebView*>(x);
    // Must come first, while the members are intact: it gives back the handlers, waiting scripts
    // and downloads. After an earlier Close it returns at once.
    close_web_view(w);
    // A newer web view may have taken the place already and must then stay.
    if (latest == w) latest = nullptr;
    release(w->settings);
    delete w;
  };
  // Replaces an earlier web view even if that one is still open, so current_web_view reaches just
  // the newest.
  latest = w;
  return c;
}

Response* new_response(IStream* content, int status, std::string reason, std::string headers) {
  auto* r = make<Response>("ICoreWebView2WebResourceResponse", response_vtbl);
  // The stream is the one counted reference a response owns, and it may be null.
  r->destroy = [](Object* x) {
    auto* r = static_cast<Response*>(x);
    if (r->content) IStream_Release(r->content);
    delete r;
  };
  // The response may outlive the caller's use of the stream, so it takes its own reference.
  if (content) IStream_AddRef(content);
  r->content = content;
  r->status = status;
  r->reason = std::move(reason);
  r->headers = std::move(headers);
  return r;
}

// Returns null when the newest web view is closed and does not fall back to an older open one. No
// reference is added, so the pointer must not be kept across calls that can release the web view.
WebView* current_web_view() {
  return latest && !latest->closed ? latest : nullptr;
}

void answer_scripts(WebView* w) {
  // While the page is frozen the handlers stay queued, and a later call of this function can still
  // answer them.
  if (w->frozen || w->closed) return;
  // The queue is moved out before any handler runs, because a handler may call ExecuteScript again
  // and so append to it. Such a new script waits for its own task.
  auto waiting = std::move(w->scripts_waiting);
  w->scripts_waiting.clear();
  for (auto* done : waiting) {
    // No script is really run: each one succeeds with the JSON text 0. Invoke comes before Release
    // because the queue's reference may be the last.
    done->lpVtbl->Invoke(done, S_OK, L"0");
    done->lpVtbl->Release(done);
  }
}

void close_web_view(WebView* w) {
  if (w->closed) return;
  // Set before anything is released, because a handler's destruction can call back into the web
  // view. A nested close then returns at once, and a new subscription is refused.
  w->closed = true;
  // Scripts of a closed web view are never answered.
  for (auto* done : w->scripts_waiting) done->lpVtbl->Release(done);
  // The references are already given back above, so the pointers must not stay in the queue.
  w->scripts_waiting.clear();
  // Handlers often hold references to the objects they serve. Dropping them at close breaks such
  // cycles, which would otherwise keep both sides alive until exit.
  w->navigation_starting.clear("NavigationStarting");
  w->navigation_completed.clear("NavigationCompleted");
  w->frame_navigation_starting.clear("FrameNavigationStarting");
  w->new_window_requested.clear("NewWindowRequested");
  w->web_message_received.clear("WebMessageReceived");
  w->web_resource_requested.clear("WebResourceRequested");
  w->download_starting.clear("DownloadStarting");
  w->process_failed.clear("ProcessFailed");
  // The list owns one reference to each download. Its state handlers are dropped first, so a
  // download that the shell still holds no longer keeps them.
  for (auto* d : w->downloads) {
    d->state_changed.clear("StateChanged");
    release(d);
  }
  w->downloads.clear();
}

}  // namespace standin
