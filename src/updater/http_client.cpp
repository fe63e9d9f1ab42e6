/*
 * Collects a streamed answer into one string under a size cap, finds headers, and supplies
 * transfer limits and the user agent. The handlers that get() passes to stream() fill the body
 * during that call; the head is moved in afterwards.
 */
#include "updater/http_client.hpp"

#include <charconv>
#include <cstdlib>

#include "config/build_settings.hpp"

namespace korvaset::updater {

namespace {

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The view points into `headers`, so it holds only while that list lives unchanged.
    if (equal_ascii_nocase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

UpdateResult<HttpResponse> HttpClient::get(const std::string& url, const Headers& headers,
                                           std::size_t max_body) {
  HttpResponse out;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_head = [](const ResponseHead&) { return true; };
  handlers.on_chunk = [&](std::string_view chunk) {
    // The body never outgrows max_body, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a 3-byte chunk is refused whole.
    if (chunk.size() > max_body - out.body.size()) {
      too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto result = stream(url, headers, handlers);
  if (!result) return std::unexpected(std::move(result.error()));
  // stream() reports a handler's stop as success, so this flag alone tells a cut body from a
  // complete one.
  if (too_large) {
    return update_fail(UpdateErrorKind::body_too_large,
                       "the answer is longer than " + std::to_string(max_body) + " bytes");
  }
  out.head = std::move(result->head);
  return out;
}

TransferLimits transfer_limits() {
  TransferLimits limits;
#ifdef KORVASET_TEST_BUILD
  if (const char* text = std::getenv("KORVASET_TEST_TRANSFER_LIMIT_MS")) {
    std::uint64_t ms = 0;
    const std::string_view v(text);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // Digits must fill the whole text: "500ms" leaves `end` at the "m", and the defaults stay.
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && ms > 0) {
      limits.connect = limits.stall = std::chrono::milliseconds(ms);
    }
  }
#endif
  return limits;
}

std::string updater_user_agent() {
  return "korvaset-updater/" + std::string(build_settings::version);
}

}  // namespace korvaset::updater
