// The updater's HTTP client on libsoup 3, the web engine's own network library, so the update
// check leaves the machine the way the window does: the proxies the desktop's settings name
// (GLib's resolver), else the standard proxy variables; certificates checked by GLib's TLS
// backend against the system's trust store; redirects followed here, so that every hop is held
// to the https-only rule; the body handed on as it arrives. Test builds also trust one PEM CA
// file (the per-run test CA), checked by GLib against that CA alone, never by turning
// verification off.
//
// Each request runs on a main context of its own, iterated by the calling thread until the
// request is over, so the caller blocks as before while every wait stays cancellable: a time
// limit ends the request from a timer on that context.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gobject_ptr_gtk.hpp"
#include "base/url.hpp"
#include "updater/http_client.hpp"

#ifdef KORVASET_TEST_BUILD
#include "config/build_settings.hpp"
#endif

namespace korvaset::updater {

namespace {

using glib::GErrorPtr;
using glib::GObjectPtr;

constexpr std::size_t kReadPieceBytes = 64 * 1024;

// ---- proxies -------------------------------------------------------------------------------

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string env_either(const char* lower, const char* upper) {
  std::string v = env(lower);
  return v.empty() ? env(upper) : v;
}

// A proxy address as GLib takes it: with a scheme GLib speaks. Without a scheme it is an HTTP
// proxy, as every program reading the proxy variables takes it; "socks5h" (names resolved by
// the proxy) is what GLib's socks5 does anyway. Empty when the address cannot be one.
std::string glib_proxy_uri(std::string proxy) {
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto url = base::parse_url(proxy);
  if (!url || !url->host || url->host->empty()) return {};
  static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
      {"http", "http"},       {"https", "https"},   {"socks4", "socks4"},
      {"socks4a", "socks4a"}, {"socks5", "socks5"}, {"socks5h", "socks5"},
  };
  for (const auto& [ours, glibs] : kSchemes) {
    if (url->scheme != ours) continue;
    return std::string(glibs) + proxy.substr(proxy.find("://"));
  }
  return {};
}

// The standard proxy variables as a resolver: https_proxy (or HTTPS_PROXY) for https,
// http_proxy for http (only the lower-case one, which a web server's CGI environment cannot
// set), all_proxy (or ALL_PROXY) for whatever has none, and no_proxy (or NO_PROXY) naming the
// hosts to reach directly, "*" all of them. Null when they name no proxy.
GProxyResolver* environment_resolver() {
  std::string skip = env_either("no_proxy", "NO_PROXY");
  std::vector<std::string> hosts;
  for (std::size_t start = 0; start <= skip.size();) {
    std::size_t end = skip.find(',', start);
    if (end == std::string::npos) end = skip.size();
    std::string host = skip.substr(start, end - start);
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (host == "*") return nullptr;
    if (!host.empty()) hosts.push_back(std::move(host));
    start = end + 1;
  }
  const std::string all = glib_proxy_uri(env_either("all_proxy", "ALL_PROXY"));
  const std::string https = glib_proxy_uri(env_either("https_proxy", "HTTPS_PROXY"));
  const std::string http = glib_proxy_uri(env("http_proxy"));
  if (all.empty() && https.empty() && http.empty()) return nullptr;

  std::vector<const char*> ignore;
  for (const auto& h : hosts) ignore.push_back(h.c_str());
  ignore.push_back(nullptr);
  GProxyResolver* r = g_simple_proxy_resolver_new(all.empty() ? nullptr : all.c_str(),
                                                  const_cast<gchar**>(ignore.data()));
  auto* simple = G_SIMPLE_PROXY_RESOLVER(r);
  // A scheme without a proxy of its own goes direct unless all_proxy names one.
  const std::string fallback = all.empty() ? std::string("direct://") : all;
  g_simple_proxy_resolver_set_uri_proxy(simple, "https",
                                        https.empty() ? fallback.c_str() : https.c_str());
  g_simple_proxy_resolver_set_uri_proxy(simple, "http",
                                        http.empty() ? fallback.c_str() : http.c_str());
  return r;
}

bool only_direct(gchar** proxies) {
  return proxies && proxies[0] && !proxies[1] && std::strcmp(proxies[0], "direct://") == 0;
}

// The system's proxy settings: the desktop's first, as GLib's resolver reads them (GNOME's
// settings, or libproxy: KDE's, PAC, the variables), then the standard variables wherever the
// desktop would go direct. A desktop whose proxy mode is "none" (GNOME's default) then still
// lets a proxy given only in the environment serve the updater, as it always has.
struct SystemProxyResolver {
  GObject parent;
  GProxyResolver* desktop;
  GProxyResolver* environment;  // null: the variables name no proxy
};

struct SystemProxyResolverClass {
  GObjectClass parent_class;
};

void system_proxy_resolver_iface_init(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(SystemProxyResolver, system_proxy_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER,
                                              system_proxy_resolver_iface_init))

void system_proxy_resolver_init(SystemProxyResolver* self) {
  self->desktop = nullptr;
  self->environment = nullptr;
}

void system_proxy_resolver_finalize(GObject* object) {
  auto* self = reinterpret_cast<SystemProxyResolver*>(object);
  g_clear_object(&self->desktop);
  g_clear_object(&self->environment);
  G_OBJECT_CLASS(system_proxy_resolver_parent_class)->finalize(object);
}

void system_proxy_resolver_class_init(SystemProxyResolverClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = system_proxy_resolver_finalize;
}

SystemProxyResolver* as_system(gpointer p) {
  return reinterpret_cast<SystemProxyResolver*>(p);
}

gchar** system_lookup(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                      GError** error) {
  SystemProxyResolver* self = as_system(resolver);
  gchar** proxies = g_proxy_resolver_lookup(self->desktop, uri, cancellable, error);
  if (!proxies || !only_direct(proxies) || !self->environment) return proxies;
  g_strfreev(proxies);
  return g_proxy_resolver_lookup(self->environment, uri, cancellable, error);
}

void system_desktop_answered(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
  SystemProxyResolver* self = as_system(g_task_get_source_object(task));
  if (proxies && only_direct(proxies) && self->environment) {
    g_strfreev(proxies);
    // A GSimpleProxyResolver answers at once; its synchronous form blocks on nothing.
    proxies = g_proxy_resolver_lookup(self->environment,
                                      static_cast<const gchar*>(g_task_get_task_data(task)),
                                      g_task_get_cancellable(task), &error);
  }
  if (proxies) {
    g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
  } else {
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

void system_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_set_task_data(task, g_strdup(uri), g_free);
  g_proxy_resolver_lookup_async(as_system(resolver)->desktop, uri, cancellable,
                                system_desktop_answered, task);
}

gchar** system_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void system_proxy_resolver_iface_init(GProxyResolverInterface* iface) {
  iface->lookup = system_lookup;
  iface->lookup_async = system_lookup_async;
  iface->lookup_finish = system_lookup_finish;
}

GProxyResolver* system_resolver() {
  auto* self =
      static_cast<SystemProxyResolver*>(g_object_new(system_proxy_resolver_get_type(), nullptr));
  self->desktop = G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default()));
  self->environment = environment_resolver();
  return G_PROXY_RESOLVER(self);
}

// ---- requests ------------------------------------------------------------------------------

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != '/' &&
           c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' &&
           c != '\\' && c != ']' && c != '{' && c != '}' && c != '"';
  });
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool same_origin(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// What went wrong, led by the kind of failure, so that a TLS refusal, a proxy's refusal, a
// refused connection and a time-out read differently in tests and reports.
std::string describe(const GError* error) {
  const std::string message = error->message ? error->message : "";
  if (error->domain == G_TLS_ERROR) return "TLS: " + message;
  if (error->domain == G_RESOLVER_ERROR) return "name resolution: " + message;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH:
      case G_IO_ERROR_PROXY_NOT_ALLOWED:
        return "proxy: " + message;
      case G_IO_ERROR_CONNECTION_REFUSED:
        return "connection refused: " + message;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return "unreachable: " + message;
      case G_IO_ERROR_TIMED_OUT:
        return "timed out: " + message;
      default:
        break;
    }
  }
  return message;
}

// The parts of a client that every request reads.
struct ClientParts {
  HttpClientOptions options;
  GObjectPtr<GProxyResolver> proxies;
  GObjectPtr<GTlsCertificate> test_ca;  // test builds only: the run's CA
};

// One GET with its redirects, from the first hop to the end of the body or the first failure.
class Transfer {
  using Clock = std::chrono::steady_clock;

 public:
  Transfer(const ClientParts& client, const Headers& headers, const StreamHandlers& handlers)
      : client_(client), headers_(headers), handlers_(handlers) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  UpdateResult<StreamResult> run(const std::string& url) {
    for (const auto& [name, value] : headers_) {
      if (!valid_header_name(name) || !valid_header_value(value))
        return update_fail(UpdateErrorKind::client, "a request header is malformed");
    }
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    // Created on this context, so that everything the session starts is dispatched here.
    // Every hop of a redirect keeps its connection until the end (its body is never read), so
    // each may need a new one.
    const int connections = client_.options.max_redirects + 2;
    session_ = soup_session_new_with_options("max-conns", connections, "max-conns-per-host",
                                             connections, nullptr);
    g_object_set(session_, "proxy-resolver", client_.proxies.get(), "timeout", 0u,
                 "idle-timeout", 0u, nullptr);
    // Bodies as they are sent: the size limits count what the server sends, and nothing asks
    // for a compressed answer.
    soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
    cancellable_ = g_cancellable_new();
    if (client_.options.timeout) {
      const auto ms = std::max<std::int64_t>(1, client_.options.timeout->count());
      timer_ = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)));
      g_source_set_callback(timer_, &Transfer::on_deadline, this, nullptr);
      g_source_attach(timer_, context_);
    }

    start_hop(url);
    if (!finished_) arm_watch(hop_started_ + client_.options.limits.connect);
    while (!finished_) g_main_context_iteration(context_, TRUE);
    tear_down();

    if (failure_) return std::unexpected(std::move(*failure_));
    return StreamResult{std::move(head_), stopped_};
  }

 private:
  void start_hop(const std::string& text) {
    auto url = first_url_ ? base::parse_url(text, &*current_) : base::parse_url(text);
    if (!url) return fail(UpdateErrorKind::transport, "not an address");
    const bool secure = url->scheme == "https";
    if (!secure && !(client_.options.allow_http && url->scheme == "http"))
      return fail(UpdateErrorKind::transport,
                  "refused to fetch an address whose scheme is " + url->scheme);
    if (!first_url_) first_url_ = *url;
    current_ = std::move(*url);
    connected_ = false;
    hop_started_ = Clock::now();

    const std::string href = current_->href();
    if (message_) g_clear_object(&message_);
    message_ = soup_message_new("GET", href.c_str());
    if (!message_) return fail(UpdateErrorKind::transport, "an address libsoup cannot request");
    // Redirects come back here, so that each hop passes the scheme rule and the count.
    soup_message_add_flags(message_, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* request = soup_message_get_request_headers(message_);
    soup_message_headers_replace(request, "User-Agent", client_.options.user_agent.c_str());
    // Credentials given for one origin are not handed to another that a redirect names.
    const bool crossed = !same_origin(*first_url_, *current_);
    for (const auto& [name, value] : headers_) {
      if (crossed && (equal_ascii_nocase(name, "Authorization") ||
                      equal_ascii_nocase(name, "Cookie")))
        continue;
      if (equal_ascii_nocase(name, "User-Agent")) {
        soup_message_headers_replace(request, name.c_str(), value.c_str());
      } else {
        soup_message_headers_append(request, name.c_str(), value.c_str());
      }
    }
    g_signal_connect(message_, "accept-certificate", G_CALLBACK(&Transfer::on_certificate),
                     this);
    // The request went out on a connection that is up, tunnel and handshake included: from here
    // on the transfer is held to the stall limit rather than the connect limit.
    g_signal_connect(message_, "wrote-headers", G_CALLBACK(&Transfer::on_request_sent), this);
    soup_session_send_async(session_, message_, G_PRIORITY_DEFAULT, cancellable_,
                            &Transfer::on_sent, this);
  }

  static void on_sent(GObject*, GAsyncResult* result, gpointer data) {
    auto* t = static_cast<Transfer*>(data);
    GError* raw = nullptr;
    GInputStream* stream = soup_session_send_finish(t->session_, result, &raw);
    const GErrorPtr error(raw);
    if (!stream) return t->fail(UpdateErrorKind::transport, t->why(error.get()));
    t->stream_ = stream;

    const unsigned status = soup_message_get_status(t->message_);
    if (t->current_->scheme == "https") {
      GTlsCertificate* peer = soup_message_get_tls_peer_certificate(t->message_);
      // An https answer that did not come over TLS is the proxy's own: it refused the tunnel.
      if (!peer) {
        return t->fail(UpdateErrorKind::transport,
                       "proxy: the proxy refused the tunnel with status " +
                           std::to_string(status));
      }
      // GLib resumes TLS sessions process-wide, and a resumed session asks nobody: a server
      // that another client accepted under other rules is judged again under this one's.
      const GTlsCertificateFlags errors = soup_message_get_tls_peer_certificate_errors(t->message_);
      if (errors != 0 && !t->acceptable(peer)) {
        return t->fail(UpdateErrorKind::transport,
                       "TLS: the server's certificate is not trusted (resumed session)");
      }
    }
    SoupMessageHeaders* response = soup_message_get_response_headers(t->message_);
    const char* location = soup_message_headers_get_one(response, "Location");
    if (is_redirect(status) && location && *location && t->client_.options.max_redirects > 0) {
      if (t->redirects_ >= t->client_.options.max_redirects)
        return t->fail(UpdateErrorKind::transport, "too many redirects");
      ++t->redirects_;
      const std::string next = location;
      // The hop's body is of no interest, but closing it now would read it to its end first,
      // however long the server cares to take; it is dropped with its connection at the end.
      t->hops_.emplace_back(t->stream_);
      t->stream_ = nullptr;
      return t->start_hop(next);
    }

    t->head_.status = static_cast<int>(status);
    t->head_.headers.clear();
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, response);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value))
      t->head_.headers.emplace_back(name, value);
    t->head_.url = t->current_->href();
    t->delivered_ = true;
    t->moved(0);  // the head itself is a sign of life
    try {
      if (t->handlers_.on_head && !t->handlers_.on_head(t->head_)) {
        t->stopped_ = true;
        return t->finish();
      }
    } catch (...) {
      return t->fail(UpdateErrorKind::body_unreadable, "a response handler failed");
    }
    t->read_next();
  }

  void read_next() {
    g_input_stream_read_async(stream_, buffer_.data(), buffer_.size(), G_PRIORITY_DEFAULT,
                              cancellable_, &Transfer::on_read, this);
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* t = static_cast<Transfer*>(data);
    GError* raw = nullptr;
    const gssize n = g_input_stream_read_finish(t->stream_, result, &raw);
    const GErrorPtr error(raw);
    if (n < 0) return t->fail(UpdateErrorKind::body_unreadable, t->why(error.get()));
    if (n == 0) return t->finish();
    t->moved(static_cast<std::uint64_t>(n));
    try {
      const std::string_view chunk(t->buffer_.data(), static_cast<std::size_t>(n));
      if (t->handlers_.on_chunk && !t->handlers_.on_chunk(chunk)) {
        t->stopped_ = true;
        return t->finish();
      }
    } catch (...) {
      return t->fail(UpdateErrorKind::body_unreadable, "a response handler failed");
    }
    t->read_next();
  }

  // The certificate GLib refused against the system's store, for the current hop's host.
  static gboolean on_certificate(SoupMessage*, GTlsCertificate* certificate,
                                 GTlsCertificateFlags, gpointer data) {
    return static_cast<Transfer*>(data)->acceptable(certificate) ? TRUE : FALSE;
  }

  // Whether this client takes a certificate that the system's store does not vouch for.
  bool acceptable(GTlsCertificate* certificate) const {
    const HttpClientOptions& o = client_.options;
    std::string host = current_->host.value_or("");
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);  // IPv6
    const GObjectPtr<GSocketConnectable> identity(
        g_network_address_new(host.c_str(), current_->port.value_or(443)));
    auto name_matches = [&] {
      // Without a trusted CA this always reports an unknown CA; only the name is looked at.
      return (g_tls_certificate_verify(certificate, identity.get(), nullptr) &
              G_TLS_CERTIFICATE_BAD_IDENTITY) == 0;
    };
    auto chain_trusted = [&](GSocketConnectable* name) {
      if (client_.test_ca && g_tls_certificate_verify(certificate, name, client_.test_ca.get()) == 0)
        return true;
      GTlsDatabase* store = g_tls_backend_get_default_database(g_tls_backend_get_default());
      if (!store) return false;
      const GTlsCertificateFlags errors = g_tls_database_verify_chain(
          store, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, name, nullptr,
          G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
      g_object_unref(store);
      return errors == 0;
    };
    if (o.accept_invalid_certs && o.accept_invalid_hostnames) return true;
    if (o.accept_invalid_certs) return name_matches();
    if (o.accept_invalid_hostnames) return chain_trusted(nullptr);
    // Only the test CA can still vouch for it (the system's store already said no).
    return client_.test_ca && chain_trusted(identity.get());
  }

  static gboolean on_deadline(gpointer data) {
    auto* t = static_cast<Transfer*>(data);
    t->interrupt("timed out: the request took longer than " +
                 std::to_string(t->client_.options.timeout->count()) + " ms");
    return G_SOURCE_REMOVE;
  }

  static void on_request_sent(SoupMessage*, gpointer data) {
    auto* t = static_cast<Transfer*>(data);
    if (t->connected_) return;
    t->connected_ = true;
    t->checkpoint_ = Clock::now();
    t->moved_ = 0;
  }

  // `bytes` more arrived (0: the head). The stall clock starts again once kStallFloorBytes
  // have come since it last did, so a trickle cannot keep a request alive.
  void moved(std::uint64_t bytes) {
    if (!connected_) on_request_sent(nullptr, this);
    if (bytes == 0) {
      checkpoint_ = Clock::now();
      moved_ = 0;
      return;
    }
    moved_ += bytes;
    if (moved_ >= client_.options.limits.stall_floor_bytes) {
      checkpoint_ = Clock::now();
      moved_ = 0;
    }
  }

  // One timer watches the connect and stall limits. Their deadlines only ever move later (a
  // new hop, a connection that came up, data that came), so the timer fires at the deadline
  // it was armed for, looks again and, when the request moved meanwhile, waits for the next.
  void arm_watch(Clock::time_point at) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    watch_ = g_timeout_source_new(
        static_cast<guint>(std::clamp<std::int64_t>(left, 1, G_MAXUINT)));
    g_source_set_callback(watch_, &Transfer::on_watch, this, nullptr);
    g_source_attach(watch_, context_);
    g_source_unref(watch_);  // the context holds it until it fires or is destroyed
  }

  static gboolean on_watch(gpointer data) {
    auto* t = static_cast<Transfer*>(data);
    t->watch_ = nullptr;  // destroyed on return
    const TransferLimits& limits = t->client_.options.limits;
    const auto deadline = t->connected_ ? t->checkpoint_ + limits.stall
                                        : t->hop_started_ + limits.connect;
    if (Clock::now() < deadline) {
      t->arm_watch(deadline);
    } else if (!t->connected_) {
      t->interrupt("timed out: no connection within " + seconds(limits.connect));
    } else if (!t->delivered_) {
      t->interrupt("stalled: no answer within " + seconds(limits.stall) + " of the request");
    } else {
      t->interrupt("stalled: fewer than " + std::to_string(limits.stall_floor_bytes) +
                   " bytes in " + seconds(limits.stall));
    }
    return G_SOURCE_REMOVE;
  }

  static std::string seconds(std::chrono::milliseconds ms) {
    const auto whole = ms.count() / 1000;
    const auto tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
  }

  // Ends the request for a time limit: the operation under way ends with a cancellation, which
  // its callback reports as `reason`.
  void interrupt(std::string reason) {
    if (interrupted_.empty()) interrupted_ = std::move(reason);
    g_cancellable_cancel(cancellable_);
  }

  // An operation that ended in `error`, or was cancelled by a time limit.
  std::string why(const GError* error) const {
    if (!interrupted_.empty()) return interrupted_;
    return error ? describe(error) : "unknown failure";
  }

  void fail(UpdateErrorKind kind, std::string message) {
    // A failure after the head came is the body's, whatever the caller was told first.
    if (kind == UpdateErrorKind::transport && delivered_) kind = UpdateErrorKind::body_unreadable;
    failure_ = UpdateError{kind, std::move(message)};
    finish();
  }

  void finish() { finished_ = true; }

  void tear_down() {
    if (watch_) g_source_destroy(watch_);
    watch_ = nullptr;
    if (timer_) {
      g_source_destroy(timer_);  // nothing if it has fired
      g_source_unref(timer_);
      timer_ = nullptr;
    }
    // Closes the connections at once: an unread body is not read to its end.
    soup_session_abort(session_);
    g_clear_object(&stream_);
    hops_.clear();
    g_clear_object(&message_);
    g_clear_object(&session_);
    g_clear_object(&cancellable_);
    // Whatever the session left to finish on this context runs now, not on a context that is
    // about to go.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    context_ = nullptr;
    // The TLS session, the session's buffers and the body's pieces were freed on this worker
    // thread, into its own malloc arena, which keeps freed memory (about 3.5 MB after a check)
    // unless asked to give it back.
    malloc_trim(0);
  }

  const ClientParts& client_;
  const Headers& headers_;
  const StreamHandlers& handlers_;

  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GSource* timer_ = nullptr;  // the configured timeout of the whole request
  GSource* watch_ = nullptr;  // the connect and stall limits; owned by the context
  SoupMessage* message_ = nullptr;
  GInputStream* stream_ = nullptr;
  std::vector<GObjectPtr<GInputStream>> hops_;  // the bodies of redirects, unread
  std::vector<char> buffer_ = std::vector<char>(kReadPieceBytes);

  std::optional<base::Url> first_url_;
  std::optional<base::Url> current_;
  int redirects_ = 0;
  bool connected_ = false;          // the current hop's request went out
  Clock::time_point hop_started_;   // when the current hop began to connect
  Clock::time_point checkpoint_;    // when the transfer last counted as moving
  std::uint64_t moved_ = 0;         // bytes since checkpoint_
  ResponseHead head_;
  bool delivered_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  std::string interrupted_;  // why a timer cancelled the request
  std::optional<UpdateError> failure_;
};

#ifdef KORVASET_TEST_BUILD
// The test CA, read when the client is built so that a test can point each client at its own.
// No file, or one that holds no certificate, means no extra trust.
GTlsCertificate* read_test_ca() {
  const char* env_path = std::getenv("KORVASET_TEST_CA_FILE");
  const std::string path =
      env_path ? std::string(env_path) : std::string(build_settings::test_ca_file);
  if (path.empty()) return nullptr;
  return g_tls_certificate_new_from_file(path.c_str(), nullptr);
}
#endif

class SoupClient final : public HttpClient {
 public:
  explicit SoupClient(ClientParts parts) : parts_(std::move(parts)) {}

  UpdateResult<StreamResult> stream(const std::string& url, const Headers& headers,
                                    const StreamHandlers& handlers) override {
    Transfer transfer(parts_, headers, handlers);
    return transfer.run(url);
  }

 private:
  ClientParts parts_;
};

}  // namespace

UpdateResult<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  if (options.max_redirects < 0) {
    return update_fail(UpdateErrorKind::client, "a negative redirect limit");
  }
  ClientParts parts;
  parts.options = options;
  if (options.no_proxy) {
    parts.proxies.reset(g_simple_proxy_resolver_new(nullptr, nullptr));
  } else if (options.proxy) {
    const std::string uri = glib_proxy_uri(*options.proxy);
    // The address itself stays out of the message: it may carry credentials.
    if (uri.empty()) return update_fail(UpdateErrorKind::client, "the proxy address is not usable");
    parts.proxies.reset(g_simple_proxy_resolver_new(uri.c_str(), nullptr));
  } else {
    // Made here, before any request pushes a context of its own on this thread: the desktop's
    // resolver, made on first use, then follows its settings on the application's main loop.
    parts.proxies.reset(system_resolver());
  }
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    return update_fail(UpdateErrorKind::client,
                       "GLib has no TLS backend (is glib-networking installed?)");
  }
#ifdef KORVASET_TEST_BUILD
  parts.test_ca.reset(read_test_ca());
#endif
  return std::make_unique<SoupClient>(std::move(parts));
}

}  // namespace korvaset::updater
