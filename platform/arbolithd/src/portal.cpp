#include "portal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <cstring>
#include <vector>

#include "tree/codes.h"
#include "tree/referral.h"
#include "tree/wire.h"

namespace arbolithd {

namespace {

// The address data of one portal URL: its UTF-16 text with the terminator.
std::vector<char> PortalAddress(const char* scheme, int port) {
  std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/portal";
  std::vector<uint16_t> text(url.begin(), url.end());
  text.push_back(0);
  std::vector<char> data(text.size() * 2);
  char* cursor = data.data();
  if (WPutURLAddress(&cursor, data.data() + data.size(), text.data()) != DS_OK) data.clear();
  return data;
}

}  // namespace

namespace {

// Binds a loopback socket to `port` (0: the kernel picks) and answers the
// port it got, or 0.
int BindLoopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// The first port the kernel hands to outgoing connections and to bind(0).
int EphemeralLow() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

}  // namespace

bool PortReservation::reserve(int wanted, std::string* error) {
  release();
  port_ = 0;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd_ >= 0 && wanted != 0) {
    // As the listener binds it, so that a port the last run left in
    // TIME_WAIT is taken too.
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) port_ = BindLoopback(fd_, wanted);
  } else if (fd_ >= 0) {
    // A free port is bound without SO_REUSEADDR: two bound, non-listening
    // sockets that both set it may share a port, and bind(0) then hands the
    // HTTP and the HTTPS reservation the same one.
    //
    // The port changes hands between this reservation and the listener; one
    // below the kernel's ephemeral range cannot meanwhile become some
    // outgoing connection's or another bind(0)'s.
    int low = EphemeralLow();
    if (low > 2048) {
      std::random_device random;
      int span = low - 1024;
      int first = static_cast<int>(random() % static_cast<unsigned>(span));
      for (int i = 0; i < 64 && port_ == 0; ++i) port_ = BindLoopback(fd_, 1024 + (first + i * 7919) % span);
    }
    if (port_ == 0) port_ = BindLoopback(fd_, 0);
  }
  if (fd_ < 0 || port_ == 0) {
    *error = "port " + std::to_string(wanted) + " cannot be had: " + std::strerror(errno);
    release();
    port_ = 0;
    return false;
  }
  return true;
}

void PortReservation::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AddPortalAddresses(int httpPort, int httpsPort, std::string* error) {
  std::vector<char> http = PortalAddress("http", httpPort), https = PortalAddress("https", httpsPort);
  int rc = http.empty() || https.empty()
               ? DS_ERR_BAD_ARGUMENT
               : DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, http.size(), http.data());
  if (rc == DS_OK) {
    rc = DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, https.size(), https.data());
    if (rc != DS_OK) DDSRemoveReferralAddress(DDS_ADDRESS_TYPE_URL, http.size(), http.data());
  }
  if (rc != DS_OK) *error = "the portal addresses cannot enter the referral (code " + std::to_string(rc) + ")";
  return rc == DS_OK;
}

void RemovePortalAddresses(int httpPort, int httpsPort) {
  for (const std::vector<char>& data : {PortalAddress("http", httpPort), PortalAddress("https", httpsPort)})
    if (!data.empty()) DDSRemoveReferralAddress(DDS_ADDRESS_TYPE_URL, data.size(), data.data());
}

}  // namespace arbolithd
