// The agent's tree slots: the database reopen (31, 32), join (40), rename
// (67), renew identity (72) and graft (98). The store work is tree_change.h's; the local server's
// identity and the pending join or graft are the network's
// (dirclient/treeops.h), claimed before the store changes and told after it
// has, outside the agent's mutex (the server's lock comes before it).
#include <cstring>
#include <functional>
#include <string>

#include "agent_internal.h"
#include "dirclient/servers.h"
#include "dirclient/treeops.h"
#include "test_settings.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/params.h"
#include "tree/protocol.h"
#include "tree/referral.h"
#include "tree/wire.h"
#include "tree_change.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/status.h"
#include "value_codec.h"

namespace treeagent {

namespace {

int ReloadLocal() {
  int32_t local = TreeServerGetLocal();
  return local < 0 ? int(DS_ERR_NO_SUCH_ENTRY) : TreeServerReloadIdentity(local);
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return n ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
}

int LocalReferral(std::vector<uint8_t>* out) {
  uint32_t needed = 0;
  int st = DDSGetLocalReferral(0, &needed, nullptr);
  if (st && st != DS_ERR_BUFFER_TOO_SMALL) return st;
  out->assign(needed, 0);
  return DDSGetLocalReferral(needed, &needed, out->data());
}

// f(store) under the exclusive lock, in a transaction of its own unless the
// caller has one open (then it nests as a savepoint of tree_change.h).
template <typename F>
int Exclusively(const char* what, F&& f) {
  if (int st = LockBegin(CIA_LOCK_EXCLUSIVE)) return st;
  int st;
  {
    Agent& a = agent();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    treestore::Store* s = nullptr;
    st = OpenStore(&s);
    if (st == 0) {
      bool own = !s->inTransaction();
      if (own && (st = s->begin())) {
        Log("%s: no transaction (%d)", what, st);
      } else {
        st = f(*s);
        if (own) {
          if (st)
            s->rollback();
          else
            st = s->commit();
        }
      }
    }
  }
  LockEnd();
  return st;
}

// The local half of a join or graft the target holds pending: claimed
// there first, so that the target does not end it meanwhile (nothing is
// done when it has ended it), given back when the half fails, and reported
// done once the store holds it, whatever the reload of the identity gives.
int WithTargetClaim(const uint16_t* target, uint32_t function, const std::function<int()>& half) {
  if (int st = TreeNetworkTreeOperationClaim(target, function, 1)) return st;
  // "q7r.test.crashpoint" = "join" or "graft": the process ends here as a
  // crash would, the target's half made and this server's not.
  const char* point = function == TREE_MERGE_JOIN ? "join" : "graft";
  char armed[32] = {};
  if (GetParam("q7r.test.crashpoint", armed, sizeof armed) == 0 && std::strcmp(armed, point) == 0) {
    treestore::SetCrashPoint(point);
    treestore::ReachCrashPoint(point);
  }
  if (int st = half()) {
    TreeNetworkTreeOperationClaim(target, function, 0);
    return st;
  }
  int st = ReloadLocal();
  int done = TreeNetworkTreeOperationDone(target);
  return st ? st : done;
}

bool AgentOpen() {
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  return state == DDS_AGENT_STATE_OPEN;
}

}  // namespace

int CloseDatabaseSlot() {
  if (!AgentOpen()) return DS_ERR_DATABASE_CLOSED;
  // The exclusive hold waits for the readers and writers of other threads.
  if (int st = LockBegin(CIA_LOCK_EXCLUSIVE)) return st;
  int st = 0;
  {
    Agent& a = agent();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    if (StoreIsOpen() && (a.store->inTransaction() || a.store->savepointDepth() > 0)) {
      Log("database close refused: a transaction is open");
      st = DS_ERR_BUSY;
    } else {
      a.reopenPending = true;
      CloseStore();
    }
  }
  LockEnd();
  return st;
}

int ReopenDatabaseSlot() {
  if (!AgentOpen()) return DS_ERR_DATABASE_CLOSED;
  {
    Agent& a = agent();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    if (int st = OpenShared()) {
      Log("database reopen failed (%d)", st);
      return st;
    }
    a.reopenPending = false;
  }
  // The local server serves what the reopened store holds (after a graft,
  // another tree).
  return TreeServerGetLocal() < 0 ? 0 : ReloadLocal();
}

int JoinTreeSlot(unsigned rootMost, unsigned a, const unsigned short* tree, unsigned targetRoot,
                 const unsigned short* targetServer, unsigned keyFlags, unsigned long keySize,
                 const void* key, unsigned short b, unsigned short c, const TIMESTAMP* t1,
                 const TIMESTAMP* t2, const void* referral, int zero) {
  if (!tree || !targetServer || !t1 || !t2 || !referral || zero != 0 || (keySize && !key))
    return DS_ERR_BAD_ARGUMENT;
  JoinArgs args;
  args.rootMost = rootMost;
  args.number = a;
  args.tree = Text16(tree);
  args.targetRoot = targetRoot;
  args.targetServer = Text16(targetServer);
  args.keyFlags = keyFlags;
  args.key = Bytes(key, keySize);
  args.targetType = b;
  args.targetNumber = c;
  args.rootCts = FromTs(*t1);
  args.ownCts = FromTs(*t2);
  args.targetReferral = Bytes(referral, SizeOfReferral(referral));
  if (int st = LocalReferral(&args.ownReferral)) return st;
  const uint16_t* target = reinterpret_cast<const uint16_t*>(args.targetServer.c_str());
  return WithTargetClaim(target, TREE_MERGE_JOIN, [&] {
    return Exclusively("join", [&](treestore::Store& s) { return JoinLocalTree(s, args); });
  });
}

int RenameTreeSlot(unsigned root, const unsigned short* name, int a) {
  if (!name || a != 1) return DS_ERR_BAD_ARGUMENT;
  std::u16string tree = Text16(name);
  int st = WithStore("rename tree", true,
                     [&](treestore::Store& s) { return RenameTreeRoot(s, root, tree); });
  if (st) return st;
  // The name follows the store now, and again when the caller's transaction
  // is rolled back.
  AfterTransaction([] { ReloadLocal(); });
  return ReloadLocal();
}

int RenewIdentitySlot() {
  if (int st = TakeIdentityFailure()) return st;
  return ReloadLocal();
}

int GraftTreeSlot(unsigned partition, unsigned reference, unsigned targetServer,
                  const char* targetServerName, unsigned newParent) {
  if (!targetServerName || !*targetServerName) return DS_ERR_BAD_ARGUMENT;
  std::u16string target;
  if (treestore::Utf8ToUtf16(targetServerName, &target)) return DS_ERR_INVALID;
  GraftArgs args;
  args.partition = partition;
  args.reference = reference;
  args.targetServer = targetServer;
  args.newParent = newParent;
  const uint16_t* wide = reinterpret_cast<const uint16_t*>(target.c_str());
  uint32_t needed = 0;
  int st = TreeNetworkServerReferral(wide, 0, &needed, nullptr);
  if (st && st != DS_ERR_BUFFER_TOO_SMALL) return st;
  args.targetReferral.assign(needed, 0);
  if ((st = TreeNetworkServerReferral(wide, needed, &needed, args.targetReferral.data())))
    return st;
  return WithTargetClaim(wide, TREE_MERGE_GRAFT, [&] {
    return Exclusively("graft", [&](treestore::Store& s) {
      // The entry given is the server of that name.
      std::u16string held;
      if (int st2 = treestore::Entries(s).distinguishedName(targetServer, &held)) return st2;
      if (treestore::FoldName(held) != treestore::FoldName(target)) return int(DS_ERR_INVALID);
      return GraftLocalTree(s, args);
    });
  });
}

}  // namespace treeagent
