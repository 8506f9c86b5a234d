// http_soap_static: the HTTP stack on its own, answering GET /static with a
// fixed 200, as the baseline the toolbox's SOAP requests are compared with.
// Usage: http_soap_static CERT KEY. It serves HTTP and HTTPS on free loopback
// ports, prints "serving http://127.0.0.1:H/ and https://127.0.0.1:S/" and
// runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

#include "webspine/webspine.h"

namespace {

constexpr char kBody[] = "ok\n";
constexpr size_t kBodyLength = sizeof kBody - 1;
int g_module;  // identifies this program to the stack

int AnswerStatic(HTRequest* request) {
  HT_SendHeader(request, 200);
  HT_RspSetHdrValue(request, "Content-Type", "text/plain");
  HT_RspSetContentLength(request, kBodyLength);
  HT_SendBuffer(request, kBody, kBodyLength);
  HT_SendEndOfContent(request);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_soap_static CERT KEY\n");
    return 2;
  }
  // Blocked before the stack starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  WsConfig config{};
  config.http_port = 0;
  config.https_port = 0;
  config.cert_file = argv[1];
  config.key_file = argv[2];
  // A fixed answer never waits: it is given on the listener's own thread.
  int rc = RegisterURLHandler(&g_module, "/static", HT_URL_ON_LISTENER, AnswerStatic, nullptr, 0);
  if (rc == HT_OK) rc = WS_Start(&config);
  int http = 0, https = 0;
  if (rc == HT_OK) rc = WS_GetPort(WS_LISTENER_HTTP, &http);
  if (rc == HT_OK) rc = WS_GetPort(WS_LISTENER_HTTPS, &https);
  if (rc != HT_OK) {
    std::fprintf(stderr, "http_soap_static: the stack did not start (%d)\n", rc);
    WS_Stop();
    return 1;
  }
  std::printf("serving http://127.0.0.1:%d/ and https://127.0.0.1:%d/\n", http, https);
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  WS_Stop();
  DeregisterURLHandler("/static", AnswerStatic);
  return 0;
}
