#include "portal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

bool PortReservation::reserve(int wanted, std::string* error) {
  release();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(wanted));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // As the listener binds it, so that a port the last run left in TIME_WAIT is taken too.
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = "port " + std::to_string(wanted) + " cannot be had: " + std::strerror(errno);
    release();
    port_ = 0;
    return false;
  }
  port_ = ntohs(address.sin_port);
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
