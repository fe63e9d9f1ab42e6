/*
 * Checks content-type detection on short hand-made byte strings. Tables of Case rows go through
 * check, which calls sniff, a thin adapter to sniff_mime, and compares the result with the wanted
 * type, or with nullopt where no type may be reported. The builders be32, ftyp and ebml assemble
 * headers whose length fields agree with their contents, so a row can then break one field on
 * purpose. Near misses matter as much as hits: they pin whether the fallback is text/plain or,
 * once a binary control byte is present, nullopt.
 */
#include "base/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvaset::base {
namespace {

using namespace std::string_literals;

// The cast is needed because sniff_mime takes unsigned bytes. Passing s.size() keeps embedded NULs
// in the input instead of ending at the first one.
std::optional<std::string_view> sniff(std::string_view s) {
  return sniff_mime({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

// Big-endian: each cast keeps the low eight bits of the shifted value, so 64 becomes 00 00 00 40.
// The braces pick the character-list constructor, which keeps zero bytes.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// An "ftyp" box: size, type, major brand, minor version, compatible brands.
std::string ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  // The s suffix carries the literal's length; appended as a plain C string, the four zero bytes
  // would add nothing.
  std::string body = std::string(major) + "\0\0\0\0"s;
  for (auto c : compatible) body += c;
  // The extra eight bytes are the size field itself and the type. A major brand with two
  // compatible ones gives a body of 4 + 4 + 8 = 16 and a size of 24.
  return be32(static_cast<std::uint32_t>(8 + body.size())) + "ftyp" + body;
}

// An EBML header carrying a DocType element, as at the start of Matroska/WebM files.
std::string ebml(std::string_view doctype) {
  // Each element is a two-byte ID, a length byte and the value. The set top bit marks a one-byte
  // length, so 0x81 means one byte and "webm" gets 0x84. Such a length has seven bits, so doctype
  // must stay short.
  std::string elems =
      "\x42\x86\x81\x01"s  // EBMLVersion 1
      "\x42\xF7\x81\x01"s  // EBMLReadVersion 1
      "\x42\x82"s +        // DocType
      static_cast<char>(0x80 | doctype.size()) +
      std::string(doctype);
  // For "webm" the elements add up to 4 + 4 + 2 + 1 + 4 = 15 bytes, which makes this length byte
  // 0x8F.
  return "\x1A\x45\xDF\xA3"s + static_cast<char>(0x80 | elems.size()) + elems;
}

// These control bytes rule out text/plain, so a row ending in them cannot pass by way of the text
// fallback.
const std::string kBinaryTail = "\x00\x01\x02\x03"s;

// A literal with a NUL inside needs the s suffix to reach bytes whole; without it the string stops
// at the first NUL.
struct Case {
  const char* what;
  std::string bytes;
  std::optional<std::string_view> want;
};

void check(const Case& c) {
  EXPECT_EQ(sniff(c.bytes), c.want) << c.what;
}

TEST(Sniff, Html) {
  // Leading whitespace is skipped and letter case ignored, but a tag name must be followed by a
  // space or ">". The vertical tab row gives nullopt because 0x0B is not among the skipped bytes
  // and counts as binary.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html>\n<html>", "text/html"},
      {"doctype lower", "<!doctype html>", "text/html"},
      {"doctype mixed", "<!DocType HtMl>", "text/html"},
      {"leading whitespace", " \t\r\n\x0C<html lang=\"tr\">", "text/html"},
      {"html", "<HTML>", "text/html"},
      {"head", "<head>", "text/html"},
      {"script", "<script src=x>", "text/html"},
      {"iframe", "<iframe src=x>", "text/html"},
      {"h1", "<h1>Merhaba</h1>", "text/html"},
      {"div", "<div>", "text/html"},
      {"font", "<font face=x>", "text/html"},
      {"table", "<table>", "text/html"},
      {"a", "<a href=x>", "text/html"},
      {"style", "<style>", "text/html"},
      {"title", "<title>", "text/html"},
      {"b", "<b>x</b>", "text/html"},
      {"body", "<body>", "text/html"},
      {"br", "<br>", "text/html"},
      {"p", "<p>", "text/html"},
      {"comment", "<!-- yorum -->", "text/html"},
      {"comment closed at once", "<!-->", "text/html"},
      {"followed by binary", "<html>"s + kBinaryTail, "text/html"},
      // Near misses fall through to the text check.
      {"no terminating byte", "<html", "text/plain"},
      {"longer tag name", "<htmlx>", "text/plain"},
      {"tab is not a terminator", "<html\t>", "text/plain"},
      {"newline is not a terminator", "<p\n>", "text/plain"},
      {"h2 is not listed", "<h2>", "text/plain"},
      {"bold-like", "<bx>", "text/plain"},
      {"doctype with tab", "<!DOCTYPE\thtml>", "text/plain"},
      {"text before tag", "x<html>", "text/plain"},
      {"byte order mark first", "\xEF\xBB\xBF<html>", "text/plain"},
      {"vertical tab is binary", "\x0B<html>", std::nullopt},
      {"case folding is ASCII only", "<\xC8TML>", "text/plain"},  // 0xC8 & 0xDF == 0xC8
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, ScriptableOthers) {
  // XML may follow whitespace but must match in case, while PDF must start at byte zero. The first
  // PDF row also holds a NUL and still matches, so a signature outranks the binary check.
  const Case cases[] = {
      {"xml", "<?xml version=\"1.0\"?><svg/>", "text/xml"},
      {"xml after whitespace", "\n <?xml version=\"1.0\"?>", "text/xml"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", "text/plain"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"s + kBinaryTail, "application/pdf"},
      {"pdf after whitespace", " %PDF-1.7", "text/plain"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, Images) {
  // The two truncated signatures end differently: the PNG one contains 0x1A, a binary byte, and
  // gives nullopt, while FF D8 has no control byte and passes as text.
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"png signature cut short", "\x89PNG\r\n\x1A"s, std::nullopt},
      {"gif87a", "GIF87a\x01\x00\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00\x01\x00"s, "image/gif"},
      {"gif88a is not gif", "GIF88a", "text/plain"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s, "image/jpeg"},
      {"jpeg two bytes only", "\xFF\xD8", "text/plain"},
      {"webp lossy", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"webp lossless", "RIFF\x24\x00\x00\x00WEBPVP8L"s, "image/webp"},
      {"riff of another kind", "RIFF\x24\x00\x00\x00WEBQVP8 "s, std::nullopt},
      {"bmp", "BM\x36\x00\x0C\x00\x00\x00"s, "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00\x10\x10"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00\x20\x20"s, "image/x-icon"},
      {"neither ico nor cur", "\x00\x00\x03\x00"s, std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, AudioVideo) {
  // Literals are split where a hex escape would swallow the letters after it, as with \x2E before
  // "AIFF". The oversized box claims 64 bytes but has 20. The box of size 14 fits in its 18 bytes,
  // so it is the multiple-of-four rule that refuses it.
  const Case cases[] = {
      {"mp3 with id3", "ID3\x04\x00\x00\x00\x00\x00\x23"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"ogg without version byte", "OggS\x01", std::nullopt},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"aiff",
       "FORM\x00\x00\x00\x2E"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x24\x08\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"mp4 major brand", ftyp("mp42", {"isom", "mp42"}), "video/mp4"},
      {"mp4 compatible brand", ftyp("isom", {"iso2", "avc1", "mp41"}), "video/mp4"},
      {"quicktime", ftyp("qt  ", {"qt  "}), std::nullopt},
      {"box larger than data", ftyp("mp42", {"mp42"}).replace(0, 4, be32(64)), std::nullopt},
      {"box size not a multiple of four", ftyp("mp42", {}).replace(0, 4, be32(14)) + "xx",
       std::nullopt},
      {"webm", ebml("webm") + kBinaryTail, "video/webm"},
      {"matroska is not webm", ebml("matroska") + kBinaryTail, std::nullopt},
      {"ebml magic alone", "\x1A\x45\xDF\xA3"s, std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, FontsAndArchives) {
  const Case cases[] = {
      {"ttf", "\x00\x01\x00\x00\x00\x0F\x00\x80"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B\x00\x80"s, "font/otf"},
      {"collection", "ttcf\x00\x01\x00\x00"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"zip", "PK\x03\x04\x14\x00\x00\x00"s, "application/zip"},
      {"empty zip archive is not listed", "PK\x05\x06\x00\x00"s, std::nullopt},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00"s, "application/x-gzip"},
      {"gzip with other method", "\x1F\x8B\x07\x00"s, std::nullopt},
      {"rar", "Rar \x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, TextOrUnknown) {
  // A UTF-16 mark settles the answer before the binary check, so the NUL in those rows does not
  // matter. That takes at least four bytes of input: FE FF 00 has three, and its NUL then gives
  // nullopt.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii", "merhaba dünya\n", "text/plain"},
      {"json", "{\"surum\": \"1.2.3\"}", "text/plain"},
      {"escape is not binary", "\x1B[31mred\x1B[0m", "text/plain"},
      {"latin-1 text", "caf\xE9", "text/plain"},
      {"invalid utf-8 without control bytes", "\xFF\xFF\xC0", "text/plain"},
      {"nul", "abc\0def"s, std::nullopt},
      {"every binary byte class", "\x08", std::nullopt},
      {"0x0E", "ab\x0E", std::nullopt},
      {"0x1C", "ab\x1C", std::nullopt},
      {"0x1F", "ab\x1F", std::nullopt},
      {"form feed and tab are text", "a\x0C\tb\r\n", "text/plain"},
      {"utf-16le bom",
       "\xFF\xFE"
       "a\x00"s,
       "text/plain"},
      {"utf-16be bom",
       "\xFE\xFF\x00"
       "a"s,
       "text/plain"},
      {"utf-8 bom",
       "\xEF\xBB\xBF"
       "abc",
       "text/plain"},
      {"bom shorter than four bytes", "\xFE\xFF\x00"s, std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

// Only the first kSniffHeaderLength bytes count, so large input costs nothing extra.
TEST(Sniff, HugeInputUsesHeaderOnly) {
  const std::string mib_text(1 << 20, 'a');
  EXPECT_EQ(sniff(mib_text), "text/plain");
  std::string late_nul = mib_text;
  // This index is the first byte past the header, so the NUL must go unseen; the next one, at the
  // last header byte, must be seen.
  late_nul[kSniffHeaderLength] = '\0';
  EXPECT_EQ(sniff(late_nul), "text/plain");
  late_nul[kSniffHeaderLength - 1] = '\0';
  EXPECT_EQ(sniff(late_nul), std::nullopt);
  EXPECT_EQ(sniff("\x89PNG\r\n\x1A\n"s + std::string(1 << 20, '\0')), "image/png");
  EXPECT_EQ(sniff(std::string(1 << 20, '\0')), std::nullopt);
  EXPECT_EQ(sniff(std::string(1 << 20, '\xFF')), "text/plain");
  // A box claiming to reach past the header cannot be confirmed from the header.
  auto big_box = ftyp("mp42", {}).replace(0, 4, be32(4096)) + std::string(4096, 'x');
  // The input is 16 + 4096 = 4112 bytes long, so the claimed 4096 are all present and the refusal
  // comes from the header limit.
  EXPECT_EQ(sniff(big_box), std::nullopt);
  // replace edits big_box in place. 1444 is a multiple of four and fits the header, and the major
  // brand alone is then enough.
  EXPECT_EQ(sniff(big_box.replace(0, 4, be32(1444))), "video/mp4");
}

}  // namespace
}  // namespace korvaset::base
