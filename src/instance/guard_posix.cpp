#include "instance/guard_posix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "instance/transport.hpp"

namespace korvaset::instance {

namespace posix {

namespace {

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A socket address is limited to about a hundred bytes; a deep runtime folder is reached
// through the folder descriptor we hold instead of by its path.
bool make_address(const SessionFolder& folder, const std::string& name, sockaddr_un& address,
                  socklen_t& length) {
  std::string path = folder.path + "/" + name;
  if (path.size() >= sizeof(address.sun_path))
    path = "/proc/self/fd/" + std::to_string(folder.fd.get()) + "/" + name;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// 0 once `events` are possible on `fd`, else the error code (ETIMEDOUT at the deadline).
int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r > 0) return 0;  // readiness or an error condition: the next call reports which
    if (r < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

Result<SessionFolder> open_session_folder(std::string_view identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    const int fd = ::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return SessionFolder{runtime, UniqueFd(fd)};
  }
  // Anyone can create names under /tmp, so the folder counts only if it is ours and private.
  const std::string path = "/tmp/" + std::string(identifier) + "-" + std::to_string(::geteuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(system_error("cannot create " + path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(system_error("cannot open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error("cannot examine " + path));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(path + " belongs to another user or is open to others");
  return SessionFolder{path, std::move(fd)};
}

Result<ListeningSocket> ListeningSocket::open(std::string_view identifier) {
  ListeningSocket s;
  auto folder = open_session_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  s.folder_ = std::move(*folder);
  s.name_ = endpoint_name(identifier);
  s.path_ = s.folder_.path + "/" + s.name_;
  sockaddr_un address;
  socklen_t length;
  if (!make_address(s.folder_, s.name_, address, length)) return fail("endpoint path too long");

  const int dir = s.folder_.fd.get();
  if (::unlinkat(dir, s.name_.c_str(), 0) != 0 && errno != ENOENT)
    return fail(system_error("cannot remove the old endpoint"));
  s.socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.socket_) return fail(system_error("socket"));
  if (::bind(s.socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
    return fail(system_error("bind " + s.path_));
  struct stat st {};
  if (::fstatat(dir, s.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(system_error("cannot examine " + s.path_));
  s.dev_ = st.st_dev;
  s.ino_ = st.st_ino;
  // Narrowed before listen(): until then no connection can be made, so there is no moment in
  // which the umask's wider mode would let anyone in.
  if (::fchmodat(dir, s.name_.c_str(), 0600, 0) != 0) return fail(system_error("chmod"));
  if (::listen(s.socket_.get(), SOMAXCONN) != 0) return fail(system_error("listen"));
  return s;
}

ListeningSocket::~ListeningSocket() {
  if (!socket_) return;
  socket_.reset();
  // The lock is already released, so a new first instance may have replaced the file.
  struct stat st {};
  if (ino_ != 0 && ::fstatat(folder_.fd.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == dev_ && st.st_ino == ino_)
    ::unlinkat(folder_.fd.get(), name_.c_str(), 0);
}

UniqueFd ListeningSocket::accept_same_user() const {
  for (;;) {
    UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return {};
    }
    if (peer_is_same_user(peer.get())) return peer;
  }
}

ReadResult read_frame(int fd, FrameReader& reader) {
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t want = std::min(reader.wanted(), sizeof(buffer));
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n > 0) {
      switch (reader.feed({buffer, static_cast<std::size_t>(n)})) {
        case FrameReader::State::complete:
          return ReadResult::complete;
        case FrameReader::State::invalid:
          return ReadResult::dropped;
        case FrameReader::State::incomplete:
          continue;
      }
    }
    if (n == 0) return ReadResult::dropped;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::incomplete;
    return ReadResult::dropped;
  }
}

bool write_answer(int fd, std::uint64_t answer) {
  const std::string bytes = encode_answer(answer);
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace posix

namespace {

using posix::UniqueFd;

class HeldLock final : public Held {
 public:
  explicit HeldLock(UniqueFd fd) : fd_(std::move(fd)) {}
  ~HeldLock() override {
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The launcher takes the lock and then becomes the shell with exec; the descriptor that holds
// the lock crosses the exec under this name.
constexpr const char* inherited_lock_variable = "KORVASET_INSTANCE_LOCK_FD";

// The lock the launcher handed over, when the variable names a descriptor of our lock file.
std::optional<LockAttempt> adopt_inherited_lock(int folder_fd, const std::string& name) {
  const char* text = std::getenv(inherited_lock_variable);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  ::unsetenv(inherited_lock_variable);  // children must not see it
  if (end == text || *end || value < 0 || value > INT_MAX) return std::nullopt;
  const int fd = static_cast<int>(value);
  struct stat held {
  }, file{};
  if (::fstat(fd, &held) != 0 ||
      ::fstatat(folder_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != file.st_dev || held.st_ino != file.st_ino)
    return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Already ours when the launcher took it on this open file; anyone else's shows as busy.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return LockAttempt{LockOutcome::acquired, std::make_unique<HeldLock>(UniqueFd(fd)), {}};
}

class SocketLink final : public Link {
 public:
  explicit SocketLink(UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<void, int> send(std::uint64_t kind, std::string_view payload,
                                std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string frame = encode_frame(kind, payload);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n =
          ::send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int e = posix::wait_for(fd_.get(), POLLOUT, deadline)) return std::unexpected(e);
      } else if (errno != EINTR) {
        return std::unexpected(errno);
      }
    }
    char answer[answer_bytes];
    std::size_t got = 0;
    while (got < answer_bytes) {
      const ssize_t n = ::recv(fd_.get(), answer + got, answer_bytes - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return std::unexpected(ECONNRESET);  // dropped without an answer
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int e = posix::wait_for(fd_.get(), POLLIN, deadline)) return std::unexpected(e);
      } else if (errno != EINTR) {
        return std::unexpected(errno);
      }
    }
    if (decode_answer({answer, answer_bytes}) != answer_handled) return std::unexpected(EPROTO);
    return {};
  }

 private:
  UniqueFd fd_;
};

}  // namespace

LockAttempt take_instance_lock(std::string_view identifier) {
  auto folder = posix::open_session_folder(identifier);
  if (!folder) return {LockOutcome::failed, nullptr, folder.error().message};
  const std::string name = lock_name(identifier);
  if (auto adopted = adopt_inherited_lock(folder->fd.get(), name)) return std::move(*adopted);
  // Close-on-exec: a program the shell starts (the installer, say) must not inherit the lock.
  UniqueFd fd(
      ::openat(folder->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {LockOutcome::failed, nullptr, posix::system_error("cannot open " + name)};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {LockOutcome::held_elsewhere, nullptr, {}};
    return {LockOutcome::failed, nullptr, posix::system_error("flock " + name)};
  }
  return {LockOutcome::acquired, std::make_unique<HeldLock>(std::move(fd)), {}};
}

bool keep_lock_across_exec(Held& lock) {
  auto* held = dynamic_cast<HeldLock*>(&lock);
  if (!held || held->fd() < 0) return false;
  if (::fcntl(held->fd(), F_SETFD, 0) != 0) return false;
  return ::setenv(inherited_lock_variable, std::to_string(held->fd()).c_str(), 1) == 0;
}

std::unique_ptr<Link> connect_to_endpoint(std::string_view identifier) {
  auto folder = posix::open_session_folder(identifier);
  if (!folder) return nullptr;
  sockaddr_un address;
  socklen_t length;
  if (!posix::make_address(*folder, endpoint_name(identifier), address, length)) return nullptr;
  // Non-blocking: with a full queue a Unix socket would make connect() wait without limit.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return nullptr;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
  } while (r != 0 && errno == EINTR);
  // Whoever listens there must be us: never hand the command line to another user.
  if (r != 0 || !posix::peer_is_same_user(fd.get())) return nullptr;
  return std::make_unique<SocketLink>(std::move(fd));
}

std::string current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return buffer.c_str();
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(all.substr(start));
      break;
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace korvaset::instance
