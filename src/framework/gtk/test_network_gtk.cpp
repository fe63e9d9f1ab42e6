// Test builds only: all web view traffic goes through a loopback proxy, and certificates issued
// by the per-run test CA are accepted (for those hosts only, never by turning checks off).
// In a product build every function here is empty.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "framework/gtk/platform_gtk.hpp"

namespace korvaset::framework::gtk {

#ifdef KORVASET_TEST_BUILD
namespace {

std::string setting(const char* env, std::string_view built_in) {
  const char* v = std::getenv(env);
  return v ? std::string(v) : std::string(built_in);
}

std::string test_proxy() {
  return setting("KORVASET_TEST_PROXY", build_settings::test_proxy);
}
std::string test_ca() {
  return setting("KORVASET_TEST_CA_FILE", build_settings::test_ca_file);
}

GTlsDatabase* test_database() {
  static GTlsDatabase* db = [] {
    const std::string ca = test_ca();
    if (ca.empty()) return static_cast<GTlsDatabase*>(nullptr);
    GError* error = nullptr;
    GTlsDatabase* d = g_tls_file_database_new(ca.c_str(), &error);
    if (error) g_error_free(error);
    return d;
  }();
  return db;
}

// Completes a TLS handshake with `host` through the proxy, trusting only the test CA, and
// returns the server's certificate when its chain verifies.
GTlsCertificate* fetch_verified_certificate(const std::string& host) {
  GTlsDatabase* db = test_database();
  const std::string proxy = test_proxy();
  if (!db || proxy.empty()) return nullptr;
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  GObjectPtr<GProxyResolver> resolver(g_simple_proxy_resolver_new(proxy.c_str(), nullptr));
  g_socket_client_set_proxy_resolver(client.get(), resolver.get());
  g_socket_client_set_timeout(client.get(), 5);
  GError* error = nullptr;
  GObjectPtr<GSocketConnection> conn(
      g_socket_client_connect_to_host(client.get(), host.c_str(), 443, nullptr, &error));
  if (!conn) {
    g_clear_error(&error);
    return nullptr;
  }
  GObjectPtr<GSocketConnectable> identity(g_network_address_new(host.c_str(), 443));
  GObjectPtr<GIOStream> tls(
      g_tls_client_connection_new(G_IO_STREAM(conn.get()), identity.get(), &error));
  if (!tls) {
    g_clear_error(&error);
    return nullptr;
  }
  g_tls_connection_set_database(G_TLS_CONNECTION(tls.get()), db);
  if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, &error)) {
    g_clear_error(&error);
    return nullptr;
  }
  GTlsCertificate* cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls.get()));
  if (cert) g_object_ref(cert);
  g_io_stream_close(tls.get(), nullptr, nullptr);
  return cert;
}

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer) {
  GTlsDatabase* db = test_database();
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!db || !uri) {
    if (uri) g_uri_unref(uri);
    return FALSE;
  }
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  GObjectPtr<GSocketConnectable> identity(g_network_address_new(host.c_str(), 443));
  GTlsCertificateFlags flags = g_tls_database_verify_chain(
      db, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(), nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  if (flags != 0) return FALSE;  // not ours: WebKit's refusal stands
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

}  // namespace

void apply_test_network_settings(WebKitWebsiteDataManager* manager) {
  const std::string proxy = test_proxy();
  if (proxy.empty()) return;
  auto* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

void trust_test_hosts(WebKitWebContext* context) {
  // Sub-resources (the start page's probe) never reach load-failed-with-tls-errors, so the
  // hosts the tests use are trusted before any page loads.
  std::string hosts = setting("KORVASET_TEST_TLS_HOSTS", build_settings::app_host);
  std::stringstream list(hosts);
  for (std::string host; std::getline(list, host, ',');) {
    if (host.empty()) continue;
    if (GTlsCertificate* cert = fetch_verified_certificate(host)) {
      webkit_web_context_allow_tls_certificate_for_host(context, cert, host.c_str());
      g_object_unref(cert);
    }
  }
}

void connect_test_tls_recovery(WebKitWebView* view) {
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
}

#else

void apply_test_network_settings(WebKitWebsiteDataManager*) {}
void trust_test_hosts(WebKitWebContext*) {}
void connect_test_tls_recovery(WebKitWebView*) {}

#endif

}  // namespace korvaset::framework::gtk
