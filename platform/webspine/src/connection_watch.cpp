#include "connection_watch.h"

#include <sys/socket.h>
#include <time.h>

#include <new>

#include "send_progress.h"

namespace webspine {
namespace {

// How often the limits are looked at: a connection outlives its limit by at
// most this much.
constexpr auto kTick = std::chrono::milliseconds(100);
// A response that has not moved for this long counts as read slowly.
constexpr auto kSlowRead = std::chrono::milliseconds(500);
// A new connection that has not been answered yet is displaced only after
// this long (a TLS handshake on a busy server included).
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

}  // namespace

void ConnectionWatch::Start(Clock::duration wait_limit, Clock::duration request_limit,
                            size_t most_open, size_t share, size_t most_held) {
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  wait_limit_ = wait_limit;
  request_limit_ = request_limit;
  most_open_ = most_open;
  share_ = share;
  most_held_ = most_held;
  held_ = 0;
  closing_ = false;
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

ConnectionWatch::Entry* ConnectionWatch::Find(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Entry*>(info->socket_context) : nullptr;
}

ConnectionWatch::Clock::time_point ConnectionWatch::StampNow() {
  // The steady clock reads CLOCK_MONOTONIC; its coarse form counts from the
  // same start and costs a fraction of it.
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

void ConnectionWatch::Set(Entry* entry, State state, Clock::time_point now) {
  if (entry == nullptr) return;
  entry->since_ns.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  entry->state.store(state, std::memory_order_release);
}

bool ConnectionWatch::SlowReader(const Entry& entry, Clock::time_point now) const {
  return entry.state == State::kSending && now - entry.moved() >= kSlowRead;
}

void ConnectionWatch::LookAtResponse(Entry* entry, Clock::time_point now) {
  const SendProgress progress = ReadSendProgress(entry->fd);
  // A socket that tells nothing: the response counts as stalled from the
  // time it began to go out.
  if (!progress.known) return;
  // Nothing written waits for the client: any delay is the listener's.
  if (progress.unsent == 0 || progress.acked != entry->acked) {
    entry->acked = progress.acked;
    entry->moved_ns.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
}

size_t ConnectionWatch::HeldLocked(Clock::time_point now) const {
  size_t held = 0;
  for (const auto& [c, e] : entries_) {
    if (!e->cut && (e->state == State::kHolding || SlowReader(*e, now))) ++held;
  }
  return held;
}

bool ConnectionWatch::Admit() {
  // Only the accepting thread adds to the count.
  if (held_.load() >= most_held_) return false;
  ++held_;
  return true;
}

void ConnectionWatch::NotAdmitted() { Release(); }

void ConnectionWatch::Release() {
  // Never below nothing, should the library report a connection twice.
  size_t n = held_.load();
  while (n > 0 && !held_.compare_exchange_weak(n, n - 1)) {
  }
}

void* ConnectionWatch::Opened(MHD_Connection* connection, int fd) {
  auto owned = std::unique_ptr<Entry>(new (std::nothrow) Entry);
  if (owned == nullptr) {
    shutdown(fd, SHUT_RDWR);
    return nullptr;
  }
  Entry* entry = owned.get();
  const Clock::time_point now = Clock::now();
  entry->fd = fd;
  entry->opened = now;
  Set(entry, State::kIdle, now);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[connection] = std::move(owned);
  ++open_;
  if (closing_) {
    Cut(entry);
    return entry;
  }
  if (open_ <= most_open_) return entry;
  if (Entry* victim = VictimLocked(now)) Cut(victim);
  return entry;
}

ConnectionWatch::Entry* ConnectionWatch::VictimLocked(Clock::time_point now) {
  // The connection idle or receiving longest goes: first among those that
  // have had an answer, then among those that have not, but none that is
  // still new, so that a client gets in and sends its request while others
  // churn; a slow reader goes when no other one can.
  Entry* served = nullptr;
  Entry* unserved = nullptr;
  Entry* slowest = nullptr;
  for (auto& [c, owned] : entries_) {
    Entry& e = *owned;
    if (e.cut) continue;
    const State state = e.state;
    if (state == State::kIdle || state == State::kReceiving) {
      const bool was_served = e.served;
      if (!was_served && now - e.opened < kFirstRequestGrace) continue;
      Entry*& pick = was_served ? served : unserved;
      if (pick == nullptr || e.since() < pick->since()) pick = &e;
    } else if (SlowReader(e, now) && (slowest == nullptr || e.moved() < slowest->moved())) {
      slowest = &e;
    }
  }
  return served != nullptr ? served : unserved != nullptr ? unserved : slowest;
}

void ConnectionWatch::RequestBegins(MHD_Connection* connection) {
  Set(Find(connection), State::kReceiving);
}

void ConnectionWatch::RequestComplete(MHD_Connection* connection) {
  Set(Find(connection), State::kWorking);
}

bool ConnectionWatch::Hold(MHD_Connection* connection) {
  Entry* entry = Find(connection);
  if (entry == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry->cut || closing_) return false;
  const Clock::time_point now = Clock::now();
  if (HeldLocked(now) >= share_) return false;
  Set(entry, State::kHolding, now);
  return true;
}

void ConnectionWatch::Unhold(MHD_Connection* connection) {
  Set(Find(connection), State::kWorking);
}

void ConnectionWatch::Answering(MHD_Connection* connection) {
  Entry* entry = Find(connection);
  if (entry == nullptr) return;
  const Clock::time_point now = StampNow();
  entry->moved_ns.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  Set(entry, State::kSending, now);
}

void ConnectionWatch::ResponseSent(MHD_Connection* connection) {
  Entry* entry = Find(connection);
  if (entry == nullptr) return;
  entry->served.store(true, std::memory_order_relaxed);
  Set(entry, State::kIdle);
  if (!closing_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entry->cut) Cut(entry);
}

void ConnectionWatch::Closed(MHD_Connection* connection) {
  Release();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  if (!it->second->cut) --open_;
  entries_.erase(it);
}

void ConnectionWatch::CloseUnanswered() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  for (auto& [c, e] : entries_) {
    const State state = e->state;
    if (!e->cut && (state == State::kIdle || state == State::kReceiving)) Cut(e.get());
  }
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
      if (!e->cut && e->state == State::kSending) LookAtResponse(e.get(), now);
    }
    for (auto& [c, e] : entries_) {
      if (e->cut) continue;
      // A stop waits for the responses that go out, not for a client that
      // reads none.
      if (closing_ && SlowReader(*e, now)) {
        Cut(e.get());
        continue;
      }
      const State state = e->state;
      if (state != State::kIdle && state != State::kReceiving) continue;
      const Clock::duration limit = state == State::kIdle ? wait_limit_ : request_limit_;
      if (now - e->since() >= limit) Cut(e.get());
    }
    // Beyond the limit (newcomers that were spared), the next ones go.
    while (open_ > most_open_) {
      Entry* victim = VictimLocked(now);
      if (victim == nullptr) break;
      Cut(victim);
    }
    // Beyond the share, the slowest readers go.
    for (size_t held = HeldLocked(now); held > share_; --held) {
      Entry* slowest = nullptr;
      for (auto& [c, e] : entries_) {
        if (!e->cut && SlowReader(*e, now) && (slowest == nullptr || e->moved() < slowest->moved())) {
          slowest = e.get();
        }
      }
      if (slowest == nullptr) break;
      Cut(slowest);
    }
  }
}

}  // namespace webspine
