// File-system paths to and from UTF-8 text, the same way on every platform. A path built from a
// plain std::string is read in the ANSI code page on Windows, which garbles any other letter.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvaset::base {

// Where paths are bytes (Linux) the text is taken as it is, whatever it holds. Where they are
// UTF-16 (Windows) an ill-formed sequence becomes U+FFFD instead of throwing.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The reverse: the bytes as they are on Linux; on Windows a lone surrogate becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace korvaset::base
