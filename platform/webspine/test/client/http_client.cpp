/*
 * Drives one blocking connection to a server on the loopback interface, plain or TLS. The
 * constructor connects and, given a certificate, completes the handshake; a failure in either
 * leaves fd_ at -1, on which SendRaw and Read give up at once. The parsing reads go through
 * pending_: what a receive takes in beyond the line or body wanted stays there for the next read,
 * so several responses can be read in turn from one connection. Request builds the text, sends it
 * and returns what Read parses.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wstest {

namespace {
// A server that closes early must fail the test, not kill it.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

std::string Response::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

Client::Client(int port, const std::string& trusted_cert_pem, int timeout_seconds,
               int receive_buffer) {
  (void)kIgnoreSigpipe;
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Before the connection, so that the window offered fits it.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{timeout_seconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  if (trusted_cert_pem.empty()) return;
  gnutls_certificate_allocate_credentials(&credentials_);
  gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(trusted_cert_pem.data())),
                    static_cast<unsigned>(trusted_cert_pem.size())};
  gnutls_certificate_set_x509_trust_mem(credentials_, &ca, GNUTLS_X509_FMT_PEM);
  gnutls_init(&tls_, GNUTLS_CLIENT);
  gnutls_set_default_priority(tls_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
  // Makes the handshake itself check the server's certificate, including that it names localhost,
  // so a wrong certificate shows up as a failed connection.
  gnutls_session_set_verify_cert(tls_, "localhost", 0);
  gnutls_transport_set_int(tls_, fd_);
  int rc;
  do {
    rc = gnutls_handshake(tls_);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  // tls_ goes back to null so that the destructor does not touch a freed session. credentials_
  // stays set and is freed there.
  if (rc < 0) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  // The closing alert needs the socket still open, and the session must go before the credentials
  // it refers to.
  if (tls_ != nullptr) {
    gnutls_bye(tls_, GNUTLS_SHUT_WR);
    gnutls_deinit(tls_);
  }
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  if (fd_ >= 0) close(fd_);
}

// One call may take only part of the bytes: a TLS record holds at most 16384, so 20000 bytes need
// at least two rounds. After false, a first part may already have gone out.
bool Client::SendRaw(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const long n = tls_ != nullptr ? gnutls_record_send(tls_, bytes.data() + sent, bytes.size() - sent)
                                   : send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

void Client::ShutdownWrite() {
  if (tls_ != nullptr) gnutls_bye(tls_, GNUTLS_SHUT_WR);
  shutdown(fd_, SHUT_WR);
}

long Client::Recv(char* buffer, size_t size) {
  if (tls_ != nullptr) {
    long n;
    do {
      n = gnutls_record_recv(tls_, buffer, size);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    return n;
  }
  return recv(fd_, buffer, size, 0);
}

long Client::ReadSome(char* buffer, size_t size) {
  if (!pending_.empty()) {
    const size_t n = std::min(size, pending_.size());
    memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  return Recv(buffer, size);
}

bool Client::ReadLine(std::string* line) {
  for (;;) {
    // Searches all of pending_ again after each receive, so a CR and LF that arrive in separate
    // pieces are still found.
    const size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return true;
    }
    char buffer[4096];
    const long n = Recv(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool Client::ReadExact(size_t n, std::string* out) {
  while (pending_.size() < n) {
    char buffer[4096];
    const long got = Recv(buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
  }
  // Appends, so that Read can collect chunk after chunk in one body. On failure nothing is
  // appended.
  out->append(pending_, 0, n);
  pending_.erase(0, n);
  return true;
}

Response Client::Read() {
  Response response;
  std::string line;
  // The shortest usable line is "HTTP/1.1 200": 12 characters, with the code at index 9.
  if (fd_ < 0 || !ReadLine(&line) || line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) {
    return response;
  }
  const int status = std::atoi(line.c_str() + 9);
  while (ReadLine(&line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return response;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    response.headers.emplace_back(line.substr(0, colon), line.substr(value));
  }
  const std::string length = response.Header("Content-Length");
  if (!length.empty()) {
    if (!ReadExact(std::strtoull(length.c_str(), nullptr, 10), &response.body)) return response;
  } else if (strcasecmp(response.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      if (!ReadLine(&line)) return response;
      // Chunk sizes are hexadecimal: "1a" is 26 bytes. Parsing stops at the first other character,
      // such as the ";" before an extension.
      const size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        ReadLine(&line);
        break;
      }
      std::string crlf;
      if (!ReadExact(size, &response.body) || !ReadExact(2, &crlf)) return response;
    }
  }
  // Set only here, so a body that ends early comes back with status 0, whatever the status line
  // said.
  response.status = status;
  const std::string set_cookie = response.Header("Set-Cookie");
  // Keeps the name and value only: "WSSESSION=x; Path=/" becomes "WSSESSION=x".
  if (!set_cookie.empty()) cookie = set_cookie.substr(0, set_cookie.find(';'));
  return response;
}

Response Client::Request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  for (const std::string& h : always) request += h + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!SendRaw(request)) return Response();
  return Read();
}

}  // namespace wstest
