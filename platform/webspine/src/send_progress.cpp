/*
 * Asks the kernel how many written bytes are still unacknowledged and how many the peer has
 * acknowledged in total. Any failure returns early with `known` false, so callers must test it
 * before using the counts.
 */
#include "send_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace webspine {

SendProgress ReadSendProgress(int fd) {
  SendProgress out;
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return out;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return out;
  // A kernel too old to count the bytes taken tells nothing.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return out;
  out.known = true;
  out.unsent = static_cast<uint64_t>(queued);
  out.acked = info.tcpi_bytes_acked;
  return out;
}

}  // namespace webspine
