// A channel with room for one value between two threads: one side puts a value in (or goes away
// without one), the other waits for it. A sender dropped without sending closes the channel.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvaset::base {

namespace detail {

template <class T>
struct SlotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class SlotSender;
template <class T>
class SlotReceiver;
template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> one_slot_channel();

template <class T>
class SlotSender {
 public:
  SlotSender(SlotSender&& other) noexcept = default;
  SlotSender& operator=(SlotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;
  ~SlotSender() { close(); }

  // Puts `value` into the slot without waiting. False when the slot already holds a value or
  // nobody is left to receive it; the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->value || state_->receiver_gone) return false;
    state_->value.emplace(std::move(value));
    state_->changed.notify_all();
    return true;
  }

 private:
  friend std::pair<SlotSender<T>, SlotReceiver<T>> one_slot_channel<T>();
  explicit SlotSender(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
class SlotReceiver {
 public:
  SlotReceiver(SlotReceiver&& other) noexcept = default;
  SlotReceiver& operator=(SlotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SlotReceiver(const SlotReceiver&) = delete;
  SlotReceiver& operator=(const SlotReceiver&) = delete;
  ~SlotReceiver() { close(); }

  // Waits until a value is in the slot and takes it, or until the sender is gone without one
  // (nullopt). A value sent before the sender went away is still delivered.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<SlotSender<T>, SlotReceiver<T>> one_slot_channel<T>();
  explicit SlotReceiver(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<detail::SlotState<T>> state_;
};

// A fresh channel: its sending and its receiving end, each movable to another thread.
template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> one_slot_channel() {
  auto state = std::make_shared<detail::SlotState<T>>();
  return {SlotSender<T>(state), SlotReceiver<T>(state)};
}

}  // namespace korvaset::base
