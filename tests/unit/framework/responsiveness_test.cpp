// The shell's own responsiveness check, driven tick by tick with the times a backend's timer
// would bring: one question out at a time, unresponsive once it has waited the limit (and on
// every tick after), responsive again at the answer, and no answer of an ended page counted.
#include "framework/responsiveness.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvaset::framework {
namespace {

using namespace std::chrono_literals;
using Probe = ResponsivenessProbe;

struct Moment {
  enum class What { tick, answer_last, answer_first, engine_unresponsive, reset } what;
  std::chrono::milliseconds at;
  bool ask = false;           // tick: a question goes out
  bool unresponsive = false;  // tick: reported unresponsive
  bool responsive = false;    // answer: reported responsive again
};
using W = Moment::What;

struct Case {
  const char* name;
  std::vector<Moment> moments;
};

const std::vector<Case> cases = {
    {"a page that answers is asked on every tick and never reported",
     {{W::tick, 0ms, true},
      {W::answer_last, 5ms},
      {W::tick, 2000ms, true},
      {W::answer_last, 2010ms},
      {W::tick, 4000ms, true}}},
    {"no answer for the limit: unresponsive on that tick and every later one, then responsive",
     {{W::tick, 0ms, true},
      {W::tick, 2000ms},
      {W::tick, 4000ms},
      {W::tick, 5000ms, false, true},
      {W::tick, 7000ms, false, true},
      {W::answer_last, 7500ms, false, false, true},
      {W::tick, 9000ms, true},
      {W::answer_last, 9001ms}}},
    {"a page that froze right after an answer is reported within the interval plus the limit",
     {{W::tick, 0ms, true},
      {W::answer_last, 1ms},
      {W::tick, 2000ms, true},
      {W::tick, 4000ms},
      {W::tick, 6000ms},
      {W::tick, 8000ms, false, true}}},
    {"an answer to a question asked of an ended page does not count",
     {{W::tick, 0ms, true},
      {W::tick, 6000ms, false, true},
      {W::reset, 6500ms},
      {W::tick, 8000ms, true},
      {W::answer_first, 8100ms},
      {W::tick, 10000ms},
      {W::answer_last, 10100ms}}},
    {"the engine's own report: the next answer makes the page responsive",
     {{W::tick, 0ms, true},
      {W::engine_unresponsive, 100ms},
      {W::answer_last, 200ms, false, false, true},
      {W::answer_last, 300ms}}},
};

TEST(ResponsivenessProbe, AsksAndReportsAsEachCaseSays) {
  for (const auto& c : cases) {
    Probe probe;
    const auto t0 = Probe::Clock::now();
    std::uint64_t first = 0, last = 0;
    for (std::size_t i = 0; i < c.moments.size(); ++i) {
      const auto& m = c.moments[i];
      SCOPED_TRACE(std::string(c.name) + ", moment " + std::to_string(i));
      switch (m.what) {
        case W::tick: {
          const auto t = probe.tick(t0 + m.at);
          EXPECT_EQ(t.ask, m.ask);
          EXPECT_EQ(t.unresponsive, m.unresponsive);
          if (t.ask) {
            if (!first) first = t.question;
            last = t.question;
          }
          break;
        }
        case W::answer_last:
          EXPECT_EQ(probe.answered(last), m.responsive);
          break;
        case W::answer_first:
          EXPECT_FALSE(probe.answered(first));
          break;
        case W::engine_unresponsive:
          probe.engine_reported_unresponsive();
          break;
        case W::reset:
          probe.reset();
          break;
      }
    }
  }
}

}  // namespace
}  // namespace korvaset::framework
