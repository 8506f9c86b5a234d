// A small HTTP/1.1 client for the tests of the HTTP stack and the end-to-end
// tests (static library webspine_testclient), over plain TCP or over TLS
// (GnuTLS, trusting one given certificate). It writes requests byte for byte
// as the test gives them, so tests can send what a real client library would
// not. Not thread-safe: one client is used by one thread.
#pragma once
#include <gnutls/gnutls.h>

#include <string>
#include <utility>
#include <vector>

namespace wstest {

struct Response {
  int status = 0;  // 0: no response (connection closed or unreadable)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), or "".
  std::string Header(const std::string& name) const;
};

class Client {
 public:
  // Plain TCP when `trusted_cert_pem` is empty, else TLS trusting that certificate.
  // A read waits at most `timeout_seconds`, so a hung server fails the test
  // instead of hanging it. `receive_buffer` bounds what the socket takes in
  // before the test reads it (0: the system's, which grows as needed).
  Client(int port, const std::string& trusted_cert_pem = "", int timeout_seconds = 10,
         int receive_buffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool SendRaw(const std::string& bytes);
  void ShutdownWrite();
  // Reads one response (Content-Length or chunked framing).
  Response Read();
  // Reads at most `size` bytes as they come (decrypted over TLS), whatever
  // they are: 0 at the end of the stream, negative on an error.
  long ReadSome(char* buffer, size_t size);

  // Sends a request with the given extra header lines ("Name: value") and
  // body, adding Host, Content-Length (for a non-empty body) and the session
  // cookie this client last received, then reads the response.
  Response Request(const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = "");

  std::string cookie;  // "WSSESSION=..." once the server set one
  // Sent with every request while set ("Name: value" lines).
  std::vector<std::string> always;

 private:
  long Recv(char* buffer, size_t size);
  bool ReadLine(std::string* line);
  bool ReadExact(size_t n, std::string* out);

  int fd_ = -1;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string pending_;
};

}  // namespace wstest
