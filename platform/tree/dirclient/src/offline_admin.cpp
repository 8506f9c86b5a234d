// The administrator as a closed directory still knows him: his entry ID, the
// keys under which his name resolves, and a copy of his salted password
// hash, all taken from the store each time it opens.
#include <openssl/crypto.h>

#include "server.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace dirclient {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::IsTypedRdn;
using treestore::JoinName;
using treestore::kOk;
using treestore::kPasswordHashAttribute;
using treestore::RdnValue;
using treestore::Schema;
using treestore::SplitName;
using treestore::Store;
using treestore::TimeStamp;
using treestore::ValueRecord;
using treestore::Values;

namespace {

// The hash record of the entry's "Password Hash" value (empty: none).
int HashRecord(Store& store, uint32_t entry, std::vector<uint8_t>* record) {
  uint32_t attr = 0;
  if (int st = Schema(store).findByName(false, kPasswordHashAttribute, &attr)) return st;
  ValueRecord v;
  if (int st = Values(store).firstOf(entry, attr, &v)) return st;
  *record = std::move(v.data);
  return kOk;
}

}  // namespace

void DirServer::takeOfflineAdmin(Store& store) {
  std::shared_ptr<OfflineAdmin> taken;
  if (!adminName_.empty()) {
    auto admin = std::make_shared<OfflineAdmin>();
    EntryRecord root, e;
    bool ok = Entries(store).get(treeRoot_, &root) == kOk &&
              Entries(store).resolve(adminName_ + u"." + JoinName({root.rdn}), &admin->entry) ==
                  kOk &&
              Entries(store).get(admin->entry, &e) == kOk && (admin->cts = e.cts, true) &&
              HashRecord(store, admin->entry, &admin->hash) == kOk &&
              Entries(store).distinguishedName(admin->entry, &admin->fullName) == kOk;
    // Each level of the name, leaf first, as resolving compares it: a typed
    // component by its whole relative name, an untyped one by its value (and
    // only where that value finds this very entry among its siblings).
    for (uint32_t at = admin->entry; ok && at != store.topId();) {
      ok = Entries(store).get(at, &e) == kOk;
      if (!ok) break;
      EntryRecord found;
      std::u16string value(RdnValue(e.rdn));
      bool untyped = Entries(store).findChild(e.parent, value, &found) == kOk && found.id == e.id;
      admin->path.push_back(OfflineLevel{FoldName(e.rdn), FoldName(value), untyped});
      at = e.parent;
      ok = admin->path.size() < 64;
    }
    if (ok) taken = std::move(admin);
  }
  std::lock_guard<std::mutex> lock(adminMu_);
  admin_ = std::move(taken);
}

DirServer::OfflineAdmin::~OfflineAdmin() { OPENSSL_cleanse(hash.data(), hash.size()); }

bool DirServer::offlineResolve(const std::u16string& name, uint32_t* entry) const {
  std::shared_ptr<const OfflineAdmin> admin;
  {
    std::lock_guard<std::mutex> lock(adminMu_);
    admin = admin_;
  }
  std::vector<std::u16string> parts;
  if (!admin || SplitName(name, &parts) != kOk || parts.size() != admin->path.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const OfflineLevel& level = admin->path[i];
    bool same = IsTypedRdn(parts[i]) ? FoldName(parts[i]) == level.typedKey
                                     : level.untypedFinds && FoldName(parts[i]) == level.valueKey;
    if (!same) return false;
  }
  *entry = admin->entry;
  return true;
}

int DirServer::offlineRecord(uint32_t entry, std::vector<uint8_t>* record,
                             TimeStamp* cts) const {
  std::shared_ptr<const OfflineAdmin> admin;
  {
    std::lock_guard<std::mutex> lock(adminMu_);
    admin = admin_;
  }
  // Anyone else needs the store, which is closed.
  if (!admin || admin->entry != entry) return DS_ERR_DATABASE_CLOSED;
  record->assign(admin->hash.begin(), admin->hash.end());
  if (cts) *cts = admin->cts;
  return DS_OK;
}

int DirServer::offlineName(std::u16string* name) const {
  std::lock_guard<std::mutex> lock(adminMu_);
  if (!admin_) return DS_ERR_DATABASE_CLOSED;
  *name = admin_->fullName;
  return DS_OK;
}

int DirServer::offlineEntry(uint32_t* entry) const {
  std::lock_guard<std::mutex> lock(adminMu_);
  if (!admin_) return DS_ERR_DATABASE_CLOSED;
  *entry = admin_->entry;
  return DS_OK;
}

}  // namespace dirclient
