/*
 * Packs a launch's folder and arguments into one byte string and splits such a string again. Both
 * directions pass text through utf8_lossy.
 */
#include "instance/payload.hpp"

#include "base/text.hpp"

namespace korvaset::instance {

std::string encode_payload(std::string_view cwd, std::span<const std::string> args) {
  std::string out = base::utf8_lossy(cwd);
  for (const auto& arg : args) {
    out.push_back('\0');
    out += base::utf8_lossy(arg);
  }
  return out;
}

std::optional<Forwarded> decode_payload(std::uint64_t kind, std::string_view bytes) {
  char separator;
  if (kind == kind_current) {
    separator = '\0';
  } else if (kind == kind_legacy) {
    // The older format was a zero-terminated string inside a possibly longer buffer.
    bytes = bytes.substr(0, bytes.find('\0'));
    separator = '|';
  } else {
    return std::nullopt;
  }
  const std::string text = base::utf8_lossy(bytes);
  Forwarded out;
  std::size_t start = 0;
  std::size_t at = text.find(separator);
  // Without a separator, at is npos: the whole text becomes cwd and args stays empty. A legacy
  // "a|b|" gives cwd "a", then "b", then a final empty argument.
  out.cwd = text.substr(0, at);
  while (at != std::string::npos) {
    start = at + 1;
    at = text.find(separator, start);
    out.args.push_back(
        text.substr(start, at == std::string::npos ? std::string::npos : at - start));
  }
  return out;
}

}  // namespace korvaset::instance
