// Authenticating an identity that the server holds only below a subordinate
// reference: the credential is checked at a server holding the partition,
// as a directory follows its referral for a login, and nothing of the
// user's password comes to this server.
#include <openssl/crypto.h>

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

}  // namespace

DirServer::PendingReferral::~PendingReferral() {
  OPENSSL_cleanse(credential.data(), credential.size());
}

int DirServer::referralHolders(const std::u16string& name, std::vector<std::u16string>* holders) {
  holders->clear();
  Entries entries(*store_);
  // The nearest entry above the name that this store knows.
  uint32_t above = 0;
  std::u16string at = ParentOf(name);
  int st = DS_ERR_NO_SUCH_ENTRY;
  for (; !at.empty(); at = ParentOf(at))
    if ((st = entries.resolve(at, &above)) == kOk) break;
  if (st != kOk) return DS_ERR_NO_SUCH_ENTRY;
  EntryRecord e;
  ReplicaRecord mine;
  if ((st = entries.get(above, &e)) || (st = Partitions(*store_).localReplica(e.partition, &mine)))
    return st;
  if (mine.type != treestore::kReplicaSubordinate) return DS_OK;
  std::vector<ReplicaRecord> ring;
  if ((st = Partitions(*store_).replicas(e.partition, &ring))) return st;
  for (const ReplicaRecord& r : ring) {
    std::u16string server;
    if (r.type <= treestore::kReplicaReadOnly && fullName(r.server, &server) == kOk)
      holders->push_back(std::move(server));
  }
  return DS_OK;
}

int DirServer::verifyAtHolder(const PendingReferral& referral) {
  // No holder within reach: the credential is neither good nor bad.
  int st = TREE_ERR_UNREACHABLE;
  for (const std::u16string& holder : referral.holders) {
    const int32_t server = ServerForName(holder);
    if (server < 0 || server == handle_) continue;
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
