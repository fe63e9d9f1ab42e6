// The first instance's endpoint on the GLib main loop: connections are accepted and read
// without blocking, and each message is handled on the main thread, where windows live.
#include <glib-unix.h>
#include <glib.h>

#include <map>
#include <mutex>
#include <optional>

#include "instance/guard_posix.hpp"
#include "instance/transport.hpp"

namespace korvaset::instance {

namespace {

// A launch that has connected but not finished its message within the time it is itself
// prepared to wait has given up; its connection is dropped.
constexpr guint client_time_limit_ms = static_cast<guint>(send_timeout.count());

struct Client {
  posix::UniqueFd fd;
  FrameReader reader;
  GSource* io = nullptr;
  GSource* timer = nullptr;
};

void discard(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// Shared between the main-loop callbacks and whoever stops the endpoint: the pre-exit cleanup
// may run on any thread, so every use of a descriptor happens under the mutex.
struct State {
  std::mutex mutex;
  bool stopped = false;
  std::optional<posix::ListeningSocket> socket;
  GSource* accept_source = nullptr;
  std::map<std::uint64_t, Client> clients;
  std::uint64_t next_client = 1;
  MessageHandler handler;

  void drop(std::map<std::uint64_t, Client>::iterator it) {
    discard(it->second.io);
    discard(it->second.timer);
    clients.erase(it);
  }

  void stop() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    discard(accept_source);
    while (!clients.empty()) drop(clients.begin());
    socket.reset();
  }
};

struct SourceData {
  std::shared_ptr<State> state;
  std::uint64_t client = 0;
};

void attach(GSource* source, GSourceFunc callback, std::shared_ptr<State> state,
            std::uint64_t client) {
  g_source_set_callback(source, callback, new SourceData{std::move(state), client},
                        [](gpointer data) { delete static_cast<SourceData*>(data); });
  g_source_attach(source, nullptr);
}

gboolean on_client_late(gpointer data) {
  const auto state = static_cast<SourceData*>(data)->state;
  const auto id = static_cast<SourceData*>(data)->client;
  std::lock_guard lock(state->mutex);
  if (state->stopped) return G_SOURCE_REMOVE;
  if (auto it = state->clients.find(id); it != state->clients.end()) state->drop(it);
  return G_SOURCE_REMOVE;
}

gboolean on_client_readable(gint, GIOCondition, gpointer data) {
  const auto state = static_cast<SourceData*>(data)->state;
  const auto id = static_cast<SourceData*>(data)->client;
  std::unique_lock lock(state->mutex);
  if (state->stopped) return G_SOURCE_REMOVE;
  auto it = state->clients.find(id);
  if (it == state->clients.end()) return G_SOURCE_REMOVE;
  Client& client = it->second;
  switch (posix::read_frame(client.fd.get(), client.reader)) {
    case posix::ReadResult::incomplete:
      return G_SOURCE_CONTINUE;
    case posix::ReadResult::dropped:
      state->drop(it);
      return G_SOURCE_REMOVE;
    case posix::ReadResult::complete:
      break;
  }
  // The connection is not watched while the handler runs, so a nested loop inside it cannot
  // come back here for the same message.
  discard(client.io);
  discard(client.timer);
  const std::uint64_t kind = client.reader.kind();
  const std::string payload = client.reader.payload();
  lock.unlock();
  const std::uint64_t answer = state->handler(kind, payload);
  lock.lock();
  if (state->stopped) return G_SOURCE_REMOVE;
  if (it = state->clients.find(id); it != state->clients.end()) {
    posix::write_answer(it->second.fd.get(), answer);
    state->clients.erase(it);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_connection(gint, GIOCondition, gpointer data) {
  const auto state = static_cast<SourceData*>(data)->state;
  std::lock_guard lock(state->mutex);
  if (state->stopped) return G_SOURCE_REMOVE;
  // A bounded batch per turn keeps the loop responsive when many launches arrive at once.
  for (int i = 0; i < 64; ++i) {
    posix::UniqueFd peer = state->socket->accept_same_user();
    if (!peer) break;
    const std::uint64_t id = state->next_client++;
    Client& client = state->clients[id];
    client.fd = std::move(peer);
    client.io = g_unix_fd_source_new(client.fd.get(),
                                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    attach(client.io, G_SOURCE_FUNC(on_client_readable), state, id);
    client.timer = g_timeout_source_new(client_time_limit_ms);
    attach(client.timer, on_client_late, state, id);
  }
  return G_SOURCE_CONTINUE;
}

class Endpoint final : public Held {
 public:
  explicit Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Endpoint() override { state_->stop(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::unique_ptr<Held>> open_endpoint(std::string_view identifier, MessageHandler handler) {
  auto socket = posix::ListeningSocket::open(identifier);
  if (!socket) return std::unexpected(socket.error());
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->socket.emplace(std::move(*socket));
  std::lock_guard lock(state->mutex);
  state->accept_source = g_unix_fd_source_new(state->socket->fd(), G_IO_IN);
  attach(state->accept_source, G_SOURCE_FUNC(on_connection), state, 0);
  return std::make_unique<Endpoint>(state);
}

}  // namespace korvaset::instance
