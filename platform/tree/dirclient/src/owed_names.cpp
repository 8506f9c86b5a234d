// The tree name a rename or join owes the servers of the old tree
// (treeops.h): kept in the local server's store before the change and
// handed on by the synchronisation rounds until every server has it, since
// a server left with the old name can reach no other server of the tree.
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "dirclient/treeops.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace dirclient {

int DirServer::takeTreeNameOf(const DirServer& holder) {
  return withStore(true, [&](treestore::Store& s) {
    store_ = &s;
    // Only a server of this tree hands its name on this way.
    treestore::EntryRecord root;
    int st = treestore::Entries(s).get(treeRoot_, &root);
    if (st == DS_OK && !isServerOfThisTree(holder, root.rdn)) st = TKC_ERR_NO_ACCESS;
    if (st == DS_OK) st = renameTree(holder.treeName(), &holder);
    store_ = nullptr;
    return st;
  });
}

namespace {

constexpr const char* kOwedKey = "tree name";

// The record: the tree's name before the change, then the referrals.
struct OwedNames {
  std::u16string oldName;
  std::vector<std::string> referrals;
};

std::vector<char> Encode(const OwedNames& owed) {
  Writer w;
  w.text(owed.oldName).u32(uint32_t(owed.referrals.size()));
  for (const std::string& referral : owed.referrals) w.data(referral.data(), referral.size());
  return w.take();
}

int Decode(const std::vector<char>& bytes, OwedNames* owed) {
  Reader in(bytes);
  uint32_t count = 0;
  if (in.text(&owed->oldName) || in.u32(&count)) return DS_ERR_INVALID;
  for (uint32_t i = 0; i < count; ++i) {
    std::string referral;
    if (in.data(&referral)) return DS_ERR_INVALID;
    owed->referrals.push_back(std::move(referral));
  }
  return in.atEnd() ? int(DS_OK) : int(DS_ERR_INVALID);
}

std::shared_ptr<DirServer> Local() {
  const int32_t local = LocalServer();
  return local >= 0 ? FindServer(local) : nullptr;
}

// The record as kept (found false when none is).
int ReadOwed(DirServer& self, OwedNames* owed, bool* found) {
  std::vector<char> bytes;
  *found = false;
  int st = self.withStore(false, [&](treestore::Store& s) { return s.owed(kOwedKey, &bytes); });
  if (st == treestore::kNoSuchValue) return DS_OK;
  if (st == DS_OK) st = Decode(bytes, owed);
  *found = st == DS_OK;
  return st;
}

int WriteOwed(DirServer& self, const OwedNames& owed) {
  return self.withStore(true, [&](treestore::Store& s) {
    return owed.referrals.empty() ? s.dropOwed(kOwedKey) : s.keepOwed(kOwedKey, Encode(owed));
  });
}

std::string ReferralBytes(const void* referral) {
  return std::string(static_cast<const char*>(referral), SizeOfReferral(referral));
}

}  // namespace
}  // namespace dirclient

using dirclient::DirServer;
using dirclient::OwedNames;

extern "C" int TreeServerOweTreeName(const void* const* referrals, uint32_t count) {
  if (count && !referrals) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  OwedNames owed;
  owed.oldName = self->treeName();
  for (uint32_t i = 0; i < count; ++i) {
    if (!referrals[i]) return DS_ERR_BAD_ARGUMENT;
    owed.referrals.push_back(dirclient::ReferralBytes(referrals[i]));
  }
  return dirclient::WriteOwed(*self, owed);
}

extern "C" int TreeServerToldTreeName(const void* referral) {
  if (!referral) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  OwedNames owed;
  bool found = false;
  if (int st = dirclient::ReadOwed(*self, &owed, &found); st || !found) return st;
  std::erase(owed.referrals, dirclient::ReferralBytes(referral));
  return dirclient::WriteOwed(*self, owed);
}

extern "C" int TreeServerDropOwedTreeName(void) {
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  return self->withStore(true, [](treestore::Store& s) { return s.dropOwed(dirclient::kOwedKey); });
}

extern "C" int TreeServerTellOwedTreeNames(void) {
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_OK;
  OwedNames owed;
  bool found = false;
  int first = dirclient::ReadOwed(*self, &owed, &found);
  if (first || !found) return first == DS_ERR_DATABASE_CLOSED ? int(DS_OK) : first;
  const std::u16string name = self->treeName();
  if (treestore::FoldName(name) == treestore::FoldName(owed.oldName)) owed.referrals.clear();
  std::vector<std::string> left;
  for (const std::string& referral : owed.referrals) {
    const int32_t handle = dirclient::ServerForReferral(referral.data());
    std::shared_ptr<DirServer> server = handle >= 0 ? dirclient::FindServer(handle) : nullptr;
    if (!server || server.get() == self.get()) continue;
    if (treestore::FoldName(server->treeName()) == treestore::FoldName(name)) continue;
    const int st = server->takeTreeNameOf(*self);
    // A server that no longer counts this server among its tree's is owed
    // nothing; one that cannot take the name now is told again.
    if (st == DS_OK || st == TKC_ERR_NO_ACCESS) continue;
    left.push_back(referral);
    if (!first) first = st;
  }
  owed.referrals = std::move(left);
  const int st = dirclient::WriteOwed(*self, owed);
  return first ? first : st;
}
