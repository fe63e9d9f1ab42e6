#include "dialog/show.hpp"

#include <atomic>
#include <utility>

#include "dialog/native.hpp"

namespace korvaset::dialog {

// The closer lives on the main thread, where the dialog is shown; a close asked for before that
// keeps the dialog from showing at all.
struct ShownDialog::State {
  explicit State(framework::AppHandle a) : app(std::move(a)) {}
  framework::AppHandle app;
  NativeCloser closer;  // main thread only
  std::atomic<bool> close_asked{false};
};

void ShownDialog::close() const {
  if (!state_) return;
  state_->close_asked = true;
  state_->app.post_to_main([state = state_] {
    if (auto closer = std::exchange(state->closer, nullptr)) closer();
  });
}

ShownDialog show_for_result(const framework::AppHandle& app, MessageRequest request,
                            ResultCallback on_result) {
  NativeDialog native{caption(request, app.config().product_name), std::move(request.text),
                      request.kind, request.buttons.buttons(), std::move(request.owner)};
  auto on_closed = [app, set = std::move(request.buttons),
                    on_result = std::move(on_result)](NativeResponse response) {
    if (!on_result) return;
    // The platform reports on its own UI thread; a callback that waits for the next step of
    // the caller's work must never hold that thread.
    app.spawn_dedicated([on_result, result = result_of(set, response)] { on_result(result); });
  };
  ShownDialog shown;
  shown.state_ = std::make_shared<ShownDialog::State>(app);
  app.post_to_main([native = std::move(native), on_closed = std::move(on_closed),
                    state = shown.state_]() mutable {
    if (state->close_asked) return on_closed(std::nullopt);
    state->closer = show_native(std::move(native), std::move(on_closed));
  });
  return shown;
}

ShownDialog show(const framework::AppHandle& app, MessageRequest request,
                 AnswerCallback on_answer) {
  ResultCallback on_result;
  if (on_answer)
    on_result = [set = request.buttons, on_answer = std::move(on_answer)](DialogResult result) {
      on_answer(answer(set, result));
    };
  return show_for_result(app, std::move(request), std::move(on_result));
}

}  // namespace korvaset::dialog
