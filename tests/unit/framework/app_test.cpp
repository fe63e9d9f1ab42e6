/*
 * Tests how an app is built, run and cleaned up, using a fake platform that writes its steps into
 * a shared Record. Most tests then compare that log, so the order of steps is checked as well as
 * their presence. The fake is synchronous: posted tasks run inline, and run() calls the ready
 * hook, plays the user closing the window and returns. The last test drives commands and page
 * events directly through the callbacks the framework gave the fake.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "config/permission_catalogue.hpp"
#include "webview_env/runtime.hpp"

namespace korvaset::framework {
namespace {

// The fakes and the lambdas hold this by reference, so each test declares it first, which makes it
// outlive the app. runtime_present is an input and has to be set before build(), where the runtime
// is checked.
struct Record {
  std::vector<std::string> events;
  bool runtime_present = true;
  int missing_dialogs = 0;
  std::string missing_title;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(std::string label, Record& r) : label_(std::move(label)), record_(r) {}
  const std::string& label() const override { return label_; }
  Result<void> unminimize() override { return {}; }
  Result<void> set_focus() override { return {}; }
  void hide() override { record_.events.push_back("hide " + label_); }
  std::string title() const override { return "t"; }
  Size inner_size() const override { return {}; }
  double scale_factor() const override { return 1; }
  bool is_maximized() const override { return false; }
  Result<void> load_page(const std::string& address) override {
    record_.events.push_back("load " + address);
    return {};
  }
  void end_content() override {}

 private:
  std::string label_;
  Record& record_;
};

// Runs posted tasks inline on the test thread, which plays the main thread.
class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(Record& r) : record_(r) {}
  Result<void> create_event_loop() override {
    record_.events.push_back("loop");
    return {};
  }
  std::string local_origin() const override { return "korvaset://localhost"; }
  RuntimeInfo check_runtime() override {
    record_.events.push_back("runtime check");
    return {record_.runtime_present, "1"};
  }
  void show_runtime_missing_dialog(const RuntimeMissingNotice& notice) override {
    ++record_.missing_dialogs;
    record_.missing_title = notice.title;
  }
  void set_local_scheme_handler(LocalSchemeHandler) override {}
  void set_command_endpoint(CommandEndpoint e) override { endpoint = std::move(e); }
  Result<std::unique_ptr<Window>> create_window(WindowSpec spec,
                                                std::function<void()> closed) override {
    record_.events.push_back("window " + spec.definition.label);
    // Only the callback of the newest window is kept, which is enough for the tests that call
    // run(), as they open one window at most.
    on_closed = std::move(closed);
    on_content[spec.definition.label] = spec.on_content;
    return std::unique_ptr<Window>(new FakeWindow(spec.definition.label, record_));
  }
  void run(std::function<void()> ready) override {
    record_.events.push_back("run");
    ready();
    // The callback is empty when no window was created, as in the failing setup hook test, and
    // calling an empty std::function would throw.
    if (!quit_called && on_closed) on_closed();  // the user closes the last window
  }
  void quit() override { quit_called = true; }
  // Running the task inline means its effects are visible as soon as the call that posted it
  // returns, so these tests need no draining.
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }

  CommandEndpoint endpoint;
  std::function<void()> on_closed;
  std::map<std::string, ContentHandler> on_content;  // as the framework handed it to the window
  bool quit_called = false;

 private:
  Record& record_;
};

config::AppConfig test_config() {
  auto c = config::build_app_config();
  // ASSERT cannot be used in a function that returns a value, so a failure is only recorded here.
  EXPECT_TRUE(c);
  return *c;
}

Facility facility(const char* id, Record& r, bool fails = false) {
  Facility f;
  f.id = id;
  f.setup = [id, &r, fails](AppHandle&) -> Result<void> {
    // Logged before the failure is returned, so a facility that fails still appears in the log.
    r.events.push_back(std::string("setup ") + id);
    if (fails) return fail("no luck");
    return {};
  };
  return f;
}

TEST(Builder, CreatesTheLoopChecksTheRuntimeThenSetsUpFacilitiesInOrder) {
  Record r;
  Builder b(std::make_unique<FakePlatform>(r));
  b.facility(facility("single-instance", r)).facility(facility("opener", r));
  b.facility(facility("dialog", r)).facility(facility("updater", r));
  ASSERT_TRUE(b.build(test_config()));
  // The whole log is compared, so this also shows that building opens no window and does not start
  // the loop.
  EXPECT_EQ(r.events, (std::vector<std::string>{"loop", "runtime check", "setup single-instance",
                                                "setup opener", "setup dialog", "setup updater"}));
}

TEST(Builder, AFailingFacilityStopsTheBuild) {
  Record r;
  Builder b(std::make_unique<FakePlatform>(r));
  b.facility(facility("single-instance", r)).facility(facility("opener", r, true));
  b.facility(facility("dialog", r));
  auto app = b.build(test_config());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message, "facility opener failed to set up: no luck");
  // The failing facility is the last entry: "dialog", registered after it, was never set up.
  EXPECT_EQ(r.events.back(), "setup opener");
}

TEST(App, SetupHookRunsOnceOnReadyAndClosingTheLastWindowEndsTheLoop) {
  Record r;
  int hooks = 0;
  Builder b(std::make_unique<FakePlatform>(r));
  b.setup([&](AppHandle& app) -> Result<void> {
    ++hooks;
    WindowSpec spec;
    // The first configured window is labelled "main", which the lookup below relies on.
    spec.definition = app.config().windows.front();
    auto w = app.create_window(spec);
    if (!w) return std::unexpected(w.error());
    EXPECT_EQ(app.window("main"), *w);
    // The release is only registered here. It is logged when the app cleans up on its way out.
    app.resources().add("lock", [&] { r.events.push_back("release lock"); });
    return {};
  });
  auto app = b.build(test_config());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->run());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(app->handle().window("main"), nullptr);  // gone with the close
  EXPECT_EQ(r.events.back(), "release lock");        // the pre-exit cleanup ran
}

TEST(App, SetupHookErrorIsReturnedByRun) {
  Record r;
  Builder b(std::make_unique<FakePlatform>(r));
  b.setup([](AppHandle&) -> Result<void> { return fail("window refused"); });
  auto app = b.build(test_config());
  // The build succeeds because the hook is merely stored at this stage. Its error can surface only
  // once run() reaches ready.
  ASSERT_TRUE(app);
  auto result = app->run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "window refused");
}

TEST(App, MissingRuntimeShowsTheDialogAndFailsWindowCreation) {
  Record r;
  r.runtime_present = false;
  Builder b(std::make_unique<FakePlatform>(r));
  b.runtime_missing_notice(webview_env::runtime_missing_notice());
  auto app = b.build(test_config());
  // A missing runtime does not fail the build. The failure comes with the first attempt to create
  // a window.
  ASSERT_TRUE(app);
  WindowSpec spec;
  spec.definition = app->handle().config().windows.front();
  auto w = app->handle().create_window(spec);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, webview_env::runtime_missing_error);
  EXPECT_EQ(r.missing_dialogs, 1);
  EXPECT_EQ(r.missing_title, webview_env::runtime_missing_title);
  // The framework refused before it asked the platform for a window, so no creation was logged.
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "window main"), 0);
}

TEST(App, CleanupHidesWindowsThenReleasesResourcesInReverseOnce) {
  Record r;
  Builder b(std::make_unique<FakePlatform>(r));
  auto app = b.build(test_config());
  ASSERT_TRUE(app);
  AppHandle h = app->handle();
  WindowSpec spec;
  spec.definition = h.config().windows.front();
  ASSERT_TRUE(h.create_window(spec));
  h.resources().add("first", [&] { r.events.push_back("release first"); });
  h.resources().add("second", [&] { r.events.push_back("release second"); });
  // Drops the entries from building and from creating the window, leaving only what cleanup does.
  r.events.clear();
  h.cleanup_before_exit();
  h.cleanup_before_exit();
  // Hiding is repeated by the second call because the window is still registered. The resources
  // are gone after the first, so each is released once, the last added going first.
  EXPECT_EQ(r.events, (std::vector<std::string>{"hide main", "release second", "release first",
                                                "hide main"}));
}

// A page whose process ends can receive no answer: the calls it left waiting are answered now and
// what their handlers opened for it is taken back, before the shell hears of the end. Calls of
// other windows, answered calls and the other kinds of event are left alone.
TEST(App, AnEndedPageLeavesNoCallWaiting) {
  Record r;
  auto platform = std::make_unique<FakePlatform>(r);
  // Ownership moves to the builder on the next line, so this pointer is taken first. It stays
  // usable for as long as the app lives.
  FakePlatform* fake = platform.get();
  Builder b(std::move(platform));
  std::vector<CommandReply> held;  // the handler answers only when the test says
  Facility waiting;
  waiting.id = "wait";
  waiting.commands["hold"] = [&](AppHandle&, const CommandCaller& caller, const nlohmann::json&,
                                 CommandReply reply) {
    // The hook is set before the reply is moved into the list. The label is copied into it because
    // the caller is only a reference and the hook runs much later.
    reply.on_abandon(
        [&r, label = caller.window_label] { r.events.push_back("taken back " + label); });
    held.push_back(std::move(reply));
  };
  b.facility(waiting);
  auto config = test_config();
  // A command must be in the catalogue and granted to the calling window, so a "wait" namespace is
  // added to a copy of the catalogue and its permission is given to both windows.
  config.permission_set = *config::resolve_permissions(
      [] {
        auto catalogue = config::permission_catalogue();
        config::CatalogueNamespace ns;
        ns.key = "wait";
        ns.command_namespace = "wait";
        ns.permissions.emplace("allow-hold",
                               config::Permission{"allow-hold", {"hold"}, {}, {}, {}});
        catalogue.emplace("wait", std::move(ns));
        return catalogue;
      }(),
      {config::Grant{"wait:allow-hold", {"main", "second"}}});
  auto app = b.build(std::move(config));
  ASSERT_TRUE(app);
  AppHandle h = app->handle();
  std::vector<std::string> seen;  // what the shell's own handler heard, in order
  for (const char* label : {"main", "second"}) {
    WindowSpec spec;
    spec.definition = h.config().windows.front();
    spec.definition.label = label;
    spec.on_content = [&seen, &r](Window& w, const ContentEvent& e) {
      // Recording the log's length shows the order: the number tells how many take-back hooks had
      // already run when the shell was told.
      seen.push_back(w.label() + " " + std::to_string(static_cast<int>(e.kind)) + " after " +
                     std::to_string(r.events.size()));
    };
    ASSERT_TRUE(h.create_window(spec));
  }
  // The size is fixed up front, one slot for each call, and an untouched slot keeps a null value
  // with ok false. That is how a waiting call is told from an abandoned one, which is also not ok
  // but carries a text.
  std::vector<CommandResult> answers(4);
  auto call = [&](const char* window, int slot) {
    fake->endpoint(
        "plugin:wait|hold", {window, "korvaset://localhost"},
        [] { return Result<std::string>("{}"); },
        [&answers, slot](CommandResult result) { answers[slot] = std::move(result); });
  };
  call("main", 0);
  call("main", 1);
  call("second", 2);
  call("main", 3);
  ASSERT_EQ(held.size(), 4u);
  // Slot 1 is answered before the page ends. Of the three calls from "main", only slots 0 and 3
  // are then left to be taken back.
  held[1](nlohmann::json("answered"));
  r.events.clear();

  auto fire = [&](const char* label, ContentEvent::Kind kind) {
    // Calls the handler that the framework gave the platform, not the shell's own. The framework
    // settles the calls there and passes the event on.
    fake->on_content.at(label)(*h.window(label), ContentEvent{kind, "", ""});
  };
  fire("main", ContentEvent::Kind::unresponsive);
  fire("main", ContentEvent::Kind::helper_ended);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(answers[0].ok || answers[0].value.is_string());

  fire("main", ContentEvent::Kind::ended);
  EXPECT_EQ(r.events, (std::vector<std::string>{"taken back main", "taken back main"}));
  EXPECT_EQ(answers[0].value, abandoned_command_text);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[1].value, "answered");
  EXPECT_EQ(answers[3].value, abandoned_command_text);
  EXPECT_TRUE(answers[2].value.is_null()) << "another window's call was answered";
  // The shell heard of the end after the calls were settled, and of every event.
  EXPECT_EQ(seen.back(), "main 0 after 2");
  // One entry for each of the three events fired at "main" so far, including the two that settled
  // nothing.
  EXPECT_EQ(seen.size(), 3u);

  // A late answer of the handler changes nothing; a hook set now runs at once.
  held[0](nlohmann::json("late"));
  EXPECT_EQ(answers[0].value, abandoned_command_text);
  held[0].on_abandon([&r] { r.events.push_back("late hook"); });
  EXPECT_EQ(r.events.back(), "late hook");

  // The engine's end settles the other window's call as well; nothing is settled twice.
  fire("second", ContentEvent::Kind::engine_ended);
  EXPECT_EQ(answers[2].value, abandoned_command_text);
  fire("main", ContentEvent::Kind::ended);
  // Still the two from the first end: a second end of the same page finds no waiting call and runs
  // no hook again.
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "taken back main"), 2);
}

}  // namespace
}  // namespace korvaset::framework
