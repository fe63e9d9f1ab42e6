/*
 * Checks how the updater judges a newly installed program: HealthWatch turns a sequence of events
 * into waiting, healthy or restore, and the first deciding event settles it. The text side is
 * checked apart from that, from single messages and channel values to HealthLines, which joins the
 * pieces read from a channel into lines and yields the events found in them. No process or clock
 * is involved, since a deadline is just another event here.
 */
#include "updater/health_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvaset::updater {
namespace {

using Kind = HealthEvent::Kind;
using Outcome = HealthOutcome::Kind;

HealthEvent started(std::uint64_t pid) {
  HealthEvent e{Kind::started};
  e.pid = pid;
  return e;
}
HealthEvent painted() {
  return HealthEvent{Kind::painted};
}
HealthEvent ended(bool normal, int code) {
  HealthEvent e{Kind::program_ended};
  e.normal = normal;
  e.code = code;
  return e;
}
HealthEvent installer(int code) {
  HealthEvent e{Kind::installer_ended};
  e.code = code;
  return e;
}
HealthEvent deadline() {
  return HealthEvent{Kind::deadline};
}

TEST(HealthWatch, DecisionTable) {
  // A default-constructed outcome means that nothing is decided yet.
  const HealthOutcome waiting{};
  const HealthOutcome healthy{Outcome::healthy, std::nullopt};
  const auto restore = [](RestoreReason r) { return HealthOutcome{Outcome::restore, r}; };
  struct Case {
    const char* name;
    std::vector<HealthEvent> events;
    HealthOutcome outcome;
  };
  // The first page, an end of the program, a failed installer or the deadline decides, and what
  // follows changes nothing: after deadline() a paint or a crash leaves no_paint_in_time in place.
  // started and installer(0) decide nothing. An orderly end before the first page counts as
  // healthy, so a user who closes the window early causes no restore.
  const Case cases[] = {
      {"nothing heard yet", {}, waiting},
      {"started, still loading", {installer(0), started(41)}, waiting},
      {"first page shown", {started(41), painted()}, healthy},
      {"first page shown, ended later with a failure", {started(41), painted(), ended(false, 1)},
       healthy},
      {"first page shown, the deadline passes later", {started(41), painted(), deadline()},
       healthy},
      {"exit status 101 before the first page", {started(41), ended(false, 101)},
       restore(RestoreReason::ended_before_paint)},
      {"crash before it even said it runs", {ended(false, -1)},
       restore(RestoreReason::ended_before_paint)},
      {"the user closed it before the first page", {started(41), ended(true, 0)}, healthy},
      {"hangs without a first page", {started(41), deadline()},
       restore(RestoreReason::no_paint_in_time)},
      {"never said a word", {deadline()}, restore(RestoreReason::no_paint_in_time)},
      {"installer failed", {installer(2)}, restore(RestoreReason::installer_failed)},
      {"installer failed after the page showed", {started(41), painted(), installer(2)},
       healthy},
      {"a paint after the deadline comes too late", {started(41), deadline(), painted()},
       restore(RestoreReason::no_paint_in_time)},
      {"a crash after the deadline changes no reason", {deadline(), ended(false, 139)},
       restore(RestoreReason::no_paint_in_time)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthWatch watch;
    HealthOutcome last;
    for (const auto& e : c.events) last = watch.on(e);
    EXPECT_EQ(watch.outcome(), c.outcome);
    // The value returned by the last on() has to agree with outcome(); without events there is
    // none to compare.
    if (!c.events.empty()) {
      EXPECT_EQ(last, c.outcome);
    }
  }
}

TEST(HealthWatch, RemembersTheFirstProcessIdReported) {
  HealthWatch watch;
  EXPECT_FALSE(watch.program());
  watch.on(started(41));
  // A second started does not replace the first, so 41 stays.
  watch.on(started(42));
  EXPECT_EQ(watch.program(), 41u);
}

TEST(HealthChannel, MessagesAndChannelNames) {
  EXPECT_EQ(started_message(4242), "started 4242\n");
  EXPECT_EQ(painted_message(), "painted\n");
  struct Line {
    const char* text;
    std::optional<Kind> kind;
    std::uint64_t pid;
  };
  // Lines come without their newline, and a trailing carriage return is tolerated. The word must
  // match exactly, and the number must be digits only, above 0 and within 64 bits, so started 12x
  // does not pass as 12.
  const Line lines[] = {
      {"painted", Kind::painted, 0},      {"painted\r", Kind::painted, 0},
      {"started 4242", Kind::started, 4242}, {"started 0", std::nullopt, 0},
      {"started -1", std::nullopt, 0},    {"started +5", std::nullopt, 0},
      {"started 12x", std::nullopt, 0},   {"started ", std::nullopt, 0},
      {"Painted", std::nullopt, 0},       {"painted now", std::nullopt, 0},
      {"", std::nullopt, 0},              {"started 99999999999999999999999", std::nullopt, 0},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const auto e = parse_health_message(l.text);
    // Ends the test on a mismatch, since *l.kind below must not be read when it is empty.
    ASSERT_EQ(e.has_value(), l.kind.has_value());
    if (e) {
      EXPECT_EQ(e->kind, *l.kind);
      EXPECT_EQ(e->pid, l.pid);
    }
  }
  struct Value {
    const char* text;
    std::optional<HealthChannel::Kind> kind;
  };
  // Descriptor 2 is refused and 3 is taken, because 0 to 2 are the standard streams.
  const Value values[] = {
      {"fd:3", HealthChannel::Kind::descriptor},  {"fd:250", HealthChannel::Kind::descriptor},
      {"fd:2", std::nullopt},                     {"fd:-4", std::nullopt},
      {"fd:", std::nullopt},                      {"fd:3a", std::nullopt},
      {"path:\\\\.\\pipe\\korvaset-saglik", HealthChannel::Kind::path},
      {"path:", std::nullopt},                    {"3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.text);
    const auto c = parse_health_channel(v.text);
    ASSERT_EQ(c.has_value(), v.kind.has_value());
    if (c) {
      EXPECT_EQ(c->kind, *v.kind);
      // Formatting a parsed channel gives back the very text it came from.
      EXPECT_EQ(health_channel_value(*c), v.text);
    }
  }
}

// What the guard hears, whatever pieces the channel brings it in: a message split across reads
// still counts, and a line that grows without end is dropped (with its memory) up to its end.
TEST(HealthLines, MessagesFromPiecesAndNothingFromOverlongLines) {
  // Begins like a valid message, so a started among the heard kinds would show that part of an
  // overlong line had been parsed.
  const std::string overlong = "started 42" + std::string(kMaxHealthLine, '7');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Kind> heard;
  };
  // In the last case the dropping has to last across three pieces: overlong comes again before a
  // newline was seen, and only the newline in front of painted ends it.
  const Case cases[] = {
      {"both in one piece", {"started 42\npainted\n"}, {Kind::started, Kind::painted}},
      {"split anywhere", {"sta", "rted 4", "2\npai", "nted", "\n"}, {Kind::started, Kind::painted}},
      {"an unfinished line is no message yet", {"started 42\npainted"}, {Kind::started}},
      {"noise between messages", {"hello\n\nstarted 42\n"}, {Kind::started}},
      {"overlong in one piece, then a message", {overlong + "\npainted\n"}, {Kind::painted}},
      {"overlong across pieces, then a message",
       {overlong.substr(0, 30), overlong.substr(30), overlong, "\npainted\n"},
       {Kind::painted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object serves all pieces of a case, because the unfinished line is kept in it between
    // calls to feed.
    HealthLines lines;
    std::vector<Kind> heard;
    for (const auto& piece : c.pieces) {
      for (const auto& e : lines.feed(piece)) heard.push_back(e.kind);
    }
    EXPECT_EQ(heard, c.heard);
  }
}

}  // namespace
}  // namespace korvaset::updater
