// SOAP requests as a client of "/SOAP" makes them, over the tests' own HTTP
// client: the "dispatch" envelope, Basic credentials, and reading elements
// back out of a reply. Not thread-safe; one client per thread.
#pragma once
#include <string>
#include <vector>

#include "http_client.h"

namespace e2e {

class Server;

using wstest::Response;

// The HTTP stack's test client, with the longer patience that a whole server
// running under the sanitizers needs.
class Client : public wstest::Client {
 public:
  explicit Client(int port, const std::string& trusted_cert_pem = "")
      : wstest::Client(port, trusted_cert_pem, 30) {}
};

// A "dispatch" envelope for `action` with `params` (raw XML) inside "params".
std::string Envelope(const std::string& action, const std::string& params = "");
// The envelope of a "treelinklogin" of that user with that password.
std::string TreelinkLoginEnvelope(const std::string& user, const std::string& password);

// "Authorization: Basic ..." for that user and password.
std::string BasicAuth(const std::string& user, const std::string& password);

// The text of the first element named `name` (prefix included) in `xml`,
// or "" when there is none.
std::string ElementText(const std::string& xml, const std::string& name);

// The "TVX:ErrorCode" attribute of a reply's "TVX:XError", or 0 when there is none.
long ErrorCode(const std::string& xml);

// Why a namespace-aware XML parser refuses `xml` ("unbound prefix at line 1
// column 230"), or "" when it reads it.
std::string NamespaceError(const std::string& xml);

// One HTTPS client of the server with its session cookie; the credentials
// go with every request. Every reply with an XML body is checked to be
// namespace-well-formed (NamespaceError), as a client's SOAP library needs.
class SoapClient {
 public:
  SoapClient(const Server& server, const std::string& user, const std::string& password);
  // POSTs `body` to /SOAP with the extra header lines.
  Response Post(const std::string& body, const std::vector<std::string>& headers = {});
  Response Call(const std::string& action, const std::string& params = "",
                const std::vector<std::string>& headers = {}) {
    return Post(Envelope(action, params), headers);
  }
  Client& http() { return client_; }

 private:
  Client client_;
};

}  // namespace e2e
