/*
 * Fetches a package into memory with one streamed request. The two handlers given to the client
 * share the body, the announced total and two refusal markers: the first judges the status and the
 * announced size, the second enforces the limit on the bytes that really arrive. A handler can
 * only stop the stream by returning false, so it records why, and download_package turns that
 * record into an error once stream has returned.
 */
#include "updater/download.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "config/build_settings.hpp"

namespace korvaset::updater {

Headers package_request_headers(const Headers& extra) {
  Headers headers = extra;
  if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
  return headers;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  // The digit check leaves overflow to be caught here: 18446744073709551616 is all digits but one
  // above the 64-bit maximum, so from_chars reports an error and the length counts as unknown.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::uint64_t max_package_bytes() {
#ifdef KORVASET_TEST_BUILD
  // Test builds only: lets a test see the limit at work without sending hundreds of megabytes.
  if (const char* text = std::getenv("KORVASET_TEST_MAX_PACKAGE_BYTES")) {
    if (auto n = parse_content_length(text)) return *n;
  }
#endif
  return build_settings::update_max_package_bytes;
}

UpdateResult<PackageBytes> download_package(HttpClient& client, const std::string& url,
                                            const Headers& extra_headers, std::uint64_t max_bytes,
                                            const ProgressCallback& on_progress,
                                            const FinishedCallback& on_finished) {
  PackageBytes body;
  std::optional<std::uint64_t> total;
  int refused_status = 0;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    if (auto length = find_header(head.headers, "Content-Length")) {
      total = parse_content_length(*length);
    }
    if (total && *total > max_bytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Compared without adding, so nothing can wrap around.
    if (chunk.size() > max_bytes - body.size()) {
      // The body never exceeds max_bytes, so the subtraction above cannot go below zero. With a
      // limit of 10 and 8 bytes held, a chunk of 3 is refused and one of 2 still fits.
      too_large = true;
      return false;
    }
    // No reserve from Content-Length: the header is the server's word, not a size to trust.
    const auto* data = reinterpret_cast<const unsigned char*>(chunk.data());
    body.insert(body.end(), data, data + chunk.size());
    if (on_progress) on_progress(chunk.size(), total);
    return true;
  };

  auto result = client.stream(url, package_request_headers(extra_headers), handlers);
  // A client error goes first and keeps its kind; the markers count only when stream itself
  // reports success.
  if (!result) return std::unexpected(std::move(result.error()));
  if (refused_status != 0) {
    return update_fail(UpdateErrorKind::download_status,
                       "download failed with status " + std::to_string(refused_status));
  }
  if (too_large) {
    return update_fail(UpdateErrorKind::body_too_large,
                       "the package is larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (on_finished) on_finished();
  return body;
}

}  // namespace korvaset::updater
