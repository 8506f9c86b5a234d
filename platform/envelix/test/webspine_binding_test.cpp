// The loaded service with the real HTTP stack's sessions: replies are kept
// for a live session's connection, a waiting question is let go without answer
// when the stack stops, and a poll's replies stay kept until its answer has
// gone out whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "kel/kel.h"
#include "soap_client.h"
#include "webspine/webspine.h"

namespace envelix {
namespace {

const char kConfig[] =
    "<Kel dt=\"Configuration\"><Services dt=\"Services\"><Envelix dt=\"Service\">"
    "<Library>libenvelix11.so.1</Library>"
    "<InitializeFunctionName>EnvelixInit</InitializeFunctionName>"
    "<DestroyFunctionName>EnvelixDestroy</DestroyFunctionName>"
    "<Subscribe><Action><HttpResponse/></Action></Subscribe></Envelix></Services></Kel>";

std::atomic<int32_t> g_connection{-1};

// Opens a session and tells its connection number.
int OpenSession(HTRequest* request) {
  HTSession* s = HT_ReqAcquireSession(request);
  g_connection = HTS_GetConnId(s);
  HTS_Release(s);
  HT_SendHeader(request, 200);
  HT_SendEndOfContent(request);
  return 0;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Get(int port, const char* path) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool ok = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  char buf[512];
  std::string reply;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return ok && reply.rfind("HTTP/1.1 200", 0) == 0;
}

bool SendPost(int fd, const char* path, const std::string& body) {
  const std::string req = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
}

// Reads until the server closes the connection.
std::string ReadAll(int fd) {
  char buf[4096];
  std::string reply;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// What the gateway does for "/SOAP", in short: the body to the service, its
// answer back. Tells when a request reaches the service where it may wait.
std::mutex g_soap_mutex;
std::condition_variable g_soap_changed;
int g_soap_entered = 0;

int Soap(HTRequest* request) {
  std::string body;
  char buf[4096];
  for (size_t n = sizeof buf; HT_RecvBuffer(request, buf, &n) == HT_OK && n > 0; n = sizeof buf) {
    body.append(buf, n);
  }
  if (WS_MayWait() == WS_WAIT_AGAIN) return 0;
  {
    std::lock_guard<std::mutex> lock(g_soap_mutex);
    ++g_soap_entered;
  }
  g_soap_changed.notify_all();
  const std::string answer = PostEnvelope(body).body;
  HT_SendHeader(request, 200);
  HT_RspSetContentLength(request, answer.size());
  HT_SendBuffer(request, answer.data(), answer.size());
  HT_SendEndOfContent(request);
  return 0;
}

// A tool's reply for a client's connection, as the message library sends it.
void Reply(int32_t connection, const std::string& said) {
  KelEvent reply(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
  reply.setAction(KelString("tool.runProgress"));
  KelDOMElement p = NewElement("params");
  p.set(KelString("Connection"), static_cast<int>(connection));
  p.set(KelString("Said"), KelString(said.c_str()));
  reply.setParameters(p);
  reply.publish();
}

KelEvent YesNoQuestion(int32_t connection) {
  KelEvent q(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
  q.setAction(KelString("tool.runProgress"));
  KelDOMElement p = NewElement("params");
  p.setAttribute(KelString("type"), KelString("Question"));
  p.set(KelString("Connection"), static_cast<int>(connection));
  KelDOMElement(p.set(KelString("Question"))).setAttribute(KelString("type"), KelString("YesNo"));
  q.setParameters(p);
  return q;
}

// An object answering the events it is subscribed to with a function.
class Handler : public KelObject {
 public:
  explicit Handler(std::function<void(KelEvent&)> f)
      : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)), f_(std::move(f)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override { f_(ev); }

 private:
  std::function<void(KelEvent&)> f_;
};

// The service loaded through its entry point, the HTTP stack serving, and
// one live session whose connection is conn_.
class EnvelixWebspineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
    KelDOMDocument doc = ParseXml(kConfig);
    KelDOMElement root = doc.getDocumentElement();
    doc.removeChild(root);
    ASSERT_EQ(KelProcess::getConfiguration().commitUserSettings(KelXPointer(), root), 0);

    WsConfig config{};
    config.http_port = 0;
    config.https_port = -1;
    ASSERT_EQ(WS_Start(&config), HT_OK);
    started_ = true;
    int port = 0;
    ASSERT_EQ(WS_GetPort(WS_LISTENER_HTTP, &port), HT_OK);
    port_ = port;
    static int module;
    ASSERT_EQ(RegisterURLHandler(&module, "/open", 0, OpenSession, nullptr, 0), HT_OK);
    ASSERT_EQ(RegisterURLHandler(&module, "/soap", 0, Soap, nullptr, 0), HT_OK);
    ASSERT_TRUE(Get(port, "/open"));
    conn_ = g_connection;
    ASSERT_NE(conn_, -1);
  }
  void TearDown() override {
    if (started_) {
      DeregisterURLHandler("/open", OpenSession);
      DeregisterURLHandler("/soap", Soap);
      WS_Stop();
    }
    Kel::destroy();
  }

  int port_ = 0;
  int32_t conn_ = -1;
  bool started_ = false;
};

TEST_F(EnvelixWebspineTest, LiveSessionGetsRepliesAndStoppingLeavesQuestionsUnanswered) {
  // A question of that connection waits (its session is live) until the stop.
  KelEvent question = YesNoQuestion(conn_);
  auto asked = std::async(std::launch::async, [&] { question.publish(); });
  std::string polled = PostEnvelope(Envelope("envelix.poll", conn_, "<Wait>5</Wait>")).body;
  EXPECT_NE(polled.find("question=\""), std::string::npos) << polled;
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  DeregisterURLHandler("/open", OpenSession);
  DeregisterURLHandler("/soap", Soap);
  ASSERT_EQ(WS_Stop(), HT_OK);
  started_ = false;
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(question.getParameters().get(KelString("Answer")) == nullptr);
}

// A method that the service publishes for a client may publish on the same
// thread: its reply, and its end of a waiting question, reach the service
// while the service is still handling the client's request.
TEST_F(EnvelixWebspineTest, EventsPublishedInsideAMethodReachTheService) {
  KelEvent question = YesNoQuestion(conn_);
  auto asked = std::async(std::launch::async, [&] { question.publish(); });
  ASSERT_NE(PostEnvelope(Envelope("envelix.poll", conn_, "<Wait>5</Wait>")).body.find("question=\""),
            std::string::npos);

  std::string ended;
  Handler method([&](KelEvent& request) {
    KelEvent reply(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
    reply.setAction(KelString("tool.runProgress"));
    KelDOMElement p = NewElement("params");
    p.setAttribute(KelString("EventEnd"), KelString("true"));
    p.set(KelString("Connection"), static_cast<int>(conn_));
    p.set(KelString("Said"), KelString("nested"));
    reply.setParameters(p);
    reply.publish();

    KelEvent end(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
    end.setAction(KelString("envelix.endQuestions"));
    KelDOMElement e = NewElement("params");
    e.set(KelString("Prefix"), KelString("tool."));
    e.set(KelString("Connection"), static_cast<int>(conn_));
    end.setParameters(e);
    end.publish();
    KelDOMElement count = end.getParameters().get(KelString("Ended"));
    ended = count == nullptr ? "<none>" : Utf8Of(count.getString());
    request.getParameters().set(KelString("Done"), KelString("yes"));
  });
  KelProcess::getDispatcher().subscribe(method, KelNameToTag("tool.run"));
  std::string answered = PostEnvelope(Envelope("tool.run", conn_)).body;
  KelProcess::getDispatcher().unsubscribe(method);
  EXPECT_NE(answered.find("<Done>yes</Done>"), std::string::npos) << answered;
  EXPECT_EQ(ended, "1");
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(question.getParameters().get(KelString("Answer")) == nullptr);
  std::string polled = PostEnvelope(Envelope("envelix.poll", conn_, "<Wait>0</Wait>")).body;
  EXPECT_NE(polled.find("<Said>nested</Said>"), std::string::npos) << polled;
}

// A poll whose client is gone before its answer goes out loses nothing: the
// replies it took are the next poll's, once, in their order.
TEST_F(EnvelixWebspineTest, RepliesOfAPollWhoseAnswerIsDroppedGoToTheNextPoll) {
  int entered = 0;
  {
    std::lock_guard<std::mutex> lock(g_soap_mutex);
    entered = g_soap_entered;
  }
  const int lost = Connect(port_);
  ASSERT_GE(lost, 0);
  ASSERT_TRUE(SendPost(lost, "/soap", Envelope("envelix.poll", conn_, "<Wait>20</Wait>")));
  {
    std::unique_lock<std::mutex> lock(g_soap_mutex);
    ASSERT_TRUE(g_soap_changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return g_soap_entered > entered; }));
  }
  // The client goes away at once (a reset), while its poll waits.
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(lost, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(lost);
  Reply(conn_, "first");
  Reply(conn_, "second");

  const int next = Connect(port_);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(SendPost(next, "/soap", Envelope("envelix.poll", conn_, "<Wait>20</Wait>")));
  const std::string polled = ReadAll(next);
  close(next);
  const size_t first = polled.find("<Said>first</Said>");
  const size_t second = polled.find("<Said>second</Said>");
  ASSERT_NE(first, std::string::npos) << polled;
  ASSERT_NE(second, std::string::npos) << polled;
  EXPECT_LT(first, second);
  EXPECT_NE(polled.find("<Dropped>0</Dropped>"), std::string::npos) << polled;
  // Delivered once.
  const int last = Connect(port_);
  ASSERT_GE(last, 0);
  ASSERT_TRUE(SendPost(last, "/soap", Envelope("envelix.poll", conn_, "<Wait>0</Wait>")));
  const std::string after = ReadAll(last);
  close(last);
  EXPECT_NE(after.find("<Dropped>0</Dropped>"), std::string::npos) << after;
  EXPECT_EQ(after.find("<Said>"), std::string::npos) << after;
}

}  // namespace
}  // namespace envelix
