// Download of an update package: one GET through the updater's HTTP client, the whole body kept
// in memory (nothing touches the disk before the signature has been checked), with progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.hpp"
#include "updater/http_client.hpp"

namespace korvaset::updater {

// After each piece of the body: its length and the announced total, when the server gave one.
using ProgressCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
// Once, after the last piece.
using FinishedCallback = std::function<void()>;

using PackageBytes = std::vector<unsigned char>;

// The extra headers plus Accept: application/octet-stream, unless they carry an Accept already.
Headers package_request_headers(const Headers& extra);

// A Content-Length value that is a plain decimal number (digits only, fitting 64 bits), else
// nullopt: it only feeds progress reports, so anything doubtful counts as "unknown".
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The largest package download_package is asked to hold: the build setting, or in a test build
// the KORVASET_TEST_MAX_PACKAGE_BYTES variable when it is a plain decimal number.
std::uint64_t max_package_bytes();

// GET `url`. A status outside 200-299 fails with `download_status` as soon as the head arrives,
// without reading the body. A package longer than `max_bytes` fails with `body_too_large`: at the
// head when its Content-Length says so, otherwise as soon as the body passes the limit; the piece
// that passes it is neither kept nor reported, so no more than `max_bytes` is ever held.
// Transport failures keep the client's kinds (`transport`, `body_unreadable`). An empty body is
// returned as such; it is the package check that refuses it. Either callback may be empty.
UpdateResult<PackageBytes> download_package(HttpClient& client, const std::string& url,
                                            const Headers& extra_headers, std::uint64_t max_bytes,
                                            const ProgressCallback& on_progress,
                                            const FinishedCallback& on_finished);

}  // namespace korvaset::updater
