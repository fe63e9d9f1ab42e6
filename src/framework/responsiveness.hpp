// The shell's own check that a page still answers, for both backends: a tiny script asked of the
// page's process every few seconds. WebKitGTK calls its web process unresponsive only some
// seconds after a key press (never after clicks alone, never without input) and WebView2 only
// after input, so a page frozen while the user merely looks at it would go unnoticed; and
// WebView2 never says that a page answers again. The backend owns the timer and the script; this
// decides when to ask and what an answer, or its absence, means.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvaset::framework {

class ResponsivenessProbe {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the backend's timer calls tick(); one question is out at a time.
  static constexpr std::chrono::milliseconds interval{2000};
  // A question unanswered for this long makes the page unresponsive. With the interval, a page
  // that freezes is reported 5 to 7 s later (plus the timer's slack).
  static constexpr std::chrono::milliseconds limit{5000};

  struct Tick {
    // Ask the page now, and pass `question` back to answered() when it replies (or fails).
    bool ask = false;
    std::uint64_t question = 0;
    // Report the page unresponsive (again, every tick while it stays so).
    bool unresponsive = false;
  };
  Tick tick(Clock::time_point now);

  // The page replied to `question` (an error counts: its process answered). True when the page
  // had been reported unresponsive: report it responsive again. Answers to questions asked of
  // an earlier process are ignored.
  bool answered(std::uint64_t question);

  // The engine itself called the page unresponsive: the next answer makes it responsive again
  // (WebView2 never says so itself).
  void engine_reported_unresponsive() { reported_ = true; }

  // The page's process ended or was replaced: nothing asked of it will be answered.
  void reset();

 private:
  std::uint64_t last_question_ = 0;
  bool waiting_ = false;
  Clock::time_point asked_at_{};
  bool reported_ = false;
};

}  // namespace korvaset::framework
