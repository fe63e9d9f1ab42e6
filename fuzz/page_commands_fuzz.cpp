// Page-to-shell commands as the web view hands them over, through the permission test to the
// handlers of the framework, the opener and the dialog facility. Input: the command identifier,
// the caller's origin and window label on one line each, then the body. Every call is answered
// exactly once, and only an allowed one ever reads its body.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "../tests/unit/support/manual_loop.hpp"
#include "dialog/facility.hpp"
#include "dialog/native.hpp"
#include "fuzz_support.hpp"
#include "opener/facility.hpp"
#include "opener/open_url.hpp"

using namespace korvaset;

// Stand-ins for the platform: a dialog the "user" cancels at once, and no backend of our own.
korvaset::dialog::NativeCloser korvaset::dialog::show_native(
    NativeDialog, std::function<void(NativeResponse)> on_closed) {
  on_closed(std::nullopt);
  return [] {};
}
std::unique_ptr<framework::Platform> korvaset::framework::make_platform() {
  return nullptr;
}

namespace {

testing_support::ManualLoopApp& app() {
  static testing_support::ManualLoopApp* built = [] {
    framework::Facility opener;
    opener.id = opener::facility_id;
    opener.setup = [](framework::AppHandle& handle) { return opener::prepare_open_url(handle); };
    opener.commands[opener::open_url_command_name] = opener::open_url_command(
        [](const std::string&, const std::optional<std::string>&) -> Result<void> { return {}; });
    auto made = testing_support::build_on_manual_loop(
        {"core:default", "opener:default", "dialog:default"}, {opener, dialog::facility()});
    FUZZ_CHECK(made.has_value());
    return new testing_support::ManualLoopApp(std::move(*made));
  }();
  return *built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& a = app();
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\n', 4);
  if (parts.size() < 4) return 0;
  const std::string command(parts[0]);
  framework::CommandCaller caller{std::string(parts[2]), std::string(parts[1])};
  const std::string body(parts[3]);

  // Shared with the answer, which may come from a worker thread.
  struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  auto answers = std::make_shared<Answers>();
  bool body_read = false;
  a.loop->endpoint()(
      command, caller,
      [&]() -> Result<std::string> {
        body_read = true;
        return body;
      },
      [answers](framework::CommandResult) {
        std::lock_guard lock(answers->mutex);
        ++answers->count;
        answers->cv.notify_all();
      });
  // Handlers may answer from a worker or through the main loop; turn the loop until they do.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    a.loop->drain();
    std::unique_lock lock(answers->mutex);
    if (answers->cv.wait_for(lock, std::chrono::milliseconds(1),
                             [&] { return answers->count > 0; })) {
      break;
    }
    FUZZ_CHECK(std::chrono::steady_clock::now() < give_up);
  }
  if (body_read) {
    const bool local = caller.origin == a.app.handle().local_origin();
    FUZZ_CHECK(a.app.handle().config().permission_set.allows(
        command, {caller.window_label, local, *caller.origin}));
  }
  // A second answer would be a second call of the page's callback.
  a.loop->drain();
  std::lock_guard lock(answers->mutex);
  FUZZ_CHECK(answers->count == 1);
  return 0;
}
