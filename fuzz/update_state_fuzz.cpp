// update-state.json and the guard's channel messages: what another program (or a broken disk)
// may leave in the user's folder, and what the watched program sends. Input: the file's text,
// NUL, one channel line (or several: the reader's input), NUL, one KORVASET_UPDATE_HEALTH value.
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/health_watch.hpp"
#include "updater/update_state.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 3);
  if (parts.empty()) return 0;

  // Whatever the file holds, the state written back reads as the same state, and is a fixed
  // point from there on.
  const updater::UpdateState state = updater::parse_update_state(parts[0]);
  const std::string written = updater::serialize_update_state(state);
  FUZZ_CHECK(updater::parse_update_state(written) == state);
  FUZZ_CHECK(updater::serialize_update_state(updater::parse_update_state(written)) == written);
  if (state.failed_version) FUZZ_CHECK(updater::is_failed_version(state, *state.failed_version));

  if (parts.size() > 1) {
    // A message is one of the two the program sends, exactly as it sends it.
    if (const auto e = updater::parse_health_message(parts[1])) {
      const std::string line = e->kind == updater::HealthEvent::Kind::painted
                                   ? updater::painted_message()
                                   : updater::started_message(e->pid);
      FUZZ_CHECK(e->kind == updater::HealthEvent::Kind::painted || e->pid > 0);
      FUZZ_CHECK(updater::parse_health_message(std::string_view(line).substr(0, line.size() - 1))
                     .has_value());
    }
  }
  if (parts.size() > 1) {
    // The channel reader hears the same messages however the bytes arrive, and never more
    // lines than there are line feeds.
    updater::HealthLines whole, bytewise;
    const auto at_once = whole.feed(parts[1]);
    std::vector<updater::HealthEvent> piecewise;
    for (const char c : parts[1]) {
      for (const auto& e : bytewise.feed(std::string_view(&c, 1))) piecewise.push_back(e);
    }
    FUZZ_CHECK(at_once.size() == piecewise.size());
    for (std::size_t i = 0; i < at_once.size() && i < piecewise.size(); ++i) {
      FUZZ_CHECK(at_once[i].kind == piecewise[i].kind && at_once[i].pid == piecewise[i].pid);
    }
    FUZZ_CHECK(at_once.size() <= static_cast<std::size_t>(
                                     std::count(parts[1].begin(), parts[1].end(), '\n')));
  }
  if (parts.size() > 2) {
    if (const auto c = updater::parse_health_channel(parts[2])) {
      FUZZ_CHECK(c->kind != updater::HealthChannel::Kind::descriptor || c->fd > 2);
      FUZZ_CHECK(updater::parse_health_channel(updater::health_channel_value(*c)).has_value());
    }
  }
  return 0;
}
