/*
 * Converts between native paths and UTF-8, with the branch picked at compile time by the path's
 * character type. Where that type is char, the bytes are copied unchecked in both directions;
 * otherwise the text passes through UTF-16, with utf8::decode and utf8::append doing the UTF-8
 * side.
 */
#include "base/utf8_path.hpp"

#include <type_traits>

#include "base/text.hpp"

namespace korvaset::base {

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return std::string(native.begin(), native.end());
  } else {
    return utf16_to_utf8(std::u16string(native.begin(), native.end()));
  }
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  using Native = std::filesystem::path::string_type;
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return std::filesystem::path(Native(utf8.begin(), utf8.end()));
  } else {
    std::u32string code_points;
    utf8::decode(utf8, code_points);
    Native native;
    native.reserve(code_points.size());
    for (const char32_t cp : code_points) {
      if (cp < 0x10000) {
        native += static_cast<Native::value_type>(cp);
      } else {
        // U+1F600 less 0x10000 is 0xF600: its top ten bits give D83D, the low ten DE00.
        native += static_cast<Native::value_type>(0xD800 + ((cp - 0x10000) >> 10));
        native += static_cast<Native::value_type>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
    return std::filesystem::path(std::move(native));
  }
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t unit = utf16[i];
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A last unit has no partner; 0 is no low surrogate, so a surrogate there takes the
      // replacement path.
      const char32_t next = i + 1 < utf16.size() ? utf16[i + 1] : 0;
      if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        // i is not advanced, so D800 0041 gives U+FFFD and then 'A'.
        cp = 0xFFFD;
      }
    }
    utf8::append(cp, out);
  }
  return out;
}

}  // namespace korvaset::base
