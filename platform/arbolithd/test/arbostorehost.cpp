// A host module for the directory tests of the server process. From inside
// the server it does what the toolbox's tools do to the directory, one GET
// request each, and answers "<code>" or "<code> <text>":
//
//   /dir/copy/FROM/TO  /dir/select/SET  /dir/rename/FROM/TO  /dir/current
//                      the agent's set operations (current: the set's name)
//   /dir/check         the agent's record check of the current set (problems found)
//   /dir/backup        a full backup through the backup engine into ARBOTEST_WORK
//   /dir/restore/FLAGS a restore of that backup with the engine's flags (hex)
//   /dir/write/TEXT    the server object's "tulvaneConfig" becomes TEXT, as the server
//   /dir/read          its values, as the server
//   /dir/tree          the tree name the local server's ping gives
//   /dir/veto/CODE     the directory's close is refused with CODE (0: allowed)
//   /dir/whoami        the identity the HTTP stack's login gave (401 without one)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/dslogin.h"
#include "tree/modules.h"
#include "tree/tkc.h"
#include "vault/vault.h"
#include "webspine/webspine.h"

namespace {

std::atomic<int> closeAnswer{0};
CIAStructure* cia = nullptr;
int ciaModule = 0;  // its address identifies this module to the agent

int32_t OnAgent(uint32_t, uint64_t, void* data, uint32_t) {
  const auto* event = static_cast<const DDSAgentEventData*>(data);
  return event->phase == DDS_AGENT_PHASE_CLOSING ? closeAnswer.load() : 0;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

std::string Work(const char* file) {
  const char* dir = std::getenv("ARBOTEST_WORK");
  return std::string(dir ? dir : ".") + "/" + file;
}

int Quiet(uint32_t, void*, void*) { return 0; }

// A context on the local server as the server, standing on its own object.
int ServerContext(int32_t* context) {
  uint16_t name[257];
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = DDSLoginAsServer(c);
  if (rc == 0) rc = TKCGetServerName(c, name, sizeof name, nullptr, 0);
  if (rc == 0) rc = TKCResolveName(c, TKC_RESOLVE_READ, name);
  if (rc == 0) rc = TKCAuthenticateConnection(c);
  if (rc) {
    TKCFreeContext(c);
    return rc;
  }
  *context = c;
  return 0;
}

const uint16_t kConfig[] = {'t', 'u', 'l', 'v', 'a', 'n', 'e', 'C', 'o', 'n', 'f', 'i', 'g', 0};

int Write(const std::string& text) {
  int32_t c;
  if (int rc = ServerContext(&c)) return rc;
  TKCValueRecord change{};
  change.operation = TKC_MODIFY_OVERWRITE;
  change.syntax = TKC_SYNTAX_OCTET_STRING;
  change.length = uint32_t(text.size());
  change.attribute = kConfig;
  change.value = text.data();
  int rc = TKCModifyEntry(c, 1, &change);
  TKCFreeContext(c);
  return rc;
}

int Read(std::string* text) {
  int32_t c;
  if (int rc = ServerContext(&c)) return rc;
  const uint16_t* names[] = {kConfig, nullptr};
  TKCReadCBRequest request{0, names, 0, 0};
  int rc = TKCReadToCB(c, &request, TKC_READ_VALUES, 4096,
                       [](int32_t, const TKCValueRecord* v, void* user) {
                         static_cast<std::string*>(user)->append(
                             static_cast<const char*>(v->value), v->length);
                         return 0;
                       },
                       text);
  TKCFreeContext(c);
  return rc;
}

int Tree(std::string* text) {
  int32_t c = TKC_NO_CONTEXT;
  uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {0};
  int rc = TKCCreateContext(nullptr, &c);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = TKCPing(c, nullptr, nullptr, 0, 0, tree);
  TKCFreeContext(c);
  for (const uint16_t* u = tree; *u; ++u) text->push_back(char(*u));
  return rc;
}

int WhoAmI(HTRequest* request, std::string* text) {
  HTSession* session = HT_ReqAcquireSession(request);
  HTUser* user = session ? HTS_AcquireUser(session, request) : nullptr;
  if (user) *text = std::to_string(HTU_Identity(user));
  if (user) HTU_Release(user);
  if (session) HTS_Release(session);
  return user ? 0 : 401;
}

// The operation named by the path; *text gets what it reports.
int Run(HTRequest* request, const std::vector<std::string>& p, std::string* text) {
  auto is = [&](const char* op, size_t args) { return p.size() == args + 2 && p[1] == op; };
  std::vector<char> a(16), b(16);
  auto name = [](const std::string& s, std::vector<char>* out) {
    std::snprintf(out->data(), out->size(), "%s", s.c_str());
    return out->data();
  };
  if (is("copy", 2))
    return cia->store->store->copyDIB(name(p[2], &a), name(p[3], &b), true, nullptr, nullptr,
                                      nullptr, nullptr);
  if (is("select", 1)) return cia->store->store->selectDIB(name(p[2], &a), nullptr, nullptr);
  if (is("rename", 2))
    return cia->store->store->renameDIB(name(p[2], &a), name(p[3], &b), true, true, nullptr,
                                        nullptr);
  if (is("current", 0)) {
    int rc = cia->store->store->currentDIB(a.data(), nullptr, nullptr);
    *text = a.data();
    return rc;
  }
  if (is("check", 0)) {
    int rc = cia->store->store->currentDIB(a.data(), nullptr, nullptr);
    long long found = -1;
    if (rc == 0) rc = cia->store->store->checkRepair(2, a.data(), nullptr, 0, nullptr, nullptr,
                                                     &found, nullptr);
    *text = std::to_string(found);
    return rc;
  }
  int elapsed = 0;
  if (is("backup", 0))
    return VLTperformBackup(1, VLT_BACKUP_OVERWRITE, 0, &elapsed, Work("full.bak").c_str(),
                            Work("backup.log").c_str(), nullptr, nullptr, Quiet, nullptr, nullptr);
  if (is("restore", 1)) {
    uint32_t flags = uint32_t(std::strtoul(p[2].c_str(), nullptr, 16));
    char none[1] = {0};
    return VLTperformRestore(2, flags, &elapsed, Work("full.bak").c_str(),
                             Work("restore.log").c_str(), nullptr, nullptr, nullptr, Quiet,
                             nullptr, nullptr, none);
  }
  if (is("write", 1)) return Write(p[2]);
  if (is("read", 0)) return Read(text);
  if (is("tree", 0)) return Tree(text);
  if (is("veto", 1)) {
    closeAnswer = std::atoi(p[2].c_str());
    return 0;
  }
  if (is("whoami", 0)) return WhoAmI(request, text);
  return 404;
}

int Handle(HTRequest* request) {
  std::string text;
  int rc = Run(request, Split(HT_ReqPath(request)), &text);
  int status = rc == 404 || rc == 401 ? rc : 200;
  std::string body = std::to_string(rc) + (text.empty() ? "" : " " + text);
  HT_SendHeader(request, status);
  HT_RspSetContentLength(request, body.size());
  HT_SendBuffer(request, body.data(), body.size());
  HT_SendEndOfContent(request);
  return 0;
}

}  // namespace

extern "C" int DHModuleInit(LMHandle handle, LMModuleRecord*) {
  uint32_t version = 0;
  if (DDSLoginCIA(0x51A7, 85, &ciaModule, &version, &cia) != 0) return -8;
  if (VLTInit(nullptr) != 0) return -9;
  if (DDSRegisterForEvent(handle, 0, DDS_EVENT_AGENT_OPEN, 0, OnAgent) != 0 ||
      RegisterURLHandler(handle, "/dir/", HT_URL_PREFIX, Handle, nullptr, 0) != HT_OK) {
    DDSUnRegisterForEvent(0, DDS_EVENT_AGENT_OPEN, OnAgent);
    VLTExit();
    cia->logout(&ciaModule);
    return -10;
  }
  return 0;
}

extern "C" void DHModuleExit(void) {
  DeregisterURLHandler("/dir/", Handle);
  DDSUnRegisterForEvent(0, DDS_EVENT_AGENT_OPEN, OnAgent);
  VLTExit();
  if (cia) cia->logout(&ciaModule);
}
