/*
 * Sends one request and hands back the parsed reply. The request is built as text first, then a
 * blocking loopback connection is opened, TLS runs over it, and the reply is gathered until the
 * stream ends. Status and body are split only after that.
 */
#include "https_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

int HttpsGet(int port, const std::string& path, const std::string& user,
             const std::string& password, std::string* body) {
  std::string pair = user + ":" + password;
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating zero: a pair of 10 bytes needs 4 * 4 + 1 = 17.
  std::vector<unsigned char> encoded(4 * ((pair.size() + 2) / 3) + 1);
  EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(pair.data()),
                  int(pair.size()));
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                        reinterpret_cast<char*>(encoded.data()) + "\r\nConnection: close\r\n\r\n";

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string reply;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) > 0) {
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, size_t(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  size_t space = reply.find(' '), end = reply.find("\r\n\r\n");
  if (reply.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || end == std::string::npos)
    return 0;
  *body = reply.substr(end + 4);
  // atoi stops at the first character that is no digit: "HTTP/1.1 200 OK" gives 200.
  return std::atoi(reply.c_str() + space + 1);
}
