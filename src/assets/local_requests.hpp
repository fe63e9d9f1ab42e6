// Answers the web view's requests for the local asset origin from the embedded asset table:
// address to name, name to key with fallbacks down to the start page, Brotli decode, type.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/embedded_table.hpp"
#include "framework/local_scheme.hpp"

namespace korvaset::assets {

// The requested name of an address under `origin` ("" and "/" give "index.html").
std::string requested_name(std::string_view url, std::string_view origin);

// "/" + the name's non-empty segments ("/" and "\" both separate, "." dropped), joined by "/".
std::string key_for(std::string_view name);

// Decodes a Brotli stream; nullopt when it is damaged or truncated.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

// The answer's content type: sniffed from the content unless the name ends in ".svg", else
// from the name's extension.
std::string content_type(std::string_view name, std::string_view content);

framework::LocalResponse resolve(std::string_view url, std::string_view origin,
                                 std::span<const EmbeddedAsset> table);

// resolve() over the compiled-in table, as the framework's local scheme handler.
framework::LocalSchemeHandler local_request_handler();

}  // namespace korvaset::assets
