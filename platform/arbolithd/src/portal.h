// The ports of the HTTP and HTTPS listeners, known and held before the host
// module starts, and the web portal URLs that the server's referral holds
// for them, as a directory server's referral does: the host module reads
// them at its start (to advertise its own address beside them).
//
// A PortReservation binds a loopback socket (without listening: clients are
// refused until the listeners start) and hands the port over when the
// listener takes it. Main thread only.
#pragma once
#include <string>

namespace arbolithd {

class PortReservation {
 public:
  PortReservation() = default;
  ~PortReservation() { release(); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  // Binds 127.0.0.1:wanted (0: a free port). False with the reason.
  bool reserve(int wanted, std::string* error);
  int port() const { return port_; }
  // Lets the port go, for the listener to bind it at once; the port stays known.
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Adds "http://127.0.0.1:HTTP/portal" and "https://127.0.0.1:HTTPS/portal"
// (address type 13) to the referral. False with the reason; nothing added.
bool AddPortalAddresses(int httpPort, int httpsPort, std::string* error);
// Removes them again.
void RemovePortalAddresses(int httpPort, int httpsPort);

}  // namespace arbolithd
