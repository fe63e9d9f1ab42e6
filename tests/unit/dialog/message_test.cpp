#include "dialog/message.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "config/app_config.hpp"
#include "dialog/native.hpp"
#include "dialog/show.hpp"
#include "framework/app.hpp"

namespace korvaset::dialog {

namespace {

// The native dialog as the tests drive it: each call is recorded, and the test decides when
// and how the "user" closes it.
struct ShownDialog {
  NativeDialog dialog;
  std::function<void(NativeResponse)> on_closed;
  std::thread::id thread;
};
std::vector<ShownDialog> g_shown;
bool g_fail_to_show = false;

}  // namespace

// unit_tests links no platform backend, so this stands in for the native dialog.
void show_native(NativeDialog dialog, std::function<void(NativeResponse)> on_closed) {
  if (g_fail_to_show) {
    on_closed(std::nullopt);
    return;
  }
  g_shown.push_back({std::move(dialog), std::move(on_closed), std::this_thread::get_id()});
}

namespace {

TEST(ButtonSets, ShowTheirButtonsInOrderWithIdentifiersAndConfirmingLabel) {
  using L = std::optional<std::string>;
  struct Case {
    const char* name;
    ButtonSet set;
    std::vector<Button> buttons;
    L confirming;
  };
  const Case cases[] = {
      {"default", ButtonSet{}, {{id_ok, {}}}, {}},
      {"ok", ButtonSet::ok(), {{id_ok, {}}}, {}},
      {"ok_cancel", ButtonSet::ok_cancel(), {{id_ok, {}}, {id_cancel, {}}}, {}},
      {"yes_no", ButtonSet::yes_no(), {{id_yes, {}}, {id_no, {}}}, {}},
      {"yes_no_cancel",
       ButtonSet::yes_no_cancel(),
       {{id_yes, {}}, {id_no, {}}, {id_cancel, {}}},
       {}},
      {"custom1", ButtonSet::custom("Tamam"), {{1000, L("Tamam")}}, L("Tamam")},
      {"custom2",
       ButtonSet::custom("Şimdi güncelle", "Sonra"),
       {{1000, L("Şimdi güncelle")}, {1001, L("Sonra")}},
       L("Şimdi güncelle")},
      {"custom3",
       ButtonSet::custom("Evet", "Hayır", "Vazgeç"),
       {{1004, L("Evet")}, {1008, L("Hayır")}, {1001, L("Vazgeç")}},
       L("Evet")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set.buttons(), c.buttons);
    EXPECT_EQ(c.set.confirming_label(), c.confirming);
  }
}

// Every button of every set, plus the ways a dialog ends without a button: dismissal (Escape,
// the close box) and a dialog that could not be shown both arrive as "no response".
TEST(AnswerRule, EveryButtonSetAndOutcome) {
  struct Case {
    const char* name;
    ButtonSet set;
    NativeResponse response;
    DialogResult result;
    bool answer;
  };
  const auto prompt = ButtonSet::custom("Şimdi güncelle", "Sonra");
  const auto three = ButtonSet::custom("Evet", "Hayır", "Vazgeç");
  const Case cases[] = {
      {"ok: OK", ButtonSet::ok(), id_ok, DialogResult::ok(), true},
      {"ok: dismissed", ButtonSet::ok(), std::nullopt, DialogResult::cancel(), false},
      {"ok_cancel: OK", ButtonSet::ok_cancel(), id_ok, DialogResult::ok(), true},
      {"ok_cancel: Cancel", ButtonSet::ok_cancel(), id_cancel, DialogResult::cancel(), false},
      {"ok_cancel: dismissed", ButtonSet::ok_cancel(), std::nullopt, DialogResult::cancel(), false},
      {"yes_no: Yes", ButtonSet::yes_no(), id_yes, DialogResult::yes(), true},
      {"yes_no: No", ButtonSet::yes_no(), id_no, DialogResult::no(), false},
      {"yes_no: dismissed", ButtonSet::yes_no(), std::nullopt, DialogResult::cancel(), false},
      {"yes_no_cancel: Yes", ButtonSet::yes_no_cancel(), id_yes, DialogResult::yes(), true},
      {"yes_no_cancel: No", ButtonSet::yes_no_cancel(), id_no, DialogResult::no(), false},
      {"yes_no_cancel: Cancel", ButtonSet::yes_no_cancel(), id_cancel, DialogResult::cancel(),
       false},
      {"custom1: ok", ButtonSet::custom("Tamam"), 1000, DialogResult::custom("Tamam"), true},
      {"custom1: dismissed", ButtonSet::custom("Tamam"), std::nullopt, DialogResult::cancel(),
       false},
      {"custom2: ok", prompt, 1000, DialogResult::custom("Şimdi güncelle"), true},
      {"custom2: cancel", prompt, 1001, DialogResult::custom("Sonra"), false},
      {"custom2: dismissed", prompt, std::nullopt, DialogResult::cancel(), false},
      {"custom3: yes", three, 1004, DialogResult::custom("Evet"), true},
      {"custom3: no", three, 1008, DialogResult::custom("Hayır"), false},
      {"custom3: cancel", three, 1001, DialogResult::custom("Vazgeç"), false},
      {"custom3: dismissed", three, std::nullopt, DialogResult::cancel(), false},
      // Identifiers that belong to no button of the set are not trusted as a choice.
      {"ok: foreign Yes id", ButtonSet::ok(), id_yes, DialogResult::cancel(), false},
      {"yes_no: foreign OK id", ButtonSet::yes_no(), id_ok, DialogResult::cancel(), false},
      {"custom2: system OK id", prompt, id_ok, DialogResult::cancel(), false},
      {"custom3: ok id of another set", three, 1000, DialogResult::cancel(), false},
      {"custom1: unknown id", ButtonSet::custom("Tamam"), 4242, DialogResult::cancel(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DialogResult got = result_of(c.set, c.response);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(answer(c.set, got), c.answer);
  }
}

// A custom label counts as yes only when it is the set's confirming label, or "Ok" exactly
// when the set has no confirming label.
TEST(AnswerRule, CustomLabelsAgainstTheConfirmingLabel) {
  struct Case {
    const char* name;
    ButtonSet set;
    std::string label;
    bool answer;
  };
  const Case cases[] = {
      {"system set, Ok", ButtonSet::ok_cancel(), "Ok", true},
      {"system set, OK", ButtonSet::ok_cancel(), "OK", false},
      {"system set, Cancel", ButtonSet::ok_cancel(), "Cancel", false},
      {"yes_no set, Ok", ButtonSet::yes_no(), "Ok", true},
      {"custom set, Ok is not its confirming label", ButtonSet::custom("Tamam", "İptal"), "Ok",
       false},
      {"custom set, confirming label", ButtonSet::custom("Tamam", "İptal"), "Tamam", true},
      {"custom set, case differs", ButtonSet::custom("Tamam", "İptal"), "tamam", false},
      {"custom set labelled Ok", ButtonSet::custom("Ok", "Cancel"), "Ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.set, DialogResult::custom(c.label)), c.answer);
  }
}

TEST(MessageRequestDefaults, InfoWithOkOnlyNoOwnerAndTheProductNameAsCaption) {
  auto config = config::build_app_config();
  ASSERT_TRUE(config) << config.error().message;
  MessageRequest request{.text = "Güncelleme indirilemedi."};
  EXPECT_EQ(request.kind, MessageKind::info);
  EXPECT_EQ(request.buttons.buttons(), ButtonSet::ok().buttons());
  EXPECT_FALSE(request.owner);
  EXPECT_EQ(caption(request, config->product_name), "Korvaset");
  request.title = "Güncelleme var";
  EXPECT_EQ(caption(request, config->product_name), "Güncelleme var");
}

// A main loop the test turns by hand: posted tasks run when the test drains them, on the
// test's own thread, which therefore plays the main thread.
class ManualLoop final : public framework::Platform {
 public:
  Result<void> create_event_loop() override {
    main_ = std::this_thread::get_id();
    return {};
  }
  std::string local_origin() const override { return "test://localhost"; }
  framework::RuntimeInfo check_runtime() override { return {true, "test"}; }
  void show_runtime_missing_dialog() override {}
  void set_local_scheme_handler(framework::LocalSchemeHandler) override {}
  void set_command_endpoint(framework::CommandEndpoint) override {}
  Result<std::unique_ptr<framework::Window>> create_window(framework::WindowSpec,
                                                           std::function<void()>) override {
    return fail("no windows here");
  }
  void run(std::function<void()> ready) override { ready(); }
  void quit() override {}
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  std::size_t drain() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::thread::id main_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class ShowMessage : public testing::Test {
 protected:
  void SetUp() override {
    g_shown.clear();
    g_fail_to_show = false;
    auto platform = std::make_unique<ManualLoop>();
    loop = platform.get();
    auto config = config::build_app_config();
    ASSERT_TRUE(config) << config.error().message;
    auto built = framework::Builder(std::move(platform)).build(std::move(*config));
    ASSERT_TRUE(built) << built.error().message;
    app.emplace(std::move(*built));
  }
  void TearDown() override { g_shown.clear(); }

  // Shows `request` from a thread other than the main one, as the update check does.
  std::future<std::pair<bool, std::thread::id>> show_from_worker(MessageRequest request) {
    auto answered = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
    auto future = answered->get_future();
    std::thread caller([&] {
      show(app->handle(), std::move(request), [answered](bool yes) {
        answered->set_value({yes, std::this_thread::get_id()});
      });
    });
    caller.join();
    return future;
  }

  ManualLoop* loop = nullptr;
  std::optional<framework::App> app;
};

TEST_F(ShowMessage, ReachesTheMainThreadOnlyThroughItsQueueAndAnswersOnAThreadOfItsOwn) {
  auto answered = show_from_worker({.title = "Güncelleme var",
                                    .text = "Yeni sürüm hazır.",
                                    .buttons = ButtonSet::custom("Şimdi güncelle", "Sonra")});
  EXPECT_TRUE(g_shown.empty()) << "the dialog was made on the caller's thread";
  ASSERT_EQ(loop->drain(), 1u);
  ASSERT_EQ(g_shown.size(), 1u);
  const auto& shown = g_shown[0];
  EXPECT_EQ(shown.thread, std::this_thread::get_id());
  EXPECT_EQ(shown.dialog.title, "Güncelleme var");
  EXPECT_EQ(shown.dialog.text, "Yeni sürüm hazır.");
  EXPECT_EQ(shown.dialog.kind, MessageKind::info);
  EXPECT_EQ(shown.dialog.buttons, ButtonSet::custom("Şimdi güncelle", "Sonra").buttons());
  EXPECT_FALSE(shown.dialog.owner);

  shown.on_closed(id_custom_ok);
  const auto [yes, thread] = answered.get();
  EXPECT_TRUE(yes);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(ShowMessage, UntitledRequestGetsTheProductNameAndKeepsKindAndOwner) {
  auto answered = show_from_worker(
      {.text = "x", .kind = MessageKind::warning, .buttons = ButtonSet::yes_no(), .owner = "main"});
  loop->drain();
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].dialog.title, "Korvaset");
  EXPECT_EQ(g_shown[0].dialog.kind, MessageKind::warning);
  EXPECT_EQ(g_shown[0].dialog.owner, "main");
  g_shown[0].on_closed(id_no);
  EXPECT_FALSE(answered.get().first);
}

TEST_F(ShowMessage, DismissedOrUnshowableDialogAnswersNo) {
  auto dismissed = show_from_worker({.text = "x", .buttons = ButtonSet::custom("Evet", "Hayır")});
  loop->drain();
  ASSERT_EQ(g_shown.size(), 1u);
  g_shown[0].on_closed(std::nullopt);
  EXPECT_FALSE(dismissed.get().first);

  g_fail_to_show = true;
  auto failed = show_from_worker({.text = "x", .buttons = ButtonSet::ok()});
  loop->drain();
  const auto [yes, thread] = failed.get();
  EXPECT_FALSE(yes);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(ShowMessage, RequestsStayIndependent) {
  auto first = show_from_worker({.title = "Birinci", .text = "1"});
  auto second =
      show_from_worker({.title = "İkinci", .text = "2", .buttons = ButtonSet::ok_cancel()});
  loop->drain();
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[0].dialog.title, "Birinci");
  EXPECT_EQ(g_shown[1].dialog.title, "İkinci");
  g_shown[1].on_closed(id_cancel);
  EXPECT_FALSE(second.get().first);
  g_shown[0].on_closed(id_ok);
  EXPECT_TRUE(first.get().first);
}

}  // namespace
}  // namespace korvaset::dialog

namespace korvaset::framework {

// unit_tests links no backend; the tests above hand the builder their own loop.
std::unique_ptr<Platform> make_platform() { return nullptr; }

}  // namespace korvaset::framework
