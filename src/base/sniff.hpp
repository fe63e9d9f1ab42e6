// Content sniffing by magic numbers, after the WHATWG MIME Sniffing rules for unknown types.
// Used where bytes arrive without a trustworthy type (downloads, dropped files, assets).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace korvaset::base {

// Only the first this many bytes are looked at, as browsers do; a caller may pass just these.
inline constexpr std::size_t kSniffHeaderLength = 1445;

// The MIME type the leading bytes identify, or:
//   "text/plain" when nothing matched and the header holds no binary data byte (00-08, 0B,
//                0E-1A, 1C-1F), or starts with a UTF-8/UTF-16 byte order mark;
//   nullopt      when nothing matched and the bytes look binary, or there are no bytes.
// Callers treat both as "not detected": text/plain here only means "not obviously binary".
//
// Known: text/html (the HTML tag openers, after leading whitespace, case-insensitive, each
// followed by a space or ">"), text/xml, application/pdf, application/postscript, image/png,
// image/gif, image/jpeg, image/webp, image/bmp, image/x-icon (ICO and CUR), audio/mpeg (ID3),
// application/ogg, audio/wave, audio/aiff, audio/midi, video/avi, video/mp4 (an "ftyp" box with
// an "mp4" brand), video/webm (EBML with DocType "webm"), font/ttf, font/otf, font/collection,
// font/woff, font/woff2, application/zip, application/x-gzip, application/x-rar-compressed.
// The names are the ones browsers use for these signatures.
std::optional<std::string_view> sniff_mime(std::span<const unsigned char> bytes);

}  // namespace korvaset::base
