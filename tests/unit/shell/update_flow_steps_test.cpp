// The update flow's decisions with stand-ins for the check, the dialogs and the installer.
#include "shell/update_flow_steps.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvaset::shell {
namespace {

using updater::UpdateErrorKind;

// Sets only the two fields these tests need. The version is the value they follow into the
// prompt's text and the list of installs.
updater::UpdateDescription offer(std::string version) {
  updater::UpdateDescription d;
  d.version = std::move(version);
  d.app_name = "Korvaset";
  return d;
}

// What the stand-in dialog does with the prompt's callback.
enum class Answer { accept, decline, drop };

// Records what the flow did, in order. "shown" and "had_callback" grow together, so one index
// describes the same dialog in both. The steps hold a pointer to this object, so it has to stay in
// place until the flow has returned.
struct Recorder {
  std::vector<dialog::MessageRequest> shown;
  std::vector<bool> had_callback;
  std::vector<std::string> installed;
  int checks = 0;

  UpdateFlowSteps steps(updater::UpdateResult<updater::CheckOutcome> check_result, Answer answer,
                        bool install_fails = true) {
    UpdateFlowSteps s;
    s.check = [this, check_result] {
      ++checks;
      return check_result;
    };
    // The answering thread owns the callback and a copy of the answer and touches nothing of the
    // recorder, so it may be detached and outlast it.
    s.show = [this, answer](dialog::MessageRequest request, dialog::AnswerCallback on_answer) {
      shown.push_back(std::move(request));
      // Noted before the callback is moved into the thread, because afterwards its state would say
      // nothing about what the flow passed.
      had_callback.push_back(static_cast<bool>(on_answer));
      if (!on_answer) return;
      // Answers come later, from a thread of their own, as the real dialogs do.
      std::thread([on_answer = std::move(on_answer), answer]() mutable {
        // With "drop" neither call is made and the callback is destroyed unanswered. The flow has
        // to take that as an end to its wait, or the test would hang.
        if (answer == Answer::accept) on_answer(true);
        if (answer == Answer::decline) on_answer(false);
        on_answer = nullptr;  // the callback, and with it the sender, is gone
      }).detach();
    };
    s.install = [this, install_fails](const updater::UpdateDescription& d) {
      installed.push_back(d.version);
      // A real install that succeeds ends the process; a stand-in can only fail.
      EXPECT_TRUE(install_fails);
      return updater::UpdateError{UpdateErrorKind::download_status, "404"};
    };
    return s;
  }
};

TEST(UpdateFlow, NothingIsShownWithoutAnUpdate) {
  const std::vector<updater::UpdateResult<updater::CheckOutcome>> results = {
      updater::CheckOutcome(),
      updater::update_fail(UpdateErrorKind::transport, "offline"),
      updater::update_fail(UpdateErrorKind::bad_settings, "the updater was not set up"),
  };
  for (const auto& result : results) {
    Recorder r;
    run_update_flow(r.steps(result, Answer::accept));
    EXPECT_EQ(r.checks, 1);
    EXPECT_TRUE(r.shown.empty());
    EXPECT_TRUE(r.installed.empty());
  }
}

TEST(UpdateFlow, PromptOffersTheVersionWithTheExactTexts) {
  Recorder r;
  // Declining keeps the prompt the only dialog; accepting would add the notice about the failed
  // install.
  run_update_flow(r.steps(updater::CheckOutcome(offer("1.2.3")), Answer::decline));
  ASSERT_EQ(r.shown.size(), 1u);
  const dialog::MessageRequest& prompt = r.shown[0];
  EXPECT_EQ(prompt.title, "Güncelleme var");
  EXPECT_EQ(prompt.text,
            "Korvaset'in yeni sürümü hazır (1.2.3).\n\nŞimdi güncellensin mi? Program kapanıp "
            "birkaç saniye içinde yeniden açılır.");
  EXPECT_EQ(prompt.kind, dialog::MessageKind::info);
  EXPECT_EQ(prompt.owner, std::nullopt);
  EXPECT_EQ(prompt.buttons.buttons(),
            (std::vector<dialog::Button>{{dialog::id_custom_ok, "Şimdi güncelle"},
                                         {dialog::id_custom_cancel, "Sonra"}}));
  EXPECT_EQ(prompt.buttons.confirming_label(), "Şimdi güncelle");
  EXPECT_TRUE(r.had_callback[0]);
}

TEST(UpdateFlow, OnlyAcceptingInstalls) {
  for (const Answer answer : {Answer::decline, Answer::drop}) {
    Recorder r;
    run_update_flow(r.steps(updater::CheckOutcome(offer("0.2.0")), answer));
    // Exactly one dialog means that refusing, or never answering, is not followed by a failure
    // notice.
    EXPECT_EQ(r.shown.size(), 1u);
    EXPECT_TRUE(r.installed.empty());
  }
}

TEST(UpdateFlow, FailedInstallShowsTheOneNoticeWithoutCallback) {
  Recorder r;
  // Accepting leads to the install, which fails with "404", and that failure brings up the second
  // dialog. Its text is fixed and does not carry the "404".
  run_update_flow(r.steps(updater::CheckOutcome(offer("0.2.0")), Answer::accept));
  EXPECT_EQ(r.installed, std::vector<std::string>{"0.2.0"});
  ASSERT_EQ(r.shown.size(), 2u);
  const dialog::MessageRequest& notice = r.shown[1];
  EXPECT_EQ(notice.title, "Güncelleme");
  EXPECT_EQ(notice.text,
            "Güncelleme indirilemedi. İnternet bağlantınızı kontrol edip programı yeniden açın; "
            "tekrar sorulur.");
  EXPECT_EQ(notice.kind, dialog::MessageKind::info);
  EXPECT_EQ(notice.owner, std::nullopt);
  EXPECT_EQ(notice.buttons.buttons(), dialog::ButtonSet::ok().buttons());
  EXPECT_FALSE(r.had_callback[1]);
}

TEST(UpdateFlow, ATakenBackUpdateIsToldOnceBeforeTheCheck) {
  struct Case {
    const char* name;
    bool owed;
    updater::UpdateResult<updater::CheckOutcome> check;
    std::vector<std::string> titles;
  };
  // The titles are listed in the order the dialogs appear. In the second case the notice about the
  // restored version comes first and the prompt for 0.3.0 follows, so one does not replace the
  // other.
  const Case cases[] = {
      {"owed, nothing on offer", true, updater::CheckOutcome(), {"Güncelleme"}},
      {"owed, and a newer version on offer",
       true,
       updater::CheckOutcome(offer("0.3.0")),
       {"Güncelleme", "Güncelleme var"}},
      {"owed, the check fails", true, updater::update_fail(UpdateErrorKind::transport, "offline"),
       {"Güncelleme"}},
      {"not owed", false, updater::CheckOutcome(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    UpdateFlowSteps steps = r.steps(c.check, Answer::decline);
    int asked = 0;
    // Added on top of the recorder's steps, which do not set this one. It captures the loop's
    // locals by reference, which works because the flow is run within the same pass.
    steps.take_restored_notice = [&] {
      ++asked;
      // The notice comes before the check, never after it.
      EXPECT_EQ(r.checks, 0);
      return c.owed;
    };
    run_update_flow(steps);
    EXPECT_EQ(asked, 1);
    // The check runs once whether or not a notice was owed, so telling the user about the restored
    // version does not use up the search for a newer one.
    EXPECT_EQ(r.checks, 1);
    std::vector<std::string> titles;
    for (const auto& m : r.shown) titles.push_back(m.title.value_or(""));
    EXPECT_EQ(titles, c.titles);
    if (c.owed) {
      const dialog::MessageRequest& notice = r.shown[0];
      EXPECT_EQ(notice.text, "Güncelleme tamamlanamadı. Önceki sürüm yeniden çalışıyor.");
      EXPECT_EQ(notice.kind, dialog::MessageKind::info);
      EXPECT_EQ(notice.owner, std::nullopt);
      EXPECT_EQ(notice.buttons.buttons(), dialog::ButtonSet::ok().buttons());
      EXPECT_FALSE(r.had_callback[0]);
    }
    // The prompt is declined in this test, so an install recorded here could only have been
    // started without consent.
    EXPECT_TRUE(r.installed.empty());
  }
}

}  // namespace
}  // namespace korvaset::shell
