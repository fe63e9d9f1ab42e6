// Linux side of the update guard: the new version is the guard's own child, so its end and exit
// status come from waitpid; its messages come over one end of a socket pair whose other end it
// inherits as descriptor 3 (KORVASET_UPDATE_HEALTH=fd:3). The previous version comes back through
// the root helper, run by pkexec with --restore and the version only: the helper restores what
// it kept itself and nothing a caller could hand it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/spawn_posix.hpp"
#include "guard/guard.hpp"
#include "guard/guard_posix.hpp"


namespace korvaset::guard {

namespace {

constexpr const char* kPrivilegeProgram = "/usr/bin/pkexec";
constexpr std::string_view kRestoreMode = "--restore";
// The descriptor the program finds its channel on.
constexpr int kChannelFd = 3;
// How often the child's state is looked at while its channel is quiet.
constexpr auto kPollStep = std::chrono::milliseconds(100);
// A program asked to end gets this long before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string privilege_program() {
#ifdef KORVASET_TEST_BUILD
  // Test builds only: a stand-in for pkexec, which would ask for a password.
  if (const char* p = std::getenv("KORVASET_TEST_PKEXEC"); p && *p) return p;
#endif
  return kPrivilegeProgram;
}

// Starts argv (argv[0] absolute) in a session of its own with this process's environment plus
// `extra`. `channel` >= 0 becomes the child's kChannelFd.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                    int channel) {
  // A channel the guard itself was given belongs to whoever started the guard.
  auto env = base::environment_without(
      [](std::string_view name) { return name == updater::kHealthEnvironment; });
  env.insert(env.end(), extra.begin(), extra.end());
  return base::spawn_program(argv, {.environment = std::move(env),
                                    .channel = channel,
                                    .channel_as = kChannelFd,
                                    .new_session = true});
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("lost process " + std::to_string(pid) + ": " + errno_text(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The new version as the guard's child, and what it said.
struct Watched {
  pid_t pid = -1;
  int channel = -1;  // the guard's end; -1 once the program closed its own
  updater::HealthLines lines;
  std::deque<updater::HealthEvent> heard;
  bool ended = false;

  ~Watched() {
    if (channel >= 0) ::close(channel);
  }

  // Reads what has arrived, waiting at most `wait`; false when nothing came.
  bool listen(std::chrono::milliseconds wait) {
    if (channel < 0) {
      std::this_thread::sleep_for(wait);
      return false;
    }
    pollfd p{channel, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[512];
    const ssize_t n = ::recv(channel, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      ::close(channel);
      channel = -1;
      return false;
    }
    for (const auto& e : lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      heard.push_back(e);
    }
    return true;
  }

  // The program's end, once it has ended, as an event.
  std::optional<updater::HealthEvent> reap() {
    if (ended) return std::nullopt;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
    ended = true;
    updater::HealthEvent e{updater::HealthEvent::Kind::program_ended};
    e.normal = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    e.code = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return e;
  }
};

}  // namespace

Platform native_platform(const Request& request) {
  auto watched = std::make_shared<Watched>();
  Platform p;
  p.start_program = [request, watched]() -> Result<void> {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return fail("cannot make the channel: " + errno_text(errno));
    }
    // Above the standard streams and the child's slot, so the dup2 into it really copies.
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    watched->channel = ends[0];
    if (theirs < 0) return fail("cannot place the channel: " + errno_text(errno));
    const std::string value =
        std::string(updater::kHealthEnvironment) + "=" +
        updater::health_channel_value({updater::HealthChannel::Kind::descriptor, kChannelFd, {}});
    auto pid = spawn(request.program, {value}, theirs);
    ::close(theirs);
    if (!pid) return std::unexpected(pid.error());
    watched->pid = *pid;
    return {};
  };
  p.next_event = [watched](Clock::time_point until) -> std::optional<updater::HealthEvent> {
    while (true) {
      if (!watched->heard.empty()) {
        auto e = watched->heard.front();
        watched->heard.pop_front();
        return e;
      }
      if (watched->pid < 0) return std::nullopt;
      if (auto ended = watched->reap()) {
        // What it said before it went counts first (a process it started may still hold the
        // channel open, so only what is there now).
        while (watched->listen(std::chrono::milliseconds(0))) {
        }
        watched->heard.push_back(*ended);
        continue;
      }
      const auto now = Clock::now();
      if (now >= until) return std::nullopt;
      watched->listen(std::min(kPollStep, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              until - now) + std::chrono::milliseconds(1)));
    }
  };
  p.stop_program = [watched] {
    if (watched->pid < 0 || watched->ended) return;
    ::kill(watched->pid, SIGTERM);
    const auto until = Clock::now() + kStopGrace;
    while (!watched->reap() && !watched->ended) {
      if (Clock::now() >= until) {
        ::kill(watched->pid, SIGKILL);
        (void)wait_for(watched->pid);
        watched->ended = true;
        return;
      }
      std::this_thread::sleep_for(kPollStep);
    }
  };
  p.restore_previous = [request]() -> Result<void> {
    if (request.helper.empty()) return fail("no helper to restore with");
    // In the guard's session, whose agent asks for the password.
    auto pid = spawn({privilege_program(), request.helper, std::string(kRestoreMode),
                      request.previous.text()},
                     {}, -1);
    if (!pid) return std::unexpected(pid.error());
    auto code = wait_for(*pid);
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail("the restore ended with status " + std::to_string(*code));
    return {};
  };
  p.start_previous = [request]() -> Result<void> {
    auto pid = spawn(request.program, {}, -1);
    if (!pid) return std::unexpected(pid.error());
    return {};
  };
  use_user_settings(p);
  return p;
}

void remove_own_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto folder = self.parent_path();
  // Only the temporary copy's folder, never where an installation keeps the guard.
  if (folder.filename().string().find(kGuardFolderMarker) == std::string::npos) return;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace korvaset::guard
