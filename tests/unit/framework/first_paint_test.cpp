// Background work that waits for the first window's first page: it must not start before the
// page is shown, must not hang when the page never comes, and must not wait at all where the
// backend cannot tell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/app.hpp"

namespace korvaset::framework {
namespace {

using namespace std::chrono_literals;

class StillWindow final : public Window {
 public:
  const std::string& label() const override { return label_; }
  Result<void> unminimize() override { return {}; }
  Result<void> set_focus() override { return {}; }
  void hide() override {}
  std::string title() const override { return {}; }
  Size inner_size() const override { return {}; }
  double scale_factor() const override { return 1; }
  bool is_maximized() const override { return false; }
  Result<void> load_page(const std::string&) override { return {}; }
  void end_content() override {}

 private:
  std::string label_ = "main";
};

// The test thread is the main thread; the window's first paint and its closing are fired by
// the test.
class PaintingPlatform final : public Platform {
 public:
  explicit PaintingPlatform(bool reports) : reports_(reports) {}
  Result<void> create_event_loop() override { return {}; }
  std::string local_origin() const override { return "korvaset://localhost"; }
  RuntimeInfo check_runtime() override { return {true, "1"}; }
  void show_runtime_missing_dialog(const RuntimeMissingNotice&) override {}
  void set_local_scheme_handler(LocalSchemeHandler) override {}
  void set_command_endpoint(CommandEndpoint) override {}
  Result<std::unique_ptr<Window>> create_window(WindowSpec spec,
                                                std::function<void()> closed) override {
    if (refuse) return fail("no window");
    painted = std::move(spec.on_first_paint);
    on_closed = std::move(closed);
    return std::unique_ptr<Window>(new StillWindow);
  }
  void run(std::function<void()> ready) override { ready(); }
  void quit() override {}
  bool reports_first_paint() const override { return reports_; }
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  bool refuse = false;
  std::function<void()> painted;
  std::function<void()> on_closed;

 private:
  bool reports_;
  std::thread::id main_ = std::this_thread::get_id();
};

struct Started {
  App app;
  AppHandle handle;
  PaintingPlatform* platform;
};

Started start(bool reports, bool refuse_window = false) {
  auto platform = std::make_unique<PaintingPlatform>(reports);
  PaintingPlatform* raw = platform.get();
  raw->refuse = refuse_window;
  Builder b(std::move(platform));
  auto config = config::build_app_config();
  EXPECT_TRUE(config);
  auto app = b.build(std::move(*config));
  EXPECT_TRUE(app);
  AppHandle h = app->handle();
  WindowSpec spec;
  spec.definition = h.config().windows.front();
  EXPECT_EQ(h.create_window(std::move(spec)).has_value(), !refuse_window);
  return {std::move(*app), h, raw};
}

// Waits on a worker, as the update check does; true when the wait ended within `within`.
bool worker_wait_ends(const AppHandle& h, std::chrono::milliseconds limit,
                      const std::function<void()>& meanwhile, std::chrono::milliseconds within) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    h.wait_for_first_paint(limit);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  const bool early = done;
  meanwhile();
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool ended = done;
  worker.join();
  return !early && ended;
}

TEST(FirstPaint, WorkerWaitsUntilTheWindowHasShownItsPage) {
  auto s = start(true);
  ASSERT_TRUE(s.platform->painted);
  EXPECT_TRUE(worker_wait_ends(
      s.handle, 60s, [&] { s.platform->painted(); }, 10s));
  // Once shown, later waits return at once.
  const auto t0 = std::chrono::steady_clock::now();
  s.handle.wait_for_first_paint(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(FirstPaint, ClosingTheWindowEndsTheWait) {
  auto s = start(true);
  EXPECT_TRUE(worker_wait_ends(
      s.handle, 60s, [&] { s.platform->on_closed(); }, 10s));
}

TEST(FirstPaint, APageThatNeverShowsHoldsTheWorkerNoLongerThanTheLimit) {
  auto s = start(true);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread worker([&] { s.handle.wait_for_first_paint(300ms); });
  worker.join();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
}

TEST(FirstPaint, NoWaitWhereTheBackendCannotTellOrNoWindowCameOrOnTheMainThread) {
  auto cannot_tell = start(false);
  auto refused = start(true, /*refuse_window=*/true);
  auto showing = start(true);
  for (const AppHandle* h : {&cannot_tell.handle, &refused.handle}) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread worker([&] { h->wait_for_first_paint(60s); });
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  // The main thread is the one that paints: it must never block on itself.
  const auto t0 = std::chrono::steady_clock::now();
  showing.handle.wait_for_first_paint(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace korvaset::framework
