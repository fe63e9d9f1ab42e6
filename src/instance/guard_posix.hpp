// POSIX pieces of the single-instance guard shared by the lock and forwarding code and the
// main-loop listener: the private folder, the endpoint socket, and frame-sized reads and writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd_posix.hpp"
#include "instance/guard.hpp"

namespace korvaset::instance::posix {

using korvaset::UniqueFd;

// $XDG_RUNTIME_DIR when it can be opened, else /tmp/<identifier>-<uid>, created mode 0700 and
// accepted only when it is a real folder of this user that nobody else can enter.
struct SessionFolder {
  std::string path;
  UniqueFd fd;
};
Result<SessionFolder> open_session_folder(std::string_view identifier);

// The first instance's listening socket, non-blocking. Destroying it closes the socket and
// removes its file, unless a newer first instance has already put its own in its place.
class ListeningSocket {
 public:
  static Result<ListeningSocket> open(std::string_view identifier);
  ListeningSocket(ListeningSocket&&) = default;
  ListeningSocket& operator=(ListeningSocket&&) = default;
  ~ListeningSocket();

  int fd() const { return socket_.get(); }
  const std::string& path() const { return path_; }
  // The next waiting connection from this user, non-blocking, or none when nothing waits.
  // Other users' connections are closed unanswered on the way.
  UniqueFd accept_same_user() const;

 private:
  ListeningSocket() = default;
  SessionFolder folder_;
  UniqueFd socket_;
  std::string name_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

enum class ReadResult { incomplete, complete, dropped };
// Reads what is available without blocking and no further than the end of the frame. A peer
// that closes early or sends a frame no launch would send is dropped.
ReadResult read_frame(int fd, FrameReader& reader);

// Writes the answer without blocking; a fresh connection's buffer always has room for it.
bool write_answer(int fd, std::uint64_t answer);

}  // namespace korvaset::instance::posix
