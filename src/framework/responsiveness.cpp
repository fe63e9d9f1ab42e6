/*
 * Tracks one outstanding question by number: tick() asks or times it, answered() closes it,
 * reset() abandons it.
 */
#include "framework/responsiveness.hpp"

namespace korvaset::framework {

ResponsivenessProbe::Tick ResponsivenessProbe::tick(Clock::time_point now) {
  Tick t;
  if (!waiting_) {
    waiting_ = true;
    asked_at_ = now;
    t.ask = true;
    t.question = ++last_question_;
    return t;
  }
  // Asked at 0 s with ticks every 2 s, this first holds at 6 s.
  if (now - asked_at_ >= limit) {
    reported_ = true;
    t.unresponsive = true;
  }
  return t;
}

bool ResponsivenessProbe::answered(std::uint64_t question) {
  // After reset(), a late reply finds nothing waiting or a newer number.
  if (!waiting_ || question != last_question_) return false;
  waiting_ = false;
  const bool was_reported = reported_;
  reported_ = false;
  return was_reported;
}

void ResponsivenessProbe::reset() {
  // Questions already out keep their numbers and so no longer match.
  waiting_ = false;
  reported_ = false;
}

}  // namespace korvaset::framework
