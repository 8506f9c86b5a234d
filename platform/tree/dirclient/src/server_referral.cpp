// Authenticating an identity that the server does not hold: below a
// subordinate reference the credential is checked at a server holding the
// partition; above every partition held here (a name known only as
// external references, or not at all), at the servers holding the
// partition above ours, which walk on from there. So a directory follows
// its referral for a login, and nothing of the user's password comes to
// this server.
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"

namespace dirclient {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;

namespace {

// The name without its first component ("" for the last one); a
// delimiter escaped with a backslash is part of its component.
std::u16string ParentOf(const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == u'\\') {
      ++i;
    } else if (name[i] == u'.') {
      return name.substr(i + 1);
    }
  }
  return {};
}

// The servers the credential in hand has been sent on through.
thread_local std::vector<int32_t> ReferralChain;

}  // namespace

DirServer::PendingReferral::~PendingReferral() {
  OPENSSL_cleanse(credential.data(), credential.size());
}

int DirServer::nearestHeld(const std::u16string& name, uint32_t* known, EntryRecord* held) {
  *known = 0;
  *held = EntryRecord{};
  Entries entries(*store_);
  for (std::u16string at = name; !at.empty(); at = ParentOf(at)) {
    uint32_t id = 0;
    EntryRecord e;
    int st = entries.resolve(at, &id);
    if (st == treestore::kNoSuchEntry || st == treestore::kIllegalName) continue;
    if (st || (st = entries.get(id, &e))) return st;
    if (!*known) *known = id;
    if (e.partition != treestore::kPartitionExternal) {
      *held = e;
      break;
    }
  }
  return DS_OK;
}

int DirServer::referralHolders(const std::u16string& name, std::vector<std::u16string>* holders) {
  holders->clear();
  Entries entries(*store_);
  Partitions partitions(*store_);
  uint32_t known = 0;
  EntryRecord e;
  int st = nearestHeld(name, &known, &e);
  if (st) return st;
  auto addHolders = [&](uint32_t partition, auto wanted) {
    std::vector<ReplicaRecord> ring;
    if (int rc = partitions.replicas(partition, &ring)) return rc;
    for (const ReplicaRecord& r : ring) {
      std::u16string server;
      if (r.server == self_ || !wanted(r.type) || fullName(r.server, &server) != kOk) continue;
      if (std::find(holders->begin(), holders->end(), server) == holders->end())
        holders->push_back(std::move(server));
    }
    return int(DS_OK);
  };
  if (e.id) {
    // Below a subordinate reference: the servers of its ring that hold
    // the partition. In a partition held here the name is not there.
    ReplicaRecord mine;
    if ((st = partitions.localReplica(e.partition, &mine))) return st;
    if (mine.type != treestore::kReplicaSubordinate) return DS_OK;
    return addHolders(e.partition, [](uint32_t type) { return type <= treestore::kReplicaReadOnly; });
  }
  if (!known) return DS_ERR_NO_SUCH_ENTRY;
  // Above every partition held here: the partition above one of ours
  // below a name above this one is held where its ring keeps subordinate
  // references, a step closer to the name; those servers walk on from
  // there. Every known name above counts, not only the nearest: a user
  // known here as a reference is above no partition.
  std::vector<uint32_t> chain;
  for (std::u16string at = name; !at.empty(); at = ParentOf(at)) {
    uint32_t id = 0;
    if (entries.resolve(at, &id) == kOk) chain.push_back(id);
  }
  PartitionRecord p;
  for (st = partitions.first(&p); st == kOk; st = partitions.next(p.id, &p)) {
    ReplicaRecord mine;
    std::vector<uint32_t> above;
    if (p.id < treestore::kFirstReplicaPartition || partitions.localReplica(p.id, &mine) != kOk ||
        mine.type > treestore::kReplicaReadOnly)
      continue;
    if ((st = entries.ancestors(p.root, &above))) return st;
    if (std::find_first_of(above.begin(), above.end(), chain.begin(), chain.end()) == above.end())
      continue;
    if ((st = addHolders(p.id, [](uint32_t type) { return type == treestore::kReplicaSubordinate; })))
      return st;
  }
  return st == treestore::kNoSuchPartition ? int(DS_OK) : st;
}

int DirServer::verifyAtHolder(const PendingReferral& referral) {
  // No holder within reach: the credential is neither good nor bad.
  int st = TREE_ERR_UNREACHABLE;
  // A holder asks on in turn, on this thread: rings that point back at a
  // server already asking (damaged ones) must not send the credential
  // round for ever, so none of those is asked again.
  ReferralChain.push_back(handle_);
  struct ChainDone {
    ~ChainDone() { ReferralChain.pop_back(); }
  } chainDone;
  for (const std::u16string& holder : referral.holders) {
    const int32_t server = ServerForName(holder);
    if (server < 0 ||
        std::find(ReferralChain.begin(), ReferralChain.end(), server) != ReferralChain.end())
      continue;
    Context asking;
    asking.hasIdentity = true;
    asking.identity = referral.name;
    asking.credential = referral.credential;
    st = ConnectContext(asking, server);
    if (st == DS_OK) st = AuthenticateContext(asking);
    DisconnectContext(asking);
    OPENSSL_cleanse(asking.credential.data(), asking.credential.size());
    // A holder that refuses it speaks for the tree; one out of reach does not.
    if (st == DS_OK || st == TKC_ERR_FAILED_AUTHENTICATION) break;
  }
  if (st) return st;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = connections_.find(referral.connection);
  if (it == connections_.end()) return TREE_ERR_UNREACHABLE;
  // A new identity ends what the connection had open.
  it->second = Connection{};
  it->second.authenticated = true;
  it->second.identity = kIdentityElsewhere;
  return DS_OK;
}

}  // namespace dirclient
