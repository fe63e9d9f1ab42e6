// The updater's HTTP client on WinHTTP: the system's trust store, the user's proxy settings
// (or the standard proxy variables, or the options' proxy), redirects followed here so that
// every hop is checked against the https-only rule, the body handed on as it arrives, and every
// wait held to the connect and stall limits (TransferLimits).
// Test builds also trust one PEM CA file (the per-run test CA), checked by our own chain
// verification, never by turning verification off.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/url.hpp"
#include "base/system_win32.hpp"
#include "updater/http_client.hpp"

#ifdef KORVASET_TEST_BUILD
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/build_settings.hpp"
#endif

namespace korvaset::updater {

namespace {

using win32::from_wide;
using win32::to_wide;

struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1): the user's own proxy configuration.
constexpr DWORD access_automatic_proxy = 4;

constexpr DWORD kReadPieceBytes = 64 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string env_either(const char* lower, const char* upper) {
  std::string v = env(lower);
  return v.empty() ? env(upper) : v;
}

// WinHTTP names a proxy as host:port; a scheme prefix and trailing slash are not part of it.
std::string proxy_host_port(std::string proxy) {
  if (auto at = proxy.find("://"); at != std::string::npos) proxy = proxy.substr(at + 3);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return proxy;
}

std::string system_error_text(const char* what, DWORD error = GetLastError()) {
  return std::string(what) + ": " + win32::system_message(error);
}

// "30 s", or "1.5 s": the limits as the errors name them.
std::string seconds(std::chrono::milliseconds ms) {
  const auto whole = ms.count() / 1000;
  const auto tenths = ms.count() % 1000 / 100;
  return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

DWORD clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<DWORD>(std::clamp<long long>(ms.count(), 1, 0x7fffffff));
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::wstring query_string(HINTERNET request, DWORD what) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

// The raw header block after the status line, "Name: value" per line.
Headers parse_headers(const std::string& raw) {
  Headers headers;
  std::size_t start = raw.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const std::size_t end = raw.find("\r\n", start);
    const std::string line = raw.substr(start, end == std::string::npos ? end : end - start);
    if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
      std::string value = line.substr(colon + 1);
      const auto first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? std::string() : value.substr(first);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      headers.emplace_back(line.substr(0, colon), std::move(value));
    }
    start = end;
  }
  return headers;
}

#ifdef KORVASET_TEST_BUILD
struct CertFreer {
  void operator()(PCCERT_CONTEXT c) const {
    if (c) CertFreeCertificateContext(c);
  }
};
using UniqueCert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

struct StoreCloser {
  void operator()(HCERTSTORE s) const {
    if (s) CertCloseStore(s, 0);
  }
};
using UniqueStore = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT c) const {
    if (c) CertFreeCertificateChain(c);
  }
};
using UniqueChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The test CA, read when the client is built so that a test can point each client at its own.
// No file, or one that holds no PEM certificate, means no extra trust.
UniqueCert read_test_ca() {
  const wchar_t* env = _wgetenv(L"KORVASET_TEST_CA_FILE");
  const std::filesystem::path path =
      env ? std::filesystem::path(env)
          : std::filesystem::path(to_wide(std::string(build_settings::test_ca_file)));
  if (path.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (pem.empty()) return nullptr;
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr))
    return nullptr;
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
    return nullptr;
  return UniqueCert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(der.data()), size));
}

// The SSL policy for `host` over `chain`; `unknown_root_ok` lets an untrusted root pass, which
// the caller allows only when that root is the test CA.
bool ssl_policy_holds(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host, bool unknown_root_ok) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = unknown_root_ok ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof(para);
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status) &&
         status.dwError == 0;
}

// The server's certificate (with the intermediates it sent) is good for `host` under the
// system's trust, or chains to the test CA and is otherwise valid (dates, usage, name).
bool server_trusted(HINTERNET request, PCCERT_CONTEXT test_ca, const std::wstring& host) {
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
    return false;
  const UniqueCert server(raw);
  const UniqueStore ca_store(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  const UniqueStore extra(
      CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!ca_store || !extra ||
      !CertAddCertificateContextToStore(ca_store.get(), test_ca, CERT_STORE_ADD_ALWAYS, nullptr) ||
      !CertAddStoreToCollection(extra.get(), ca_store.get(), 0, 0))
    return false;
  // The server's own store holds the intermediates it presented.
  if (server->hCertStore) CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, server.get(), nullptr, extra.get(), &para, 0, nullptr,
                               &built))
    return false;
  const UniqueChain chain(built);
  // The chain's own status is checked as well as the policy: some implementations of the SSL
  // policy let a partial chain through.
  const DWORD errors = chain->TrustStatus.dwErrorStatus;
  if (errors == CERT_TRUST_NO_ERROR && ssl_policy_holds(chain.get(), host, false)) return true;
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const bool root_is_test_ca =
      CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, test_ca->pCertInfo);
  // An untrusted root is the one fault the test CA may excuse.
  const bool only_root_untrusted = errors == CERT_TRUST_IS_UNTRUSTED_ROOT;
  return root_is_test_ca && only_root_untrusted && ssl_policy_holds(chain.get(), host, true);
}
#endif

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(HttpClientOptions options, UniqueInternet session)
      : options_(std::move(options)), session_(std::move(session)) {
#ifdef KORVASET_TEST_BUILD
    test_ca_ = read_test_ca();
#endif
  }

  UpdateResult<StreamResult> stream(const std::string& url, const Headers& headers,
                                    const StreamHandlers& handlers) override {
    using clock = std::chrono::steady_clock;
    const bool timed = options_.timeout.has_value();
    const clock::time_point deadline =
        timed ? clock::now() + *options_.timeout : clock::time_point();
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      auto parsed = base::parse_url(current);
      if (!parsed) return update_fail(UpdateErrorKind::transport, "not an address: " + current);
      const bool secure = parsed->scheme == "https";
      if (!secure && !(options_.allow_http && parsed->scheme == "http"))
        return update_fail(UpdateErrorKind::transport, "refused to fetch " + current);

      const std::wstring wide_url = to_wide(parsed->href());
      URL_COMPONENTS parts{};
      parts.dwStructSize = sizeof(parts);
      parts.dwHostNameLength = static_cast<DWORD>(-1);
      parts.dwUrlPathLength = static_cast<DWORD>(-1);
      parts.dwExtraInfoLength = static_cast<DWORD>(-1);
      if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts))
        return update_fail(UpdateErrorKind::transport, system_error_text("WinHttpCrackUrl"));
      const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
      std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
      target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
      if (target.empty()) target = L"/";

      UniqueInternet connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
      if (!connection)
        return update_fail(UpdateErrorKind::transport, system_error_text("WinHttpConnect"));
      UniqueInternet request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                secure ? WINHTTP_FLAG_SECURE : 0));
      if (!request)
        return update_fail(UpdateErrorKind::transport, system_error_text("WinHttpOpenRequest"));
      configure(request.get(), timed, deadline);
      if (auto added = add_headers(request.get(), headers); !added)
        return std::unexpected(added.error());

      if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        const DWORD error = GetLastError();
        return update_fail(UpdateErrorKind::transport,
                           waited_too_long(error, timed, deadline,
                                           "timed out: no connection within " +
                                               seconds(limits().connect))
                               .value_or(system_error_text("the request", error)));
      }
#ifdef KORVASET_TEST_BUILD
      // WinHTTP let an unknown root through (configure); nothing of the answer is read until
      // the certificate of this very connection has passed our own check.
      if (secure && test_ca_ && !options_.accept_invalid_certs &&
          !server_trusted(request.get(), test_ca_.get(), host))
        return update_fail(UpdateErrorKind::transport,
                           "the server's certificate is not trusted for " + from_wide(host));
#endif
      if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        const DWORD error = GetLastError();
        return update_fail(UpdateErrorKind::transport,
                           waited_too_long(error, timed, deadline,
                                           "stalled: no answer within " + seconds(limits().stall) +
                                               " of the request")
                               .value_or(system_error_text("the request", error)));
      }

      DWORD status = 0, size = sizeof(status);
      WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
      const std::wstring location = query_string(request.get(), WINHTTP_QUERY_LOCATION);
      if (is_redirect(static_cast<int>(status)) && !location.empty() &&
          options_.max_redirects > 0) {
        if (redirects >= options_.max_redirects)
          return update_fail(UpdateErrorKind::transport, "too many redirects");
        auto next = base::parse_url(from_wide(location), &*parsed);
        if (!next) return update_fail(UpdateErrorKind::transport, "a redirect to no address");
        current = next->href();
        continue;
      }

      StreamResult result;
      result.head.status = static_cast<int>(status);
      result.head.headers =
          parse_headers(from_wide(query_string(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF)));
      result.head.url = current;
      if (handlers.on_head && !handlers.on_head(result.head)) {
        result.stopped = true;
        return result;
      }
      std::string buffer;
      // The transfer has stopped when fewer than stall_floor_bytes came in the stall window:
      // each wait gets what is left of the window, and a trickle that never fills the floor
      // runs out of it as surely as silence does.
      const std::string stalled = "stalled: fewer than " +
                                  std::to_string(limits().stall_floor_bytes) + " bytes in " +
                                  seconds(limits().stall);
      clock::time_point checkpoint = clock::now();
      std::uint64_t moved = 0;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            checkpoint + limits().stall - clock::now());
        if (left.count() <= 0) return update_fail(UpdateErrorKind::body_unreadable, stalled);
        DWORD wait = clamp_ms(left);
        if (timed) {
          wait = std::min(wait, clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - clock::now())));
        }
        WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof(wait));
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) {
          const DWORD error = GetLastError();
          return update_fail(UpdateErrorKind::body_unreadable,
                             waited_too_long(error, timed, deadline, stalled)
                                 .value_or(system_error_text("WinHttpQueryDataAvailable", error)));
        }
        if (available == 0) return result;
        // Never more than one piece at a time, whatever WinHTTP has waiting: a caller that
        // bounds what it holds (the package download) can then stop within one piece.
        const DWORD wanted = std::min<DWORD>(available, kReadPieceBytes);
        buffer.resize(wanted);
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), wanted, &read))
          return update_fail(UpdateErrorKind::body_unreadable,
                             system_error_text("WinHttpReadData"));
        if (read == 0) return result;
        moved += read;
        if (moved >= limits().stall_floor_bytes) {
          checkpoint = clock::now();
          moved = 0;
        }
        if (handlers.on_chunk && !handlers.on_chunk(std::string_view(buffer.data(), read))) {
          result.stopped = true;
          return result;
        }
      }
    }
  }

 private:
  const TransferLimits& limits() const { return options_.limits; }

  // The message for a call that failed with `error` on one of WinHTTP's time limits: the
  // configured total's when that ran out, else `limit_message` (the limit the call was under);
  // nullopt for any other failure.
  std::optional<std::string> waited_too_long(DWORD error, bool timed,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::string limit_message) const {
    if (error != ERROR_WINHTTP_TIMEOUT) return std::nullopt;
    if (timed && std::chrono::steady_clock::now() >= deadline)
      return "timed out: the request took longer than " +
             std::to_string(options_.timeout->count()) + " ms";
    return limit_message;
  }

  void configure(HINTERNET request, bool timed, std::chrono::steady_clock::time_point deadline) {
    // Redirects are followed by stream() itself, which applies the https-only rule to each hop.
    DWORD features = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    DWORD security = 0;
    if (options_.accept_invalid_certs)
      security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    if (options_.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
#ifdef KORVASET_TEST_BUILD
    // The test CA is not in the system store; stream() checks the chain itself.
    if (test_ca_) security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
#endif
    if (security)
      WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security));
    // Bounded waits: the connect limit for finding the host and connecting to it, the stall
    // limit for everything that waits on the other side (the proxy's tunnel, the TLS handshake,
    // sending, the answer); a configured total caps both.
    DWORD connect = clamp_ms(limits().connect);
    DWORD stall = clamp_ms(limits().stall);
    if (timed) {
      const DWORD left = clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      connect = std::min(connect, left);
      stall = std::min(stall, left);
    }
    WinHttpSetTimeouts(request, static_cast<int>(connect), static_cast<int>(connect),
                       static_cast<int>(stall), static_cast<int>(stall));
  }

  UpdateResult<void> add_headers(HINTERNET request, const Headers& headers) {
    std::string block = "User-Agent: " + options_.user_agent + "\r\n";
    for (const auto& [name, value] : headers) {
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        return update_fail(UpdateErrorKind::client, "a request header is malformed");
      block += name + ": " + value + "\r\n";
    }
    const std::wstring wide = to_wide(block);
    if (!WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return update_fail(UpdateErrorKind::client, system_error_text("WinHttpAddRequestHeaders"));
    return {};
  }

  HttpClientOptions options_;
  UniqueInternet session_;
#ifdef KORVASET_TEST_BUILD
  UniqueCert test_ca_;
#endif
};

}  // namespace

UpdateResult<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  if (options.max_redirects < 0)
    return update_fail(UpdateErrorKind::client, "a negative redirect limit");
  const std::wstring agent = to_wide(options.user_agent);
  std::wstring proxy, bypass;
  DWORD access = access_automatic_proxy;
  if (options.no_proxy) {
    access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else if (options.proxy) {
    const std::string host_port = proxy_host_port(*options.proxy);
    if (host_port.empty() || host_port.find_first_of(" \t\r\n") != std::string::npos)
      return update_fail(UpdateErrorKind::client, "the proxy address is not usable");
    access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    proxy = to_wide(host_port);
  } else {
    const std::string all = env_either("all_proxy", "ALL_PROXY");
    std::string https = env_either("https_proxy", "HTTPS_PROXY");
    // Only the lower-case http_proxy counts, as for other programs (HTTP_PROXY can be set by a
    // web server's CGI environment).
    std::string http = env("http_proxy");
    if (https.empty()) https = all;
    if (http.empty()) http = all;
    if (!https.empty() || !http.empty()) {
      access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      std::string list;
      if (proxy_host_port(http) == proxy_host_port(https)) {
        // One proxy for both schemes: the plain form, which every WinHTTP reads the same way.
        list = proxy_host_port(https);
      } else {
        if (!http.empty()) list += "http=" + proxy_host_port(http);
        if (!https.empty()) {
          if (!list.empty()) list += ';';
          list += "https=";
          list += proxy_host_port(https);
        }
      }
      proxy = to_wide(list);
      std::string skip = env_either("no_proxy", "NO_PROXY");
      for (char& c : skip)
        if (c == ',') c = ';';
      bypass = to_wide(skip);
    }
  }
  UniqueInternet session(WinHttpOpen(agent.c_str(), access,
                                     proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                     bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0));
  // Systems before Windows 8.1 do not know the automatic setting; their default is the
  // machine's WinHTTP configuration.
  if (!session && access == access_automatic_proxy)
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return update_fail(UpdateErrorKind::client, system_error_text("WinHttpOpen"));
  return std::make_unique<WinHttpClient>(options, std::move(session));
}

}  // namespace korvaset::updater
