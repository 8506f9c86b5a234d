// The built module, loaded by path as the host loads it, behind the real HTTP
// stack on a loopback port, with a stand-in SOAP service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_service.h"
#include "pmx/pmx.h"
#include "webspine/webspine.h"

namespace gwtest {
namespace {

// status stays 0 when the connection fails or the answer has no complete HTTP/1.1 head, so a
// comparison with a real code then fails.
struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    // The leading line break ties the match to the start of a line, so "Type" is not found inside
    // "Content-Type". Upper and lower case must match the server's spelling, and an absent header
    // gives an empty text.
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    // The last header has no line break after it, because head ends before the blank line: find
    // then gives npos, and the oversized count takes the rest.
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// One request on its own connection, read to the end.
Reply Send(int port, const std::string& path, const std::string& body,
           const std::string& cookie = "", const std::string& extra = "") {
  Reply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  // "Connection: close" asks the server to close after its answer, which is what ends the read
  // loop below. extra must hold whole header lines with their own line breaks.
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                        "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n" + extra;
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  const size_t split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return reply;
  // "HTTP/1.1 " is 9 characters long: for "HTTP/1.1 200 OK" atoi starts at "200" and stops at the
  // space.
  reply.status = std::atoi(all.c_str() + 9);
  reply.head = all.substr(0, split);
  reply.body = all.substr(split + 4);
  return reply;
}

// "WSSESSION=..." from the reply's cookie.
std::string SessionCookie(const Reply& reply) {
  const std::string cookie = reply.Header("Set-Cookie");
  // Keeps the name and value without the attributes: "WSSESSION=x; Path=/" gives "WSSESSION=x".
  // Without a semicolon the whole text stays.
  return cookie.substr(0, cookie.find(';'));
}

// The client claims connection 7 here; the first test checks that the service is handed another
// number.
const std::string kEnvelope =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><dispatch><Action>kastrin.tulvane.test.method</Action><Object/>"
    "<Parameters><params><Connection>7</Connection></params></Parameters></dispatch>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The HTTP server runs once for the suite, while each test loads the module anew. SetUp only
// resolves the entry points: a test calls init_ itself, and TearDown calls destroy_.
class StackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WsConfig config{};
    // Port 0 leaves the choice to the system, so the actual port has to be asked for after the
    // start.
    config.http_port = 0;
    config.https_port = -1;
    ASSERT_EQ(WS_Start(&config), HT_OK);
    ASSERT_EQ(WS_GetPort(WS_LISTENER_HTTP, &port_), HT_OK);
  }
  static void TearDownTestSuite() { WS_Stop(); }

  void SetUp() override {
    ASSERT_EQ(Pmx_ModLoad(SOAPGATE_MODULE_PATH, &module_), PMX_OK);
    void* symbol = nullptr;
    ASSERT_EQ(Pmx_ModResolveSym(module_, "SOAPGATEInit", &symbol), PMX_OK);
    init_ = reinterpret_cast<void* (*)()>(symbol);
    ASSERT_EQ(Pmx_ModResolveSym(module_, "SOAPGATEDestroy", &symbol), PMX_OK);
    destroy_ = reinterpret_cast<int (*)()>(symbol);
  }
  void TearDown() override {
    // destroy_ points into the module, so it must run before the unload. It also runs after a test
    // that has already called it or whose last init_ failed. The null checks cover a SetUp that
    // stopped early.
    if (destroy_ != nullptr) destroy_();
    if (module_ != nullptr) {
      Pmx_ModUnResolveSym(module_, "SOAPGATEInit");
      Pmx_ModUnResolveSym(module_, "SOAPGATEDestroy");
      Pmx_ModUnload(module_);
    }
  }

  // The "Connection" the service found in the envelope it was handed.
  std::string Stamped(size_t index) {
    auto t = service_.Transactions();
    if (index >= t.size()) return "<none>";
    KelDOMElement params = ParseXml(t[index].requestBody)
                               .get(KelString("SOAP-ENV:Body"))
                               .get(KelString("dispatch"))
                               .get(KelString("Parameters"))
                               .get(KelString("params"));
    return Utf8(params.getString(KelString("Connection")));
  }

  static int port_;
  Pmx_ModHandle_t* module_ = nullptr;
  void* (*init_)() = nullptr;
  int (*destroy_)() = nullptr;
  FakeService service_;
};

int StackTest::port_ = 0;

TEST_F(StackTest, EachSessionIsServedAsItsOwnConnection) {
  ASSERT_NE(init_(), nullptr);
  const Reply first = Send(port_, "/SOAP", kEnvelope);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, FakeService::kDefaultReply);
  EXPECT_EQ(first.Header("Content-Type"), "text/xml");
  EXPECT_NE(first.Header("Server").find("KastrinKel"), std::string::npos);
  const std::string cookie = SessionCookie(first);
  ASSERT_FALSE(cookie.empty());

  // again carries the first reply's cookie and other carries none, so transactions 0, 1 and 2
  // belong to first, again and other.
  const Reply again = Send(port_, "/SOAP", kEnvelope, cookie);
  const Reply other = Send(port_, "/SOAP", kEnvelope);
  ASSERT_EQ(again.status, 200);
  ASSERT_EQ(other.status, 200);

  const std::string mine = Stamped(0);
  EXPECT_NE(mine, "7");
  EXPECT_NE(mine, "-1");
  HTSession* live = HTG_AcquireConnSession(std::atoi(mine.c_str()));
  EXPECT_NE(live, nullptr) << "the stamp is the session's connection number";
  HTS_Release(live);
  EXPECT_EQ(Stamped(1), mine) << "the same session, the same connection";
  EXPECT_NE(Stamped(2), mine) << "another client, another connection";
}

TEST_F(StackTest, RefusalsLeaveTheServerServing) {
  ASSERT_NE(init_(), nullptr);
  const std::string password =
      "<SOAP-ENV:Envelope><SOAP-ENV:Body><dispatch><Parameters><params>"
      "<CM:UserName>admin</CM:UserName><CM:Password>secret</CM:Password>"
      "</params></Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  EXPECT_EQ(Send(port_, "/SOAP", password).status, 403) << "credentials need HTTPS";
  for (const char* path : {"/soap", "/SOAP/", "/SOAPx"}) {
    EXPECT_EQ(Send(port_, path, kEnvelope).status, 404) << path << ": the path is exactly /SOAP";
  }
  EXPECT_EQ(Send(port_, "/SOAP", "<not-closed>").status, 500);
  EXPECT_EQ(Send(port_, "/SOAP", kEnvelope, "", "Authorization: Basic YTpi\r\n").status, 403);
  // None of the requests refused above reached the service; the last one shows that the same start
  // still serves.
  EXPECT_TRUE(service_.Transactions().empty());
  EXPECT_EQ(Send(port_, "/SOAP", kEnvelope).status, 200);
}

TEST_F(StackTest, StopDeregistersAndATakenPathFailsTheStart) {
  ASSERT_NE(init_(), nullptr);
  destroy_();
  // A 404 rather than status 0: the HTTP server still answers, only the path is gone.
  EXPECT_EQ(Send(port_, "/SOAP", kEnvelope).status, 404);

  const HTURLHandler other = [](HTRequest*) { return 0; };
  ASSERT_EQ(RegisterURLHandler(nullptr, "/SOAP", 0, other, nullptr, 0), HT_OK);
  EXPECT_EQ(init_(), nullptr);
  // The failed start must leave the other handler registered. It is removed here because the
  // suite's tests share one server.
  EXPECT_EQ(DeregisterURLHandler("/SOAP", other), HT_OK);
}

}  // namespace
}  // namespace gwtest
