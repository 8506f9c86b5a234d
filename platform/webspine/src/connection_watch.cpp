#include "connection_watch.h"

#include <sys/socket.h>

namespace webspine {
namespace {

// How often the limits are looked at: a connection outlives its limit by at
// most this much.
constexpr auto kTick = std::chrono::milliseconds(100);

}  // namespace

void ConnectionWatch::Start(Clock::duration wait_limit, Clock::duration request_limit,
                            size_t most_open) {
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  wait_limit_ = wait_limit;
  request_limit_ = request_limit;
  most_open_ = most_open;
  stopping_ = false;
  thread_ = std::thread(&ConnectionWatch::Run, this);
}

void ConnectionWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectionWatch::Opened(MHD_Connection* connection, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[connection] = Entry{fd, State::kWaiting, Clock::now(), false};
  ++open_;
  if (open_ <= most_open_) return;
  // Room for the newcomer: the connection that has gone longest without a
  // whole request goes (the newcomer itself is the youngest).
  Entry* oldest = nullptr;
  for (auto& [c, e] : entries_) {
    if (e.cut || e.state == State::kBusy || c == connection) continue;
    if (oldest == nullptr || e.since < oldest->since) oldest = &e;
  }
  if (oldest != nullptr) Cut(oldest);
}

void ConnectionWatch::Set(MHD_Connection* connection, State state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  it->second.state = state;
  it->second.since = Clock::now();
}

void ConnectionWatch::RequestBegins(MHD_Connection* connection) {
  Set(connection, State::kReceiving);
}

void ConnectionWatch::RequestComplete(MHD_Connection* connection) {
  Set(connection, State::kBusy);
}

void ConnectionWatch::ResponseSent(MHD_Connection* connection) {
  Set(connection, State::kWaiting);
}

void ConnectionWatch::Closed(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  if (!it->second.cut) --open_;
  entries_.erase(it);
}

void ConnectionWatch::Cut(Entry* entry) {
  shutdown(entry->fd, SHUT_RDWR);
  entry->cut = true;
  --open_;
}

void ConnectionWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick, [this] { return stopping_; });
    const Clock::time_point now = Clock::now();
    for (auto& [c, e] : entries_) {
      if (e.cut || e.state == State::kBusy) continue;
      const Clock::duration limit = e.state == State::kWaiting ? wait_limit_ : request_limit_;
      if (now - e.since >= limit) Cut(&e);
    }
  }
}

}  // namespace webspine
