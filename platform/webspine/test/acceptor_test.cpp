// The accepting thread of a listener: a stop waits for the client being
// handed over, never for the clients behind it. Under a crowd that connects
// again as soon as it is turned away, the backlog never empties; a stop that
// waited for it would never end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "acceptor.h"

namespace webspine {
namespace {

// A client that connects and leaves at once: the kernel keeps it in the
// listener's backlog until it is accepted.
bool ConnectAndLeave(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

// Each client handed over brings the next one into the backlog before the
// accepting thread looks again, up to a bound, as a crowd that comes back
// at once would: a stop that took the backlog whole would hand over every
// one of them.
TEST(AcceptorTest, AStopLeavesTheBacklogOfAReturningCrowd) {
  constexpr int kCrowd = 3000;  // clients at most, so the test ends on a faulty stop too
  Acceptor acceptor;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(acceptor.Bind(address));
  const int port = acceptor.port();

  std::mutex mu;
  std::condition_variable changed;
  int handed = 0, handed_after_stop = 0, not_connected = 0;
  std::atomic<bool> stopping{false};
  ASSERT_TRUE(acceptor.Start([&](int fd, const sockaddr*, socklen_t) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    ++handed;
    if (stopping) ++handed_after_stop;
    if (handed < kCrowd && !ConnectAndLeave(port)) ++not_connected;
    changed.notify_all();
  }));
  ASSERT_TRUE(ConnectAndLeave(port));
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return handed >= 10 || not_connected != 0; });
    ASSERT_EQ(not_connected, 0);
  }
  stopping = true;
  acceptor.Quiesce();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(not_connected, 0);
  // The one being handed over when the stop came, and perhaps one taken
  // before the stop could be seen: never the crowd.
  EXPECT_LT(handed_after_stop, kCrowd / 2) << "the stop waited for the backlog to empty";
  EXPECT_LT(handed, kCrowd);
}

}  // namespace
}  // namespace webspine
