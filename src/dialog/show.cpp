#include "dialog/show.hpp"

#include <utility>

#include "dialog/native.hpp"

namespace korvaset::dialog {

void show(const framework::AppHandle& app, MessageRequest request, AnswerCallback on_answer) {
  NativeDialog native{caption(request, app.config().product_name), std::move(request.text),
                      request.kind, request.buttons.buttons(), std::move(request.owner)};
  auto on_closed = [app, set = std::move(request.buttons),
                    on_answer = std::move(on_answer)](NativeResponse response) {
    if (!on_answer) return;
    const bool yes = answer(set, result_of(set, response));
    // The platform reports on its own UI thread; a callback that waits for the next step of
    // the caller's work must never hold that thread.
    app.spawn_dedicated([on_answer, yes] { on_answer(yes); });
  };
  app.post_to_main([native = std::move(native), on_closed = std::move(on_closed)]() mutable {
    show_native(std::move(native), std::move(on_closed));
  });
}

}  // namespace korvaset::dialog
