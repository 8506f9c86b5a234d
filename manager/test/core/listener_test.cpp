// The registry's listings published on the HTTP stack's listener thread, as
// the SOAP service publishes the methods the manager names as never
// waiting: those that read the disk (the tools directory, the language
// manager's catalogues) leave that thread before anything else and run again
// on a thread of their own; the names-only listing stays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "webspine/webspine.h"

namespace mgrtest {
namespace {

// Stands where the language manager opens a tool's catalogue (from disk)
// for a listing's texts: counts those opens, and those made on the
// listener's own thread (where WS_LeaveListener would send the request to a
// thread of its own). The manager's own reply texts ("common") are not the
// listing's.
class TextRequests : public KelObject {
 public:
  TextRequests() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString("kastrin.glossar.openSession"));
    KelProcess::getDispatcher().subscribe(*this, filter);
  }
  ~TextRequests() override { KelProcess::getDispatcher().unsubscribe(*this); }
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    KelDOMElement p = ev.getParameters();
    if (p == nullptr || Utf8(p.getString(KelString("GLSMGR:ModuleName"))) == "common") return;
    ++made;
    if (WS_LeaveListener() == WS_WAIT_AGAIN) ++onListener;
  }
  std::atomic<int> made{0}, onListener{0};
};

// The request the handler publishes, and how often it ran.
struct Listing {
  std::string method;
  std::vector<Child> children;
};
std::mutex g_mutex;
Listing g_listing;
std::atomic<int> g_runs{0};

// As the SOAP service on the listener: publishes the method; a method that
// left the listener has its answer dropped and runs again.
int Publish(HTRequest* request) {
  ++g_runs;
  Listing listing;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    listing = g_listing;
  }
  const Answer a = Tools(listing.method, listing.children, -1);
  HT_SendHeader(request, a.answered() ? 200 : 500);
  HT_SendEndOfContent(request);
  return 0;
}

int Get(int port, const char* path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const bool sent = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  char buf[512];
  std::string reply;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (!sent || reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

class ListingOnTheListener : public ::testing::Test {
 protected:
  void SetUp() override {
    WsConfig config{};
    config.http_port = 0;
    config.https_port = -1;
    ASSERT_EQ(WS_Start(&config), HT_OK);
    started_ = true;
    ASSERT_EQ(WS_GetPort(WS_LISTENER_HTTP, &port_), HT_OK);
    static int module;
    ASSERT_EQ(RegisterURLHandler(&module, "/list", HT_URL_ON_LISTENER, Publish, nullptr, 0), HT_OK);
  }
  void TearDown() override {
    if (!started_) return;
    DeregisterURLHandler("/list", Publish);
    WS_Stop();
  }
  int port_ = 0;
  bool started_ = false;
};

TEST_F(ListingOnTheListener, WhatReadsTheDiskRunsAgainOnAThreadOfItsOwn) {
  const struct Case {
    Listing listing;
    int runs;   // 2: it left the listener and ran again
    bool texts; // it looks texts up
  } cases[] = {
      {{"listregisteredtvtools", {{"TVR:NamesOnly", "false"}}}, 2, true},
      {{"listtvtoolevents", {{"TVR:tvToolName", "goodtool"}, {"TVR:NamesOnly", "false"}}}, 2, true},
      {{"listavailabletvtools", {}}, 2, false},
      {{"listregisteredtvtools", {{"TVR:NamesOnly", "true"}}}, 1, false},
      {{"listtvtoolevents", {{"TVR:tvToolName", "goodtool"}, {"TVR:NamesOnly", "true"}}}, 1, false},
  };
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.listing.method + (k.listing.children.empty() ? "" : " " + k.listing.children.back().second));
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_listing = k.listing;
    }
    g_runs = 0;
    TextRequests texts;
    EXPECT_EQ(Get(port_, "/list"), 200);
    EXPECT_EQ(g_runs, k.runs);
    EXPECT_EQ(texts.onListener, 0);
    EXPECT_EQ(texts.made > 0, k.texts);
  }
  EXPECT_EQ(Tools("unloadalltvtools").code(), 0);
  TakeJournal();
}

}  // namespace
}  // namespace mgrtest
