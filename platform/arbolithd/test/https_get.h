// A minimal HTTPS client for the server process's tests: one GET with Basic
// credentials, the certificate not checked (the server's is self-signed).
#pragma once
#include <string>

// The status code (0 when the exchange failed) and the body.
int HttpsGet(int port, const std::string& path, const std::string& user,
             const std::string& password, std::string* body);
