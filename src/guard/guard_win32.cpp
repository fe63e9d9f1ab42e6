// Windows side of the update guard. The guard starts the installer itself, so the new version is
// its grandchild at best (the installer starts it and may end first): the program says who it
// is over a named pipe that the guard creates and names in KORVASET_UPDATE_HEALTH=path:<pipe>,
// which the installer passes on in the environment of the program it restarts. The guard then
// watches that process by its id. The previous version comes back from the copy the installer
// kept in <install>\update\previous, switched in with one rename, as the installer itself does.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <shellapi.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/system_win32.hpp"
#include "config/identity.hpp"
#include "guard/guard.hpp"
#include "guard/guard_win32.hpp"
#include "updater/install.hpp"
#include "updater/installer_command.hpp"

namespace korvaset::guard {

namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\korvaset-update-health-";
constexpr std::size_t kPipeRandomLength = 24;
// The failed program has just ended; the system may hold its file a moment longer.
constexpr auto kReplaceRetryFor = std::chrono::seconds(10);
constexpr auto kReplaceRetryStep = std::chrono::milliseconds(100);
constexpr DWORD kStopWaitMs = 10000;
constexpr DWORD kInstallerFinishMs = 30000;
constexpr std::wstring_view kUninstallFolder =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string last_error_text() {
  return win32::system_message(GetLastError());
}

Result<void> fail_system(const std::string& what) {
  return fail(what + ": " + last_error_text());
}

// The installer, the pipe, the program once it has said who it is, and what it said.
struct Watched {
  win32::UniqueHandle installer;
  bool installer_ended = false;

  win32::UniqueHandle pipe;
  win32::UniqueHandle pipe_event;
  OVERLAPPED overlapped{};
  enum class Pipe { closed, connecting, reading } pipe_state = Pipe::closed;
  bool connected_early = false;  // the client came between creation and the connect call
  char buffer[512];
  updater::HealthLines lines;
  // Where the channel is also named for a program that does not get the guard's environment:
  // Windows Installer starts the program from its own service, not from the msiexec the guard
  // started. Empty when it is not (or no longer) there.
  fs::path channel_file;

  win32::UniqueHandle program;
  bool program_ended = false;
  // It said "started" but was gone before it could be opened: its end is known once its end of
  // the pipe closes, after whatever it wrote before.
  bool program_lost = false;

  std::deque<updater::HealthEvent> heard;

  ~Watched() {
    withdraw_channel_file();
    if (pipe && pipe_state != Pipe::closed) {
      CancelIo(pipe.get());
      DWORD ignored = 0;
      GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
    }
  }

  void close_pipe() {
    pipe_state = Pipe::closed;
    if (program_lost && !program_ended) {
      program_ended = true;
      updater::HealthEvent e{updater::HealthEvent::Kind::program_ended};
      e.code = -1;
      heard.push_back(e);
    }
  }

  // Issues the next read; its completion (now or later) sets pipe_event.
  void read_next() {
    ResetEvent(pipe_event.get());
    overlapped = OVERLAPPED{};
    overlapped.hEvent = pipe_event.get();
    if (!ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      close_pipe();
      return;
    }
    pipe_state = Pipe::reading;
  }

  void heard_event(const updater::HealthEvent& e) {
    if (e.kind == updater::HealthEvent::Kind::started && !program && !program_lost) {
      // The id comes from whoever connected first; it is this user's own session and the
      // pipe's name is random, so at worst a process of the same user is watched.
      program.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                FALSE, static_cast<DWORD>(e.pid)));
      if (!program) program_lost = true;
    }
    heard.push_back(e);
  }

  // The channel's name for a program started without this guard's environment; once a program
  // has connected (or the watch is over) nobody else may take it.
  void withdraw_channel_file() {
    if (!channel_file.empty()) DeleteFileW(channel_file.c_str());
    channel_file.clear();
  }

  // The pipe's operation has completed: a client connected, or data (or its end) arrived.
  void on_pipe() {
    DWORD got = 0;
    if (pipe_state == Pipe::connecting) {
      withdraw_channel_file();
      if (!connected_early && !GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE)) {
        return close_pipe();
      }
      return read_next();
    }
    const bool ok = GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE);
    if (!ok && GetLastError() != ERROR_MORE_DATA) return close_pipe();  // the client is gone
    for (const auto& e : lines.feed(std::string_view(buffer, got))) heard_event(e);
    read_next();
  }

  updater::HealthEvent ended_event(HANDLE process, updater::HealthEvent::Kind kind) {
    DWORD code = 0;
    updater::HealthEvent e{kind};
    if (GetExitCodeProcess(process, &code)) {
      e.code = static_cast<int>(code);
      e.normal = code == 0;
    } else {
      e.code = -1;
    }
    return e;
  }
};

Result<void> listen(Watched& w, const std::wstring& name) {
  w.pipe.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      sizeof w.buffer, 0, nullptr));
  if (w.pipe.get() == INVALID_HANDLE_VALUE) {
    w.pipe.release();
    return fail_system("cannot create the health channel");
  }
  w.pipe_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!w.pipe_event) return fail_system("cannot create the health channel's event");
  w.overlapped.hEvent = w.pipe_event.get();
  w.pipe_state = Watched::Pipe::connecting;
  if (!ConnectNamedPipe(w.pipe.get(), &w.overlapped)) {
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_CONNECTED) {
      w.connected_early = true;
      SetEvent(w.pipe_event.get());
    } else if (err != ERROR_IO_PENDING) {
      w.pipe_state = Watched::Pipe::closed;
      return fail("cannot listen on the health channel: " + win32::system_message(err));
    }
  }
  return {};
}

std::wstring environment_name() {
  return win32::to_wide(updater::kHealthEnvironment);
}

Result<void> start_installer(Watched& w, const Request& request) {
  const std::wstring file = win32::to_wide(request.installer);
  const std::wstring parameters = win32::to_wide(request.installer_parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOW;
  if (!ShellExecuteExW(&info)) return fail_system("the installer could not be started");
  // Without a process to watch (the system handed the file to a running program), the program's
  // own report and the deadline still decide.
  w.installer.reset(info.hProcess);
  if (!w.installer) w.installer_ended = true;
  return {};
}

// Waits for a process handle of ours to end.
void terminate(HANDLE process) {
  TerminateProcess(process, 1);
  WaitForSingleObject(process, kStopWaitMs);
}

// A small text file (the kept version's number).
Result<std::string> read_text(const fs::path& file) {
  win32::UniqueHandle in(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (in.get() == INVALID_HANDLE_VALUE) {
    in.release();
    return fail("cannot read " + win32::from_wide(file.native()) + ": " + last_error_text());
  }
  char buffer[256];
  DWORD got = 0;
  if (!ReadFile(in.get(), buffer, sizeof buffer, &got, nullptr)) {
    return fail("cannot read " + win32::from_wide(file.native()) + ": " + last_error_text());
  }
  return std::string(buffer, got);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

Result<void> replace_program(const fs::path& from, const fs::path& program) {
  const auto until = Clock::now() + kReplaceRetryFor;
  while (!MoveFileExW(from.c_str(), program.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || Clock::now() >= until) {
      return fail("cannot put the previous program in place: " + win32::system_message(err));
    }
    std::this_thread::sleep_for(kReplaceRetryStep);
  }
  return {};
}

Result<void> copy_durably(const fs::path& from, const fs::path& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    return fail_system("cannot copy the previous program");
  }
  win32::UniqueHandle copy(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (copy.get() == INVALID_HANDLE_VALUE) {
    copy.release();
    return fail_system("cannot open the copy of the previous program");
  }
  if (!FlushFileBuffers(copy.get())) return fail_system("cannot write the previous program out");
  return {};
}

// The full form of a folder's path without a closing backslash, for comparing two spellings.
std::wstring full_folder(std::wstring path) {
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
    path = path.substr(1, path.size() - 2);
  }
  wchar_t full[MAX_PATH * 2];
  const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 2) return {};
  std::wstring out(full, n);
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return out;
}

// File names on Windows compare without regard to case.
bool same_folder(const std::wstring& recorded, const fs::path& folder) {
  const std::wstring a = full_folder(recorded), b = full_folder(folder.native());
  return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                            static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The per-user installer's registration names the version it installed; after a return it must
// name the version that is there again, or the next installer takes it for the failed one.
// The Windows Installer's own registration is left as it is: it cannot be told of a downgrade
// (msiexec refuses one, and removing the product would remove the program just put back), and
// the program's own version block is what the shell reads.
void register_previous(const fs::path& folder, const std::string& version) {
  const std::wstring name =
      std::wstring(kUninstallFolder) + win32::to_wide(config::identity::identifier);
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &raw) !=
      ERROR_SUCCESS) {
    return;
  }
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> key(raw, &RegCloseKey);
  wchar_t location[MAX_PATH * 2] = {};
  DWORD size = sizeof location - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), L"InstallLocation", nullptr, &type,
                       reinterpret_cast<BYTE*>(location), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || !same_folder(location, folder)) {
    return;
  }
  const std::wstring text = win32::to_wide(version);
  RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

Result<void> restore(const Request& request) {
  const fs::path program(win32::to_wide(request.program.front()));
  const fs::path folder = program.parent_path();
  const fs::path previous = folder / L"update" / L"previous";
  std::error_code ec;
  if (!fs::is_regular_file(previous / L"korvaset.exe", ec)) {
    return fail("no previous program is kept in " + win32::from_wide(previous.native()));
  }
  auto kept = read_text(previous / L"version.txt");
  if (!kept) return std::unexpected(kept.error());
  const auto version = base::parse_version(trimmed(*kept));
  if (!version || !(*version == request.previous)) {
    return fail("the kept program is not version " + request.previous.text());
  }
  // Copied beside the program first, so that the switch itself is one rename on one volume and
  // the kept copy stays for another try.
  const fs::path next = folder / L"update" / L"next";
  fs::create_directories(next, ec);
  if (ec) return fail("cannot make " + win32::from_wide(next.native()) + ": " + ec.message());
  if (auto copied = copy_durably(previous / L"korvaset.exe", next / L"korvaset.exe"); !copied) {
    return copied;
  }
  if (auto replaced = replace_program(next / L"korvaset.exe", program); !replaced) {
    return replaced;
  }
  register_previous(folder, request.previous.text());
  return {};
}

Result<void> start_unwatched(const Request& request) {
  std::wstring command = win32::to_wide(updater::windows_command_line(request.program));
  const std::wstring program = win32::to_wide(request.program.front());
  const std::wstring folder = fs::path(program).parent_path().native();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &info)) {
    return fail_system("cannot start " + request.program.front());
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace

Platform native_platform(const Request& request) {
  auto watched = std::make_shared<Watched>();
  Platform p;
  p.start_program = [request, watched]() -> Result<void> {
    if (request.installer.empty()) return fail("no installer to start");
    const std::wstring name = std::wstring(kPipePrefix) +
                              win32::to_wide(updater::random_alphanumerics(kPipeRandomLength));
    if (auto listening = listen(*watched, name); !listening) return listening;
    const std::wstring variable = environment_name();
    const std::string channel = updater::health_channel_value(
        {updater::HealthChannel::Kind::path, -1, win32::from_wide(name)});
    const std::wstring value = win32::to_wide(channel);
    if (!watched->channel_file.empty() &&
        !updater::native_update_state_files().replace(watched->channel_file, channel + "\n")) {
      watched->channel_file.clear();  // the environment is then the only way
    }
    SetEnvironmentVariableW(variable.c_str(), value.c_str());
    auto started = start_installer(*watched, request);
    // The installer has its copy; nothing else the guard starts may report on this channel.
    SetEnvironmentVariableW(variable.c_str(), nullptr);
    return started;
  };
  p.next_event = [watched](Clock::time_point until) -> std::optional<updater::HealthEvent> {
    using Kind = updater::HealthEvent::Kind;
    Watched& w = *watched;
    while (true) {
      if (!w.heard.empty()) {
        auto e = w.heard.front();
        w.heard.pop_front();
        return e;
      }
      // The pipe first: what the program wrote before it ended counts before its end.
      HANDLE handles[3];
      enum class Source { pipe, installer, program } sources[3];
      DWORD count = 0;
      if (w.pipe_state != Watched::Pipe::closed) {
        handles[count] = w.pipe_event.get();
        sources[count++] = Source::pipe;
      }
      if (w.installer && !w.installer_ended) {
        handles[count] = w.installer.get();
        sources[count++] = Source::installer;
      }
      if (w.program && !w.program_ended) {
        handles[count] = w.program.get();
        sources[count++] = Source::program;
      }
      const auto now = Clock::now();
      if (now >= until) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      const DWORD wait_ms = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
      if (count == 0) {
        Sleep(wait_ms);
        return std::nullopt;
      }
      const DWORD r = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
      if (r == WAIT_TIMEOUT) return std::nullopt;
      if (r >= WAIT_OBJECT_0 + count) {
        // Nothing can be waited on any more; the deadline decides.
        Sleep(wait_ms);
        return std::nullopt;
      }
      switch (sources[r - WAIT_OBJECT_0]) {
        case Source::pipe:
          w.on_pipe();
          break;
        case Source::installer:
          w.installer_ended = true;
          w.heard.push_back(w.ended_event(w.installer.get(), Kind::installer_ended));
          break;
        case Source::program:
          w.program_ended = true;
          w.heard.push_back(w.ended_event(w.program.get(), Kind::program_ended));
          break;
      }
    }
  };
  p.stop_program = [watched] {
    Watched& w = *watched;
    w.withdraw_channel_file();
    if (w.program && !w.program_ended) terminate(w.program.get());
    // An installer still at work would write over what is put back. It has usually started the
    // program as its last step and is finishing its own records: it gets the time to, and is
    // ended only when it does not.
    if (w.installer && !w.installer_ended &&
        WaitForSingleObject(w.installer.get(), kInstallerFinishMs) != WAIT_OBJECT_0) {
      terminate(w.installer.get());
    }
  };
  p.restore_previous = [request]() -> Result<void> { return restore(request); };
  p.start_previous = [request]() -> Result<void> { return start_unwatched(request); };
  use_user_settings(p);
  if (!p.state_file.empty()) {
    watched->channel_file = p.state_file.parent_path() / updater::kHealthChannelFileName;
  }
  return p;
}

}  // namespace korvaset::guard
