// File-system paths as UTF-8 text, the same way on every platform. std::filesystem::path::string
// depends on the standard library and, on Windows, on the ANSI code page, so none is used.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvaset::base {

// Linux: the path's bytes as they are. Windows: its UTF-16 as UTF-8 (utf16_to_utf8).
std::string path_to_utf8(const std::filesystem::path& path);

// The way back. Linux: the bytes as they are (a file name need not be UTF-8 there). Windows:
// UTF-8 decoded to UTF-16, an ill-formed sequence becoming U+FFFD.
std::filesystem::path path_from_utf8(std::string_view utf8);

// A lone surrogate becomes U+FFFD, as the system's own conversion does, instead of failing.
std::string utf16_to_utf8(std::u16string_view utf16);

}  // namespace korvaset::base
