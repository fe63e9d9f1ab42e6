/*
 * Feeds the window's content events to a ContentRecovery policy and carries out the steps it
 * returns. An answered question is posted back to the main thread, given to the same policy and
 * may yield further steps, so ask and carry_out can call on each other repeatedly. The handler and
 * the pending answers share one Recovery object, which stays alive as long as any of them holds it
 * and has no lock because only the main thread touches its state.
 */
#include "window/recovery_handler.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "dialog/show.hpp"
#include "window/content_recovery.hpp"

namespace korvaset::window {

namespace {

using Step = ContentRecovery::Step;
using Clock = ContentRecovery::Clock;

// Everything here runs on the main thread: events come from the window, answers are posted back
// to it from the dialogs' own threads.
struct Recovery {
  Recovery(framework::AppHandle a, PolicySettings settings)
      : app(std::move(a)), policy([settings = std::move(settings)](const std::string& address) {
          // An address that does not parse counts as refused, just like one the navigation policy
          // rejects.
          auto url = base::parse_url(address);
          return url && navigation_allowed(settings, *url);
        }) {}

  framework::AppHandle app;
  ContentRecovery policy;
  // Kept instead of a window pointer: carry_out looks the window up anew for each step, since it
  // may close while a question is open.
  std::string label;                             // the window's, once it has reported
  std::map<int, dialog::ShownDialog> questions;  // open, by number
};

const char* kind_name(framework::ContentEvent::Kind kind) {
  using K = framework::ContentEvent::Kind;
  switch (kind) {
    case K::ended:
      return "ended";
    case K::unresponsive:
      return "unresponsive";
    case K::responsive:
      return "responsive";
    case K::engine_ended:
      return "engine ended";
    case K::helper_ended:
      return "helper ended";
  }
  return "?";
}

std::string wall_ms() {
  using namespace std::chrono;
  return std::to_string(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

[[noreturn]] void give_up(const framework::AppHandle& app, const std::string& why) {
  std::fprintf(stderr, "Korvaset: the web view ended and cannot be started again: %s\n",
               why.c_str());
  // Flushed before the exit so the reason is written out; the cleanup likewise has to run while
  // the program still can.
  std::fflush(stderr);
  app.cleanup_before_exit();
  app.exit(101);
}

void carry_out(const std::shared_ptr<Recovery>& r, const std::vector<Step>& steps);

void ask(const std::shared_ptr<Recovery>& r, int question, bool crash_loop) {
  dialog::MessageRequest request;
  request.title = crash_loop ? crash_loop_title : unresponsive_title;
  request.text = crash_loop ? crash_loop_text : unresponsive_text;
  request.kind = dialog::MessageKind::warning;
  // The first button is the default one, and the one that loses nothing.
  request.buttons = crash_loop ? dialog::ButtonSet::custom(crash_loop_reload, crash_loop_close)
                               : dialog::ButtonSet::custom(unresponsive_wait, unresponsive_reload);
  // No owner: an owned question would hold the window (Windows disables a task dialog's owner),
  // and the window must stay movable and closable.
  auto shown = dialog::show_for_result(
      r->app, std::move(request), [r, question, crash_loop](dialog::DialogResult result) {
        // Only the second button's own label counts as the second choice. Any other result, such
        // as a dialog closed without a button, falls to the harmless one: the start page after a
        // crash loop, waiting when unresponsive.
        const bool second = result.kind == dialog::DialogResult::Kind::custom &&
                            result.label == (crash_loop ? crash_loop_close : unresponsive_reload);
        r->app.post_to_main([r, question, crash_loop, second] {
          // Removed before the policy runs, so the steps that follow find no entry for an answered
          // question. Erasing a number that was already withdrawn does nothing.
          r->questions.erase(question);
          const auto now = Clock::now();
          using Crash = ContentRecovery::CrashAnswer;
          using Hang = ContentRecovery::UnresponsiveAnswer;
          carry_out(r, crash_loop ? r->policy.on_crash_answer(
                                        question, second ? Crash::close : Crash::start_page, now)
                                  : r->policy.on_unresponsive_answer(
                                        question, second ? Hang::reload : Hang::wait, now));
        });
      });
  // Cannot overtake the erase above: this runs on the main thread, and a posted answer has to wait
  // until that thread is free.
  r->questions[question] = std::move(shown);
}

void carry_out(const std::shared_ptr<Recovery>& r, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    framework::Window* window = r->app.window(r->label);
    switch (step.kind) {
      case Step::Kind::load_page:
        if (!window) break;  // closed meanwhile: the program is ending
        // A page that cannot be loaded leaves nothing to recover with, so the program ends here
        // and later steps do not run.
        if (auto loaded = window->load_page(step.address); !loaded)
          give_up(r->app, loaded.error().message);
        break;
      case Step::Kind::end_content:
        if (window) window->end_content();
        break;
      case Step::Kind::ask_crash_loop:
      case Step::Kind::ask_unresponsive:
        ask(r, step.question, step.kind == Step::Kind::ask_crash_loop);
        break;
      case Step::Kind::close_unresponsive:
        // The question may have been answered already, in which case there is nothing left to
        // close.
        if (auto it = r->questions.find(step.question); it != r->questions.end()) {
          it->second.close();
          r->questions.erase(it);
        }
        break;
      case Step::Kind::exit_normally:
        r->app.cleanup_before_exit();
        // No break follows because exit does not return, which give_up's [[noreturn]] relies on
        // too.
        r->app.exit(0);
      case Step::Kind::give_up:
        give_up(r->app, "its browser process keeps ending");
    }
  }
}

}  // namespace

framework::ContentHandler content_recovery_handler(framework::AppHandle app,
                                                   PolicySettings settings) {
  auto r = std::make_shared<Recovery>(std::move(app), std::move(settings));
  return [r](framework::Window& window, const framework::ContentEvent& event) {
    // Stored before carry_out, which finds the window by this label.
    r->label = window.label();
    log::debug("content " + std::string(kind_name(event.kind)) + " (" + event.detail + ") at " +
               wall_ms() + " ms: " + event.address);
    carry_out(r, r->policy.on_event(event, Clock::now()));
  };
}

}  // namespace korvaset::window
