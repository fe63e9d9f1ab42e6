#include "framework/gtk/platform_gtk.hpp"

#include <libsoup/soup.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvaset::framework {

std::unique_ptr<Platform> make_platform() {
  return std::make_unique<gtk::GtkPlatform>();
}

}  // namespace korvaset::framework

namespace korvaset::framework::gtk {
namespace {

// Finishes a scheme request with `status`, `headers` (a Content-Type among them also sets the
// response's type) and `body`.
void respond(WebKitURISchemeRequest* request, int status,
             const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string& body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void answer_local_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& handler = *static_cast<LocalSchemeHandler*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const LocalResponse r = handler(uri ? uri : "", std::string(local_scheme) + "://localhost");
  respond(request, r.status, r.headers, r.body);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::string& body, const std::string& allow_origin) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", content_type}};
  if (!allow_origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
  respond(request, status, headers, body);
}

Result<std::string> read_stream(GInputStream* stream, std::size_t limit) {
  std::string body;
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string message = error ? error->message : "read failed";
      g_clear_error(&error);
      return fail(message);
    }
    if (n == 0) return body;
    if (body.size() + static_cast<std::size_t>(n) > limit) return fail("command body too large");
    body.append(buffer, static_cast<std::size_t>(n));
  }
}

// Queues `task` for the main loop, which runs it once from any thread's call.
void queue_on_main_loop(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `task` on the main thread: at once when called there, otherwise from the main loop.
// (g_main_context_invoke would run it on a worker that manages to acquire the default context
// while the loop is not running, which is no place for WebKit calls.)
void on_main_thread(std::function<void()> task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  queue_on_main_loop(std::move(task));
}

// A page-to-shell call. The caller is what WebKit reports: the web view it came from and the
// browser-set Origin header, which page script cannot forge (but can leave out). Nothing of
// the request is read before the framework has accepted that caller. The answer may come later
// and from another thread (a worker, a closed dialog); the request is kept until then and
// finished on the main thread, as WebKit requires.
void answer_command(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& endpoint = *static_cast<CommandEndpoint*>(user_data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string allow_origin = origin_header ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    finish(request, 405, "text/plain", "commands are sent with POST", allow_origin);
    return;
  }
  CommandCaller caller;
  caller.window_label = window_label_of(webkit_uri_scheme_request_get_web_view(request));
  if (origin_header) caller.origin = origin_header;
  const char* path = webkit_uri_scheme_request_get_path(request);
  GCharPtr command(g_uri_unescape_string(path && *path == '/' ? path + 1 : "", nullptr));
  const std::string name = command ? command.get() : "";
  auto kept = std::shared_ptr<WebKitURISchemeRequest>(
      WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), [](WebKitURISchemeRequest* r) {
        // The last holder may be a worker; the reference goes back on the main thread.
        on_main_thread([r] { g_object_unref(r); });
      });
  auto done = [kept, allow_origin](CommandResult result) {
    on_main_thread([kept, allow_origin, result = std::move(result)] {
      // Answers may carry text from the system (error messages); never let one that is not
      // valid UTF-8 throw on the main loop.
      const auto text = [&] {
        return result.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      };
      if (result.ok)
        finish(kept.get(), 200, "application/json", text(), allow_origin);
      else
        finish(kept.get(), 400, "text/plain; charset=utf-8",
               result.value.is_string() ? result.value.get<std::string>() : text(), allow_origin);
    });
  };
  endpoint(
      name, caller,
      [request]() -> Result<std::string> {
        GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
        return read_stream(body.get(), max_command_body);
      },
      std::move(done));
}

}  // namespace

Result<void> GtkPlatform::create_event_loop() {
  main_thread_ = std::this_thread::get_id();
  choose_process_environment();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return {};
}

RuntimeInfo GtkPlatform::check_runtime() {
  // The web view library is linked, so it is always there; its version is what we can report.
  return {true, std::to_string(webkit_get_major_version()) + "." +
                    std::to_string(webkit_get_minor_version()) + "." +
                    std::to_string(webkit_get_micro_version())};
}

void GtkPlatform::set_local_scheme_handler(LocalSchemeHandler handler) {
  local_handler_ = std::move(handler);
}

WebKitWebContext* GtkPlatform::context_for(const WebViewEnvironment& env) {
  if (context_) return context_.get();
  std::error_code ec;
  std::filesystem::create_directories(env.data_dir, ec);
  std::filesystem::create_directories(env.cache_dir, ec);
  GObjectPtr<WebKitWebsiteDataManager> manager(
      webkit_website_data_manager_new("base-data-directory", env.data_dir.c_str(),
                                      "base-cache-directory", env.cache_dir.c_str(), nullptr));
  if (env.proxy_url) {
    auto* settings = webkit_network_proxy_settings_new(env.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  apply_test_network_settings(manager.get());
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* context = context_.get();

  // Cookies go to a file in the data folder so that a sign-in survives a restart.
  const auto cookies = (env.data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  if (local_handler_) {
    webkit_web_context_register_uri_scheme(context, local_scheme, answer_local_request,
                                           &local_handler_, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    // Secure, so the start page may fetch https addresses; CORS-enabled, so its no-cors probe
    // is an ordinary cross-origin request rather than a blocked one.
    webkit_security_manager_register_uri_scheme_as_secure(security, local_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, local_scheme);
  }
  if (command_endpoint_) {
    webkit_web_context_register_uri_scheme(context, command_scheme, answer_command,
                                           &command_endpoint_, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, command_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, command_scheme);
  }
  connect_downloads(context);
  trust_test_hosts(context);
  return context;
}

Result<std::unique_ptr<Window>> GtkPlatform::create_window(WindowSpec spec,
                                                           std::function<void()> on_closed) {
  WebKitWebContext* context = context_for(spec.environment);  // before `spec` is moved from
  return create_gtk_window(context, std::move(spec), std::move(on_closed));
}

void GtkPlatform::run(std::function<void()> ready) {
  post(std::move(ready));
  running_ = true;
  if (!quit_requested_) gtk_main();
  running_ = false;
}

void GtkPlatform::quit() {
  quit_requested_ = true;
  if (running_ && gtk_main_level() > 0) gtk_main_quit();
}

void GtkPlatform::post(std::function<void()> task) {
  queue_on_main_loop(std::move(task));
}

}  // namespace korvaset::framework::gtk
