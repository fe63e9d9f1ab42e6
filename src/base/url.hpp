// WHATWG URL Standard: parsing (with relative resolution against a base) and serialization.
// Every address the shell decides on (navigation, open-url, update endpoints) goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvaset::base {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;      // serialized host ("[::1]" for IPv6); nullopt = null host
  std::optional<std::uint16_t> port;    // nullopt when absent or the scheme's default
  bool opaque_path = false;             // true: `path` has exactly one element, the opaque path
  std::vector<std::string> path;        // path segments (percent-encoded as the standard says)
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  std::string href() const;      // the URL serializer
  std::string origin() const;    // ASCII serialization of the origin ("null" when opaque)
  std::string protocol() const;  // scheme + ":"
  std::string hostname() const;  // host or ""
  std::string pathname() const;  // "/a/b", or the opaque path
  std::string search() const;    // "" or "?" + query (empty query gives "")
  std::string hash() const;      // "" or "#" + fragment
  bool is_special() const;
};

// Parses `input` as the basic URL parser does (no state override); `base` resolves relative
// input. Never throws; any failure is an Error.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace korvaset::base
