// The request body: read whole before the handler runs, capped, and received
// through HT_RecvBuffer.
#include <gtest/gtest.h>

#include <atomic>

#include "server_fixture.h"

namespace wstest {
namespace {

using std::string;

class BodyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Handle("/body", [this](HTRequest* r) {
      ++calls_;
      string body;
      char chunk[10];
      for (;;) {  // small pieces: HT_RecvBuffer must carry on where it stopped
        size_t n = sizeof chunk;
        ASSERT_EQ(HT_RecvBuffer(r, chunk, &n), HT_OK);
        if (n == 0) break;
        body.append(chunk, n);
      }
      Reply(r, 200, body);
    });
  }
  std::atomic<int> calls_{0};
};

TEST_F(BodyTest, BodyUpToTheCapReachesTheHandlerWhole) {
  for (const bool secure : {false, true}) {
    for (const size_t size : {size_t{1}, size_t{37}, kTestBodyCap}) {
      string body;
      for (size_t i = 0; i < size; ++i) body.push_back(static_cast<char>('a' + i % 26));
      const Response rsp = Connect(secure)->Request("POST", "/body", {}, body);
      EXPECT_EQ(rsp.status, 200) << size;
      EXPECT_EQ(rsp.body, body) << size;
    }
  }
}

TEST_F(BodyTest, ChunkedBodyIsJoinedBeforeTheHandlerRuns) {
  auto client = Http();
  client->SendRaw(
      "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  const Response rsp = client->Read();
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, "hello world");
}

TEST_F(BodyTest, BodyBeyondTheCapGets413AndTheHandlerNeverRuns) {
  const string over(kTestBodyCap + 1, 'x');
  const struct {
    const char* name;
    string request;
  } cases[] = {
      {"announced length", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(over.size()) + "\r\n\r\n" + over},
      {"announced length, body not sent",
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      {"chunked", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
                      over.substr(0, 32) + "\r\n21\r\n" + over.substr(0, 33) + "\r\n0\r\n\r\n"},
  };
  for (const bool secure : {false, true}) {
    for (const auto& c : cases) {
      auto client = Connect(secure);
      client->SendRaw(c.request);
      EXPECT_EQ(client->Read().status, 413) << c.name;
    }
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Http()->Request("POST", "/body", {}, "still serving").body, "still serving");
}

TEST_F(BodyTest, ShortBodyNeverReachesTheHandler) {
  // The client announces 20 bytes, sends 5 and stops sending: the body is
  // not whole, so the handler must not see it and no success may come back.
  for (const bool secure : {false, true}) {
    auto client = Connect(secure);
    client->SendRaw("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nshort");
    client->ShutdownWrite();
    const Response rsp = client->Read();
    EXPECT_TRUE(rsp.status == 0 || rsp.status == 400) << rsp.status;
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Http()->Request("POST", "/body", {}, "next").body, "next");
}

TEST_F(BodyTest, MalformedLengthIsRefusedBeforeTheHandler) {
  for (const char* length : {"abc", "-1", "5, 6"}) {
    auto client = Http();
    client->SendRaw(string("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length +
                    "\r\n\r\nhello");
    EXPECT_EQ(client->Read().status, 400) << length;
  }
  EXPECT_EQ(calls_, 0);
}

// A body framed both by its length and by chunks could be read one way here
// and the other way by a proxy in front, hiding a request in another: it is
// refused, whichever header comes first, and the handler never runs.
TEST_F(BodyTest, LengthAndChunkedTogetherAreRefusedBeforeTheHandler) {
  const string length = "Content-Length: 11\r\n";
  const string chunked = "Transfer-Encoding: chunked\r\n";
  for (const bool secure : {false, true}) {
    for (const string& headers : {length + chunked, chunked + length}) {
      auto client = Connect(secure);
      client->SendRaw("POST /body HTTP/1.1\r\nHost: x\r\n" + headers +
                      "\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
      EXPECT_EQ(client->Read().status, 400) << headers;
    }
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Http()->Request("POST", "/body", {}, "next").body, "next");
}

TEST_F(ServerTest, RecvBufferGivesTheRemainderThenNothing) {
  Handle("/r", [](HTRequest* r) {
    char buffer[64];
    size_t n = 3;
    EXPECT_EQ(HT_RecvBuffer(r, buffer, &n), HT_OK);
    EXPECT_EQ(string(buffer, n), "abc");
    n = sizeof buffer;  // more than is left
    EXPECT_EQ(HT_RecvBuffer(r, buffer, &n), HT_OK);
    EXPECT_EQ(string(buffer, n), "defg");
    n = sizeof buffer;
    EXPECT_EQ(HT_RecvBuffer(r, buffer, &n), HT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(HT_RecvBuffer(r, nullptr, &n), HT_OK);  // zero bytes into no buffer
    n = 1;
    EXPECT_EQ(HT_RecvBuffer(r, nullptr, &n), HT_ERR_INVALID);
    Reply(r, 200, "");
  });
  EXPECT_EQ(Http()->Request("POST", "/r", {}, "abcdefg").status, 200);
}

}  // namespace
}  // namespace wstest
