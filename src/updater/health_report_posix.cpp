// Linux side of the health report: the guard hands the program one end of a socket pair
// ("fd:<n>"). The descriptor is closed on exec from here on, so the web view's processes and
// anything the shell starts never hold the guard's channel open; send() with MSG_NOSIGNAL, so a
// guard that has gone costs nothing but the message.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "updater/health_report.hpp"
#include "updater/health_watch.hpp"

namespace korvaset::updater {

namespace {

bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

class PipeReport final : public HealthReport {
 public:
  explicit PipeReport(int fd) : fd_(fd) {}
  ~PipeReport() override { close_channel(); }
  void painted() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    (void)write_all(fd_, painted_message());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void close_channel() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::mutex mutex_;
  int fd_;
};

}  // namespace

std::unique_ptr<HealthReport> open_health_report() {
  const char* value = std::getenv(std::string(kHealthEnvironment).c_str());
  if (!value) return nullptr;
  const auto channel = parse_health_channel(value);
  ::unsetenv(std::string(kHealthEnvironment).c_str());
  if (!channel || channel->kind != HealthChannel::Kind::descriptor) return nullptr;
  const int fd = channel->fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;  // not open: nobody listens
  if (!write_all(fd, started_message(static_cast<std::uint64_t>(::getpid())))) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PipeReport>(fd);
}

}  // namespace korvaset::updater
