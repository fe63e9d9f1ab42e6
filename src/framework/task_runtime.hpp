// The background task runtime: a small pool of worker threads created on first use, plus
// dedicated threads for tasks that may wait a long time (so they never starve the pool).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvaset::framework {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers = 0);  // 0: one per core, at least 2
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a pool worker; tasks must not block for long.
  void spawn(std::function<void()> task);
  // Runs `task` on a detached thread of its own; it ends with the process at the latest.
  static void spawn_dedicated(std::function<void()> task);

 private:
  void start_locked();
  void work();

  unsigned wanted_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace korvaset::framework
