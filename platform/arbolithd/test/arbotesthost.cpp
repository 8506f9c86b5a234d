// A host module for the server process's tests. It writes what it sees to
// the file named by ARBOTEST_LOG: its start and stop, whether the HTTP port
// ARBOTEST_PROBE_PORT already listens while it starts, and the outcome of a
// directory login with ARBOTEST_LOGIN ("name:password") and with a wrong
// password, and a password variable still in the server's environment or in
// the bytes it was started with. ARBOTEST_FAIL makes its start fail. It serves "/whoami": the
// user the HTTP stack authenticated, and what the connection table holds for
// the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tree/agent.h"
#include "tree/codepage.h"
#include "tree/conntbl.h"
#include "tree/modules.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "webspine/webspine.h"

namespace {

void Log(const std::string& line) {
  const char* path = std::getenv("ARBOTEST_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

std::vector<uint16_t> Units(const std::string& text) {
  std::vector<uint16_t> out(text.size() + 1);
  UniFromLocal(0, 0, 0, 0, text.c_str(), out.size() * 2, out.data());
  return out;
}

int Login(const std::string& name, const std::string& password) {
  char tree[64] = {0};
  uint32_t state = 0;
  if (int rc = DDSGetLocalAgentInfo(&state, tree)) return rc;
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  if (rc == 0) rc = TKCSetContextBaseDN(c, Units("." + std::string(tree) + ".").data(), nullptr);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, Units(name).data());
  if (rc == 0) rc = TKCLogin(c, password.c_str());
  TKCFreeContext(c);
  return rc;
}

int WhoAmI(HTRequest* request) {
  HTSession* session = HT_ReqAcquireSession(request);
  HTUser* user = session ? HTS_AcquireUser(session, request) : nullptr;
  std::string body = "nobody";
  if (user) {
    uint64_t identity = 0;
    uint16_t name[CONNTBL_NAME_MAX];
    uint32_t length = 0;
    int rc = ConnTblGetConnIdentity(HTS_GetConnId(session), &identity, name, CONNTBL_NAME_MAX,
                                    &length);
    body = "user " + std::to_string(HTU_Identity(user)) + " table " +
           (rc == 0 ? std::to_string(identity) + " " + std::to_string(length) : "none");
  }
  HT_SendHeader(request, user ? 200 : 401);
  HT_RspSetContentLength(request, body.size());
  HT_SendBuffer(request, body.data(), body.size());
  HT_SendEndOfContent(request);
  if (user) HTU_Release(user);
  if (session) HTS_Release(session);
  return 0;
}

}  // namespace

extern "C" int DHModuleInit(LMHandle handle, LMModuleRecord*) {
  Log("init");
  // What every program the server starts from here on would inherit.
  // And what the process was started with, as /proc/<pid>/environ shows it
  // to anyone who may read it.
  std::string initial;
  if (FILE* f = std::fopen("/proc/self/environ", "rb")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) initial.append(buffer, got);
    std::fclose(f);
  }
  for (const char* name : {"ARBOLITH_ADMIN_PASSWORD", "ARBOLITH_USER_PASSWORD"}) {
    if (std::getenv(name)) Log(std::string("environment holds ") + name);
    const std::string entry = std::string(name) + "=";
    for (size_t at = initial.find(entry); at != std::string::npos; at = initial.find(entry, at + 1))
      if (at + entry.size() < initial.size() && initial[at + entry.size()] != '\0')
        Log(std::string("initial environment holds ") + name);
  }
  if (RegisterURLHandler(handle, "/whoami", 0, WhoAmI, nullptr, 0) != HT_OK) return -8;
  if (const char* port = std::getenv("ARBOTEST_PROBE_PORT"))
    Log(Listening(std::atoi(port)) ? "listener up during init" : "no listener during init");
  if (const char* login = std::getenv("ARBOTEST_LOGIN")) {
    std::string text = login;
    size_t colon = text.find(':');
    std::string name = text.substr(0, colon), password = text.substr(colon + 1);
    Log("login " + std::to_string(Login(name, password)));
    Log("wrong password " + std::to_string(Login(name, password + "x")));
  }
  if (std::getenv("ARBOTEST_FAIL")) {
    DeregisterURLHandler("/whoami", WhoAmI);
    return -7;
  }
  return 0;
}

extern "C" void DHModuleExit(void) {
  DeregisterURLHandler("/whoami", WhoAmI);
  Log("exit");
}
