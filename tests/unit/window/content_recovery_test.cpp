/*
 * Drives ContentRecovery through scripted sequences of events and user answers and compares the
 * steps it returns at each moment. A case starts with a fresh object, and feed turns each row into
 * a call of on_event, on_crash_answer or on_unresponsive_answer with a computed time, so minutes
 * pass without waiting. State builds up from row to row: the order of the moments matters, and one
 * wrong decision can make later rows of the same case fail as well.
 */
#include "window/content_recovery.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvaset::window {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ContentRecovery; inside the unnamed namespace below it would not be found and failures would
// print raw bytes.
void PrintTo(const ContentRecovery::Step& s, std::ostream* os) {
  // Indexed by the numeric value of Kind, so the names must keep the order of its enumerators, and
  // a new kind needs its name at the same place.
  static const char* names[] = {"load_page",        "end_content",        "ask_crash_loop",
                                "ask_unresponsive", "close_unresponsive", "exit_normally",
                                "give_up"};
  *os << names[static_cast<int>(s.kind)] << "(\"" << s.address << "\", " << s.question << ")";
}

namespace {

using Step = ContentRecovery::Step;
using K = Step::Kind;
using E = framework::ContentEvent::Kind;

// Carries a query and a fragment, so an expected load(app) also shows that the whole address is
// kept.
constexpr const char* app = "https://app.korvaset.test/panel?x=1#y";
// Refused by the address filter that the test hands to ContentRecovery.
constexpr const char* elsewhere = "https://example.org/";

// What happens at a moment: an event the backend reports, or the user's answer to a question.
struct Input {
  // The first six are events and use the address of the row; the last four are answers and use its
  // question number. feed relies on this split.
  enum class What {
    ended,
    unresponsive,
    responsive,
    engine_ended,
    helper_ended,
    crash_start_page,
    crash_close,
    unresponsive_wait,
    unresponsive_reload,
  };
  // Counted from the start of the case, not from the row before. Fractions allow moments just
  // inside a limit, such as 69.9 or 19.9.
  double at;  // seconds since the start of the case
  What what;
  std::string address;  // events: the address shown
  int question = 0;     // answers: which question
};
using W = Input::What;

// An empty expected list means that the input must change nothing visible. The order of the steps
// counts: an open question is closed before a page is loaded.
struct Moment {
  Input input;
  std::vector<Step> expected;
};

struct Case {
  const char* name;
  std::vector<Moment> moments;
};

Step load(std::string address) {
  return {K::load_page, std::move(address), 0};
}
// The start page has no step kind of its own; it is a load_page step as well.
Step start_page() {
  return load("");
}
// Crash and unresponsive questions draw their numbers from one counter, so a crash question asked
// after unresponsive question 1 is number 2.
Step ask_crash(int q) {
  return {K::ask_crash_loop, {}, q};
}
Step ask_unresponsive(int q) {
  return {K::ask_unresponsive, {}, q};
}
Step close_unresponsive(int q) {
  return {K::close_unresponsive, {}, q};
}
Step end_content() {
  return {K::end_content, {}, 0};
}
Step exit_normally() {
  return {K::exit_normally, {}, 0};
}
Step give_up() {
  return {K::give_up, {}, 0};
}

// The sliding minute in numbers: pages are recovered at 0, 10 and 20 s. At 60 s the first has
// dropped out, two are left and the page loads again. At 69.9 s the ones at 10, 20 and 60 still
// count, the oldest being 59.9 s old, so the limit of three is reached and the user is asked.
const std::vector<Case> cases = {
    {"a crash loads the shown address again", {{{0, W::ended, app}, {load(app)}}}},
    {"a crash on an address the window may not show loads the start page",
     {{{0, W::ended, elsewhere}, {start_page()}},
      {{70, W::ended, ""}, {start_page()}},
      {{140, W::ended, "about:blank"}, {load("about:blank")}}}},
    {"three recoveries a minute, then the question; nothing loads while it is open",
     {{{0, W::ended, app}, {load(app)}},
      {{10, W::ended, app}, {load(app)}},
      {{20, W::ended, app}, {load(app)}},
      {{30, W::ended, app}, {ask_crash(1)}},
      {{35, W::ended, app}, {}},
      {{36, W::unresponsive, app}, {}},
      {{40, W::crash_start_page, "", 1}, {start_page()}},
      // The same minute: still a loop, so the user is asked again rather than looped on.
      {{45, W::ended, app}, {ask_crash(2)}},
      {{46, W::crash_close, "", 2}, {exit_normally()}}}},
    {"the minute slides: a recovery older than 60 s no longer counts",
     {{{0, W::ended, app}, {load(app)}},
      {{10, W::ended, app}, {load(app)}},
      {{20, W::ended, app}, {load(app)}},
      {{60, W::ended, app}, {load(app)}},
      {{69.9, W::ended, app}, {ask_crash(1)}}}},
    {"answers to questions that are not open change nothing",
     {{{0, W::crash_start_page, "", 1}, {}},
      {{0, W::unresponsive_reload, "", 1}, {}},
      {{1, W::ended, app}, {load(app)}},
      {{2, W::ended, app}, {load(app)}},
      {{3, W::ended, app}, {load(app)}},
      {{4, W::ended, app}, {ask_crash(1)}},
      {{5, W::crash_close, "", 7}, {}},
      {{6, W::crash_start_page, "", 1}, {start_page()}},
      {{7, W::crash_close, "", 1}, {}}}},
    {"an unresponsive page is asked about once and the question goes when it answers",
     {{{0, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{2, W::unresponsive, app}, {}},
      {{3, W::responsive, app}, {close_unresponsive(1)}},
      // The taken-away question reports a dismissal later: too late to count.
      {{3.1, W::unresponsive_wait, "", 1}, {}},
      {{4, W::unresponsive, app}, {ask_unresponsive(2)}}}},
    {"wait holds the question back for 15 s while the page stays unresponsive",
     {{{0, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{5, W::unresponsive_wait, "", 1}, {}},
      {{10, W::unresponsive, app}, {}},
      {{19.9, W::unresponsive, app}, {}},
      {{20, W::unresponsive, app}, {ask_unresponsive(2)}}}},
    {"a page that answers after wait is asked about afresh the next time",
     {{{0, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{1, W::unresponsive_wait, "", 1}, {}},
      {{3, W::responsive, app}, {}},
      {{5, W::unresponsive, app}, {ask_unresponsive(2)}}}},
    {"reload ends the page's process; that end loads the page and is not counted as a crash",
     {{{0, W::ended, app}, {load(app)}},
      {{1, W::ended, app}, {load(app)}},
      {{2, W::ended, app}, {load(app)}},
      {{3, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{4, W::unresponsive_reload, "", 1}, {end_content()}},
      {{4.2, W::ended, app}, {load(app)}},
      {{5, W::ended, app}, {ask_crash(2)}}}},
    {"reload of a page the window may not show loads the start page",
     {{{0, W::unresponsive, elsewhere}, {ask_unresponsive(1)}},
      {{1, W::unresponsive_reload, "", 1}, {end_content()}},
      {{1.1, W::ended, elsewhere}, {start_page()}}}},
    {"an end long after the requested one counts as a crash again",
     {{{0, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{1, W::unresponsive_reload, "", 1}, {end_content()}},
      {{20, W::ended, app}, {load(app)}},
      {{21, W::ended, app}, {load(app)}},
      {{22, W::ended, app}, {load(app)}},
      {{23, W::ended, app}, {ask_crash(2)}}}},
    {"a crash while the unresponsive question is open takes it away and recovers",
     {{{0, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{2, W::ended, app}, {close_unresponsive(1), load(app)}},
      {{3, W::unresponsive_reload, "", 1}, {}}}},
    {"the engine's end: a new web view on the start page three times a minute, then give up",
     {{{0, W::ended, app}, {load(app)}},
      {{1, W::ended, app}, {load(app)}},
      {{2, W::ended, app}, {load(app)}},
      // Page recoveries and new web views have budgets of their own.
      {{3, W::engine_ended, app}, {start_page()}},
      {{4, W::engine_ended, ""}, {start_page()}},
      {{5, W::engine_ended, ""}, {start_page()}},
      {{6, W::engine_ended, ""}, {give_up()}}}},
    {"the engine's end takes the unresponsive question with it",
     {{{0, W::unresponsive, app}, {ask_unresponsive(1)}},
      {{1, W::engine_ended, app}, {close_unresponsive(1), start_page()}}}},
    {"the engine's end while the crash question is open waits for the answer",
     {{{0, W::ended, app}, {load(app)}},
      {{1, W::ended, app}, {load(app)}},
      {{2, W::ended, app}, {load(app)}},
      {{3, W::ended, app}, {ask_crash(1)}},
      {{4, W::engine_ended, ""}, {}},
      {{9, W::crash_start_page, "", 1}, {start_page()}}}},
    {"other engine processes change nothing",
     {{{0, W::helper_ended, app}, {}},
      {{0.5, W::helper_ended, app}, {}},
      {{1, W::helper_ended, app}, {}},
      {{1.5, W::helper_ended, app}, {}},
      {{2, W::ended, app}, {load(app)}}}},
};

// Carries out one row against r and returns the steps it decided on. The cast is needed because
// seconds held as a double do not convert implicitly to the clock's integer duration.
std::vector<Step> feed(ContentRecovery& r, const Input& in, ContentRecovery::Clock::time_point t0) {
  const auto now = t0 + std::chrono::duration_cast<ContentRecovery::Clock::duration>(
                            std::chrono::duration<double>(in.at));
  auto event = [&](E kind) { return r.on_event({kind, in.address, {}}, now); };
  switch (in.what) {
    // What an end leads to depends on what is open: a crash question swallows it, an unresponsive
    // question is closed first, and otherwise the page loads or the crash question is asked.
    case W::ended:
      return event(E::ended);
    // Repeated reports are normal while a page hangs; a question already open or a running wait
    // keeps them from asking again.
    case W::unresponsive:
      return event(E::unresponsive);
    // Closes an open question, and also ends a wait early: with wait chosen at 1 s and the page
    // answering at 3 s, a new hang at 5 s is asked about at once instead of at 16 s.
    case W::responsive:
      return event(E::responsive);
    // Has a budget of its own: after three page recoveries at 0, 1 and 2 s, the engine's ends at
    // 3, 4 and 5 s still get a new web view, and the one at 6 s gives up.
    case W::engine_ended:
      return event(E::engine_ended);
    // Four of these come within 1.5 s and the page's end at 2 s is still recovered, which shows
    // that they use up none of its budget.
    case W::helper_ended:
      return event(E::helper_ended);
    // Choosing the start page does not clear the count: after recoveries at 0, 10 and 20 s and
    // this answer at 40 s, an end at 45 s asks again.
    case W::crash_start_page:
      return r.on_crash_answer(in.question, ContentRecovery::CrashAnswer::start_page, now);
    case W::crash_close:
      return r.on_crash_answer(in.question, ContentRecovery::CrashAnswer::close, now);
    // The wait runs from the answer, not from the question: asked at 0 s and answered at 5 s, it
    // holds until 20 s, so 19.9 s stays silent and 20 s asks again.
    case W::unresponsive_wait:
      return r.on_unresponsive_answer(in.question, ContentRecovery::UnresponsiveAnswer::wait, now);
    // The end that follows soon is taken as the requested one and not counted. With reload at 1 s,
    // an end at 20 s comes too late for that: it is the first of three counted recoveries, and the
    // fourth end at 23 s asks.
    case W::unresponsive_reload:
      return r.on_unresponsive_answer(in.question, ContentRecovery::UnresponsiveAnswer::reload,
                                      now);
  }
  // Every enumerator returns above, so this is reached only for a value outside the enumeration.
  return {};
}

TEST(ContentRecovery, DecidesEachMomentOfEachCase) {
  for (const auto& c : cases) {
    // Only the hosted application's host (and about:) may load inside this window.
    ContentRecovery recovery([](const std::string& address) {
      // The slash after the host matters: without it, a longer host name that merely begins with
      // this one would pass too.
      return address.starts_with("https://app.korvaset.test/") || address == "about:blank";
    });
    // Read once per case; all later times are computed from it, so the speed of the test run has
    // no effect.
    const auto t0 = ContentRecovery::Clock::now();
    for (std::size_t i = 0; i < c.moments.size(); ++i) {
      const auto& m = c.moments[i];
      // EXPECT_EQ evaluates feed once, which matters because the call changes recovery. A failure
      // does not stop the remaining moments.
      EXPECT_EQ(feed(recovery, m.input, t0), m.expected)
          << c.name << ", moment " << i << " (t=" << m.input.at << " s)";
    }
  }
}

}  // namespace
}  // namespace korvaset::window
