// The tree's key for a server whose store knows its tree root only as a
// reference (a grafted server, or one that gave its root replica up): it
// still checks its tree's logins, with the key a server of the tree that
// holds the root lends it. The lent key lives in memory only; it is asked
// for again after every open, and a tree that changes takes it away.
#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/status.h"

namespace dirclient {

void DirServer::borrowKey() {
  uint32_t root = 0;
  std::u16string tree;
  {
    std::lock_guard<std::mutex> g(idMu_);
    if (keyed_ || !keyElsewhere_) return;
    root = keyRoot_;
    tree = tree_;
  }
  for (int32_t handle : OnlineServers()) {
    std::shared_ptr<DirServer> holder = FindServer(handle);
    if (!holder || holder.get() == this ||
        treestore::FoldName(holder->treeName()) != treestore::FoldName(tree))
      continue;
    treestore::TreeKey key;
    if (holder->lendKey(*this, &key) != DS_OK) continue;
    std::lock_guard<std::mutex> g(idMu_);
    // The tree may have changed while the holder was asked: the key is
    // only for the one it was asked about.
    if (keyed_ || !keyElsewhere_ || keyRoot_ != root || tree_ != tree) return;
    key_.id = key.id;
    key_.secret = key.secret;
    keyed_ = true;
    return;
  }
}

int DirServer::lendKey(const DirServer& asker, treestore::TreeKey* key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::optional<treeagent::LocalStoreUse> use;
  int st = DS_OK;
  store_ = heldStore(&use, &st);
  if (!store_) return st ? st : DS_ERR_DATABASE_CLOSED;
  treestore::EntryRecord root;
  st = treestore::Entries(*store_).get(treeRoot_, &root);
  // Only to a server of this tree: one of this tree's name whose object
  // this store names in a ring it holds.
  if (st == treestore::kOk &&
      (treestore::FoldName(asker.treeName()) != treestore::FoldName(tree_) ||
       !isServerOfThisTree(asker, root.rdn)))
    st = TKC_ERR_NO_ACCESS;
  if (st == treestore::kOk) st = treestore::ReadTreeKey(*store_, treeRoot_, key);
  store_ = nullptr;
  return st;
}

}  // namespace dirclient
