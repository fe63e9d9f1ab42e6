#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace korvaset::base {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesEverythingElse) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii\t\n", true},
      {"s\xC3\xBC"
       "r\xC3\xBCm",
       true},                       // ü
      {"\xE2\x82\xAC", true},       // €
      {"\xED\x9F\xBF", true},       // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", true},       // U+E000, first after them
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},  // cut short at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},  // continuation replaced by ASCII
      {"\xF0\x90\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    std::string hex;
    for (const unsigned char c : text) hex += std::to_string(c) + " ";
    EXPECT_EQ(is_valid_utf8(text), valid) << hex;
  }
}

}  // namespace
}  // namespace korvaset::base
