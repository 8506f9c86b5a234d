// A running stack for one test: HTTP and HTTPS listeners on free loopback
// ports, a small body cap, and URL handlers given as lambdas. Everything is
// stopped and deregistered again when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "http_client.h"
#include "webspine/webspine.h"

namespace wstest {

constexpr size_t kTestBodyCap = 64;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Adjusts the configuration of the stack under test.
  virtual void Configure(WsConfig* /*config*/) const {}

  // Registers `fn` for `path`; the handler's result is ignored by the stack.
  HTURLHandler Handle(const std::string& path, std::function<void(HTRequest*)> fn,
                      unsigned flags = 0);

  std::unique_ptr<Client> Http() const;
  std::unique_ptr<Client> Https() const;
  std::unique_ptr<Client> Connect(bool secure) const { return secure ? Https() : Http(); }

  int http_port_ = 0;
  int https_port_ = 0;

 private:
  std::vector<std::pair<std::string, HTURLHandler>> registered_;
};

// Answers a request with a status and a body, as a handler would.
void Reply(HTRequest* request, int status, const std::string& body);

}  // namespace wstest
