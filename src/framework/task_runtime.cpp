/*
 * Runs queued tasks on a pool of workers that share one mutex-guarded queue. The first spawn
 * starts the threads. The destructor lets them drain the queue, then joins them.
 */
#include "framework/task_runtime.hpp"

#include <algorithm>

namespace korvaset::framework {

TaskRuntime::TaskRuntime(unsigned workers)
    : wanted_(workers ? workers : std::max(2u, std::thread::hardware_concurrency())) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskRuntime::start_locked() {
  while (threads_.size() < wanted_) threads_.emplace_back([this] { work(); });
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    start_locked();
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskRuntime::spawn_dedicated(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

void TaskRuntime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue gets past the wait only when stopping, so tasks queued before shutdown
      // still run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so a task may itself call spawn.
    task();
  }
}

}  // namespace korvaset::framework
