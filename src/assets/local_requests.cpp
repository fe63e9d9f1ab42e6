/*
 * Answers page requests from the embedded asset table. The handler passes each URL to resolve,
 * which reduces it to a name, tries that name and its fallbacks as table keys, and decodes the
 * first entry that works. A missing or damaged entry only moves the search on, and the error
 * response comes after the last candidate fails. No state is kept between requests.
 */
#include "assets/local_requests.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/sniff.hpp"
#include "base/text.hpp"

namespace korvaset::assets {

// The query and fragment are cut before percent-decoding, so an encoded "%3F" stays part of the
// name. A URL that does not start with the origin gives an empty path and so "index.html"; after
// the origin, "/docs/?q=1" gives "docs".
std::string requested_name(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = base::utf8_lossy(base::percent_decode(path));
  if (name.empty()) return "index.html";
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

// Rebuilds the name with single forward slashes, dropping empty and "." segments: "a//./b\c"
// becomes "/a/b/c". A ".." segment is kept as plain text, so it can match only a key that contains
// it.
std::string key_for(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// The output buffer doubles until the stream ends: 100 compressed bytes that expand to 350 take
// buffers of 100, 200 and 400. The minimum of 64 keeps an empty stream from starting at zero,
// which doubling could not grow. A truncated stream ends the loop asking for input and gives
// nullopt.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out(std::max<std::size_t>(stream.size(), 64), '\0');
  const uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::size_t produced = 0;
  BrotliDecoderResult result;
  do {
    if (produced == out.size()) out.resize(out.size() * 2);
    // Recomputed on each pass, because the resize may have moved the buffer.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    std::size_t avail_out = out.size() - produced;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the end of the stream count as damage too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

// Content decides first, except for ".svg" names; a plain-text or missing sniffing result leaves
// it to the extension. The match is case-sensitive, and a name without a dot is itself taken as
// the extension.
std::string content_type(std::string_view name, std::string_view content) {
  if (!name.ends_with(".svg")) {
    auto sniffed =
        base::sniff_mime({reinterpret_cast<const unsigned char*>(content.data()), content.size()});
    if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> by_extension{{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& [e, type] : by_extension)
    if (e == ext) return std::string(type);
  return "text/html";
}

framework::LocalResponse resolve(std::string_view url, std::string_view origin,
                                 std::span<const EmbeddedAsset> table) {
  const std::string name = requested_name(url, origin);
  // Fallback keys are made only when the one before them missed: most requests hit the first.
  const std::array<std::string, 4> names{name, name + ".html", name + "/index.html", "index.html"};
  framework::LocalResponse response;
  response.headers.reserve(2);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  for (const std::string& candidate : names) {
    const std::string key = key_for(candidate);
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const EmbeddedAsset& a) { return a.key == key; });
    if (entry == table.end()) {
      log::debug("asset " + key + " not found, trying the next fallback");
      continue;
    }
    auto content = brotli_decode(entry->brotli);
    if (!content) {
      log::error("asset " + key + " could not be decoded, trying the next fallback");
      continue;
    }
    // Only HTML is repaired; other assets keep their bytes unchanged.
    if (key.ends_with(".html") && !base::is_valid_utf8(*content))
      *content = base::utf8_lossy(*content);
    response.status = 200;
    // The type follows the requested name, not the key that matched: "docs" served from
    // "/docs/index.html" has no listed extension and falls to "text/html" unless sniffing finds
    // something else.
    response.headers.emplace_back("Content-Type", content_type(name, *content));
    response.body = std::move(*content);
    return response;
  }
  // Reached only when "/index.html", the last candidate, is also absent or undecodable.
  log::error("asset not found: " + name);
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = "asset not found: " + name;
  return response;
}

framework::LocalSchemeHandler local_request_handler() {
  return [](const std::string& url, const std::string& origin) {
    return resolve(url, origin, embedded_assets());
  };
}

}  // namespace korvaset::assets
