/*
 * Checks how a second launch finds the first one and hands over its arguments, without real locks,
 * sockets or waiting. The lock outcome decides the role; a later launch then looks for the
 * endpoint, sleeps between looks and sends one message, all through replaceable steps that
 * FakeSystem scripts and records. On the receiving side, bytes go through FrameReader until a
 * frame is complete, and its kind and payload then go to handle_message, which returns the answer.
 * The byte layouts are spelled out as literals because both ends of the connection must agree on
 * them.
 */
#include "instance/guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvaset::instance {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

TEST(InstanceGuard, NamesComeFromTheIdentifier) {
  EXPECT_EQ(lock_name("com.korvaset.masaustu"), "com.korvaset.masaustu-sim");
  EXPECT_EQ(endpoint_name("com.korvaset.masaustu"), "com.korvaset.masaustu-siw");
}

TEST(InstanceGuard, OnlyALockHeldElsewhereMakesALaterLaunch) {
  EXPECT_EQ(role_for(LockOutcome::acquired), Role::first_instance);
  // A lock that could not be tried still lets the program start; treating failure as a later
  // launch would leave the user with no window when nothing is running.
  EXPECT_EQ(role_for(LockOutcome::failed), Role::first_instance);
  EXPECT_EQ(role_for(LockOutcome::held_elsewhere), Role::later_launch);
}

TEST(InstanceGuard, FrameLayoutIsKindLengthPayload) {
  // Numbers are little-endian: eight bytes of kind, four of payload length, then the payload. 1543
  // is 0x0607, hence 07 06 first. The s suffix matters, since a plain literal would end at its
  // first zero byte.
  EXPECT_EQ(encode_frame(1543, "ab"), "\x07\x06\0\0\0\0\0\0\x02\0\0\0ab"s);
  EXPECT_EQ(encode_frame(0x0102030405060708, ""), "\x08\x07\x06\x05\x04\x03\x02\x01\0\0\0\0"s);
  EXPECT_EQ(encode_answer(1), "\x01\0\0\0\0\0\0\0"s);
  EXPECT_EQ(decode_answer("\x01\0\0\0\0\0\0\0"s), 1u);
  // An answer is exactly eight bytes; four are too few and nine too many, even though both begin
  // like a valid one.
  EXPECT_EQ(decode_answer("\x01\0\0\0"s), std::nullopt);
  EXPECT_EQ(decode_answer("\x01\0\0\0\0\0\0\0\0"s), std::nullopt);
}

TEST(InstanceGuard, FrameReaderAssemblesPiecesOfAnySize) {
  const std::string payload = "/home/u\0/usr/bin/korvaset\0--x"s;
  const std::string frame = encode_frame(kind_current, payload);
  // The payload is 29 bytes and the frame 41. One byte at a time splits both header numbers, 5
  // crosses the header's end, 12 stops exactly on it, and the full size skips the loop below.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{12}, frame.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::size_t at = 0;
    // The strict comparison always leaves at least one byte for the final feed. With pieces of 5,
    // wanted() goes 7, 2, then 26 once the length is known at byte 15.
    while (at + piece < frame.size()) {
      EXPECT_EQ(reader.feed(std::string_view(frame).substr(at, piece)),
                FrameReader::State::incomplete);
      at += piece;
      // The header comes first, so only then is the frame's full size known.
      EXPECT_EQ(reader.wanted(),
                at < frame_header_bytes ? frame_header_bytes - at : frame.size() - at);
    }
    ASSERT_EQ(reader.feed(std::string_view(frame).substr(at)), FrameReader::State::complete);
    EXPECT_EQ(reader.wanted(), 0u);
    EXPECT_EQ(reader.kind(), kind_current);
    EXPECT_EQ(reader.payload(), payload);
  }
}

TEST(InstanceGuard, FrameReaderEdges) {
  {
    SCOPED_TRACE("empty payload completes with the header");
    FrameReader reader;
    EXPECT_EQ(reader.feed(encode_frame(kind_legacy, "")), FrameReader::State::complete);
    EXPECT_EQ(reader.kind(), kind_legacy);
    EXPECT_EQ(reader.payload(), "");
  }
  {
    SCOPED_TRACE("bytes after the frame are not part of it");
    FrameReader reader;
    EXPECT_EQ(reader.feed(encode_frame(kind_current, "abc") + "junk"),
              FrameReader::State::complete);
    EXPECT_EQ(reader.payload(), "abc");
    // A completed reader ignores further input, so each frame needs a fresh reader.
    EXPECT_EQ(reader.feed("more"), FrameReader::State::complete);
    EXPECT_EQ(reader.payload(), "abc");
  }
  {
    SCOPED_TRACE("a length no launch sends is refused from the header alone");
    FrameReader reader;
    // Keeps the eight kind bytes and replaces the zero length with 0xFFFFFFFF.
    std::string header = encode_frame(kind_current, "").substr(0, 8) + "\xFF\xFF\xFF\xFF"s;
    EXPECT_EQ(reader.feed(header), FrameReader::State::invalid);
    // wanted() is zero for a refused frame as well as a complete one, so only the state tells them
    // apart. Refusal is final: later bytes do not revive the reader.
    EXPECT_EQ(reader.wanted(), 0u);
    EXPECT_EQ(reader.feed("x"), FrameReader::State::invalid);
  }
  {
    SCOPED_TRACE("the largest accepted length is still waited for");
    FrameReader reader;
    std::string header = encode_frame(7, "").substr(0, 8);
    // Writes the limit as the four little-endian length bytes, lowest first. The limit itself is
    // accepted; only the payload is still missing.
    for (int i = 0; i < 4; ++i)
      header.push_back(static_cast<char>((max_payload_bytes >> (8 * i)) & 0xFF));
    EXPECT_EQ(reader.feed(header), FrameReader::State::incomplete);
    EXPECT_EQ(reader.wanted(), max_payload_bytes);
  }
}

TEST(InstanceGuard, EveryMessageIsAnsweredButOnlyKnownKindsReachTheHandler) {
  struct Case {
    std::uint64_t kind;
    std::string payload;
    std::optional<Forwarded> handed;
  };
  // An empty payload of a known kind still reaches the handler, with an empty directory and no
  // arguments. An unknown kind is dropped but gets the same answer, so its sender is not left
  // waiting.
  const Case cases[] = {
      {kind_current, "/w\0prog\0a"s, Forwarded{"/w", {"prog", "a"}}},
      {kind_legacy, "/w|prog|a\0ignored"s, Forwarded{"/w", {"prog", "a"}}},
      {kind_current, "", Forwarded{"", {}}},
      {1544, "/w\0prog"s, std::nullopt},
      {0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<Forwarded> seen;
    const auto answer =
        handle_message(c.kind, c.payload, [&](const Forwarded& f) { seen.push_back(f); });
    EXPECT_EQ(answer, answer_handled);
    if (c.handed) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], *c.handed);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
  // Pins the number itself, because the comparison above would still pass if the constant changed,
  // while a peer built earlier would not understand the new value.
  EXPECT_EQ(answer_handled, 1u);
}

// A scripted operating system for the later launch.
struct FakeSystem {
  int found_on_attempt = 0;  // 0: never
  // Default-constructed, this holds success; a test assigns an error to make the send fail.
  std::expected<void, int> send_result;
  int finds = 0;
  std::vector<milliseconds> sleeps;
  std::vector<std::tuple<std::uint64_t, std::string, milliseconds>> sent;

  // The steps capture this object, so it must stay alive and in place while they are used.
  ForwardSteps steps() {
    ForwardSteps s;
    // Counts from 1, which is why 0 never matches.
    s.find = [this] { return ++finds == found_on_attempt; };
    s.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    s.send = [this](std::uint64_t kind, std::string_view payload, milliseconds timeout) {
      sent.emplace_back(kind, std::string(payload), timeout);
      return send_result;
    };
    return s;
  }
};

TEST(InstanceGuard, LaterLaunchGivesUpAfterFortyLooks) {
  FakeSystem os;
  const auto diagnostic = forward_to_running_instance(os.steps(), "p");
  EXPECT_EQ(os.finds, 40);
  // Sleeps fall only between looks: 40 looks need 39 sleeps, 975 ms in all, and none follows the
  // last look.
  EXPECT_EQ(os.sleeps, std::vector<milliseconds>(39, milliseconds(25)));
  EXPECT_TRUE(os.sent.empty());
  EXPECT_EQ(diagnostic,
            "single_instance detected an existing instance mutex, but the target window was not "
            "found within 1000ms");
}

TEST(InstanceGuard, LaterLaunchSendsOnceFound) {
  // The first look, one in the middle and the last one allowed; success on look 3 means two
  // sleeps.
  for (int attempt : {1, 3, 40}) {
    SCOPED_TRACE(attempt);
    FakeSystem os;
    os.found_on_attempt = attempt;
    const auto diagnostic = forward_to_running_instance(os.steps(), "/w\0prog"s);
    EXPECT_EQ(diagnostic, std::nullopt);
    EXPECT_EQ(os.finds, attempt);
    EXPECT_EQ(os.sleeps.size(), static_cast<std::size_t>(attempt - 1));
    ASSERT_EQ(os.sent.size(), 1u);
    EXPECT_EQ(os.sent[0], std::make_tuple(kind_current, "/w\0prog"s, milliseconds(10000)));
  }
}

TEST(InstanceGuard, FailedSendIsReportedWithTheSystemCode) {
  FakeSystem os;
  os.found_on_attempt = 1;
  os.send_result = std::unexpected(110);
  EXPECT_EQ(forward_to_running_instance(os.steps(), "p"),
            "single_instance failed to forward arguments to the running instance within 10000ms "
            "(error 110)");
}

}  // namespace
}  // namespace korvaset::instance
