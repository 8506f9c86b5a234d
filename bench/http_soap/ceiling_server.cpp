// http_soap_ceiling: the HTTP library alone, answering GET /static with the
// same fixed 200 as http_soap_static, as the ceiling that the stack's static
// answer is held against: no stack, no watch, no hand-over. Usage:
// http_soap_ceiling CERT KEY [MODE], MODE one of the library's threading
// modes: "poll" (its own pool of polling threads, one per usable core; the
// default), "epoll" (the same pool polling with epoll) or "threads" (a thread
// per connection). The bench takes the fastest as the ceiling. It serves HTTP
// and HTTPS on free loopback ports, prints "serving http://127.0.0.1:H/ and
// https://127.0.0.1:S/" and runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kBody[] = "ok\n";

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void** request_slot) {
  static int marker;
  if (*request_slot == nullptr) {  // the head is in; the body (if any) follows
    *request_slot = &marker;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  const bool found = std::strcmp(method, "GET") == 0 && std::strcmp(url, "/static") == 0;
  MHD_Response* response = MHD_create_response_from_buffer(
      found ? sizeof kBody - 1 : 0, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain");
  const MHD_Result result = MHD_queue_response(connection, found ? 200 : 404, response);
  MHD_destroy_response(response);
  return result;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return 1;
}

enum class Mode { kPoll, kEpoll, kThreads };

bool ReadMode(const char* text, Mode* mode) {
  const std::string m = text;
  if (m == "poll") *mode = Mode::kPoll;
  else if (m == "epoll") *mode = Mode::kEpoll;
  else if (m == "threads") *mode = Mode::kThreads;
  else return false;
  return true;
}

MHD_Daemon* Start(Mode mode, bool tls, const std::string& cert, const std::string& key) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
  // A thread per connection has no pool.
  const unsigned pool = mode == Mode::kThreads ? 0 : UsableCores();
  flags |= mode == Mode::kPoll    ? MHD_USE_POLL
           : mode == Mode::kEpoll ? MHD_USE_EPOLL
                                  : MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  MHD_OptionItem extra[3] = {{MHD_OPTION_END, 0, nullptr}};
  if (tls) {
    flags |= MHD_USE_TLS;
    extra[0] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key.c_str())};
    extra[1] = {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert.c_str())};
  }
  return MHD_start_daemon(flags, 0, nullptr, nullptr, &Answer, nullptr, MHD_OPTION_SOCK_ADDR,
                          &address, MHD_OPTION_THREAD_POOL_SIZE, pool,
                          MHD_OPTION_CONNECTION_LIMIT, 1024u, MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                          MHD_OPTION_ARRAY, extra, MHD_OPTION_END);
}

int Port(MHD_Daemon* daemon) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kPoll;
  if ((argc != 3 && argc != 4) || (argc == 4 && !ReadMode(argv[3], &mode))) {
    std::fprintf(stderr, "usage: http_soap_ceiling CERT KEY [poll|epoll|threads]\n");
    return 2;
  }
  // Blocked before the library starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string cert = ReadFile(argv[1]), key = ReadFile(argv[2]);
  MHD_Daemon* http = Start(mode, false, cert, key);
  MHD_Daemon* https = cert.empty() || key.empty() ? nullptr : Start(mode, true, cert, key);
  if (http == nullptr || https == nullptr) {
    std::fprintf(stderr, "http_soap_ceiling: the library did not start\n");
    if (http != nullptr) MHD_stop_daemon(http);
    if (https != nullptr) MHD_stop_daemon(https);
    return 1;
  }
  std::printf("serving http://127.0.0.1:%d/ and https://127.0.0.1:%d/\n", Port(http), Port(https));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  MHD_stop_daemon(http);
  MHD_stop_daemon(https);
  return 0;
}
