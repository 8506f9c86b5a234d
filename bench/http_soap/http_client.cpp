/*
 * Carries out HTTP/1.1 exchanges over one loopback TCP socket. Open connects, chooses the plain or
 * the GnuTLS transport and finishes the handshake before it hands the object out. Exchange reaches
 * the transport through WriteAll and ReadMore, which call the virtual Write and Read. Received
 * bytes gather in in_, from which a header block and then a body of Content-Length bytes are cut,
 * so a reply without that header is refused. The next request goes out only after the reply has
 * been read, and a failed exchange ends the connection's use.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace httpsoap {
namespace {

constexpr int kIoTimeoutSeconds = 10;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr char kCookieName[] = "WSSESSION=";

// Owns the descriptor: the base class only stores it, so closing is left to each transport.
class PlainConnection : public Connection {
 public:
  PlainConnection(int fd, int port) : Connection(fd, port) {}
  ~PlainConnection() override { close(fd_); }

 protected:
  long Write(const char* data, size_t length) override {
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. Only
    // EINTR is retried; an expired time limit returns -1 and so ends the exchange.
    do n = send(fd_, data, length, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  long Read(char* data, size_t length) override {
    ssize_t n;
    do n = recv(fd_, data, length, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }
};

class TlsConnection : public Connection {
 public:
  TlsConnection(int fd, int port) : Connection(fd, port) {}
  // The order matters: the closing alert needs both session and socket, and the session refers to
  // the credentials. GNUTLS_SHUT_WR does not wait for the peer's own alert. The null checks cover
  // a Handshake that stopped part way.
  ~TlsConnection() override {
    if (session_ != nullptr) {
      gnutls_bye(session_, GNUTLS_SHUT_WR);
      gnutls_deinit(session_);
    }
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
    close(fd_);
  }

  // The server under test has a self-signed certificate made at its first
  // start, so there is nothing to check it against; the peer is on loopback.
  bool Handshake(std::string* error) {
    static std::once_flag once;
    std::call_once(once, [] { gnutls_global_init(); });
    int rc = gnutls_certificate_allocate_credentials(&credentials_);
    // Each step runs only if the one before succeeded, so rc keeps the first failure for the
    // message.
    if (rc == GNUTLS_E_SUCCESS) rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    if (rc == GNUTLS_E_SUCCESS) rc = gnutls_set_default_priority(session_);
    if (rc == GNUTLS_E_SUCCESS)
      rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (rc != GNUTLS_E_SUCCESS) {
      *error = std::string("TLS set-up: ") + gnutls_strerror(rc);
      return false;
    }
    gnutls_transport_set_int(session_, fd_);
    // The socket's own time limits bound each try; EAGAIN comes back when one
    // runs out, so the number of tries is bounded too.
    for (int tries = 0; tries < 3; ++tries) {
      rc = gnutls_handshake(session_);
      if (rc == GNUTLS_E_SUCCESS) return true;
      // A non-fatal code such as GNUTLS_E_AGAIN uses up one try, and the next call resumes the
      // handshake where it stopped.
      if (gnutls_error_is_fatal(rc)) break;
    }
    *error = std::string("TLS handshake: ") + gnutls_strerror(rc);
    return false;
  }

 protected:
  long Write(const char* data, size_t length) override {
    ssize_t n;
    do n = gnutls_record_send(session_, data, length);
    while (n == GNUTLS_E_INTERRUPTED);
    // GnuTLS has many negative codes, GNUTLS_E_AGAIN for an expired limit among them; callers
    // expect a plain -1.
    return n < 0 ? -1 : n;
  }
  long Read(char* data, size_t length) override {
    ssize_t n;
    do n = gnutls_record_recv(session_, data, length);
    while (n == GNUTLS_E_INTERRUPTED);
    // A peer that closes without the TLS closing alert counts as an ordinary end of stream.
    // ReadMore still reports it as a failure, so a body cut short is not accepted.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    return n < 0 ? -1 : n;
  }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

// Returns a connected descriptor that the caller must close, or -1 with *error set.
int Connect(int port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  timeval limit{kIoTimeoutSeconds, 0};
  int one = 1;
  // Set before connect because Linux applies the send limit to connecting as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Without this a small segment could wait for the acknowledgement of earlier data, which would
  // show up in the measured latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// The value of header `name` in the header block, or empty.
std::string HeaderValue(const std::string& head, const char* name) {
  size_t name_length = std::strlen(name);
  // Starting at the first CRLF skips the status line. The caller has cut off the blank line, so
  // the last header ends at head.size().
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    if (end - start > name_length && head[start + name_length] == ':' &&
        strncasecmp(head.data() + start, name, name_length) == 0) {
      // For "Content-Length: 2" this lands on the 2. With an empty value it lands on the CR, or on
      // npos in the last line, and the result is empty. The first header of that name wins.
      size_t value = head.find_first_not_of(' ', start + name_length + 1);
      return value < end ? head.substr(value, end - value) : std::string();
    }
    at = end;
  }
  return std::string();
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(int port, bool tls, std::string* error) {
  int fd = Connect(port, error);
  if (fd < 0) return nullptr;
  if (!tls) return std::unique_ptr<Connection>(new PlainConnection(fd, port));
  auto connection = std::make_unique<TlsConnection>(fd, port);
  // The object owns fd by now, so returning here also releases the socket and the TLS state.
  if (!connection->Handshake(error)) return nullptr;
  return connection;
}

bool Connection::WriteAll(const std::string& data, std::string* error) {
  size_t sent = 0;
  while (sent < data.size()) {
    long n = Write(data.data() + sent, data.size() - sent);
    // The transport may accept only part of the data. Zero counts as failure, so the loop cannot
    // spin without progress.
    if (n <= 0) {
      *error = "send failed or timed out";
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Called only while a reply is incomplete, which is why an end of stream is an error here.
bool Connection::ReadMore(std::string* error) {
  char buffer[16384];
  long n = Read(buffer, sizeof buffer);
  if (n <= 0) {
    *error = n == 0 ? "the server closed the connection" : "receive failed or timed out";
    return false;
  }
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Connection::Exchange(const char* method, const std::string& path, const std::string& body,
                          Reply* reply, std::string* error) {
  std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\n";
  if (!body.empty()) {
    request += "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  if (!cookie_.empty()) request += "Cookie: " + cookie_ + "\r\n";
  request += headers_;
  request += "\r\n";
  request += body;
  if (!WriteAll(request, error)) return false;

  size_t head_end;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can reach 65536 + 16384 = 81920 bytes before the
    // reply is refused.
    if (in_.size() > kMaxHeaderBytes) {
      *error = "reply header too long";
      return false;
    }
    if (!ReadMore(error)) return false;
  }
  std::string head = in_.substr(0, head_end);
  in_.erase(0, head_end + 4);
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
    *error = "not an HTTP reply: " + head.substr(0, 40);
    return false;
  }
  reply->status = std::atoi(head.c_str() + 9);

  std::string length_text = HeaderValue(head, "Content-Length");
  char* end = nullptr;
  unsigned long long length = std::strtoull(length_text.c_str(), &end, 10);
  // The empty text needs its own test: strtoull would turn it into a valid-looking 0.
  if (length_text.empty() || *end != '\0' || length > kMaxBodyBytes) {
    *error = "reply without a usable Content-Length";
    return false;
  }
  while (in_.size() < length) {
    if (!ReadMore(error)) return false;
  }
  reply->body.assign(in_, 0, length);
  in_.erase(0, length);

  std::string cookie = HeaderValue(head, "Set-Cookie");
  reply->new_session = cookie.compare(0, sizeof kCookieName - 1, kCookieName) == 0;
  // From "WSSESSION=abc; Path=/" the part "WSSESSION=abc" is kept; without a ';' find gives npos
  // and the whole value is taken.
  if (reply->new_session) cookie_ = cookie.substr(0, cookie.find(';'));
  // The reply is already filled in at this point, yet the exchange counts as failed because no
  // further request can use the connection.
  if (strcasecmp(HeaderValue(head, "Connection").c_str(), "close") == 0) {
    *error = "the server closed the connection after the reply";
    return false;
  }
  return true;
}

}  // namespace httpsoap
