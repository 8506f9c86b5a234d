// What a rename or join of the local server's tree owes the servers of that
// tree (treeops.h): one debt per server, naming the tree's name before the
// change and the name it takes, kept in the local server's store from before
// the change until that server has the new name, since a server left with
// the old name can reach no other server of the tree.
#include <algorithm>
#include <memory>
#include <mutex>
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
// Leads a record of debts; a record without it is of the first form: the
// tree's name before the change, then the referrals owed the name after it.
constexpr uint32_t kDebtsMark = 0x4F574544;

// One server owed one change: its referral, the tree's name before the
// change and after it.
struct Debt {
  std::string referral;
  std::u16string oldName;
  std::u16string newName;
  bool operator==(const Debt&) const = default;
};

// In the order they were owed: a later debt of a server is a later change.
using Debts = std::vector<Debt>;

bool Same(const std::u16string& a, const std::u16string& b) {
  return treestore::FoldName(a) == treestore::FoldName(b);
}

// A debt whose change the local tree has not made (its operation runs, or
// did not happen and takes it back): nothing is owed for it yet.
bool Waiting(const Debt& d, const std::u16string& local) {
  return Same(d.oldName, local) && !Same(d.newName, local);
}

std::vector<char> Encode(const Debts& debts) {
  Writer w;
  w.u32(kDebtsMark).u32(uint32_t(debts.size()));
  for (const Debt& d : debts) w.data(d.referral.data(), d.referral.size()).text(d.oldName).text(d.newName);
  return w.take();
}

// The first form owed its referrals the local tree's name if it had changed.
int DecodeFirstForm(const std::vector<char>& bytes, const std::u16string& local, Debts* debts) {
  Reader in(bytes);
  std::u16string oldName;
  uint32_t count = 0;
  if (in.text(&oldName) || in.u32(&count)) return DS_ERR_INVALID;
  for (uint32_t i = 0; i < count; ++i) {
    Debt d;
    if (in.data(&d.referral)) return DS_ERR_INVALID;
    d.oldName = oldName;
    d.newName = local;
    if (!Same(oldName, local)) debts->push_back(std::move(d));
  }
  return in.atEnd() ? int(DS_OK) : int(DS_ERR_INVALID);
}

int Decode(const std::vector<char>& bytes, const std::u16string& local, Debts* debts) {
  Reader in(bytes);
  uint32_t mark = 0;
  uint32_t count = 0;
  if (in.u32(&mark) || mark != kDebtsMark) return DecodeFirstForm(bytes, local, debts);
  if (in.u32(&count)) return DS_ERR_INVALID;
  for (uint32_t i = 0; i < count; ++i) {
    Debt d;
    if (in.data(&d.referral) || in.text(&d.oldName) || in.text(&d.newName)) return DS_ERR_INVALID;
    debts->push_back(std::move(d));
  }
  return in.atEnd() ? int(DS_OK) : int(DS_ERR_INVALID);
}

std::shared_ptr<DirServer> Local() {
  const int32_t local = LocalServer();
  return local >= 0 ? FindServer(local) : nullptr;
}

// The debts as kept, read only.
int ReadDebts(DirServer& self, Debts* debts) {
  const std::u16string local = self.treeName();
  return self.withStore(false, [&](treestore::Store& s) -> int {
    std::vector<char> bytes;
    int st = s.owed(kOwedKey, &bytes);
    if (st == treestore::kNoSuchValue) return DS_OK;
    return st ? st : Decode(bytes, local, debts);
  });
}

// The changes made that one server is owed fold into one debt: from the
// name it last answered (the oldest debt's) to the newest, since telling it
// the tree's name now pays them all. A change not made yet (its operation
// runs, or takes it back) stays a debt of its own. Nothing owed is lost;
// the record holds at most two debts per server, however many renames it
// missed.
void Fold(Debts& debts, const std::u16string& local) {
  Debts folded;
  for (Debt& d : debts) {
    if (!Waiting(d, local)) {
      auto made = std::find_if(folded.begin(), folded.end(), [&](const Debt& f) {
        return f.referral == d.referral && !Waiting(f, local);
      });
      if (made != folded.end()) {
        made->newName = std::move(d.newName);
        continue;
      }
    }
    folded.push_back(std::move(d));
  }
  debts = std::move(folded);
}

// Reads the debts, lets `change` edit them and writes them back, in one
// store call under the server's lock: the round and the tools edit the
// record only so, and none loses what another wrote meanwhile.
template <typename Change>
int EditDebts(DirServer& self, Change&& change) {
  const std::u16string local = self.treeName();
  return self.withStore(true, [&](treestore::Store& s) -> int {
    std::vector<char> bytes;
    Debts debts;
    int st = s.owed(kOwedKey, &bytes);
    if (st == DS_OK) st = Decode(bytes, local, &debts);
    if (st == treestore::kNoSuchValue) st = DS_OK;
    if (st) return st;
    const Debts before = debts;
    if ((st = change(debts, local))) return st;
    Fold(debts, local);
    if (debts == before) return DS_OK;
    return debts.empty() ? s.dropOwed(kOwedKey) : s.keepOwed(kOwedKey, Encode(debts));
  });
}

// The debts of `referral` that a server answering the local name `local`
// has paid: every one up to its last one whose change was made (a later
// change of the same server replaces an earlier one), not the waiting ones
// owed after it.
void DropPaid(Debts& debts, const std::string& referral, const std::u16string& local) {
  size_t last = debts.size();
  for (size_t i = 0; i < debts.size(); ++i)
    if (debts[i].referral == referral && !Waiting(debts[i], local)) last = i;
  if (last == debts.size()) return;
  Debts kept;
  for (size_t i = 0; i < debts.size(); ++i)
    if (debts[i].referral != referral || i > last) kept.push_back(std::move(debts[i]));
  debts = std::move(kept);
}

std::string ReferralBytes(const void* referral) {
  return std::string(static_cast<const char*>(referral), SizeOfReferral(referral));
}

int ReferralsOf(const void* const* referrals, uint32_t count, std::vector<std::string>* out) {
  if (count && !referrals) return DS_ERR_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    if (!referrals[i]) return DS_ERR_BAD_ARGUMENT;
    out->push_back(ReferralBytes(referrals[i]));
  }
  return DS_OK;
}

// What a round decided for one server: paid (told, or answering the name
// already), or gone from the tree (it no longer counts this server among
// its tree's).
struct Outcome {
  std::string referral;
  bool gone = false;
};

// One round's telling at a time: two rounds (the timed one and one asked
// for) do not tell the same server twice.
std::mutex& RoundMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace
}  // namespace dirclient

using dirclient::Debt;
using dirclient::Debts;
using dirclient::DirServer;

extern "C" int TreeServerOweTreeName(const uint16_t* newName, const void* const* referrals,
                                     uint32_t count) {
  std::vector<std::string> owed;
  if (!newName || !newName[0]) return DS_ERR_BAD_ARGUMENT;
  if (int st = dirclient::ReferralsOf(referrals, count, &owed)) return st;
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  const std::u16string name(reinterpret_cast<const char16_t*>(newName));
  // The local server takes the name by the change itself: it owes itself
  // nothing (a debt to its own address would outlive a restart on other
  // ports, with no server ever answering there to pay it).
  const int32_t localServer = dirclient::LocalServer();
  std::erase_if(owed, [&](const std::string& referral) {
    return dirclient::ServerForReferral(referral.data()) == localServer;
  });
  return dirclient::EditDebts(*self, [&](Debts& debts, const std::u16string& local) {
    for (std::string& referral : owed) debts.push_back(Debt{std::move(referral), local, name});
    return int(DS_OK);
  });
}

extern "C" int TreeServerTakeBackTreeName(const uint16_t* newName, const void* const* referrals,
                                          uint32_t count) {
  std::vector<std::string> owed;
  if (!newName) return DS_ERR_BAD_ARGUMENT;
  if (int st = dirclient::ReferralsOf(referrals, count, &owed)) return st;
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  const std::u16string name(reinterpret_cast<const char16_t*>(newName));
  return dirclient::EditDebts(*self, [&](Debts& debts, const std::u16string& local) {
    // The last debt of each server naming this change is the one added for
    // it: an earlier one of the same names stays, as every other.
    for (const std::string& referral : owed) {
      const Debt added{referral, local, name};
      for (size_t i = debts.size(); i-- > 0;) {
        if (debts[i].referral == referral && dirclient::Same(debts[i].oldName, local) &&
            dirclient::Same(debts[i].newName, name)) {
          debts.erase(debts.begin() + ptrdiff_t(i));
          break;
        }
      }
    }
    return int(DS_OK);
  });
}

extern "C" int TreeServerToldTreeName(const void* referral) {
  if (!referral) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  const std::string told = dirclient::ReferralBytes(referral);
  return dirclient::EditDebts(*self, [&](Debts& debts, const std::u16string& local) {
    dirclient::DropPaid(debts, told, local);
    return int(DS_OK);
  });
}

extern "C" int TreeServerTellOwedTreeNames(void) {
  std::shared_ptr<DirServer> self = dirclient::Local();
  if (!self) return DS_OK;
  std::lock_guard<std::mutex> round(dirclient::RoundMutex());
  Debts debts;
  int first = dirclient::ReadDebts(*self, &debts);
  if (first || debts.empty()) return first == DS_ERR_DATABASE_CLOSED ? int(DS_OK) : first;
  const std::u16string name = self->treeName();
  std::vector<std::string> asked;
  std::vector<dirclient::Outcome> outcomes;
  for (const Debt& d : debts) {
    if (dirclient::Waiting(d, name)) continue;
    if (std::find(asked.begin(), asked.end(), d.referral) != asked.end()) continue;
    asked.push_back(d.referral);
    const int32_t handle = dirclient::ServerForReferral(d.referral.data());
    std::shared_ptr<DirServer> server = handle >= 0 ? dirclient::FindServer(handle) : nullptr;
    // No server answers there now: it is owed until one does, or until it
    // leaves the tree.
    if (!server) continue;
    if (server.get() == self.get() || dirclient::Same(server->treeName(), name)) {
      outcomes.push_back({d.referral, false});
      continue;
    }
    const int st = server->takeTreeNameOf(*self);
    if (st == DS_OK || st == TKC_ERR_NO_ACCESS) {
      outcomes.push_back({d.referral, st == TKC_ERR_NO_ACCESS});
    } else if (!first) {
      first = st;
    }
  }
  if (outcomes.empty()) return first;
  // Applied to the record as it is now: what a tool wrote meanwhile stays.
  const int st = dirclient::EditDebts(*self, [&](Debts& kept, const std::u16string& local) {
    // A tree renamed since the servers were told: the next round tells them.
    if (!dirclient::Same(local, name)) return int(DS_OK);
    for (const dirclient::Outcome& o : outcomes) {
      if (!o.gone) {
        dirclient::DropPaid(kept, o.referral, local);
        continue;
      }
      std::erase_if(kept, [&](const Debt& d) {
        return d.referral == o.referral && !dirclient::Waiting(d, local);
      });
    }
    return int(DS_OK);
  });
  return first ? first : st;
}
