// POSIX side of run_on_thread_with_stack: std::thread cannot choose its stack size.
#include <pthread.h>

#include "framework/app.hpp"

namespace korvaset::framework {

// Blocks the caller until `fn` has returned; an error result means `fn` never ran.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("pthread_attr_init failed");
  // Destroys the attributes on every return below, early failures included.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) return fail("bad stack size");
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer pthread_create takes.
  auto entry = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, entry, &fn) != 0) return fail("pthread_create failed");
  // The thread uses `fn` through a pointer into this frame, so returning before the join would
  // leave it dangling.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace korvaset::framework
