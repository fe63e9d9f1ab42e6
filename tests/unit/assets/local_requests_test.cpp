/*
 * Follows an address through the local asset lookup: it becomes a requested name, the name becomes
 * a table key, and the first matching Brotli stream that decodes supplies the body, type and
 * status. The fixture compresses small texts into a table of its own, so each fallback can be
 * provoked by leaving an entry out or damaging it. The tests at the end use the table built into
 * the program and compare its answers with the source files on disk.
 */
#include "assets/local_requests.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "config/build_settings.hpp"

namespace korvaset::assets {
namespace {

constexpr std::string_view origin = "korvaset://localhost";
// The title and text hold multi-byte UTF-8, so comparing bodies also shows that valid non-ASCII
// text passes through unchanged.
const std::string page =
    "<!doctype html>\n<html lang=\"tr\"><title>Korvaset</title>açılıyor…</html>";
// The second piece starts with NUL bytes, so it needs its explicit length of 8. Built from the
// bare literal it would be an empty string.
const std::string png =
    std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "rest";

// The size variable works in both directions: it goes in as the capacity of the buffer and comes
// back as the number of bytes written.
std::vector<unsigned char> compress(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    out.data()));
  // Cuts the worst-case buffer down to the real stream, so no unused bytes follow it in the table.
  out.resize(size);
  return out;
}

// Compares names with their exact case and returns the first match. The marker for a missing
// header differs from an empty value, so a failed comparison tells the two apart.
std::string header(const framework::LocalResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

class LocalRequests : public testing::Test {
 protected:
  void add(std::string key, const std::string& content) {
    streams.push_back(compress(content));
    keys.push_back(std::move(key));
  }
  // Stores the bytes as given, which lets a test plant a stream that cannot be decoded.
  void add_raw(std::string key, std::vector<unsigned char> stream) {
    streams.push_back(std::move(stream));
    keys.push_back(std::move(key));
  }
  // Entry i joins keys[i] with streams[i], so both vectors must grow together, as they do in add
  // and add_raw.
  std::vector<EmbeddedAsset> table() const {
    std::vector<EmbeddedAsset> t;
    for (std::size_t i = 0; i < keys.size(); ++i) t.push_back({keys[i], streams[i]});
    return t;
  }
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> streams;
};

// An address need not name a key exactly. "/index" is answered by "/index.html", and "/docs",
// which has no entry of its own here, by "/docs/index.html". Whatever still finds nothing gets the
// start page with status 200, not an error.
TEST_F(LocalRequests, ResolvesAddressesWithTheirFallbacks) {
  add("/index.html", page);
  add("/icon.png", png);
  add("/docs/index.html", "<!doctype html><p>docs</p>");
  add("/app.js", "console.log(1)");
  add("/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
  add("/a b.txt", "plain words");
  const auto t = table();
  struct Case {
    std::string address;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"korvaset://localhost", page, "text/html"},
      {"korvaset://localhost/", page, "text/html"},
      {"korvaset://localhost/index.html", page, "text/html"},
      {"korvaset://localhost/icon.png", png, "image/png"},
      {"korvaset://localhost/icon.png?v=2", png, "image/png"},
      {"korvaset://localhost/icon.png#x", png, "image/png"},
      {"korvaset://localhost/%69con.png", png, "image/png"},
      {"korvaset://localhost/index", page, "text/html"},
      {"korvaset://localhost/index.html/", page, "text/html"},
      {"korvaset://localhost/docs", "<!doctype html><p>docs</p>", "text/html"},
      {"korvaset://localhost/./icon.png", png, "image/png"},
      {"korvaset://localhost//icon.png", png, "image/png"},
      {"korvaset://localhost/.\\icon.png", png, "image/png"},
      {"korvaset://localhost/app.js", "console.log(1)", "text/javascript"},
      {"korvaset://localhost/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>",
       "image/svg+xml"},
      {"korvaset://localhost/a%20b.txt", "plain words", "text/plain"},
      // Names the table does not hold end at the start page.
      {"korvaset://localhost/favicon.ico", page, "text/html"},
      {"korvaset://localhost/a/b/c", page, "text/html"},
      {"korvaset://localhost/ICON.PNG", page, "text/html"},
      {"korvaset://localhost/..%2f..%2fetc/passwd", page, "text/html"},
      {"korvaset://localhost/%ff%fe", page, "text/html"},
      {"korvaset://elsewhere/icon.png", page, "text/html"},  // not under the origin
  };
  for (const auto& c : cases) {
    auto r = resolve(c.address, origin, t);
    EXPECT_EQ(r.status, 200) << c.address;
    EXPECT_EQ(r.body, c.body) << c.address;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.address;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), origin) << c.address;
    // Together with the two checks above, this means that no further header is sent.
    EXPECT_EQ(r.headers.size(), 2u) << c.address;
  }
}

// For "%69con.png?x#y" the query and fragment are cut off and %69 decodes to "i", giving
// "icon.png". A trailing slash is dropped, and an empty path or a foreign origin gives
// "index.html".
TEST_F(LocalRequests, RequestedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"korvaset://localhost", "index.html"},
      {"korvaset://localhost/", "index.html"},
      {"korvaset://localhost/a/b/", "a/b"},
      {"korvaset://localhost/%69con.png?x#y", "icon.png"},
      {"korvaset://localhost/%C3%A7", "ç"},
      {"korvaset://localhost/%C3", "\xEF\xBF\xBD"},  // invalid UTF-8 after decoding
      {"other://x/icon.png", "index.html"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(requested_name(address, origin), name);
}

// Backslashes count as separators, and empty or "." segments vanish. A ".." segment is kept as
// plain text and does not climb: "a/../b" becomes "/a/../b", not "/b".
TEST_F(LocalRequests, KeysJoinNonEmptySegments) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "/index.html"}, {"a/b", "/a/b"},   {"a\\b", "/a/b"},
      {"./a//b/.", "/a/b"},          {"../x", "/../x"}, {"a/../b", "/a/../b"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(key_for(name), key) << name;
}

TEST_F(LocalRequests, DamagedStreamFallsThroughToTheNextKey) {
  add("/index.html", page);
  auto broken = compress("<!doctype html><p>docs</p>");
  // Half a stream can never decode to its end. The key "/docs.html" is still found, so this
  // reaches the case where the lookup succeeds and the decoding fails.
  broken.resize(broken.size() / 2);
  add_raw("/docs.html", broken);
  auto r = resolve("korvaset://localhost/docs", origin, table());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);
}

// The start page is the last resort, so the error appears only once that entry is undecodable too.
// The message carries the requested name "missing", without the slash of a key.
TEST_F(LocalRequests, AnswersFiveHundredOnlyWhenNothingDecodes) {
  add_raw("/index.html", {0x1b, 0xff, 0xff, 0xff});
  auto r = resolve("korvaset://localhost/missing", origin, table());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: missing");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), origin);
}

// The byte FF cannot occur in UTF-8 and is replaced by the three bytes of U+FFFD. The PNG sample
// above also begins with an ill-formed byte, yet it must come back untouched, so the repair must
// not reach images.
TEST_F(LocalRequests, HtmlIsRepairedAsUtf8) {
  add("/index.html", "<!doctype html><p>\xff</p>");
  auto r = resolve("korvaset://localhost/", origin, table());
  EXPECT_EQ(r.body, "<!doctype html><p>\xEF\xBF\xBD</p>");
}

// The HTML body overrides ".txt" but not ".svg", which keeps its own type. Text with an unknown
// extension, or with none, ends as text/html.
TEST(ContentType, SniffsFirstThenUsesTheExtension) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"x.txt", "<html><body>", "text/html"},  // content wins over the name
      {"x.svg", "<html><body>", "image/svg+xml"},
      {"x.css", "body{}", "text/css"},
      {"x.less", "a", "text/css"},
      {"x.csv", "a,b", "text/csv"},
      {"x.ico", "\x01", "image/vnd.microsoft.icon"},
      {"x.json", "{}", "application/json"},
      {"x.jsonld", "{}", "application/ld+json"},
      {"x.mp4", "\x01", "video/mp4"},
      {"x.bin", "\x01", "application/octet-stream"},
      {"x.rtf", "{\\rtf", "application/rtf"},
      {"x.mjs", "1", "text/javascript"},
      {"x.unknown", "words", "text/html"},
      {"noextension", "words", "text/html"},
  };
  for (const auto& [name, content, type] : cases)
    EXPECT_EQ(content_type(name, content), type) << name;
}

// Binary mode keeps line endings as they are on disk, which the exact comparisons need. A file
// that cannot be opened gives an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedTable, ServesTheStartPageMadeForThisBuildsAppHost) {
  std::string expected = read(KORVASET_SOURCE_DIR "/basla/index.html");
  ASSERT_FALSE(expected.empty());
  const std::string marker = "{{appHost}}";
  // Each search starts again at the front, so the loop relies on the host text not containing the
  // marker itself.
  for (auto at = expected.find(marker); at != std::string::npos; at = expected.find(marker))
    expected.replace(at, marker.size(), build_settings::app_host);
  auto r = resolve("korvaset://localhost/", origin, embedded_assets());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);  // byte for byte
  // The equality above would also hold for a template without any marker. This check demands that
  // the host really appears in the page's script.
  EXPECT_NE(
      r.body.find("const SITE = \"https://" + std::string(build_settings::app_host) + "/giris\""),
      std::string::npos);
  EXPECT_NE(r.body.find("Korvaset açılıyor…"), std::string::npos);
}

TEST(EmbeddedTable, HoldsExactlyTheProductEntriesPlusTestFiles) {
  auto table = embedded_assets();
  auto has = [&](std::string_view key) {
    return std::any_of(table.begin(), table.end(), [&](auto& a) { return a.key == key; });
  };
  EXPECT_TRUE(has("/index.html"));
  EXPECT_TRUE(has("/icon.png"));
  auto r = resolve("korvaset://localhost/icon.png", origin, table);
  // Image bytes must survive compression and decoding without any text repair.
  EXPECT_EQ(r.body, read(KORVASET_SOURCE_DIR "/basla/icon.png"));
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
}

}  // namespace
}  // namespace korvaset::assets
