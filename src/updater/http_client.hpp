// The HTTP client the updater talks through: one GET at a time, redirects followed, proxy and TLS
// switches per client, and the answer's head before its body so a caller can refuse a body unread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/error.hpp"

namespace korvaset::updater {

// In order, names as written; a name may repeat. An answer's headers are as the platform's
// client reports them: look them up with find_header, since the case of names and the order
// of different names may differ between systems.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header called `name`, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The bounded waits of every request, the check's and the download's alike. A careful desktop
// program gives up on a network that has stopped answering well before its user would, yet
// never on one that is slow but moving:
// - connecting (name, TCP, proxy tunnel, TLS handshake) gets 30 s: room for four lost SYNs
//   (Linux resends at 1, 3, 7 and 15 s; Windows gives up on a TCP connect after about 21 s by
//   itself), a slow proxy and a handshake over a long, lossy path;
// - once connected, the transfer has stopped when fewer than 1 KiB arrived in 30 s (waiting
//   for the answer's head included). 30 s is WinHTTP's own receive limit; 1 KiB in it is about
//   34 bytes a second, a hundred times below the slowest mobile data link, so a large package
//   on a slow link still arrives, while a server that sends its head and then nothing, or a
//   byte a second, is given up after 30 s.
// There is no limit on the whole request unless one is configured.
inline constexpr std::chrono::milliseconds kConnectLimit{30'000};
inline constexpr std::chrono::milliseconds kStallLimit{30'000};
inline constexpr std::uint64_t kStallFloorBytes = 1024;

struct TransferLimits {
  std::chrono::milliseconds connect = kConnectLimit;
  std::chrono::milliseconds stall = kStallLimit;
  std::uint64_t stall_floor_bytes = kStallFloorBytes;
};

// The limits above; a test build takes both times from KORVASET_TEST_TRANSFER_LIMIT_MS when it
// is a plain decimal number, so that end-to-end tests see them at work in seconds.
TransferLimits transfer_limits();

struct HttpClientOptions {
  std::string user_agent;
  std::optional<std::chrono::milliseconds> timeout;  // the whole request, connect to last byte
  TransferLimits limits = transfer_limits();
  bool no_proxy = false;                             // wins over everything below
  std::optional<std::string> proxy;                  // for every scheme and host
  // Without either of the two above, the system's proxy settings decide, as for the web view:
  // on Linux the desktop's (GLib's resolver), then the standard variables (https_proxy,
  // http_proxy, all_proxy, no_proxy) where the desktop names no proxy; on Windows the
  // standard variables, then the user's own settings.
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // false: https only, redirects included, so a redirect cannot take a request off TLS.
  bool allow_http = false;
  int max_redirects = 10;
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // of the final answer, after redirects
  std::string url;  // the address that gave the final answer
};

struct HttpResponse {
  ResponseHead head;
  std::string body;
};

struct StreamHandlers {
  // Called once with the final answer's head, before any of its body; false stops the request
  // there, so nothing of the body needs to be read.
  std::function<bool(const ResponseHead&)> on_head;
  // Called for each piece of the body in order; false stops reading.
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct StreamResult {
  ResponseHead head;
  bool stopped = false;  // a handler asked to stop; the body was not read to its end
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET `url` with `headers`. Errors: `transport` when no final head arrived (name resolution,
  // connection, TLS, a limit of `limits` or the timeout, too many redirects, a redirect the
  // scheme rule refuses); `body_unreadable` when the transfer broke or stalled after the head
  // was delivered. A handler that stops the request is not an error.
  virtual UpdateResult<StreamResult> stream(const std::string& url, const Headers& headers,
                                            const StreamHandlers& handlers) = 0;

  // The whole answer, whatever its status. A body longer than `max_body` is not read past the
  // limit and gives `body_too_large`.
  UpdateResult<HttpResponse> get(const std::string& url, const Headers& headers,
                                 std::size_t max_body = std::numeric_limits<std::size_t>::max());
};

using HttpClientFactory =
    std::function<UpdateResult<std::unique_ptr<HttpClient>>(const HttpClientOptions&)>;

// The platform's client (libsoup on Linux, WinHTTP on Windows). Fails with `client` when the
// options cannot be honoured, for example a proxy address that is not one.
UpdateResult<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options);

// "korvaset-updater/<version>": names the component that asks, so a server can tell update
// checks from browsers.
std::string updater_user_agent();

}  // namespace korvaset::updater
