#include "base/sniff.hpp"

#include <algorithm>
#include <cstdint>

namespace korvaset::base {
namespace {

using Bytes = std::span<const unsigned char>;

bool has_at(Bytes b, std::size_t offset, std::string_view lit) {
  if (b.size() < offset + lit.size()) return false;
  return std::equal(lit.begin(), lit.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char l, unsigned char x) { return static_cast<unsigned char>(l) == x; });
}

bool is_whitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool is_binary_data_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Upper-case letters in `tag` match either case; every other byte matches only itself.
bool has_tag_at(Bytes b, std::size_t offset, std::string_view tag) {
  if (b.size() < offset + tag.size() + 1) return false;  // the terminating byte must exist
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const auto p = static_cast<unsigned char>(tag[i]);
    const unsigned char x = b[offset + i];
    const bool letter = p >= 'A' && p <= 'Z';
    if ((letter ? (x & 0xDF) : x) != p) return false;
  }
  const unsigned char end = b[offset + tag.size()];
  return end == 0x20 || end == 0x3E;
}

std::optional<std::string_view> scriptable(Bytes b) {
  std::size_t s = 0;
  while (s < b.size() && is_whitespace(b[s])) ++s;
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (auto tag : kHtmlTags) {
    if (has_tag_at(b, s, tag)) return "text/html";
  }
  if (has_at(b, s, "<?xml")) return "text/xml";
  if (has_at(b, 0, "%PDF-")) return "application/pdf";
  return std::nullopt;
}

std::optional<std::string_view> image(Bytes b) {
  if (has_at(b, 0, {"\x00\x00\x01\x00", 4}) || has_at(b, 0, {"\x00\x00\x02\x00", 4})) {
    return "image/x-icon";
  }
  if (has_at(b, 0, "BM")) return "image/bmp";
  if (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a")) return "image/gif";
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WEBPVP")) return "image/webp";
  if (has_at(b, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (has_at(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  return std::nullopt;
}

// An ISO base media file starts with an "ftyp" box listing brands; only "mp4*" brands make
// it MP4 (a QuickTime or 3GP file has the same box but is not playable as video/mp4).
bool is_mp4(Bytes b) {
  if (b.size() < 12) return false;
  const std::uint32_t box_size = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                 (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (b.size() < box_size || box_size % 4 != 0) return false;
  if (!has_at(b, 4, "ftyp")) return false;
  if (has_at(b, 8, "mp4")) return true;
  // Bytes 12-15 are the minor version; compatible brands follow, four bytes each.
  for (std::size_t i = 16; i + 3 <= box_size; i += 4) {
    if (has_at(b, i, "mp4")) return true;
  }
  return false;
}

// WebM is Matroska with DocType "webm"; the DocType element (ID 42 82) sits in the EBML header
// within the first few dozen bytes. Its size is a variable-length integer whose leading zero
// bits give its own length.
bool is_webm(Bytes b) {
  if (!has_at(b, 0, "\x1A\x45\xDF\xA3")) return false;
  const std::size_t n = b.size();
  for (std::size_t i = 4; i + 1 < n && i < 38; ++i) {
    if (b[i] != 0x42 || b[i + 1] != 0x82) continue;
    std::size_t j = i + 2;
    if (j >= n) return false;
    std::size_t size_len = 1;
    for (unsigned mask = 0x80; size_len < 8 && (b[j] & mask) == 0; mask >>= 1) ++size_len;
    j += size_len;
    if (j + 4 > n) return false;
    // Writers may pad the string with leading zero bytes.
    while (j < n && b[j] == 0x00) ++j;
    if (has_at(b, j, "webm")) return true;
  }
  return false;
}

std::optional<std::string_view> audio_video(Bytes b) {
  if (has_at(b, 0, "FORM") && has_at(b, 8, "AIFF")) return "audio/aiff";
  if (has_at(b, 0, "ID3")) return "audio/mpeg";
  if (has_at(b, 0, {"OggS\x00", 5})) return "application/ogg";
  if (has_at(b, 0, {"MThd\x00\x00\x00\x06", 8})) return "audio/midi";
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "AVI ")) return "video/avi";
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WAVE")) return "audio/wave";
  if (is_mp4(b)) return "video/mp4";
  if (is_webm(b)) return "video/webm";
  return std::nullopt;
}

std::optional<std::string_view> font(Bytes b) {
  if (has_at(b, 0, {"\x00\x01\x00\x00", 4})) return "font/ttf";
  if (has_at(b, 0, "OTTO")) return "font/otf";
  if (has_at(b, 0, "ttcf")) return "font/collection";
  if (has_at(b, 0, "wOFF")) return "font/woff";
  if (has_at(b, 0, "wOF2")) return "font/woff2";
  return std::nullopt;
}

std::optional<std::string_view> archive(Bytes b) {
  if (has_at(b, 0, "\x1F\x8B\x08")) return "application/x-gzip";
  if (has_at(b, 0, "PK\x03\x04")) return "application/zip";
  if (has_at(b, 0, {"Rar \x1A\x07\x00", 7})) return "application/x-rar-compressed";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> sniff_mime(std::span<const unsigned char> bytes) {
  const Bytes b = bytes.first(std::min(bytes.size(), kSniffHeaderLength));
  if (b.empty()) return std::nullopt;

  if (auto m = scriptable(b)) return m;
  if (has_at(b, 0, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks: text whatever follows (UTF-16 would otherwise look binary).
  if (b.size() >= 4 &&
      (has_at(b, 0, "\xFE\xFF") || has_at(b, 0, "\xFF\xFE") || has_at(b, 0, "\xEF\xBB\xBF"))) {
    return "text/plain";
  }
  for (auto detect : {image, audio_video, font, archive}) {
    if (auto m = detect(b)) return m;
  }
  if (std::none_of(b.begin(), b.end(), is_binary_data_byte)) return "text/plain";
  return std::nullopt;
}

}  // namespace korvaset::base
