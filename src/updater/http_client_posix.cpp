// libcurl side of the updater's HTTP client. Product builds trust the system CA store only; test
// builds also trust one PEM CA file (per-run test CA), given to libcurl with the system bundle,
// never by turning verification off.
//
// libcurl is opened on the first request rather than linked: with its TLS, LDAP, SSH and RTMP
// libraries it is fifteen more objects for the loader to map and relocate before main, about
// 10 ms of CPU on every start, while the first request comes only after the window's first page.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/url.hpp"
#include "config/build_settings.hpp"
#include "updater/http_client.hpp"

namespace korvaset::updater {

namespace {

// The library the build compiled against; its soname has been libcurl.so.4 since 2006.
constexpr const char* libcurl_soname = "libcurl.so.4";

// The libcurl functions this client calls, typed from the header it was compiled against.
struct Libcurl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Filled once by load_libcurl; never unloaded, so the pointers stay valid until exit.
Libcurl curl;

std::string load_libcurl() {
  void* lib = ::dlopen(libcurl_soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::string("cannot load ") + libcurl_soname + (why ? std::string(": ") + why : "");
  }
  auto bind = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    return fn != nullptr;
  };
  const bool complete =
      bind(curl.global_init, "curl_global_init") && bind(curl.version_info, "curl_version_info") &&
      bind(curl.easy_init, "curl_easy_init") && bind(curl.easy_setopt, "curl_easy_setopt") &&
      bind(curl.easy_perform, "curl_easy_perform") &&
      bind(curl.easy_getinfo, "curl_easy_getinfo") &&
      bind(curl.easy_strerror, "curl_easy_strerror") &&
      bind(curl.easy_cleanup, "curl_easy_cleanup") &&
      bind(curl.slist_append, "curl_slist_append") &&
      bind(curl.slist_free_all, "curl_slist_free_all");
  if (!complete) return std::string(libcurl_soname) + " lacks a function this client needs";
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "libcurl could not initialise";
  return {};
}

// Loads and initialises libcurl once; empty when it is ready, else why it is not.
// curl_global_init is not safe to race with other threads' first use of libcurl.
const std::string& global_init() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] { failure = load_libcurl(); });
  return failure;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl.easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl.slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

#ifdef KORVASET_TEST_BUILD
// The test CA, read when the client is built so that a test can point each client at its own.
std::string read_test_ca() {
  const char* env = std::getenv("KORVASET_TEST_CA_FILE");
  const std::string path = env ? std::string(env) : std::string(build_settings::test_ca_file);
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CA bundle a test client trusts: the system's bundle (libcurl's default file) and the test
// CA after it, so that test builds reach real hosts as well as the test hosts.
std::string test_ca_bundle() {
  const std::string test_ca = read_test_ca();
  if (test_ca.empty()) return {};
  std::string bundle;
  if (const char* system = curl.version_info(CURLVERSION_NOW)->cainfo) {
    std::ifstream in(system, std::ios::binary);
    bundle.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  return bundle + test_ca;
}
#endif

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

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  bool following = true;
  ResponseHead head;
  bool delivered = false;
  bool stopped = false;
  bool handler_failed = false;

  // Hands the head over once; false when the handler wants no body.
  bool deliver() {
    delivered = true;
    char* url = nullptr;
    if (curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    if (head.status == 0) {
      long code = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      head.status = static_cast<int>(code);
    }
    if (!handlers->on_head || handlers->on_head(head)) return true;
    stopped = true;
    return false;
  }

  // A 3xx with a Location is a hop that libcurl follows by itself; its head is not the answer.
  bool is_hop() const {
    return following && head.status >= 300 && head.status < 400 &&
           find_header(head.headers, "Location").has_value();
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->delivered) return len;  // trailers of a chunked body
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a hop or an interim 1xx): forget the previous head.
      t->head.headers.clear();
      t->head.status = 0;
      if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (char c : line.substr(sp + 1, 3)) {
          if (c < '0' || c > '9') return len;
          code = code * 10 + (c - '0');
        }
        t->head.status = code;
      }
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (t->head.status / 100 == 1 || t->is_hop()) return len;
      return t->deliver() ? len : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
      auto& value = t->head.headers.back().second;  // obsolete line folding
      value += ' ';
      value += trim_ows(line);
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->head.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                 std::string(trim_ows(line.substr(colon + 1))));
    return len;
  } catch (...) {
    t->handler_failed = true;
    return 0;
  }
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  try {
    if (!t->delivered && !t->deliver()) return 0;
    if (t->handlers->on_chunk && !t->handlers->on_chunk(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  } catch (...) {
    t->handler_failed = true;
    return 0;
  }
}

bool usable_proxy(const std::string& proxy) {
  auto url = base::parse_url(proxy);
  if (!url || !url->host || url->host->empty()) return false;
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), url->scheme) != std::end(kSchemes);
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {
#ifdef KORVASET_TEST_BUILD
    test_ca_bundle_ = test_ca_bundle();
#endif
  }

  UpdateResult<StreamResult> stream(const std::string& url, const Headers& headers,
                                    const StreamHandlers& handlers) override {
    EasyPtr easy(curl.easy_init());
    if (!easy) return update_fail(UpdateErrorKind::client, "libcurl could not start a request");
    SlistPtr list;
    for (const auto& [name, value] : headers) {
      if (!valid_header_name(name) || !valid_header_value(value)) {
        return update_fail(UpdateErrorKind::client, "a request header is malformed");
      }
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl.slist_append(list.get(), line.c_str());
      if (!next) return update_fail(UpdateErrorKind::client, "out of memory for headers");
      list.release();
      list.reset(next);
    }

    Transfer t;
    t.easy = easy.get();
    t.handlers = &handlers;
    t.following = options_.max_redirects > 0;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    const char* protocols = options_.allow_http ? "http,https" : "https";
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.following ? 1L : 0L);
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl.easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we run on worker threads
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (options_.timeout) {
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, options_.timeout->count())));
    }
    if (options_.no_proxy) {
      curl.easy_setopt(h, CURLOPT_PROXY, "");  // also ignores the proxy variables
    } else if (options_.proxy) {
      curl.easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
      curl.easy_setopt(h, CURLOPT_NOPROXY, "");  // a configured proxy serves every host
    }
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.accept_invalid_certs ? 0L : 1L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.accept_invalid_hostnames ? 0L : 2L);
#ifdef KORVASET_TEST_BUILD
    if (!test_ca_bundle_.empty()) {
      curl_blob blob{test_ca_bundle_.data(), test_ca_bundle_.size(), CURL_BLOB_NOCOPY};
      curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
#endif

    const CURLcode rc = curl.easy_perform(h);
    if (t.handler_failed) {
      return update_fail(
          t.delivered ? UpdateErrorKind::body_unreadable : UpdateErrorKind::transport,
          "a response handler failed");
    }
    if (t.stopped) return StreamResult{std::move(t.head), true};
    if (rc != CURLE_OK) {
      std::string message = curl.easy_strerror(rc);
      if (errbuf[0]) message += std::string(": ") + errbuf;
      return update_fail(
          t.delivered ? UpdateErrorKind::body_unreadable : UpdateErrorKind::transport,
          std::move(message));
    }
    if (!t.delivered && !t.deliver()) return StreamResult{std::move(t.head), true};
    return StreamResult{std::move(t.head), false};
  }

 private:
  HttpClientOptions options_;
#ifdef KORVASET_TEST_BUILD
  std::string test_ca_bundle_;
#endif
};

}  // namespace

UpdateResult<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  if (const std::string& failure = global_init(); !failure.empty())
    return update_fail(UpdateErrorKind::client, failure);
  // The address itself stays out of the message: it may carry credentials.
  if (!options.no_proxy && options.proxy && !usable_proxy(*options.proxy)) {
    return update_fail(UpdateErrorKind::client, "the proxy address is not usable");
  }
  if (options.max_redirects < 0) {
    return update_fail(UpdateErrorKind::client, "a negative redirect limit");
  }
  return std::make_unique<CurlClient>(options);
}

}  // namespace korvaset::updater
