#include "framework/gtk/platform_gtk.hpp"

#include <libsoup/soup.h>

#include <filesystem>

namespace korvaset::framework {

std::unique_ptr<Platform> make_platform() { return std::make_unique<gtk::GtkPlatform>(); }

}  // namespace korvaset::framework

namespace korvaset::framework::gtk {
namespace {

void answer_local_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& handler = *static_cast<LocalSchemeHandler*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  LocalResponse r = handler(uri ? uri : "", std::string(local_scheme) + "://localhost");

  const gsize size = r.body.size();
  auto* bytes = g_bytes_new(r.body.data(), size);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), r.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

Result<void> GtkPlatform::create_event_loop() {
  main_thread_ = std::this_thread::get_id();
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
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", env.data_dir.c_str(), "base-cache-directory", env.cache_dir.c_str(),
      nullptr));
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
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace korvaset::framework::gtk
