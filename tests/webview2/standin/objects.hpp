// The stand-in's runtime objects (environment, controller, web view, settings, responses,
// downloads) and the events a test can fire at the shell through them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "standin.hpp"

namespace standin {

// The shell's handlers for one event, each held with a reference until removed or closed.
template <typename Handler>
struct EventList {
  std::vector<std::pair<INT64, Handler*>> entries;

  EventRegistrationToken add(Handler* h) {
    static INT64 next = 1;
    h->lpVtbl->AddRef(h);
    entries.emplace_back(next, h);
    return EventRegistrationToken{next++};
  }
  void remove(EventRegistrationToken token) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == token.value) {
        it->second->lpVtbl->Release(it->second);
        entries.erase(it);
        return;
      }
    }
  }
  // Drops every handler; one the shell still holds a reference to is reported.
  void clear(const char* event) {
    for (auto& [token, h] : entries)
      if (const ULONG left = h->lpVtbl->Release(h); left != 0)
        record({{"event", "handler_kept"}, {"of", event}, {"references", left}});
    entries.clear();
  }
  // Calls every handler; a handler may remove itself meanwhile.
  template <typename Call>
  void each(Call call) {
    auto copy = entries;
    for (auto& [token, h] : copy) {
      h->lpVtbl->AddRef(h);
      call(h);
      h->lpVtbl->Release(h);
    }
  }
};

struct Filter {
  std::string uri;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  // Request sources covered; the filter of ICoreWebView2 covers the main frame and frames of
  // the same origin only.
  unsigned kinds;
  bool same_origin_frames_only;
};

struct Settings : Object {
  std::map<std::string, BOOL> values;
};

struct DownloadOperation : Object {
  int id = 0;
  std::string uri, path;
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  EventList<ICoreWebView2StateChangedEventHandler> state_changed;
};

struct WebView : Object {
  bool closed = false;
  // A frozen page answers no script until it thaws (tests of an unresponsive renderer).
  bool frozen = false;
  std::vector<ICoreWebView2ExecuteScriptCompletedHandler*> scripts_waiting;
  HWND parent = nullptr;
  Settings* settings = nullptr;
  std::string source;
  // The last top-level navigation that started; the runtime numbers them from 1.
  UINT64 navigation_id = 0;
  std::vector<std::string> scripts;  // registered and completed, in order
  std::vector<Filter> filters;
  std::vector<DownloadOperation*> downloads;
  EventList<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  EventList<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  EventList<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
  EventList<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  EventList<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  EventList<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
  EventList<ICoreWebView2DownloadStartingEventHandler> download_starting;
  EventList<ICoreWebView2ProcessFailedEventHandler> process_failed;
};

struct Controller : Object {
  WebView* web_view = nullptr;
  RECT bounds{};
  BOOL visible = TRUE;
  bool closed = false;
};

struct Response : Object {
  IStream* content = nullptr;
  int status = 0;
  std::string reason, headers;
};

Object* new_environment();
Controller* new_controller(HWND parent);
Response* new_response(IStream* content, int status, std::string reason, std::string headers);
// The web view the last controller made, while it is open.
WebView* current_web_view();
// Drops what a closed web view holds of the shell's.
void close_web_view(WebView* w);
// Answers the scripts the page has been asked to run, unless it is frozen.
void answer_scripts(WebView* w);

// Events, on the UI thread; each answers what came of it.
// A top-level navigation; it ends later with NavigationCompleted, as with the runtime (a
// cancelled one too), unless the runtime is told to hold them.
json navigation(WebView* w, const std::string& uri, bool user_initiated);
// Ends the navigation `id` of the web view: NavigationCompleted with these arguments.
json navigation_completed(WebView* w, UINT64 id, bool success,
                          COREWEBVIEW2_WEB_ERROR_STATUS status);
json frame_navigation(WebView* w, const std::string& uri);
json resource_request(WebView* w, const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                      const std::string& source);
json new_window(WebView* w, const std::string& uri);
json web_message(WebView* w, const std::string& source, const std::string& message_json);
json download(WebView* w, const std::string& uri, const std::string& path);
json download_state(WebView* w, int id, const std::string& state, const std::string& reason);
json process_failed(WebView* w, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

}  // namespace standin
