// Showing a message dialog from any thread: the request hops to the main thread, the native
// dialog opens there without blocking anything, and the answer comes back on a thread of its own.
#pragma once

#include <functional>
#include <memory>

#include "dialog/message.hpp"
#include "framework/app.hpp"

namespace korvaset::dialog {

using AnswerCallback = std::function<void(bool)>;

// A dialog as the code that asked for it holds it: close() takes it away as if the user had
// dismissed it (its callback then gets Cancel, or false). Callable from any thread, any number
// of times; does nothing once the dialog has closed. Dropping the handle leaves the dialog open.
class ShownDialog {
 public:
  ShownDialog() = default;
  void close() const;

 private:
  friend ShownDialog show_for_result(const framework::AppHandle&, MessageRequest,
                                     std::function<void(DialogResult)>);
  struct State;
  std::shared_ptr<State> state_;
};

// Returns at once, from any thread. Once the user has closed the dialog, `on_answer` (may be
// empty) runs on a new thread of its own, never the main thread, so it may block or post back
// to the main thread freely. A dialog that cannot be shown answers false.
ShownDialog show(const framework::AppHandle& app, MessageRequest request, AnswerCallback on_answer);

// The same, reporting which button was pressed rather than the yes/no answer.
using ResultCallback = std::function<void(DialogResult)>;
ShownDialog show_for_result(const framework::AppHandle& app, MessageRequest request,
                            ResultCallback on_result);

}  // namespace korvaset::dialog
