/*
 * Checks the text that carries a launch's working directory and arguments to the running instance,
 * in both directions. encode_payload joins the pieces with zero bytes; decode_payload picks the
 * separator by message kind, splits, and takes the first piece as the directory and the rest as
 * arguments. Both replace ill-formed UTF-8, so only well-formed text survives the round trip
 * unchanged.
 */
#include "instance/payload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvaset::instance {
namespace {

using namespace std::string_literals;

// A std::string rather than a literal, so that + can join it to the expected texts below.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(InstancePayload, EncodeIsDirectoryThenZeroSeparatedArguments) {
  struct Case {
    const char* name;
    std::string cwd;
    std::vector<std::string> args;
    std::string want;
  };
  // Separators stand only between pieces: "/tmp" without arguments has none, which keeps it
  // distinct from "/tmp" with one empty argument. In the last case the cut-off sequence E2 82
  // becomes a single U+FFFD and the "z" after it is kept.
  const Case cases[] = {
      {"directory and program path alone",
       "C:\\x",
       {"C:\\Program Files\\Korvaset\\korvaset.exe"},
       "C:\\x\0C:\\Program Files\\Korvaset\\korvaset.exe"s},
      {"empty arguments are kept",
       "/home/u",
       {"/usr/bin/korvaset", "", "b"},
       "/home/u\0/usr/bin/korvaset\0\0b"s},
      {"unreadable directory is empty", "", {"korvaset"}, "\0korvaset"s},
      {"no arguments at all", "/tmp", {}, "/tmp"},
      {"ill-formed bytes become U+FFFD",
       "/ev/\xFF",
       {"a\xC3", "\xE2\x82z"},
       "/ev/" + R + "\0a"s + R + "\0"s + R + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = encode_payload(c.cwd, c.args);
    EXPECT_EQ(got, c.want);
  }
  // The length carries no terminating zero.
  EXPECT_EQ(encode_payload("C:\\x", std::vector<std::string>{"k.exe"}).size(), 4u + 1u + 5u);
}

TEST(InstancePayload, DecodeSplitsAtEverySeparatorOfItsKind) {
  struct Case {
    const char* name;
    std::uint64_t kind;
    std::string bytes;
    Forwarded want;
  };
  // Each separator adds one piece, so two zero bytes give an empty directory and two empty
  // arguments. The older kind is cut at its first zero byte before it is split: "a|b|c\0d|e" loses
  // "d|e". A truncated UTF-8 sequence does not swallow the bar that follows it.
  const Case cases[] = {
      {"older kind: bar separated, cut at the first zero byte",
       kind_legacy,
       "a|b|c\0d|e"s,
       {"a", {"b", "c"}}},
      {"older kind without a zero byte", kind_legacy, "a|b|c", {"a", {"b", "c"}}},
      {"older kind starting with a zero byte", kind_legacy, "\0a|b"s, {"", {}}},
      {"older kind: zero byte is not a separator before the cut",
       kind_legacy,
       "a|b\0|c"s,
       {"a", {"b"}}},
      {"current kind: trailing zero is a final empty argument",
       kind_current,
       "a\0b\0"s,
       {"a", {"b", ""}}},
      {"current kind: bar is plain text", kind_current, "a|b\0c"s, {"a|b", {"c"}}},
      {"current kind: only separators", kind_current, "\0\0"s, {"", {"", ""}}},
      {"current kind: empty payload", kind_current, "", {"", {}}},
      {"older kind: empty payload", kind_legacy, "", {"", {}}},
      {"current kind: text without separator", kind_current, "/home/u", {"/home/u", {}}},
      {"older kind: text without separator", kind_legacy, "/home/u", {"/home/u", {}}},
      {"current kind: ill-formed UTF-8", kind_current, "\xFF\0x\xC3"s, {R, {"x" + R}}},
      {"older kind: ill-formed UTF-8 before a bar",
       kind_legacy,
       "\xE2\x82|x\xF0\x9F\x98"s,
       {R, {"x" + R}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_payload(c.kind, c.bytes);
    // Stops here if nothing was decoded, since the next lines dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cwd, c.want.cwd);
    EXPECT_EQ(got->args, c.want.args);
  }
}

TEST(InstancePayload, UnknownKindsAreNotRead) {
  // Kinds are compared at full width: 0x10607 has 1543 in its low sixteen bits and still must not
  // be read.
  for (std::uint64_t kind :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1541}, std::uint64_t{1544},
        std::uint64_t{0x10607}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(decode_payload(kind, "a\0b|c"s).has_value());
  }
}

TEST(InstancePayload, RoundTripKeepsEveryPiece) {
  // The older format could not carry these: "a|b" would come apart at its bar. Trailing empty
  // arguments must survive too, so the decoder may not trim them, and "/" alone must come back
  // with no arguments rather than an empty one.
  const Forwarded cases[] = {
      {"/home/çağrı/Masaüstü", {"/opt/Korvaset/korvaset", "İstanbul", "ğüşıöç ĞÜŞİÖÇ"}},
      {"", {"korvaset", "", "a|b", "", ""}},
      {"C:\\Kullanıcılar\\Şule", {"C:\\Program Files\\Korvaset\\korvaset.exe", "--ünlü=ö"}},
      {"/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(decode_payload(kind_current, encode_payload(c.cwd, c.args)), c);
  }
}

}  // namespace
}  // namespace korvaset::instance
