// Windows side of run_on_thread_with_stack: the stack size is the thread's committed reserve.
#include <windows.h>

#include "base/system_win32.hpp"
#include "framework/app.hpp"

namespace korvaset::framework {

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  auto entry = [](void* arg) -> DWORD {
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
  };
  // STACK_SIZE_PARAM_IS_A_RESERVATION: otherwise the size is only the initial commit and the
  // reserve stays at the executable's default (1 MiB), far below what was asked for.
  win32::UniqueHandle thread(
      CreateThread(nullptr, stack_bytes, entry, &fn, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) return fail("CreateThread failed: " + win32::system_message(GetLastError()));
  WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace korvaset::framework
