// Windows side of the health report: the channel is a path the guard listens on ("path:<p>",
// a named pipe such as \\.\pipe\…), so it does not depend on the installer passing handles on
// to the program it starts; it comes in the environment, or else from the file the guard left.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/system_win32.hpp"
#include "config/identity.hpp"
#include "updater/health_report.hpp"
#include "updater/health_watch.hpp"
#include "updater/update_state.hpp"
#include "webview_env/environment.hpp"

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

// The channel the guard also named in this user's file, for a start that did not get its
// environment (Windows Installer starts the program from its service). Taken away as it is
// read: one start reports. nullopt when there is none, which is every ordinary start.
std::optional<std::string> claim_channel_file() {
  const auto folders = webview_env::user_folders();
  if (!folders) return std::nullopt;
  const std::filesystem::path file =
      update_state_file(folders->local_data, config::identity::identifier).parent_path() /
      kHealthChannelFileName;
  auto text = native_update_state_files().read(file);
  if (!text) return std::nullopt;
  DeleteFileW(file.c_str());
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

std::optional<std::string> channel_value() {
  const std::wstring name = win32::to_wide(kHealthEnvironment);
  DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return claim_channel_file();
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  value.resize(size);
  SetEnvironmentVariableW(name.c_str(), nullptr);
  return win32::from_wide(value);
}

}  // namespace

std::unique_ptr<HealthReport> open_health_report() {
  const auto value = channel_value();
  if (!value) return nullptr;
  const auto channel = parse_health_channel(*value);
  if (!channel || channel->kind != HealthChannel::Kind::path) return nullptr;
  win32::UniqueHandle h(CreateFileW(win32::to_wide(channel->path).c_str(), GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return nullptr;
  if (!write_all(h.get(), started_message(GetCurrentProcessId()))) return nullptr;
  return std::make_unique<PipeReport>(std::move(h));
}

}  // namespace korvaset::updater
