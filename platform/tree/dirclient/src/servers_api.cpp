// The server process's (and the tests') control of the simulated servers.
#include <string>

#include "../../agent/tree_change.h"
#include "dirclient/servers.h"
#include "name_source.h"
#include "partition_ops.h"
#include "registry.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/names.h"
#include "tree/referral.h"
#include "tree/unitext.h"

#include <cstring>
#include <vector>

namespace {
using dirclient::AddServerAddress;
using dirclient::ArmTimedRounds;
using dirclient::DirServer;
using dirclient::FindServer;
using dirclient::FindServerByName;
using dirclient::ForgetOperationsOf;
using dirclient::LocalServer;
using dirclient::OnlineServers;
using dirclient::RemoveServer;
using dirclient::SetLocalServer;
using dirclient::StopTimedRoundsWhenIdle;
using dirclient::ResumeOperations;
using dirclient::ForgetTreeOperationsOf;

// DSuniicmp takes 16-bit strings that end in a zero, and char16_t is a distinct type from
// uint16_t, so both names are copied and terminated before the compare. A result of 0 means the
// same tree.
bool SameTree(const DirServer& a, const DirServer& b) {
  std::u16string ta = a.treeName(), tb = b.treeName();
  std::vector<uint16_t> x(ta.begin(), ta.end());
  std::vector<uint16_t> y(tb.begin(), tb.end());
  x.push_back(0);
  y.push_back(0);
  return DSuniicmp(x.data(), y.data()) == 0;
}

// Runs f on the server of the handle; DS_ERR_NO_SUCH_ENTRY when there is none.
template <typename F>
int WithServer(int32_t server, F&& f) {
  // The shared pointer keeps the server alive until f returns, even if TreeServerClose drops it
  // from the registry on another thread meanwhile. For that reason f must not keep the reference
  // it is given.
  std::shared_ptr<DirServer> s = FindServer(server);
  return s ? f(*s) : int(DS_ERR_NO_SUCH_ENTRY);
}

}  // namespace

// On success the handle is registered, the timed rounds are armed and the operations left under
// way are taken up again. If DirServer::open fails, nothing has been registered and *server is
// left as it was; if resuming fails, the server is closed again and *server is -1.
extern "C" int TreeServerOpen(const TreeServerConfig* config, int32_t* server, int* seeded) {
  if (!config || !server) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> s;
  if (int rc = DirServer::open(*config, &s, seeded)) return rc;
  // The registry takes s by move, so a second reference is kept for the calls that follow.
  std::shared_ptr<DirServer> added = s;
  dirclient::InstallNameSource();
  *server = AddServer(std::move(s));
  // This must come before anything that queues syncs: runPending looks its own server up by this
  // handle and does nothing when the lookup fails.
  added->setHandle(*server);
  // Needs the server in the registry first, as no timer is armed while no server is online. With a
  // timer already armed the call changes nothing, so opening several servers still leaves one.
  ArmTimedRounds();
  int rc = ResumeOperations(*server);
  if (rc == DS_OK) rc = added->resumeTreeOperations();
  if (rc) {
    // Closing undoes the registration, the operations and, if no other server is online, the
    // timer. The caller gets the code of the failed resume, not that of the close.
    TreeServerClose(*server);
    *server = -1;
    return rc;
  }
  return DS_OK;
}

// The server leaves the registry first, so new lookups miss it and a second close answers
// DS_ERR_NO_SUCH_ENTRY.
extern "C" int TreeServerClose(int32_t server) {
  std::shared_ptr<DirServer> s = RemoveServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  ForgetOperationsOf(server);
  ForgetTreeOperationsOf(server);
  // The local directory's store closes now; the server's own connection
  // closes after the requests in flight, which hold their own reference.
  s->unbindLocal(false);
  // A sync round may still hold a reference taken before the removal; once the server is off,
  // syncPlan and syncTo answer TREE_ERR_UNREACHABLE for it.
  s->setOnline(false);
  // Comes after the removal because it acts only when no server is online. It may then block until
  // a timed round under way has ended, so do not call this holding a lock the round needs; called
  // from within a timed round it does not wait.
  StopTimedRoundsWhenIdle();
  return DS_OK;
}

extern "C" int TreeServerSetLocal(int32_t server) {
  return WithServer(server, [&](DirServer& s) -> int {
    std::string tree;
    if (treestore::Utf16ToUtf8(s.treeName(), &tree)) return DS_ERR_INVALID;
    // The agent learns the tree name before any binding changes, so a failure here leaves the
    // previous local server bound.
    if (int rc = TreeAgentSetTreeName(tree.c_str())) return rc;
    int32_t before = LocalServer();
    if (before != server) {
      // The former local server lets go before the new one binds. Naming the current local server
      // again skips this and goes straight to bindLocal.
      if (std::shared_ptr<DirServer> old = FindServer(before)) old->unbindLocal(true);
    }
    int rc = s.bindLocal();
    SetLocalServer(server);
    return rc;
  });
}

extern "C" int32_t TreeServerGetLocal(void) { return LocalServer(); }

extern "C" int TreeServerFind(const char* name, int32_t* server) {
  std::u16string wanted;
  // A null pointer, an empty name and text that does not convert all give the same code, and
  // *server is written only when a server is found.
  if (!name || !server || !*name || treestore::Utf8ToUtf16(name, &wanted)) return DS_ERR_BAD_ARGUMENT;
  int32_t found = FindServerByName(wanted);
  if (found < 0) return DS_ERR_NO_SUCH_ENTRY;
  *server = found;
  return DS_OK;
}

extern "C" int TreeServerAddAddress(int32_t server, uint32_t type, uint32_t length,
                                    const void* data) {
  if (!data || length == 0) return DS_ERR_BAD_ARGUMENT;
  // The length is passed explicitly, so the address may contain zero bytes, and the string is a
  // copy of the caller's buffer.
  return AddServerAddress(server, type, std::string(static_cast<const char*>(data), length));
}

extern "C" int TreeServerSetOnline(int32_t server, int online) {
  return WithServer(server, [&](DirServer& s) -> int {
    bool on = online != 0;
    // No change of state means no marks are written to the other servers.
    if (s.online() == on) return DS_OK;
    s.setOnline(on);
    // The other servers of its tree see it go down or come back; one that
    // cannot write the mark does not keep the others from it.
    int first = DS_OK;
    for (int32_t other : OnlineServers()) {
      std::shared_ptr<DirServer> o = FindServer(other);
      if (!o || o.get() == &s || !SameTree(*o, s)) continue;
      int rc = o->markServerStatus(s.name(), on);
      // Keeps the first failure while the loop goes on: results of DS_OK, DS_ERR_BUSY and
      // DS_ERR_INVALID return DS_ERR_BUSY.
      if (first == DS_OK) first = rc;
    }
    return first;
  });
}

extern "C" int TreeServerSetRefuseLogins(int32_t server, int refuse) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.setRefuseLogins(refuse != 0);
    return DS_OK;
  });
}

extern "C" int TreeServerGetEntryID(int32_t server, uint32_t* entryId) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s || !entryId) return DS_ERR_NO_SUCH_ENTRY;
  *entryId = s->entryId();
  return DS_OK;
}

extern "C" int TreeServerSetClockOffset(int32_t server, int32_t seconds) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.setClockOffset(seconds);
    return DS_OK;
  });
}

extern "C" int TreeServerSetTimeSync(int32_t server, uint32_t source, uint32_t syncFlags) {
  return WithServer(server, [&](DirServer& s) -> int {
    // The source takes bits 8 to 11 of the time word, so it must fit four bits and the flags must
    // leave those bits clear. Source 3 with flags 0x10 gives 0x310; source 16 or flags 0x100 are
    // refused.
    if (source == 0 || source > 15 || (syncFlags & 0xF00u)) return DS_ERR_BAD_ARGUMENT;
    s.setTimeWord((source << 8) | syncFlags);
    return DS_OK;
  });
}

extern "C" int TreeServerGetTime(int32_t server, uint32_t* seconds, uint32_t* timeWord) {
  return WithServer(server, [&](DirServer& s) -> int {
    if (seconds) *seconds = s.now();
    if (timeWord) *timeWord = s.timeWord();
    return DS_OK;
  });
}

extern "C" int TreeServerSetVersion(int32_t server, uint32_t version, uint32_t letter) {
  return WithServer(server, [&](DirServer& s) -> int {
    if (letter > 26) return DS_ERR_BAD_ARGUMENT;
    s.setVersion(version, letter);
    return DS_OK;
  });
}

extern "C" int TreeServerGetVersion(int32_t server, uint32_t* version, uint32_t* letter) {
  return WithServer(server, [&](DirServer& s) -> int {
    if (version) *version = s.version();
    if (letter) *letter = s.letter();
    return DS_OK;
  });
}

extern "C" int TreeServerSetPageSize(int32_t server, uint32_t values) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.setPageSize(values);
    return DS_OK;
  });
}

extern "C" int TreeServerSetDatabaseOpen(int32_t server, int open) {
  return WithServer(server, [&](DirServer& s) -> int {
    // The local server's database is the local directory: closing it is the
    // agent's close, with its veto phase.
    if (s.bound()) return open ? DDSOpenLocalAgent() : DDSCloseLocalAgent();
    s.setOwnDatabaseOpen(open != 0);
    return DS_OK;
  });
}

extern "C" int TreeServerSetNameServiceAddress(int32_t server, uint32_t type, uint32_t length,
                                               const void* data) {
  return WithServer(server, [&](DirServer& s) -> int {
    // A length of 0 is allowed, even with null data, and stores an empty address.
    if (length > DDS_ADDRESS_MAX_LENGTH || (length && !data)) return DS_ERR_BAD_ARGUMENT;
    s.setNameServiceAddress(type, length ? std::string(static_cast<const char*>(data), length)
                                          : std::string());
    return DS_OK;
  });
}

extern "C" int TreeServerGetNameServiceAddress(int32_t server, uint32_t* type, uint32_t size,
                                               uint32_t* length, void* data) {
  return WithServer(server, [&](DirServer& s) -> int {
    uint32_t t = 0;
    std::string bytes;
    if (!s.nameServiceAddress(&t, &bytes)) return DS_ERR_NO_SUCH_ENTRY;
    // Length and type are written before the size check, so a caller can ask with null data, read
    // the needed length from the DS_ERR_BUFFER_TOO_SMALL answer and call again. A 6-byte address
    // with size 4 sets *length to 6 and copies nothing.
    if (length) *length = uint32_t(bytes.size());
    if (type) *type = t;
    if (!data || size < bytes.size()) return DS_ERR_BUFFER_TOO_SMALL;
    std::memcpy(data, bytes.data(), bytes.size());
    return DS_OK;
  });
}

extern "C" int TreeServerSetReportedTree(int32_t server, const char* tree) {
  return WithServer(server, [&](DirServer& s) -> int {
    std::u16string name;
    // A null or empty tree skips the checks and sets an empty name; other text must convert and be
    // a valid tree name, or the old setting stays.
    if (tree && *tree &&
        (treestore::Utf8ToUtf16(tree, &name) || !treeagent::ValidTreeName(name)))
      return DS_ERR_BAD_ARGUMENT;
    s.setReportedTree(std::move(name));
    return DS_OK;
  });
}

extern "C" int TreeServerAnswerNext(int32_t server, uint32_t verb, int32_t status,
                                    uint32_t count) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.answerNext(verb, status, count);
    return DS_OK;
  });
}

extern "C" int TreeServerHoldVerb(int32_t server, uint32_t verb) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.holdVerb(verb);
    return DS_OK;
  });
}

extern "C" int TreeServerWaitHeld(int32_t server, uint32_t verb, uint32_t count,
                                  uint32_t timeoutMs) {
  return WithServer(server, [&](DirServer& s) -> int {
    // A false result from waitHeld becomes DS_ERR_BUSY. The reference held by WithServer keeps the
    // server alive during the wait.
    return s.waitHeld(verb, count, timeoutMs) ? int(DS_OK) : int(DS_ERR_BUSY);
  });
}

extern "C" int TreeServerReleaseVerb(int32_t server, uint32_t verb) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.releaseVerb(verb);
    return DS_OK;
  });
}

extern "C" int TreeServerReleaseHeld(int32_t server, uint32_t verb) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.releaseVerb(verb, true);
    return DS_OK;
  });
}

extern "C" int TreeServerGetLog(int32_t server, uint32_t first, uint32_t max,
                                TreeServerLogItem* items, uint32_t* count) {
  return WithServer(server, [&](DirServer& s) -> int {
    if (!count || (max && !items)) return DS_ERR_BAD_ARGUMENT;
    std::vector<TreeServerLogItem> got = s.log(first, max);
    // items has room for max entries, so this copy relies on log returning no more than max.
    for (size_t i = 0; i < got.size(); ++i) items[i] = got[i];
    *count = uint32_t(got.size());
    return DS_OK;
  });
}

extern "C" int TreeServerClearLog(int32_t server) {
  return WithServer(server, [&](DirServer& s) -> int {
    s.clearLog();
    return DS_OK;
  });
}
