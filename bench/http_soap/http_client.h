// A keep-alive HTTP/1.1 client for one loopback connection, plain or over TLS
// (GnuTLS; the server's self-signed certificate is not checked). It keeps the
// session cookie the server hands out and sends it back, so one connection
// stays one server session. Every socket operation has a time limit, so an
// exchange never hangs.
//
// Thread-safety: one object per thread; objects share nothing.
#pragma once

#include <memory>
#include <string>

namespace httpsoap {

struct Reply {
  int status = 0;
  std::string body;
  bool new_session = false;  // the reply set a session cookie
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Null with *error set when the connection or the TLS handshake fails.
  static std::unique_ptr<Connection> Open(int port, bool tls, std::string* error);
  // Sends one request (`method` "GET" or "POST") and reads the whole reply.
  // False with *error set when the exchange fails; the connection is then
  // unusable.
  bool Exchange(const char* method, const std::string& path, const std::string& body,
                Reply* reply, std::string* error);
  // A header sent with every later request ("Authorization", "Basic ...").
  void AddHeader(const std::string& name, const std::string& value) {
    headers_ += name + ": " + value + "\r\n";
  }
  // The session cookie sent ("WSSESSION=...", empty: none yet); a client
  // that connects again carries its session over.
  const std::string& cookie() const { return cookie_; }
  void set_cookie(const std::string& cookie) { cookie_ = cookie; }

 protected:
  explicit Connection(int fd, int port) : fd_(fd), port_(port) {}
  // Transport: bytes written / read, 0 at end of stream, -1 on error.
  virtual long Write(const char* data, size_t length) = 0;
  virtual long Read(char* data, size_t length) = 0;
  int fd_;

 private:
  bool WriteAll(const std::string& data, std::string* error);
  bool ReadMore(std::string* error);
  int port_;
  std::string cookie_;  // "WSSESSION=..." or empty
  std::string headers_;  // extra header lines, each ending in CRLF
  std::string in_;      // bytes received and not yet consumed
};

}  // namespace httpsoap
