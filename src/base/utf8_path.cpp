#include "base/utf8_path.hpp"

#include <type_traits>

#include "base/text.hpp"

namespace korvaset::base {

namespace {

using Native = std::filesystem::path::string_type;
constexpr bool kUtf16Paths = std::is_same_v<std::filesystem::path::value_type, wchar_t>;

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  if constexpr (!kUtf16Paths) {
    return std::filesystem::path(Native(utf8.begin(), utf8.end()));
  } else {
    // By hand rather than through the char8_t constructor, which throws on ill-formed input.
    std::u32string code_points;
    utf8::decode(utf8, code_points);
    Native out;
    out.reserve(code_points.size());
    for (const char32_t cp : code_points) {
      if (cp < 0x10000) {
        out += static_cast<Native::value_type>(cp);
      } else {
        const char32_t v = cp - 0x10000;
        out += static_cast<Native::value_type>(0xD800 + (v >> 10));
        out += static_cast<Native::value_type>(0xDC00 + (v & 0x3FF));
      }
    }
    return std::filesystem::path(std::move(out));
  }
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const Native& native = path.native();
  if constexpr (!kUtf16Paths) {
    return std::string(native.begin(), native.end());
  } else {
    std::string out;
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size(); ++i) {
      const char32_t unit = static_cast<char16_t>(native[i]);
      char32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const char32_t next = i + 1 < native.size() ? static_cast<char16_t>(native[i + 1]) : 0;
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
          ++i;
        } else {
          cp = 0xFFFD;
        }
      }
      utf8::append(cp, out);
    }
    return out;
  }
}

}  // namespace korvaset::base
