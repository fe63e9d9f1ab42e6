// A GtkWindow whose whole client area is a WebKitWebView, with the shell's navigation,
// new-window and download handlers wired to WebKit's policy and download signals.
//
// The page's process is watched too: its end (crash, kill, out of memory) and WebKit's own
// unresponsiveness flag are reported to the shell, and a small script asked of the page every
// few seconds (framework/responsiveness.hpp) catches a page that froze while nobody typed.
//
// WebKit cannot tell at a navigation action whether it targets the top-level document or a
// sub-frame. So http(s) navigations are let through to the request and judged when the main
// frame's response (or its failure) arrives, where WebKit does say "main frame"; sub-frame loads
// (an embedded video, say) are never judged at all. Other schemes carry no response to wait for
// and are judged at the action itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/url.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "framework/responsiveness.hpp"

namespace korvaset::framework::gtk {
namespace {

bool is_http(const base::Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

// Addresses that a "somewhere else" click (middle button, Ctrl or Shift) sends to the default
// handler; on a link to anything else such a click is an ordinary navigation.
bool opens_elsewhere(const base::Url& url) {
  return is_http(url) || url.scheme == "mailto" || url.scheme == "tel";
}

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(WindowSpec spec, std::function<void()> on_closed)
      : spec_(std::move(spec)), on_closed_(std::move(on_closed)) {}

  ~GtkWebWindow() override {
    *alive_ = false;
    if (paint_timer_) g_source_remove(paint_timer_);
    if (probe_timer_) g_source_remove(probe_timer_);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  Result<void> build(WebKitWebContext* context);

  const std::string& label() const override { return spec_.definition.label; }

  Result<void> unminimize() override {
    if (!window_) return fail("window is gone");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }

  Result<void> set_focus() override {
    if (!window_) return fail("window is gone");
    gtk_widget_show(window_);
    gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }

  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }

  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }

  Size inner_size() const override {
    if (!view_) return {};
    const double scale = scale_factor();
    return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale,
            gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale};
  }

  double scale_factor() const override {
    return window_ ? gtk_widget_get_scale_factor(window_) : 1.0;
  }

  bool is_maximized() const override {
    return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
  }

  Result<void> load_page(const std::string& address) override;

  void end_content() override {
    // Reported through web-process-terminated like any other end.
    if (view_) webkit_web_view_terminate_web_process(view_);
  }

 private:
  static std::optional<base::Url> parse(const char* uri) {
    if (!uri) return std::nullopt;
    auto url = base::parse_url(uri);
    if (!url) return std::nullopt;
    return std::move(*url);
  }

  bool allowed(const base::Url& url) const {
    return spec_.on_navigation ? spec_.on_navigation(url) : true;
  }

  void new_window(const char* uri) const {
    auto url = parse(uri);
    if (url && spec_.on_new_window) spec_.on_new_window(*url);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self_ptr);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr);
  static gboolean on_drawn(GtkWidget*, cairo_t*, gpointer self_ptr);
  void report_first_paint();
  void stop_first_paint_watch();
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr);
  static void on_destroy(GtkWidget*, gpointer self_ptr);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer self_ptr);
  static void on_responsiveness(WebKitWebView*, GParamSpec*, gpointer self_ptr);
  static gboolean on_probe_tick(gpointer self_ptr);
  void start_probe();
  // The address the engine's reload would load: the current history entry's.
  std::string shown_address() const;
  std::string start_address() const;
  // Later, from the main loop: the shell's answer may load or close things, which is no work
  // for the middle of one of WebKit's signals.
  void report(ContentEvent::Kind kind, std::string detail);

 public:
  // Downloads are reported by the shared web context; each is handed to its own window.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static GtkWebWindow* from_view(WebKitWebView* view) {
    return view ? static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), window_key))
                : nullptr;
  }

 private:
  static constexpr const char* window_key = "korvaset-window";

  WindowSpec spec_;
  std::function<void()> on_closed_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The first page: loaded (or failed), then drawn; reported once.
  bool first_page_loaded_ = false;
  bool first_paint_reported_ = false;
  guint paint_timer_ = 0;
  ResponsivenessProbe probe_;
  guint probe_timer_ = 0;
  // Read by callbacks that may outlive the window (a probe answer, a queued report).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void GtkWebWindow::report(ContentEvent::Kind kind, std::string detail) {
  ContentEvent event{kind, shown_address(), std::move(detail)};
  struct Queued {
    std::weak_ptr<bool> alive;
    GtkWebWindow* window;
    ContentEvent event;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* q = static_cast<Queued*>(data);
        auto alive = q->alive.lock();
        if (alive && *alive && q->window->spec_.on_content)
          q->window->spec_.on_content(*q->window, q->event);
        return G_SOURCE_REMOVE;
      },
      new Queued{alive_, this, std::move(event)},
      [](gpointer data) { delete static_cast<Queued*>(data); });
}

std::string GtkWebWindow::shown_address() const {
  if (!view_) return {};
  WebKitBackForwardListItem* item =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
  const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
  return uri ? uri : "";
}

std::string GtkWebWindow::start_address() const {
  const std::string& start = spec_.definition.url;
  if (base::parse_url(start)) return start;
  auto base_url = base::parse_url(spec_.local_origin + "/");
  if (!base_url) return start;
  auto resolved = base::parse_url(start, &*base_url);
  return resolved ? resolved->href() : start;
}

Result<void> GtkWebWindow::load_page(const std::string& address) {
  if (!view_) return {};  // closing: nothing to show any more
  probe_.reset();
  // The engine's reload keeps the history entry, and starts a new process for a page whose
  // process has ended.
  if (!address.empty() && address == shown_address())
    webkit_web_view_reload(view_);
  else
    webkit_web_view_load_uri(view_, address.empty() ? start_address().c_str() : address.c_str());
  return {};
}

void GtkWebWindow::on_process_terminated(WebKitWebView* view,
                                         WebKitWebProcessTerminationReason reason,
                                         gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  // What the page had open of ours belongs to a document that no longer exists.
  close_script_dialogs(view);
  self->probe_.reset();
  const char* detail = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                            : "ended by the shell";
  self->report(ContentEvent::Kind::ended, detail);
}

void GtkWebWindow::on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  const bool responsive = webkit_web_view_get_is_web_process_responsive(view);
  self->report(responsive ? ContentEvent::Kind::responsive : ContentEvent::Kind::unresponsive,
               "engine");
}

void GtkWebWindow::start_probe() {
  if (probe_timer_) return;
  probe_timer_ =
      g_timeout_add(static_cast<guint>(ResponsivenessProbe::interval.count()), on_probe_tick, this);
}

gboolean GtkWebWindow::on_probe_tick(gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  if (!self->view_ || !self->window_) return G_SOURCE_CONTINUE;
  // Nobody looks at a hidden or minimized window; its page is asked once it is back.
  GdkWindow* gdk = gtk_widget_get_window(self->window_);
  if (!gtk_widget_get_visible(self->window_) || !gdk ||
      (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED))
    return G_SOURCE_CONTINUE;
  const auto tick = self->probe_.tick(ResponsivenessProbe::Clock::now());
  if (tick.unresponsive) self->report(ContentEvent::Kind::unresponsive, "no answer");
  if (!tick.ask) return G_SOURCE_CONTINUE;
  struct Asked {
    std::weak_ptr<bool> alive;
    GtkWebWindow* window;
    std::uint64_t question;
  };
  // The smallest script there is: it only shows that the page's process runs scripts again.
  webkit_web_view_evaluate_javascript(
      self->view_, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        g_clear_error(&error);
        auto alive = asked->alive.lock();
        if (!alive || !*alive) return;
        if (asked->window->probe_.answered(asked->question))
          asked->window->report(ContentEvent::Kind::responsive, "answered");
      },
      new Asked{self->alive_, self, tick.question});
  return G_SOURCE_CONTINUE;
}

// The first draw of the view after its first load has ended puts that page on the screen. When
// the page was drawn before its load ended (its logo, say, came late), no further draw may come,
// so a short timer stands in for it.
constexpr guint first_paint_grace_ms = 300;

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  // A page is there to be asked once one has been committed.
  if (event == WEBKIT_LOAD_COMMITTED) self->start_probe();
  // A failed load ends with "finished" too.
  if (event != WEBKIT_LOAD_FINISHED || self->first_page_loaded_) return;
  self->first_page_loaded_ = true;
  self->paint_timer_ = g_timeout_add(
      first_paint_grace_ms,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<GtkWebWindow*>(p);
        w->paint_timer_ = 0;
        w->report_first_paint();
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean GtkWebWindow::on_drawn(GtkWidget*, cairo_t*, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  if (self->first_page_loaded_) self->report_first_paint();
  return FALSE;
}

void GtkWebWindow::stop_first_paint_watch() {
  if (first_paint_reported_) return;
  first_paint_reported_ = true;
  if (paint_timer_) {
    g_source_remove(paint_timer_);
    paint_timer_ = 0;
  }
  if (view_)
    g_signal_handlers_disconnect_by_func(view_, reinterpret_cast<gpointer>(on_drawn), this);
}

void GtkWebWindow::report_first_paint() {
  if (first_paint_reported_) return;
  stop_first_paint_watch();
  if (spec_.on_first_paint) spec_.on_first_paint();
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      auto url = parse(uri);
      if (!url) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A middle click, or a Ctrl/Shift click, asks for a new window elsewhere; WebKit reports
      // it as an ordinary link navigation, so it is recognised here.
      if (webkit_navigation_action_get_navigation_type(action) ==
              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          opens_elsewhere(*url)) {
        const guint button = webkit_navigation_action_get_mouse_button(action);
        const guint mods = webkit_navigation_action_get_modifiers(action);
        if (button == 2 || (button == 1 && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))) {
          self->new_window(uri);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      if (is_http(*url)) {
        webkit_policy_decision_use(decision);  // judged at the main frame's response
        return TRUE;
      }
      if (self->allowed(*url))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      self->new_window(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
        return FALSE;
      const char* uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(response_decision));
      auto url = parse(uri);
      if (url && self->allowed(*url)) return FALSE;  // WebKit's own use/download choice
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  // Our own refusal at the response, and cancellations, end up here too: not a new decision.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  // A refused http(s) address that never answered still goes to the default handler, and the
  // page stays where it was instead of showing an error page.
  auto url = parse(uri);
  if (url && is_http(*url) && !self->allowed(*url)) return TRUE;
  return FALSE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                   gpointer self_ptr) {
  // window.open() arrives here without a policy decision first; no window is ever created.
  static_cast<GtkWebWindow*>(self_ptr)->new_window(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void GtkWebWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  GtkWebWindow* self = from_view(webkit_download_get_web_view(download));
  if (!self || !self->spec_.on_download) return;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  DownloadEvent requested;
  requested.stage = DownloadEvent::Stage::requested;
  requested.url = uri ? uri : "";
  if (!self->spec_.on_download(requested)) {
    webkit_download_cancel(download);
    return;
  }
  if (requested.path) {
    GCharPtr dest_uri(g_filename_to_uri(requested.path->c_str(), nullptr, nullptr));
    if (dest_uri) webkit_download_set_destination(download, dest_uri.get());
  }
  // "failed" always comes before "finished"; remember it on the download itself.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), "korvaset-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     GtkWebWindow* w = from_view(webkit_download_get_web_view(d));
                     if (!w || !w->spec_.on_download) return;
                     DownloadEvent done;
                     done.stage = DownloadEvent::Stage::finished;
                     const char* u = webkit_uri_request_get_uri(webkit_download_get_request(d));
                     done.url = u ? u : "";
                     done.success = !g_object_get_data(G_OBJECT(d), "korvaset-failed");
                     if (const char* dest = webkit_download_get_destination(d)) {
                       GCharPtr path(g_filename_from_uri(dest, nullptr, nullptr));
                       if (path) done.path = std::filesystem::path(path.get());
                     }
                     w->spec_.on_download(done);
                   }),
                   nullptr);
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  // A window that goes before its first page showed has painted nothing; the framework's own
  // close handling releases whoever waits for that page.
  self->stop_first_paint_watch();
  if (self->probe_timer_) {
    g_source_remove(self->probe_timer_);
    self->probe_timer_ = 0;
  }
  if (self->view_) {
    g_object_set_data(G_OBJECT(self->view_), window_key, nullptr);
    // The view may outlive this window a little (an unanswered script holds it): nothing it
    // reports from now on may reach here.
    g_signal_handlers_disconnect_by_data(self->view_, self);
  }
  self->window_ = nullptr;
  self->view_ = nullptr;
  // The callback may delete this window, so it must not run from the member it lives in.
  auto on_closed = std::move(self->on_closed_);
  if (on_closed) on_closed();
}

Result<void> GtkWebWindow::build(WebKitWebContext* context) {
  const auto& def = spec_.definition;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : spec_.main_frame_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  choose_rendering(settings);
  webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
  webkit_settings_set_media_playback_requires_user_gesture(
      settings, !spec_.environment.autoplay_without_gesture);
  // Every window.open() must reach the new-window handler (which opens it elsewhere and never
  // makes a window), not be swallowed by WebKit's popup blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());
#ifdef KORVASET_TEST_BUILD
  // Page console output goes to the shell's stdout, which end-to-end tests keep as a log.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // Media may start without a user gesture, with sound; WebKit's default allows only muted.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay",
      spec_.environment.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW
                                                 : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
      nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, def.title.value_or("Korvaset").c_str());
  // The label doubles as the X window role, by which a message dialog finds its owner.
  gtk_window_set_role(w, def.label.c_str());
  gtk_window_set_default_size(w, static_cast<int>(def.width), static_cast<int>(def.height));
  GdkGeometry hints{};
  int mask = 0;
  if (def.min_width || def.min_height) {
    hints.min_width = static_cast<int>(def.min_width.value_or(0));
    hints.min_height = static_cast<int>(def.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    hints.max_width = static_cast<int>(def.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(def.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(w, def.resizable);
  gtk_window_set_decorated(w, def.decorations);
  gtk_window_set_deletable(w, def.closable);
  gtk_window_set_keep_above(w, def.always_on_top);
  gtk_window_set_keep_below(w, def.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, def.skip_taskbar);
  gtk_window_set_accept_focus(w, def.focusable);
  gtk_window_set_focus_on_map(w, def.focus);
  if (def.center)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  else if (def.x && def.y)
    gtk_window_move(w, static_cast<int>(*def.x), static_cast<int>(*def.y));
  if (def.maximized) gtk_window_maximize(w);
  if (def.fullscreen) gtk_window_fullscreen(w);
  if (spec_.icon && spec_.icon->width && spec_.icon->height) {
    const auto& icon = *spec_.icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    GdkPixbuf* owned = gdk_pixbuf_copy(pixbuf);
    g_object_unref(pixbuf);
    gtk_window_set_icon(w, owned);
    g_object_unref(owned);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_set_data(G_OBJECT(view_), window_key, this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect_after(view_, "draw", G_CALLBACK(on_drawn), this);
  connect_script_dialogs(view_);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  connect_test_tls_recovery(view_);

  std::string start = def.url;
  if (auto absolute = base::parse_url(start); !absolute) {
    auto base_url = base::parse_url(spec_.local_origin + "/");
    if (!base_url) return fail("bad local origin " + spec_.local_origin);
    if (!base::parse_url(start, &*base_url)) return fail("bad start address " + start);
    start = start_address();
  }
  webkit_web_view_load_uri(view_, start.c_str());

  gtk_widget_show(GTK_WIDGET(view_));
  if (def.visible) gtk_widget_show(window_);
  return {};
}

}  // namespace

std::string window_label_of(WebKitWebView* view) {
  GtkWebWindow* w = GtkWebWindow::from_view(view);
  return w ? w->label() : std::string();
}

void connect_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(GtkWebWindow::on_download_started),
                   nullptr);
}

Result<std::unique_ptr<Window>> create_gtk_window(WebKitWebContext* context, WindowSpec spec,
                                                  std::function<void()> on_closed) {
  auto window = std::make_unique<GtkWebWindow>(std::move(spec), std::move(on_closed));
  if (auto r = window->build(context); !r) return std::unexpected(r.error());
  return std::unique_ptr<Window>(std::move(window));
}

}  // namespace korvaset::framework::gtk
