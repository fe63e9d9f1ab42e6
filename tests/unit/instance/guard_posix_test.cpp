#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "instance/guard.hpp"
#include "instance/transport.hpp"

namespace korvaset::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

// Runs the main loop until `done` holds. The bound only keeps a broken build from hanging the
// suite; it is far above anything these exchanges need.
bool pump_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Received {
  std::uint64_t kind;
  std::string payload;
  bool on_main_thread;
};

class InstanceTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvaset-guard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_runtime_ = old;
    had_runtime_ = old != nullptr;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    main_thread_ = std::this_thread::get_id();
  }

  void TearDown() override {
    if (had_runtime_)
      ::setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }

  void use_runtime(const fs::path& dir) { ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); }

  std::unique_ptr<Held> listen() {
    auto endpoint = open_endpoint(id_, [this](std::uint64_t kind, std::string_view payload) {
      received_.push_back({kind, std::string(payload), std::this_thread::get_id() == main_thread_});
      return answer_handled;
    });
    EXPECT_TRUE(endpoint.has_value()) << (endpoint ? "" : endpoint.error().message);
    return endpoint ? std::move(*endpoint) : nullptr;
  }

  // Sends from another thread, as a later launch would, while this thread runs the loop.
  std::expected<void, int> forward(std::uint64_t kind, const std::string& payload) {
    std::atomic<bool> finished = false;
    std::expected<void, int> result = std::unexpected(-1);
    std::thread launch([&] {
      if (auto link = connect_to_endpoint(id_)) result = link->send(kind, payload, 10s);
      finished = true;
    });
    EXPECT_TRUE(pump_until([&] { return finished.load(); }));
    launch.join();
    return result;
  }

  // A connection made by hand, for peers that do not follow the protocol.
  int raw_connect() {
    const std::string path = (runtime_ / endpoint_name(id_)).string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    return fd;
  }

  fs::path runtime_;
  std::string old_runtime_;
  bool had_runtime_ = false;
  std::thread::id main_thread_;
  const std::string id_ = "com.korvaset.guardtest";
  std::vector<Received> received_;
};

TEST_F(InstanceTransport, LockIsExclusiveUntilReleased) {
  LockAttempt first = take_instance_lock(id_);
  ASSERT_EQ(first.outcome, LockOutcome::acquired) << first.error;
  ASSERT_TRUE(first.lock);
  EXPECT_EQ(take_instance_lock(id_).outcome, LockOutcome::held_elsewhere);
  EXPECT_EQ(take_instance_lock("com.korvaset.other").outcome, LockOutcome::acquired);

  const auto mode = fs::status(runtime_ / lock_name(id_)).permissions();
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);

  first.lock.reset();
  EXPECT_EQ(take_instance_lock(id_).outcome, LockOutcome::acquired);
}

// The launcher takes the lock and execs the shell, which adopts the same open file instead of
// competing with it; only a descriptor of our own lock file is adopted.
TEST_F(InstanceTransport, HandedOverLockIsAdoptedAcrossExec) {
  LockAttempt launcher = take_instance_lock(id_);
  ASSERT_EQ(launcher.outcome, LockOutcome::acquired) << launcher.error;
  ASSERT_TRUE(keep_lock_across_exec(*launcher.lock));
  ASSERT_NE(std::getenv("KORVASET_INSTANCE_LOCK_FD"), nullptr);

  LockAttempt shell = take_instance_lock(id_);
  EXPECT_EQ(shell.outcome, LockOutcome::acquired);
  EXPECT_EQ(std::getenv("KORVASET_INSTANCE_LOCK_FD"), nullptr);  // not passed on to children
  // An exec ends the launcher's objects without running their destructors, which would unlock
  // and close the descriptor that now belongs to `shell`. Free the object the same way.
  Held* launcher_object = launcher.lock.release();
  ::operator delete(dynamic_cast<void*>(launcher_object));
  EXPECT_EQ(take_instance_lock(id_).outcome, LockOutcome::held_elsewhere);
  shell.lock.reset();
  EXPECT_EQ(take_instance_lock(id_).outcome, LockOutcome::acquired);

  // A descriptor of another file is not the lock, whatever the variable says.
  LockAttempt held = take_instance_lock(id_);
  ASSERT_EQ(held.outcome, LockOutcome::acquired);
  const int other = ::open("/dev/null", O_RDONLY);
  ::setenv("KORVASET_INSTANCE_LOCK_FD", std::to_string(other).c_str(), 1);
  EXPECT_EQ(take_instance_lock(id_).outcome, LockOutcome::held_elsewhere);
  ::setenv("KORVASET_INSTANCE_LOCK_FD", "not a number", 1);
  EXPECT_EQ(take_instance_lock(id_).outcome, LockOutcome::held_elsewhere);
  ::close(other);
}

TEST_F(InstanceTransport, LockFailsWhenNoFolderCanBeUsed) {
  // Not XDG_RUNTIME_DIR, and the fallback under /tmp exists but belongs to nobody we trust:
  // a file where the folder should be stands in for that.
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string id = "com.korvaset.guardtest-" + std::to_string(::getpid());
  const fs::path fallback = "/tmp/" + id + "-" + std::to_string(::geteuid());
  { std::ofstream(fallback.string()) << "not a folder"; }
  LockAttempt attempt = take_instance_lock(id);
  fs::remove(fallback);
  EXPECT_EQ(attempt.outcome, LockOutcome::failed);
  EXPECT_FALSE(attempt.error.empty());

  // Without any blocker the fallback is created private and used.
  LockAttempt fresh = take_instance_lock(id);
  EXPECT_EQ(fresh.outcome, LockOutcome::acquired) << fresh.error;
  EXPECT_EQ(fs::status(fallback).permissions(), fs::perms::owner_all);
  fresh.lock.reset();
  fs::remove_all(fallback);
}

TEST_F(InstanceTransport, MessagesAreHandledOnTheMainThreadAndAnswered) {
  auto endpoint = listen();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(fs::status(runtime_ / endpoint_name(id_)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string payload = "/home/çağrı\0/usr/bin/korvaset\0--x"s;
  EXPECT_TRUE(forward(kind_current, payload).has_value());
  EXPECT_TRUE(forward(1544, "anything").has_value());  // unknown kinds are answered as well
  EXPECT_TRUE(forward(kind_legacy, "").has_value());
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0].kind, kind_current);
  EXPECT_EQ(received_[0].payload, payload);
  EXPECT_TRUE(received_[0].on_main_thread);
  EXPECT_EQ(received_[1].kind, 1544u);
  EXPECT_EQ(received_[2].payload, "");
}

TEST_F(InstanceTransport, ClosedEndpointIsGoneAndNotFound) {
  EXPECT_EQ(connect_to_endpoint(id_), nullptr);
  auto endpoint = listen();
  ASSERT_TRUE(endpoint);
  EXPECT_NE(connect_to_endpoint(id_), nullptr);
  endpoint.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_ / endpoint_name(id_))));
  EXPECT_EQ(connect_to_endpoint(id_), nullptr);
}

TEST_F(InstanceTransport, EndpointLeftByACrashIsReplaced) {
  // A crashed instance leaves its socket file behind with nobody listening.
  const fs::path path = runtime_ / endpoint_name(id_);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));
  EXPECT_EQ(connect_to_endpoint(id_), nullptr);

  auto endpoint = listen();
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(forward(kind_current, "/w").has_value());
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(InstanceTransport, OldInstanceDoesNotRemoveItsSuccessorsEndpoint) {
  auto old_endpoint = listen();
  ASSERT_TRUE(old_endpoint);
  auto new_endpoint = listen();  // the successor replaces the file while the old one winds down
  ASSERT_TRUE(new_endpoint);
  old_endpoint.reset();
  EXPECT_TRUE(fs::is_socket(runtime_ / endpoint_name(id_)));
  EXPECT_TRUE(forward(kind_current, "/w").has_value());
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(InstanceTransport, DeepRuntimeFolderBeyondTheSocketAddressLimit) {
  fs::path deep = runtime_;
  for (int i = 0; i < 4; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(deep);
  ASSERT_GT((deep / endpoint_name(id_)).string().size(), sizeof(sockaddr_un::sun_path));
  use_runtime(deep);
  auto endpoint = listen();
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(fs::is_socket(deep / endpoint_name(id_)));
  EXPECT_TRUE(forward(kind_current, "/w\0p"s).has_value());
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].payload, "/w\0p"s);
}

TEST_F(InstanceTransport, MisbehavingPeersAreDroppedWithoutHoldingUpOthers) {
  auto endpoint = listen();
  ASSERT_TRUE(endpoint);

  const int silent = raw_connect();  // connects and never writes
  const int partial = raw_connect();
  const std::string half = encode_frame(kind_current, "/abcdef").substr(0, 15);
  ASSERT_EQ(::write(partial, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  const int oversized = raw_connect();
  const std::string garbage = encode_frame(kind_current, "").substr(0, 8) + "\xFF\xFF\xFF\x7F"s;
  ASSERT_EQ(::write(oversized, garbage.data(), garbage.size()),
            static_cast<ssize_t>(garbage.size()));

  // A proper launch is served while the silent and partial peers are still connected.
  EXPECT_TRUE(forward(kind_current, "/ok").has_value());
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].payload, "/ok");

  // The oversized frame was dropped: its peer sees the connection end without an answer.
  char byte;
  ASSERT_TRUE(pump_until([&] {
    ssize_t n = ::recv(oversized, &byte, 1, MSG_DONTWAIT);
    return n == 0;
  }));
  // The partial message is dropped when its sender goes away, and never handled.
  ::close(partial);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(received_.size(), 1u);
  ::close(silent);
  ::close(oversized);
}

// Another user's launch must not reach the handler even if it can reach the socket file.
TEST_F(InstanceTransport, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto endpoint = listen();
  ASSERT_TRUE(endpoint);
  const fs::path path = runtime_ / endpoint_name(id_);

  // Everything the child needs is prepared before fork(): it may only make system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const std::string frame = encode_frame(kind_current, "/intruder\0x"s);
  enum : int { refused = 10, answered = 11, no_connect = 12, setup_failed = 13 };
  auto run_as_nobody = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(setup_failed);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        ::_exit(no_connect);
      (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char answer[8];
      ::_exit(::recv(fd, answer, sizeof(answer), 0) > 0 ? answered : refused);
    }
    int status = 0;
    EXPECT_TRUE(pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // As created, the folder and the socket keep other users out.
  EXPECT_EQ(run_as_nobody(), no_connect);

  // Opened up, the connection is made, and then closed unanswered by the user check.
  fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
  fs::permissions(path, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(run_as_nobody(), refused);
  EXPECT_TRUE(received_.empty());

  // The endpoint still serves its own user afterwards.
  EXPECT_TRUE(forward(kind_current, "/me").has_value());
  EXPECT_EQ(received_.size(), 1u);
}

}  // namespace
}  // namespace korvaset::instance
