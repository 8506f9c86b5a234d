// URL dispatch, request access, response building, deregistration and the
// start and stop of the listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_fixture.h"
#include "test_cert.h"

namespace wstest {
namespace {

using std::string;

// The handler copies what it sees into the captured locals before it replies, so they are filled
// in by the time the client holds the response. The same registration is then asked over both
// listeners, and only the secure flag may differ.
TEST_F(ServerTest, HandlerSeesTheRequestLineAndItsResponseGoesOutWhole) {
  string path, uri;
  int method = -1, version = -1, is_secure = -1;
  Handle("/echo", [&](HTRequest* r) {
    path = HT_ReqPath(r);
    uri = HT_ReqEncURI(r);
    method = HT_ReqMethod(r);
    version = HT_ReqVersion(r);
    is_secure = HT_ReqIsSecure(r);
    HT_RspAddServerId(r, "KastrinKel", 256);
    HT_RspSetHdrValue(r, "X-Reply", "first");
    HT_RspSetHdrValue(r, "x-reply", "second");  // replaces, name case ignored
    HT_RspSetHdrValue(r, "Content-Type", "text/xml");
    EXPECT_EQ(HT_SetIOMode(r, 1, 1), HT_OK);
    Reply(r, 201, "<ok/>");
  });
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "HTTPS" : "HTTP");
    const Response rsp = Connect(secure)->Request("GET", "/echo?q=a%20b");
    EXPECT_EQ(rsp.status, 201);
    EXPECT_EQ(rsp.body, "<ok/>");
    EXPECT_EQ(rsp.Header("X-Reply"), "second");
    EXPECT_EQ(rsp.Header("Content-Type"), "text/xml");
    EXPECT_EQ(rsp.Header("Server"), "KastrinKel");
    EXPECT_EQ(rsp.Header("Content-Length"), "5");
    // The path comes without the query, while the URI is the target as sent, with %20 still
    // encoded.
    EXPECT_EQ(path, "/echo");
    EXPECT_EQ(uri, "/echo?q=a%20b");
    EXPECT_EQ(method, HT_METHOD_GET);
    // The major version sits in the high byte and the minor in the low one: HTTP/1.1 is 0x101 and
    // HTTP/1.0 is 0x100.
    EXPECT_EQ(version, 0x101);
    EXPECT_EQ(is_secure, secure ? 1 : 0);
  }
}

// Writes each request line by hand, because Client::Request can only send HTTP/1.1. A method
// without a number of its own, PATCH here, still reaches the handler and is reported as
// HT_METHOD_UNKNOWN.
TEST_F(ServerTest, MethodAndVersionNumbers) {
  int method = -1, version = -1;
  Handle("/m", [&](HTRequest* r) {
    method = HT_ReqMethod(r);
    version = HT_ReqVersion(r);
    Reply(r, 200, "");
  });
  const struct {
    const char* line;
    int method;
    int version;
  } cases[] = {
      {"GET /m HTTP/1.1", HT_METHOD_GET, 0x101},   {"HEAD /m HTTP/1.1", HT_METHOD_HEAD, 0x101},
      {"POST /m HTTP/1.0", HT_METHOD_POST, 0x100}, {"OPTIONS /m HTTP/1.1", HT_METHOD_OPTIONS, 0x101},
      {"PUT /m HTTP/1.1", HT_METHOD_PUT, 0x101},   {"DELETE /m HTTP/1.1", HT_METHOD_DELETE, 0x101},
      {"TRACE /m HTTP/1.1", HT_METHOD_TRACE, 0x101}, {"PATCH /m HTTP/1.1", HT_METHOD_UNKNOWN, 0x101},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that a request that never reached the handler cannot pass on the
    // values of the row before.
    method = version = -1;
    auto client = Http();
    client->SendRaw(string(c.line) + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client->Read().status, 200) << c.line;
    EXPECT_EQ(method, c.method) << c.line;
    EXPECT_EQ(version, c.version) << c.line;
  }
}

// A prefix registration ignores case and takes longer paths, while a plain one needs the very same
// path: "/soap" is served, "/PLAIN" is not. "/SOAP/exact" fits both kinds and goes to the exact
// one. The handler is given the path as the client wrote it, hence "prefix:/soap".
TEST_F(ServerTest, PrefixRegistrationServesLongerPathsInAnyCaseAndExactOnesWin) {
  Handle("/SOAP", [](HTRequest* r) { Reply(r, 200, string("prefix:") + HT_ReqPath(r)); },
         HT_URL_PREFIX);
  Handle("/SOAP/exact", [](HTRequest* r) { Reply(r, 200, "exact"); });
  Handle("/plain", [](HTRequest* r) { Reply(r, 200, "plain"); });
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/SOAP", 200, "prefix:/SOAP"},     {"/soap", 200, "prefix:/soap"},
      {"/SOAP/x", 200, "prefix:/SOAP/x"}, {"/SOAP/exact", 200, "exact"},
      {"/plain", 200, "plain"},           {"/PLAIN", 404, ""},
      {"/plain/x", 404, ""},              {"/", 404, ""},
  };
  // One connection carries all the rows, so a 404 must leave it usable for the next request.
  auto client = Http();
  for (const auto& c : cases) {
    const Response rsp = client->Request("GET", c.path);
    EXPECT_EQ(rsp.status, c.status) << c.path;
    EXPECT_EQ(rsp.body, c.body) << c.path;
  }
}

int Noop(HTRequest*) { return 0; }
// A second function with the same behaviour, so that calls can name a handler other than the
// registered one.
int OtherNoop(HTRequest*) { return 0; }

// Starts no listener, as registration does not depend on one. The path alone decides what is a
// duplicate: neither another handler nor another flag makes room for a second "/dup". Each later
// row spoils a single argument of an otherwise good call.
TEST(UrlRegistration, RefusesBadAndDuplicateRegistrations) {
  ASSERT_EQ(RegisterURLHandler(nullptr, "/dup", 0, Noop, nullptr, 0), HT_OK);
  const struct {
    const char* path;
    unsigned flags;
    HTURLHandler handler;
    void* reserved;
    int expected;
  } cases[] = {
      {"/dup", 0, OtherNoop, nullptr, HT_ERR_EXISTS},
      {"/dup", HT_URL_PREFIX, Noop, nullptr, HT_ERR_EXISTS},
      {"dup", 0, Noop, nullptr, HT_ERR_INVALID},
      {nullptr, 0, Noop, nullptr, HT_ERR_INVALID},
      {"/x", 0, nullptr, nullptr, HT_ERR_INVALID},
      {"/x", 0x1, Noop, nullptr, HT_ERR_INVALID},
      {"/x", 0, Noop, reinterpret_cast<void*>(1), HT_ERR_INVALID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegisterURLHandler(nullptr, c.path, c.flags, c.handler, c.reserved, 0), c.expected);
  }
  // Path and handler must both match. The mismatch leaves the entry in place, which is why the
  // next call still succeeds, and the one after it finds nothing.
  EXPECT_EQ(DeregisterURLHandler("/dup", OtherNoop), HT_ERR_NOT_FOUND);
  EXPECT_EQ(DeregisterURLHandler("/dup", Noop), HT_OK);
  EXPECT_EQ(DeregisterURLHandler("/dup", Noop), HT_ERR_NOT_FOUND);
}

// Well-known names reach the handler in their usual spelling, however the client wrote them:
// "soapaction" becomes "SOAPAction". An unknown name such as "x-first" keeps the client's
// spelling. Repeated headers stay separate entries in the order sent; they are not joined.
TEST_F(ServerTest, HeadersArriveInOrderWithCanonicalNames) {
  std::vector<std::pair<string, string>> seen;
  Handle("/h", [&](HTRequest* r) {
    for (int i = 0; i < HT_ReqHdrCount(r); ++i) {
      seen.emplace_back(HT_ReqHdrNameByPos(r, i), HT_ReqHdrValueByPos(r, i));
    }
    // Valid positions run from 0 to the count less one. Those just outside, at either end, give
    // null.
    EXPECT_EQ(HT_ReqHdrNameByPos(r, HT_ReqHdrCount(r)), nullptr);
    EXPECT_EQ(HT_ReqHdrNameByPos(r, -1), nullptr);
    Reply(r, 200, "");
  });
  auto client = Http();
  client->SendRaw(
      "GET /h HTTP/1.1\r\nHost: x\r\nx-first: 1\r\ncontent-type: text/xml\r\n"
      "ACCEPT-LANGUAGE: de, en;q=0.5\r\nsoapaction: \"a\"\r\nX-Dup: a\r\nX-Dup: b\r\n"
      "accept-charset: utf-8\r\n\r\n");
  ASSERT_EQ(client->Read().status, 200);
  const std::vector<std::pair<string, string>> expected = {
      {"Host", "x"},           {"x-first", "1"},
      {"Content-Type", "text/xml"}, {"Accept-Language", "de, en;q=0.5"},
      {"SOAPAction", "\"a\""}, {"X-Dup", "a"},
      {"X-Dup", "b"},          {"Accept-Charset", "utf-8"},
  };
  EXPECT_EQ(seen, expected);
}

// Each row is one handler and the answer the client must get for it. A 500 can still replace a 200
// after body bytes were handed over, so the answer has to be held back until it is complete;
// sending early would break the rows that end in 500 after HT_SendHeader(r, 200).
TEST_F(ServerTest, ResponseRules) {
  const struct {
    const char* name;
    std::function<void(HTRequest*)> handler;
    int status;
    const char* body;
  } cases[] = {
      {"no status set", [](HTRequest* r) { HT_SendEndOfContent(r); }, 500, ""},
      {"fewer bytes than announced",
       [](HTRequest* r) {
         // Ten bytes announced and four given: the client must get a clean 500, not a 200 with a
         // body that stops short.
         HT_RspSetContentLength(r, 10);
         HT_SendHeader(r, 200);
         HT_SendBuffer(r, "abcd", 4);
       },
       500, ""},
      {"bytes beyond the announced length refused",
       [](HTRequest* r) {
         HT_RspSetContentLength(r, 3);
         HT_SendHeader(r, 200);
         // A buffer that does not fit is refused whole. None of the four bytes counts towards the
         // announced three, so the next call still has room for "abc".
         EXPECT_EQ(HT_SendBuffer(r, "abcd", 4), HT_ERR_TOO_LONG);
         EXPECT_EQ(HT_SendBuffer(r, "abc", 3), HT_OK);
       },
       200, "abc"},
      {"calls after the end of content are refused",
       [](HTRequest* r) {
         Reply(r, 200, "");  // completes: later calls refused
         EXPECT_EQ(HT_SendHeader(r, 500), HT_ERR_STATE);
       },
       200, ""},
      {"error step after the success headers",
       [](HTRequest* r) {
         HT_RspSetContentLength(r, 5);
         HT_SendHeader(r, 200);
         HT_SendBuffer(r, "ab", 2);
         // Starts the answer afresh: the "ab" already given and the length of 5 are dropped, and
         // the client sees an empty 500.
         HT_SendHeader(r, 500);
         HT_RspSetContentLength(r, 0);
         HT_SendEndOfContent(r);
       },
       500, ""},
      {"unsafe headers refused",
       [](HTRequest* r) {
         // A line break inside a value would let it start a header of its own, here a cookie.
         EXPECT_EQ(HT_RspSetHdrValue(r, "X-A", "a\r\nSet-Cookie: evil=1"), HT_ERR_INVALID);
         EXPECT_EQ(HT_RspSetHdrValue(r, "X A", "a"), HT_ERR_INVALID);
         // The length has its own call, HT_RspSetContentLength, and cannot be set as a plain
         // header in any case of letters.
         EXPECT_EQ(HT_RspSetHdrValue(r, "content-length", "99"), HT_ERR_INVALID);
         EXPECT_EQ(HT_RspAddServerId(r, "Kel\nX", 256), HT_ERR_INVALID);
         EXPECT_EQ(HT_SendHeader(r, 99), HT_ERR_INVALID);
         EXPECT_EQ(HT_SetIOMode(r, 2, 0), HT_ERR_INVALID);
         // None of the refused calls above spoils the response, which still goes out as usual.
         Reply(r, 200, "fine");
       },
       200, "fine"},
      {"handler throws", [](HTRequest*) { throw std::runtime_error("boom"); }, 500, ""},
  };
  std::function<void(HTRequest*)> current;
  // Registered once; the handler runs whatever current holds, which is set before each row's
  // request. The rows also share a connection, so it must survive the 500s along the way.
  Handle("/r", [&](HTRequest* r) { current(r); });
  auto client = Http();
  for (const auto& c : cases) {
    current = c.handler;
    const Response rsp = client->Request("GET", "/r");
    EXPECT_EQ(rsp.status, c.status) << c.name;
    EXPECT_EQ(rsp.body, c.body) << c.name;
  }
}

// The handler parks on the condition variable until release is set, which keeps a call running for
// as long as the test wants. The mutex guards entered and release; deregistered is atomic because
// it is read without the lock.
TEST_F(ServerTest, DeregistrationWaitsForTheRunningCallAndThenRequestsGet404) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  const HTURLHandler handler = Handle("/slow", [&](HTRequest* r) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    Reply(r, 200, "done");
  });
  auto request = std::async(std::launch::async, [&] { return Http()->Request("GET", "/slow"); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Deregistration may start only once the handler is inside; otherwise it could finish first,
    // with no running call to wait for.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> deregistered{false};
  auto deregister = std::async(std::launch::async, [&] {
    const int rc = DeregisterURLHandler("/slow", handler);
    deregistered = true;
    return rc;
  });
  // Gives the other thread time to get into DeregisterURLHandler. Without the pause the check
  // below would prove nothing, and the next request could still reach the parked handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(deregistered) << "returned while the handler still ran";
  // The path is gone for new requests while the call is still waiting: removal comes first, the
  // wait second.
  EXPECT_EQ(Http()->Request("GET", "/slow").status, 404) << "new requests no longer reach it";
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(deregister.get(), HT_OK);
  EXPECT_EQ(request.get().body, "done");
}

// A handler that deregisters itself must not be waited for, since its own call could then never
// end. The call returns HT_OK from inside, and the response still goes out.
TEST_F(ServerTest, HandlerMayDeregisterItself) {
  HTURLHandler self = nullptr;
  int rc = 1;
  // self is captured by reference because its value exists only once Handle has returned, which is
  // before the request is sent.
  self = Handle("/once", [&](HTRequest* r) {
    rc = DeregisterURLHandler("/once", self);
    Reply(r, 200, "");
  });
  EXPECT_EQ(Http()->Request("GET", "/once").status, 200);
  EXPECT_EQ(rc, HT_OK);
  EXPECT_EQ(Http()->Request("GET", "/once").status, 404);
}

TEST_F(ServerTest, StopWaitsForTheRequestInFlightAndRefusesNewClients) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  Handle("/slow", [&](HTRequest* r) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    Reply(r, 200, "finished");
  });
  Handle("/fast", [](HTRequest* r) { Reply(r, 200, "fast"); });
  auto kept_open = Http();
  // A full exchange proves that the server has accepted this connection, which then stays open and
  // idle when the stop begins.
  ASSERT_EQ(kept_open->Request("GET", "/fast").status, 200);
  // This request runs over HTTPS while the idle connection is plain, so the stop meets a client on
  // each listener.
  auto request = std::async(std::launch::async, [&] { return Https()->Request("GET", "/slow"); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  auto stop = std::async(std::launch::async, [&] {
    const int rc = WS_Stop();
    stopped = true;
    return rc;
  });
  // Time for the stop to begin. The checks that follow must run before release is set, while
  // WS_Stop is still waiting for the slow request.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(stopped) << "stop returned while a request ran";
  EXPECT_FALSE(Http()->connected()) << "a stopping listener accepted a client";
  // An idle connection is closed at once: it takes no new request.
  EXPECT_EQ(kept_open->Request("GET", "/fast").status, 0) << "new request on an open connection";
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(stop.get(), HT_OK);
  EXPECT_EQ(request.get().body, "finished") << "the request in flight got its answer";
  ServerTest::SetUp();  // running again for TearDown
}

TEST(Control, StartRefusesBadConfigurations) {
  const TestCert& cert = GetTestCert();
  const string garbage = cert.dir + "/garbage.pem";
  FILE* f = fopen(garbage.c_str(), "w");
  // The PEM frame is well formed but holds no certificate, so the refusal has to come from parsing
  // the content.
  fputs("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", f);
  fclose(f);
  // A port of -1 leaves that listener out, and 0 lets the system choose one. The strings are
  // passed on as pointers, so they must outlive the WS_Start call.
  const auto config = [&](int http, int https, const char* cert_file, const char* key_file,
                          const char* address) {
    WsConfig c{};
    c.http_port = http;
    c.https_port = https;
    c.cert_file = cert_file;
    c.key_file = key_file;
    c.address = address;
    return c;
  };
  const struct {
    const char* name;
    WsConfig config;
    int expected;
  } cases[] = {
      {"no listener", config(-1, -1, nullptr, nullptr, nullptr), HT_ERR_INVALID},
      {"port out of range", config(70000, -1, nullptr, nullptr, nullptr), HT_ERR_INVALID},
      {"bad address", config(0, -1, nullptr, nullptr, "localhost"), HT_ERR_INVALID},
      {"no certificate", config(-1, 0, nullptr, cert.key_file.c_str(), nullptr), HT_ERR_TLS},
      {"missing key file", config(-1, 0, cert.cert_file.c_str(), "/nonexistent", nullptr), HT_ERR_TLS},
      {"garbage certificate", config(-1, 0, garbage.c_str(), cert.key_file.c_str(), nullptr), HT_ERR_TLS},
      {"key for certificate swapped", config(-1, 0, cert.key_file.c_str(), cert.cert_file.c_str(), nullptr), HT_ERR_TLS},
  };
  for (const auto& c : cases) EXPECT_EQ(WS_Start(&c.config), c.expected) << c.name;
  remove(garbage.c_str());
  // No failed start may leave anything running, so there is nothing to stop.
  EXPECT_EQ(WS_Stop(), HT_ERR_STATE);

  WsConfig good = config(0, -1, nullptr, nullptr, nullptr);
  ASSERT_EQ(WS_Start(&good), HT_OK);
  EXPECT_EQ(WS_Start(&good), HT_ERR_STATE);
  int port = 0, unused = 0;
  ASSERT_EQ(WS_GetPort(WS_LISTENER_HTTP, &port), HT_OK);
  EXPECT_GT(port, 0);
  // A listener left out of the configuration has no port, even while the server runs.
  EXPECT_EQ(WS_GetPort(WS_LISTENER_HTTPS, &unused), HT_ERR_NOT_FOUND);
  EXPECT_EQ(WS_Stop(), HT_OK);

  Client after_stop(port);
  EXPECT_FALSE(after_stop.connected()) << "stopped listener still accepts";

  // A port that someone else holds: the HTTPS listener cannot start, and the
  // HTTP listener started before it is given back.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname below tells which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  WsConfig clash = config(0, ntohs(address.sin_port), cert.cert_file.c_str(),
                          cert.key_file.c_str(), nullptr);
  EXPECT_EQ(WS_Start(&clash), HT_ERR_START);
  // Although the HTTP listener could have started by itself, a failed WS_Start leaves neither one
  // running.
  EXPECT_EQ(WS_GetPort(WS_LISTENER_HTTP, &unused), HT_ERR_NOT_FOUND);
  close(fd);
  // The same configuration starts once the port is free, so the clash was the only reason for the
  // refusal.
  EXPECT_EQ(WS_Start(&clash), HT_OK);
  EXPECT_EQ(WS_Stop(), HT_OK);
}

}  // namespace
}  // namespace wstest
