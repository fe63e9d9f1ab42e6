#include "base/utf8_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvaset::base {
namespace {

// The Windows side of path_to_utf8; Linux paths never take it.
TEST(Utf16ToUtf8, PairsCombineAndLoneSurrogatesBecomeReplacements) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"", ""},
      {u"C:\\Users\\Çağrı\\İş", "C:\\Users\\Çağrı\\İş"},
      {u"\U0001F600.txt", "\xF0\x9F\x98\x80.txt"},    // a pair: one four-byte character
      {u"a\xD800z", "a\xEF\xBF\xBDz"},                // high surrogate without its pair
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair: two strays
      {u"x\xD83D", "x\xEF\xBF\xBD"},                  // cut off at the end
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf16_to_utf8(in), out);
}

TEST(PathToUtf8, LinuxPathBytesPassUnchanged) {
  // Not UTF-8 at all, yet a valid Linux file name that must round-trip.
  const std::string bytes = "/tmp/Ge\xE7ici/\xFF\xFE.exe";
  EXPECT_EQ(path_to_utf8(std::filesystem::path(bytes)), bytes);
  EXPECT_EQ(path_from_utf8(bytes).native(), bytes);
  EXPECT_EQ(path_to_utf8(path_from_utf8("Güncelleme/\xF0\x9F\x98\x80.exe")),
            "Güncelleme/\xF0\x9F\x98\x80.exe");
}

}  // namespace
}  // namespace korvaset::base
