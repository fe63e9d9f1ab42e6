// Windows side of the health report: the channel is a path the guard listens on ("path:<p>",
// a named pipe such as \\.\pipe\…), so it does not depend on the installer passing handles on
// to the program it starts, only on the environment.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "base/system_win32.hpp"
#include "updater/health_report.hpp"
#include "updater/health_watch.hpp"

namespace korvaset::updater {

namespace {

bool write_all(HANDLE h, const std::string& text) {
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

class PipeReport final : public HealthReport {
 public:
  explicit PipeReport(win32::UniqueHandle h) : h_(std::move(h)) {}
  void painted() override {
    std::lock_guard lock(mutex_);
    if (!h_) return;
    (void)write_all(h_.get(), painted_message());
    h_.reset();
  }

 private:
  std::mutex mutex_;
  win32::UniqueHandle h_;
};

}  // namespace

std::unique_ptr<HealthReport> open_health_report() {
  const std::wstring name = win32::to_wide(kHealthEnvironment);
  DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return nullptr;
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  value.resize(size);
  SetEnvironmentVariableW(name.c_str(), nullptr);
  const auto channel = parse_health_channel(win32::from_wide(value));
  if (!channel || channel->kind != HealthChannel::Kind::path) return nullptr;
  win32::UniqueHandle h(CreateFileW(win32::to_wide(channel->path).c_str(), GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return nullptr;
  if (!write_all(h.get(), started_message(GetCurrentProcessId()))) return nullptr;
  return std::make_unique<PipeReport>(std::move(h));
}

}  // namespace korvaset::updater
