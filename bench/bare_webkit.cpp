// The least a GTK 3 + WebKitGTK 4.1 program does to show our start page: one centred window
// with a web view that loads it from a custom scheme. The startup benchmark measures the shell
// against this floor.
//
// usage: bare_webkit [--proxy URL] [PAGE_DIR]
//   PAGE_DIR defaults to the source tree's basla/; files are read from disk on every request.
//   --proxy sends all web traffic through URL, as the test build of the shell does, so the start
//   page's probe stays on the loopback interface.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace {

constexpr const char* scheme = "korvaset";
constexpr std::string_view app_host = "app.korvaset.test";
constexpr std::string_view app_host_placeholder = "{{appHost}}";

std::string page_dir = BARE_WEBKIT_PAGE_DIR;

const char* content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void answer(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents((page_dir + path).c_str(), &data, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body(data, size);
  g_free(data);
  if (path.ends_with(".html")) {
    for (auto at = body.find(app_host_placeholder); at != std::string::npos;
         at = body.find(app_host_placeholder, at + app_host.size()))
      body.replace(at, app_host_placeholder.size(), app_host);
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   content_type_for(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* proxy = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--proxy" && i + 1 < argc)
      proxy = argv[++i];
    else
      page_dir = a;
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  if (proxy) {
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        settings);
    webkit_network_proxy_settings_free(settings);
  }
  webkit_web_context_register_uri_scheme(context, scheme, answer, nullptr, nullptr);
  // As in the shell: a secure origin may fetch https addresses, and a CORS-enabled one sends
  // the start page's no-cors probe as an ordinary cross-origin request.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korvaset");
  gtk_window_set_default_size(GTK_WINDOW(window), 1366, 860);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "korvaset://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
