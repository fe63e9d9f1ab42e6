#include "window/content_recovery.hpp"

#include <utility>

namespace korvaset::window {

using Step = ContentRecovery::Step;
using Kind = Step::Kind;
using EventKind = framework::ContentEvent::Kind;

ContentRecovery::ContentRecovery(std::function<bool(const std::string&)> allowed_inside)
    : allowed_inside_(std::move(allowed_inside)) {}

std::string ContentRecovery::target(const std::string& shown) const {
  // An address the window may not show (an error page of the engine's, a refused address whose
  // load was under way) is never loaded by the shell itself.
  if (!shown.empty() && allowed_inside_ && allowed_inside_(shown)) return shown;
  return {};
}

void ContentRecovery::forget_before(std::deque<Clock::time_point>& times,
                                    Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= recovery_period) times.pop_front();
}

void ContentRecovery::close_unresponsive(std::vector<Step>& steps) {
  if (!unresponsive_question_) return;
  steps.push_back({Kind::close_unresponsive, {}, *unresponsive_question_});
  unresponsive_question_.reset();
}

std::vector<Step> ContentRecovery::on_event(const framework::ContentEvent& event,
                                            Clock::time_point now) {
  switch (event.kind) {
    case EventKind::ended:
      return content_ended(event, now);
    case EventKind::engine_ended:
      return engine_ended(now);
    case EventKind::unresponsive: {
      // A page that is gone, or a question already on screen, needs no new one.
      if (crash_question_ || unresponsive_question_) return {};
      if (waiting_since_ && now - *waiting_since_ < wait_before_asking_again) return {};
      waiting_since_.reset();
      unresponsive_question_ = ++last_question_;
      return {{Kind::ask_unresponsive, {}, *unresponsive_question_}};
    }
    case EventKind::responsive: {
      waiting_since_.reset();
      std::vector<Step> steps;
      close_unresponsive(steps);
      return steps;
    }
    case EventKind::helper_ended:
      // The engine replaces those processes itself; the page goes on.
      return {};
  }
  return {};
}

std::vector<Step> ContentRecovery::content_ended(const framework::ContentEvent& event,
                                                 Clock::time_point now) {
  std::vector<Step> steps;
  waiting_since_.reset();
  close_unresponsive(steps);
  if (end_requested_at_ && now - *end_requested_at_ < requested_end_expected) {
    // The user asked for it: not a crash, and not counted as one.
    end_requested_at_.reset();
    steps.push_back({Kind::load_page, target(event.address), 0});
    return steps;
  }
  end_requested_at_.reset();
  // The user decides; nothing loads by itself until then.
  if (crash_question_) return steps;
  forget_before(recoveries_, now);
  if (recoveries_.size() < max_recoveries) {
    recoveries_.push_back(now);
    steps.push_back({Kind::load_page, target(event.address), 0});
  } else {
    crash_question_ = ++last_question_;
    steps.push_back({Kind::ask_crash_loop, {}, *crash_question_});
  }
  return steps;
}

std::vector<Step> ContentRecovery::engine_ended(Clock::time_point now) {
  std::vector<Step> steps;
  waiting_since_.reset();
  end_requested_at_.reset();
  close_unresponsive(steps);
  // The answer to the open question brings a new web view; nothing comes before it.
  if (crash_question_) return steps;
  forget_before(engine_restarts_, now);
  if (engine_restarts_.size() < max_recoveries) {
    engine_restarts_.push_back(now);
    steps.push_back({Kind::load_page, {}, 0});
  } else {
    // An engine that will not stay up leaves nothing a window could show.
    steps.push_back({Kind::give_up, {}, 0});
  }
  return steps;
}

std::vector<Step> ContentRecovery::on_crash_answer(int question, CrashAnswer answer,
                                                   Clock::time_point) {
  if (!crash_question_ || *crash_question_ != question) return {};
  crash_question_.reset();
  if (answer == CrashAnswer::close) return {{Kind::exit_normally, {}, 0}};
  return {{Kind::load_page, {}, 0}};
}

std::vector<Step> ContentRecovery::on_unresponsive_answer(int question, UnresponsiveAnswer answer,
                                                          Clock::time_point now) {
  if (!unresponsive_question_ || *unresponsive_question_ != question) return {};
  unresponsive_question_.reset();
  if (answer == UnresponsiveAnswer::wait) {
    waiting_since_ = now;
    return {};
  }
  end_requested_at_ = now;
  return {{Kind::end_content, {}, 0}};
}

}  // namespace korvaset::window
