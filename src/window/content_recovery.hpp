// What the main window does when the engine's process behind its page ends or stops answering:
// one decision for both backends, fed with the events they report and the user's answers to the
// two questions it may ask, and answering with the steps to carry out. Pure: time comes in with
// each call, so a table of events and times tests it whole.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/window.hpp"

namespace korvaset::window {

// The two questions, in the product's own words.
inline constexpr const char* crash_loop_title = "Sayfa kapandı";
inline constexpr const char* crash_loop_text =
    "Sayfa beklenmedik biçimde kapandı. Korvaset sayfayı birkaç kez yeniden açtı, ama sayfa yine "
    "kapandı.\n\nBaşlangıç sayfasını yeniden yükleyebilir ya da Korvaset'i kapatabilirsiniz.";
inline constexpr const char* crash_loop_reload = "Başlangıç sayfasını yükle";
inline constexpr const char* crash_loop_close = "Korvaset'i kapat";

inline constexpr const char* unresponsive_title = "Sayfa yanıt vermiyor";
inline constexpr const char* unresponsive_text =
    "Sayfa yanıt vermiyor.\n\nBiraz bekleyebilir ya da sayfayı yeniden yükleyebilirsiniz. "
    "Yeniden yüklerseniz sayfada kaydedilmemiş değişiklikler kaybolabilir.";
inline constexpr const char* unresponsive_wait = "Bekle";
inline constexpr const char* unresponsive_reload = "Yeniden yükle";

class ContentRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  // At most this many automatic recoveries of the page in any such period; the next end of the
  // page's process within it asks the user instead.
  static constexpr std::size_t max_recoveries = 3;
  static constexpr std::chrono::seconds recovery_period{60};
  // "Wait" holds the question back this long while the page stays unresponsive.
  static constexpr std::chrono::seconds wait_before_asking_again{15};
  // An end the shell asked for itself is expected this long.
  static constexpr std::chrono::seconds requested_end_expected{10};

  struct Step {
    enum class Kind {
      load_page,           // load `address`, the start page when empty
      end_content,         // end the page's process (the user chose to reload an unresponsive
                           // page); its end is reported back and answered with load_page
      ask_crash_loop,      // show the crash-loop question numbered `question`
      ask_unresponsive,    // show the unresponsive question numbered `question`
      close_unresponsive,  // take question `question` away: the page answers again, or is gone
      exit_normally,       // end the program, exit code 0
      give_up,             // the engine keeps ending: end the program, exit code 101
    };
    Kind kind;
    std::string address;
    int question = 0;

    bool operator==(const Step&) const = default;
  };

  enum class CrashAnswer { start_page, close };    // a dismissed question counts as start_page
  enum class UnresponsiveAnswer { wait, reload };  // a dismissed question counts as wait

  // `allowed_inside` tells whether an address may load inside the window (the navigation
  // policy's pure decision, without its hand-off).
  explicit ContentRecovery(std::function<bool(const std::string&)> allowed_inside);

  std::vector<Step> on_event(const framework::ContentEvent& event, Clock::time_point now);
  // Answers to questions that are no longer open (taken away, answered) are ignored.
  std::vector<Step> on_crash_answer(int question, CrashAnswer answer, Clock::time_point now);
  std::vector<Step> on_unresponsive_answer(int question, UnresponsiveAnswer answer,
                                           Clock::time_point now);

 private:
  // The address to show again: the one shown, when the window may show it, else the start page.
  std::string target(const std::string& shown) const;
  void forget_before(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  std::vector<Step> content_ended(const framework::ContentEvent& event, Clock::time_point now);
  std::vector<Step> engine_ended(Clock::time_point now);
  void close_unresponsive(std::vector<Step>& steps);

  std::function<bool(const std::string&)> allowed_inside_;
  std::deque<Clock::time_point> recoveries_;       // automatic page recoveries
  std::deque<Clock::time_point> engine_restarts_;  // new web views after the engine ended
  int last_question_ = 0;
  std::optional<int> crash_question_;         // open
  std::optional<int> unresponsive_question_;  // open
  std::optional<Clock::time_point> waiting_since_;
  std::optional<Clock::time_point> end_requested_at_;
};

}  // namespace korvaset::window
