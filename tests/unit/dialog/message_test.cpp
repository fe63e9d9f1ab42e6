/*
 * Checks the dialog module in two layers: tables of plain rules first, then whole journeys through
 * an app on a ManualLoop. In a journey a request is queued, loop->drain() runs the main-thread
 * work, which calls the recording show_native below, and the test then plays the user by calling
 * on_closed. Answers arrive on another thread, so tests collect them through futures rather than
 * reading a variable after the drain. The recordings are globals shared by the tests, which is why
 * the fixture resets them before it builds an app.
 */
#include "dialog/message.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "../support/manual_loop.hpp"
#include "config/app_config.hpp"
#include "dialog/facility.hpp"
#include "dialog/message_command.hpp"
#include "dialog/native.hpp"
#include "dialog/show.hpp"
#include "framework/app.hpp"

namespace korvaset::dialog {

namespace {

// The native dialog as the tests drive it: each call is recorded, and the test decides when
// and how the "user" closes it.
struct Shown {
  NativeDialog dialog;
  // The closer empties this once it has reported. A test that calls it directly plays the user's
  // choice and leaves it set.
  std::function<void(NativeResponse)> on_closed;
  std::thread::id thread;
  int closed_by_code = 0;  // how often its closer was called
};
// Entries are in the order the dialogs were shown, so index 0 is the first since the last clear.
// There is no lock: show_native runs inside drain(), on the test thread.
std::vector<Shown> g_shown;
bool g_fail_to_show = false;

}  // namespace

// unit_tests links no platform backend, so this stands in for the native dialog. Its closer
// dismisses the dialog as a native one does, and counts the calls.
NativeCloser show_native(NativeDialog dialog, std::function<void(NativeResponse)> on_closed) {
  // Reports before the closer has even been returned, so the module must cope with an answer
  // arriving during the call. Nothing is added to g_shown in this case.
  if (g_fail_to_show) {
    on_closed(std::nullopt);
    return [] {};
  }
  // The closer keeps an index, not a reference, because a later push_back may move the vector's
  // elements.
  const std::size_t index = g_shown.size();
  g_shown.push_back({std::move(dialog), std::move(on_closed), std::this_thread::get_id()});
  return [index] {
    auto& shown = g_shown.at(index);
    // Counted before the check for a callback, so a second call of the closer shows up in the
    // count even though it reports nothing.
    ++shown.closed_by_code;
    // The callback is taken out before it is called, so however often the closer runs it reports
    // one dismissal at most.
    if (auto report = std::exchange(shown.on_closed, nullptr)) report(std::nullopt);
  };
}

namespace {

// The custom identifiers are written as plain numbers to pin their values. They depend on how many
// labels there are: the first button is 1000 in a set of one or two but 1004 in a set of three,
// while 1001 is the second of two and the last of three.
TEST(ButtonSets, ShowTheirButtonsInOrderWithIdentifiersAndConfirmingLabel) {
  using L = std::optional<std::string>;
  struct Case {
    const char* name;
    ButtonSet set;
    std::vector<Button> buttons;
    // Empty for the system sets, whose buttons carry no label of their own. For custom sets it is
    // the first label.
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
  // The checks in the loop are EXPECT, so a failing row does not hide the rows after it, and the
  // trace names the row.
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
    // The result keeps which button it was, label included, while the answer below boils it down
    // to yes or no. Both are listed because different results share an answer: No, Cancel and a
    // dismissal all mean no.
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
    // Two steps, as in production: the identifier becomes a result, then the result becomes an
    // answer. For the three-label set, 1008 gives custom("Hayır"), which differs from the
    // confirming label "Evet", so the answer is false. With 1000, which that set lacks, the result
    // is already cancel.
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
    // Compared exactly, case included: "OK" is not "Ok", and "tamam" is not "Tamam".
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
    // The result is made by hand instead of through result_of, so labels that no button of the set
    // carries can be tried too.
    EXPECT_EQ(answer(c.set, DialogResult::custom(c.label)), c.answer);
  }
}

// These spellings are what the message command hands back to the page, so changing one breaks
// pages that compare against it. A custom button is reported by its label, unchanged.
TEST(ResultNames, WhatAPageIsToldWasPressed) {
  EXPECT_EQ(result_name(DialogResult::ok()), "Ok");
  EXPECT_EQ(result_name(DialogResult::cancel()), "Cancel");
  EXPECT_EQ(result_name(DialogResult::yes()), "Yes");
  EXPECT_EQ(result_name(DialogResult::no()), "No");
  EXPECT_EQ(result_name(DialogResult::custom("Şimdi güncelle")), "Şimdi güncelle");
}

TEST(MessageArgs, MapToTheRequest) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json args;
    // Optional so that a missing title and an empty one stay apart: null or no key gives no value,
    // while "" is kept as an empty title.
    std::optional<std::string> title;
    MessageKind kind;
    ButtonSet buttons;
  };
  const Case cases[] = {
      {"message only", {{"message", "Kaydedildi."}}, {}, MessageKind::info, ButtonSet::ok()},
      {"nulls are absent",
       {{"message", "x"}, {"title", nullptr}, {"kind", nullptr}, {"buttons", nullptr}},
       {},
       MessageKind::info,
       ButtonSet::ok()},
      {"title",
       {{"message", "x"}, {"title", "Kayıt"}},
       "Kayıt",
       MessageKind::info,
       ButtonSet::ok()},
      {"empty title stays empty",
       {{"message", "x"}, {"title", ""}},
       "",
       MessageKind::info,
       ButtonSet::ok()},
      {"warning",
       {{"message", "x"}, {"kind", "warning"}},
       {},
       MessageKind::warning,
       ButtonSet::ok()},
      {"error", {{"message", "x"}, {"kind", "error"}}, {}, MessageKind::error, ButtonSet::ok()},
      {"info", {{"message", "x"}, {"kind", "info"}}, {}, MessageKind::info, ButtonSet::ok()},
      {"Ok", {{"message", "x"}, {"buttons", "Ok"}}, {}, MessageKind::info, ButtonSet::ok()},
      {"OkCancel",
       {{"message", "x"}, {"buttons", "OkCancel"}},
       {},
       MessageKind::info,
       ButtonSet::ok_cancel()},
      {"YesNo",
       {{"message", "x"}, {"buttons", "YesNo"}},
       {},
       MessageKind::info,
       ButtonSet::yes_no()},
      {"YesNoCancel",
       {{"message", "x"}, {"buttons", "YesNoCancel"}},
       {},
       MessageKind::info,
       ButtonSet::yes_no_cancel()},
      {"one label",
       {{"message", "x"}, {"buttons", {"Tamam"}}},
       {},
       MessageKind::info,
       ButtonSet::custom("Tamam")},
      {"two labels",
       {{"message", "x"}, {"buttons", {"Sil", "Vazgeç"}}},
       {},
       MessageKind::info,
       ButtonSet::custom("Sil", "Vazgeç")},
      {"three labels",
       {{"message", "x"}, {"buttons", {"Kaydet", "Atma", "Vazgeç"}}},
       {},
       MessageKind::info,
       ButtonSet::custom("Kaydet", "Atma", "Vazgeç")},
      {"unknown keys are ignored",
       {{"message", "x"}, {"icon", "smile"}},
       {},
       MessageKind::info,
       ButtonSet::ok()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = message_request_from_args(c.args, "main");
    // Fatal, because the lines below dereference the request, which holds no value when parsing
    // failed.
    ASSERT_TRUE(request) << request.error().message;
    // The args are const here, and operator[] on const JSON needs the key to exist, so each row of
    // the table must have a "message".
    EXPECT_EQ(request->text, c.args["message"].get<std::string>());
    EXPECT_EQ(request->title, c.title);
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->buttons.buttons(), c.buttons.buttons());
    EXPECT_EQ(request->buttons.confirming_label(), c.buttons.confirming_label());
    EXPECT_EQ(request->owner, "main");
  }
  // An empty window label means no owner at all, not an owner whose name is empty.
  auto unowned = message_request_from_args({{"message", "x"}}, "");
  ASSERT_TRUE(unowned);
  EXPECT_FALSE(unowned->owner);
}

// Names are matched with their case, so "Info" and "okcancel" are refused, and a label list must
// hold one to three non-empty strings. A wrong type is an error, unlike null, which counts as
// absent for the optional keys.
TEST(MessageArgs, RefuseWhatTheyCannotShow) {
  using nlohmann::json;
  // The JSON library reads a braced list of pairs that start with a string as an object. The
  // buttons of the last row are therefore {"ok": "a"}, not a list of labels.
  const json bad[] = {
      json::object(),
      {{"message", nullptr}},
      {{"message", 5}},
      {{"text", "the body is called message"}},
      {{"message", "x"}, {"title", 1}},
      {{"message", "x"}, {"kind", "question"}},
      {{"message", "x"}, {"kind", "Info"}},
      {{"message", "x"}, {"buttons", "OkCancelCustom"}},
      {{"message", "x"}, {"buttons", "okcancel"}},
      {{"message", "x"}, {"buttons", json::array()}},
      {{"message", "x"}, {"buttons", {"a", "b", "c", "d"}}},
      {{"message", "x"}, {"buttons", {"a", 2}}},
      {{"message", "x"}, {"buttons", {"a", ""}}},
      {{"message", "x"}, {"buttons", {"a", "b", 3}}},
      {{"message", "x"}, {"buttons", {{"ok", "a"}}}},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.dump());
    auto request = message_request_from_args(args, "main");
    // Fatal, because error() may be read only when the request was refused.
    ASSERT_FALSE(request);
    // The prefix is checked for each refusal, so a page can tell which command complained whatever
    // the detail says.
    EXPECT_TRUE(request.error().message.starts_with("message: ")) << request.error().message;
  }
}

TEST(MessageRequestDefaults, InfoWithOkOnlyNoOwnerAndTheProductNameAsCaption) {
  auto config = config::build_app_config();
  ASSERT_TRUE(config) << config.error().message;
  // Designated initialisers must follow the order in which the fields are declared, here and in
  // the tests below. Fields left out keep the defaults this test pins down.
  MessageRequest request{.text = "Güncelleme indirilemedi."};
  EXPECT_EQ(request.kind, MessageKind::info);
  EXPECT_EQ(request.buttons.buttons(), ButtonSet::ok().buttons());
  EXPECT_FALSE(request.owner);
  EXPECT_EQ(caption(request, config->product_name), "Korvaset");
  // The same request is used again, so the title alone accounts for the change of caption.
  request.title = "Güncelleme var";
  EXPECT_EQ(caption(request, config->product_name), "Güncelleme var");
}

using testing_support::ManualLoop;

// An application on a hand-turned main loop, with the recording native dialog reset.
class DialogApp : public testing::Test {
 protected:
  // `grants` go to window "main"; `with_facility` registers the dialog facility (its page
  // command).
  void start(std::vector<std::string> grants, bool with_facility) {
    // Both globals outlive a test, so a failure mode or a recording left by an earlier test would
    // otherwise leak into this one.
    g_shown.clear();
    g_fail_to_show = false;
    std::vector<framework::Facility> facilities;
    if (with_facility) facilities.push_back(facility());
    auto built = testing_support::build_on_manual_loop(std::move(grants), std::move(facilities));
    // A fatal failure here, reached from SetUp, makes the framework skip the test body, so tests
    // can use loop and app without checking them.
    ASSERT_TRUE(built) << built.error().message;
    loop = built->loop;
    app.emplace(std::move(built->app));
  }
  // Runs before the fixture's members are destroyed, so the recorded callbacks are dropped while
  // the app they came from still exists.
  void TearDown() override { g_shown.clear(); }

  ManualLoop* loop = nullptr;
  // Optional because the app comes out of start(), after the fixture has been constructed.
  std::optional<framework::App> app;
};

class ShowMessage : public DialogApp {
 protected:
  // No grants and no facility: native code that calls show() directly needs neither, only a
  // running app. The page command below needs both.
  void SetUp() override { start({}, false); }

  // Shows `request` from a thread other than the main one, as the update check does.
  std::future<std::pair<bool, std::thread::id>> show_from_worker(MessageRequest request) {
    // The callback outlives this function, and a promise cannot be copied, so the two sides share
    // it through a pointer.
    auto answered = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
    auto future = answered->get_future();
    std::thread caller([&] {
      show(app->handle(), std::move(request), [answered](bool yes) {
        answered->set_value({yes, std::this_thread::get_id()});
      });
    });
    // Joining makes the by-reference captures valid for the thread's whole life and guarantees the
    // request has been handed over on return. It also means the calling thread is gone before the
    // dialog is answered.
    caller.join();
    return future;
  }
};

TEST_F(ShowMessage, ReachesTheMainThreadOnlyThroughItsQueueAndAnswersOnAThreadOfItsOwn) {
  auto answered = show_from_worker({.title = "Güncelleme var",
                                    .text = "Yeni sürüm hazır.",
                                    .buttons = ButtonSet::custom("Şimdi güncelle", "Sonra")});
  EXPECT_TRUE(g_shown.empty()) << "the dialog was made on the caller's thread";
  // Exactly one queued task carries the request. Draining on the test thread makes that thread
  // play the main one, which the thread check below relies on.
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
  // Blocks until the callback has run. That happens on another thread, so returning from on_closed
  // does not yet mean the caller has been told.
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
  // No is a real choice here, yet it reaches the caller of show() as the same false that a
  // dismissal gives.
  g_shown[0].on_closed(id_no);
  EXPECT_FALSE(answered.get().first);
}

TEST_F(ShowMessage, DismissedOrUnshowableDialogAnswersNo) {
  auto dismissed = show_from_worker({.text = "x", .buttons = ButtonSet::custom("Evet", "Hayır")});
  loop->drain();
  ASSERT_EQ(g_shown.size(), 1u);
  g_shown[0].on_closed(std::nullopt);
  EXPECT_FALSE(dismissed.get().first);

  // Set only after the first dialog was shown, so one app goes through both endings. start()
  // clears it for the next test.
  g_fail_to_show = true;
  auto failed = show_from_worker({.text = "x", .buttons = ButtonSet::ok()});
  loop->drain();
  const auto [yes, thread] = failed.get();
  EXPECT_FALSE(yes);
  // Although on_closed is called inside drain(), on the main thread, the caller is still answered
  // elsewhere.
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(ShowMessage, RequestsStayIndependent) {
  auto first = show_from_worker({.title = "Birinci", .text = "1"});
  auto second =
      show_from_worker({.title = "İkinci", .text = "2", .buttons = ButtonSet::ok_cancel()});
  loop->drain();
  // Both are on screen at once: an open dialog does not hold up the next request in the queue.
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[0].dialog.title, "Birinci");
  EXPECT_EQ(g_shown[1].dialog.title, "İkinci");
  // Answered in reverse order, so an answer given to the oldest request instead of its own would
  // fail. The first request named no buttons and has the default OK, which is why id_ok means yes.
  g_shown[1].on_closed(id_cancel);
  EXPECT_FALSE(second.get().first);
  g_shown[0].on_closed(id_ok);
  EXPECT_TRUE(first.get().first);
}

// The code that asked for a dialog may take it away again: the caller hears of a dismissal, a
// close asked for before the dialog is on screen keeps it from showing at all, and closing a
// dialog the user has already answered does nothing.
TEST_F(ShowMessage, ADialogTakenAwayAnswersAsDismissed) {
  // The callbacks below hold these by reference, so the test has to collect each result before it
  // returns. The get() calls do that by blocking.
  std::promise<DialogResult> first_result, early_result;
  auto first = show_for_result(app->handle(), {.text = "1", .buttons = ButtonSet::custom("A", "B")},
                               [&](DialogResult r) { first_result.set_value(r); });
  loop->drain();
  ASSERT_EQ(g_shown.size(), 1u);
  first.close();
  first.close();
  // Closing only queues the work, even when asked for on the main thread, so nothing has happened
  // until the next drain.
  EXPECT_EQ(g_shown[0].closed_by_code, 0) << "closed off the main thread";
  loop->drain();
  EXPECT_EQ(g_shown[0].closed_by_code, 1) << "closed twice, or not at all";
  EXPECT_EQ(first_result.get_future().get(), DialogResult::cancel());

  auto early = show_for_result(app->handle(), {.text = "2"},
                               [&](DialogResult r) { early_result.set_value(r); });
  // The show request is still in the queue at this point. It is dropped at the drain, but the
  // caller is not left waiting and gets cancel.
  early.close();
  loop->drain();
  EXPECT_EQ(g_shown.size(), 1u) << "a dialog closed before it was shown still showed";
  EXPECT_EQ(early_result.get_future().get(), DialogResult::cancel());

  auto answered_first = show_from_worker({.text = "3"});
  loop->drain();
  // Two, not three: the dialog that was closed early never took a slot, so this one is at index 1.
  ASSERT_EQ(g_shown.size(), 2u);
  g_shown[1].on_closed(id_ok);
  EXPECT_TRUE(answered_first.get().first);
  ShownDialog{}.close();  // an empty handle is harmless
}

// The page-side command, called as a web view calls it. The product grants no page this
// command, so these tests grant it to the local origin's window "main".
class MessageCommand : public DialogApp {
 protected:
  // The command needs both parts: the facility registers it and the grant lets the window call it.
  void SetUp() override { start({"dialog:allow-message"}, true); }

  struct Answer {
    framework::CommandResult result;
    std::thread::id thread;
  };

  std::future<Answer> call(const nlohmann::json& args) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    // The body lambda borrows args, which may be a temporary of the caller, so the endpoint has to
    // read the body before it returns. The reply owns its share of the promise and may come at any
    // later time.
    loop->endpoint()(
        "plugin:dialog|message", {"main", "test://localhost"},
        [&]() -> Result<std::string> { return args.dump(); },
        [answered](framework::CommandResult r) {
          answered->set_value({std::move(r), std::this_thread::get_id()});
        });
    return future;
  }

  static Answer wait(std::future<Answer>& f) {
    // Guards against a hang only.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Reading the value uses up the future, so a test can wait for each call only once.
    return f.get();
  }
};

TEST_F(MessageCommand, ShowsTheDialogOwnedByTheCallerAndAnswersWithTheButtonsName) {
  auto answered = call({{"message", "Silinsin mi?"}, {"buttons", "OkCancel"}});
  // The call returns with the dialog still to come; the main thread is not held.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(loop->drain(), 1u);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].dialog.title, "Korvaset");
  EXPECT_EQ(g_shown[0].dialog.text, "Silinsin mi?");
  EXPECT_EQ(g_shown[0].dialog.buttons, ButtonSet::ok_cancel().buttons());
  // The page never names an owner. It is taken from the label of the calling window.
  EXPECT_EQ(g_shown[0].dialog.owner, "main");
  g_shown[0].on_closed(id_ok);
  const auto answer = wait(answered);
  EXPECT_TRUE(answer.result.ok);
  EXPECT_EQ(answer.result.value, "Ok");
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

// A dismissal is a successful call with the value "Cancel", not an error. With custom labels the
// page gets the label of the pressed button, but still "Cancel" when the dialog is dismissed.
TEST_F(MessageCommand, EachWayADialogEndsHasItsName) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json args;
    NativeResponse response;
    const char* answer;
  };
  const Case cases[] = {
      {"Cancel", {{"message", "x"}, {"buttons", "OkCancel"}}, id_cancel, "Cancel"},
      {"Escape", {{"message", "x"}, {"buttons", "OkCancel"}}, std::nullopt, "Cancel"},
      {"Yes", {{"message", "x"}, {"buttons", "YesNoCancel"}}, id_yes, "Yes"},
      {"No", {{"message", "x"}, {"buttons", "YesNo"}}, id_no, "No"},
      {"custom second",
       {{"message", "x"}, {"buttons", {"Sil", "Vazgeç"}}},
       id_custom_cancel,
       "Vazgeç"},
      {"custom dismissed",
       {{"message", "x"}, {"buttons", {"Sil", "Vazgeç"}}},
       std::nullopt,
       "Cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One app serves all rows, so the old recordings are dropped to make index 0 this row's
    // dialog.
    g_shown.clear();
    auto answered = call(c.args);
    loop->drain();
    ASSERT_EQ(g_shown.size(), 1u);
    g_shown[0].on_closed(c.response);
    const auto answer = wait(answered);
    EXPECT_TRUE(answer.result.ok);
    EXPECT_EQ(answer.result.value, c.answer);
  }
}

TEST_F(MessageCommand, BadArgumentsAnswerAtOnceAndShowNothing) {
  auto answered = call({{"message", "x"}, {"kind", "question"}});
  // Waited for before any drain, which shows that a refusal does not depend on the main loop
  // turning.
  const auto answer = wait(answered);
  EXPECT_FALSE(answer.result.ok);
  EXPECT_EQ(answer.result.value, "message: kind must be \"info\", \"warning\" or \"error\"");
  // Runs anything that was queued by mistake. Without it, the empty list below would prove
  // nothing.
  loop->drain();
  EXPECT_TRUE(g_shown.empty());
}

// The calling page's process ends while its question is open: the call is answered at once and
// the question goes with the page.
TEST_F(MessageCommand, APageThatEndsTakesItsQuestionWithIt) {
  framework::WindowSpec spec;
  // Must equal the label that call() gives as the caller, as that is how the ended page is matched
  // with its waiting call.
  spec.definition.label = "main";
  auto window = app->handle().create_window(std::move(spec));
  ASSERT_TRUE(window) << window.error().message;
  auto answered = call({{"message", "Silinsin mi?"}, {"buttons", "OkCancel"}});
  loop->drain();
  ASSERT_EQ(g_shown.size(), 1u);
  // create_window returns the general Window, while fire() belongs to the test loop's own kind, so
  // the cast relies on the app having been built on a ManualLoop.
  static_cast<testing_support::ManualWindow*>(*window)->fire(
      {framework::ContentEvent::Kind::ended, "", "crashed"});
  // Nobody has called on_closed, so this answer comes from the framework giving up the call, not
  // from the dialog.
  const auto answer = wait(answered);
  EXPECT_FALSE(answer.result.ok);
  EXPECT_EQ(answer.result.value, framework::abandoned_command_text);
  // The page's call is settled at once, but taking the native dialog away needs another turn of
  // the main queue.
  loop->drain();
  EXPECT_EQ(g_shown[0].closed_by_code, 1);
}

TEST_F(MessageCommand, ADialogThatCannotBeShownAnswersCancel) {
  g_fail_to_show = true;
  auto answered = call({{"message", "x"}, {"buttons", "YesNo"}});
  loop->drain();
  // A yes/no dialog has no Cancel button, so a page must expect this value from any set of
  // buttons.
  EXPECT_EQ(wait(answered).result.value, "Cancel");
}

}  // namespace
}  // namespace korvaset::dialog

namespace korvaset::framework {

// unit_tests links no backend; the tests above hand the builder their own loop.
std::unique_ptr<Platform> make_platform() {
  return nullptr;
}

}  // namespace korvaset::framework
