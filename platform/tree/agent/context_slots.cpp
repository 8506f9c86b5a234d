// The interface slots that hand out directory-client contexts and what the
// agent knows of other servers: 6 (authenticate as this server), 8 (end of
// a remote ring read), 20 (point a context at a server), 22 (a context on
// this server), 47 (a context on a server), 58 (a server's referral), 59
// (a context on a server holding an entry), 62 (prepare a connection, or
// set a server's state), 63 (position a context on a local entry).
//
// Contexts are made with the directory client (tree/tkc.h) and belong to
// the caller, who frees them with TKCFreeContext. Store reads happen under
// the agent's mutex; no client call is made while it is held.
#include <cstring>

#include "agent_internal.h"
#include "dirclient/servers.h"
#include "tree/codes.h"
#include "tree/dslogin.h"
#include "tree/dsutil.h"
#include "tree/referral.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/values.h"
#include "value_codec.h"
#include "value_syntax.h"

namespace treeagent {

namespace {

constexpr int kNoReferrals = -634;
constexpr int32_t kNetworkAddressNickname = 61;
constexpr int32_t kReplicaNickname = 94;
constexpr int32_t kStatusNickname = 104;
// The agent's module handle for the contexts it makes (kept, not used).
const char kAgentModule = 0;

uint32_t LocalServerId() {
  uint32_t id = 0;
  int32_t local = TreeServerGetLocal();
  if (local < 0 || TreeServerGetEntryID(local, &id) != 0) return 0;
  return id;
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A server entry of the store (kNoSuchEntry otherwise).
int ServerEntry(treestore::Store& s, uint32_t server) {
  if (server == 0 || server >= treestore::kReservedIdBase) return treestore::kNoSuchEntry;
  treestore::EntryRecord e;
  return treestore::Entries(s).get(server, &e);
}

// The referral the store keeps for a server: its Network Address values,
// else the referral of a Replica value that names it.
int StoredReferral(treestore::Store& s, uint32_t server, std::vector<uint8_t>* out) {
  treestore::Schema schema(s);
  treestore::Values values(s);
  uint32_t attr;
  if (schema.findByNickname(kNetworkAddressNickname, &attr) == 0) {
    std::vector<std::vector<uint8_t>> addresses;
    treestore::ValueRecord v;
    int st = values.firstOf(server, attr, &v);
    while (st == 0) {
      if ((v.flags & treestore::kValuePresent) &&
          ValidateValue(treestore::kSynNetAddress, 0, 0, v.data.data(), v.data.size()) == 0)
        addresses.push_back(v.data);
      treestore::ValueRecord n;
      st = values.next(v, &n);
      v = n;
    }
    if (st != treestore::kNoSuchValue && st != treestore::kNoSuchAttribute) return st;
    if (!addresses.empty()) {
      out->clear();
      PutU32(out, uint32_t(addresses.size()));
      for (const auto& a : addresses) {
        while (out->size() % 4) out->push_back(0);
        out->insert(out->end(), a.begin(), a.end());
      }
      return 0;
    }
  }
  if (schema.findByNickname(kReplicaNickname, &attr) != 0) return kNoReferrals;
  treestore::Partitions parts(s);
  treestore::PartitionRecord p;
  int st = parts.first(&p);
  while (st == 0) {
    if (p.id >= treestore::kFirstReplicaPartition && p.root) {
      treestore::ValueRecord v;
      int vs = values.firstOf(p.root, attr, &v);
      while (vs == 0) {
        if ((v.flags & treestore::kValuePresent) && v.data.size() > 16 &&
            Word(v.data.data()) == server) {
          size_t n = ReferralSize(v.data.data(), v.data.size(), 16);
          if (n) {
            out->assign(v.data.begin() + 16, v.data.begin() + 16 + long(n));
            return 0;
          }
        }
        treestore::ValueRecord n;
        vs = values.next(v, &n);
        v = n;
      }
    }
    uint32_t from = p.id;
    st = parts.next(from, &p);
  }
  return st == treestore::kNoSuchPartition ? kNoReferrals : st;
}

// The referral of a server: the local server's own, or the stored one
// (also the local server's while the process has no address of its own).
int ServerReferralBytes(uint32_t server, std::vector<uint8_t>* out) {
  if (server != 0 && server == LocalServerId()) {
    uint32_t needed = 0;
    DDSGetLocalReferral(0, &needed, nullptr);
    out->assign(needed, 0);
    if (int st = DDSGetLocalReferral(uint32_t(out->size()), &needed, out->data())) return st;
    if (needed < 4) return kNoReferrals;
    uint32_t count = 0;
    std::memcpy(&count, out->data(), 4);
    if (count != 0) return 0;
  }
  return WithOpenStore([&](treestore::Store& s) {
    if (int st = ServerEntry(s, server)) return st;
    return StoredReferral(s, server, out);
  });
}

// A new context connected through `referral` (null: the local server).
int Connected(const void* referral, int32_t* context) {
  int32_t c = TKC_NO_CONTEXT;
  if (int st = TKCCreateContext(&kAgentModule, &c)) return st;
  int st = TKCConnectToReferral(c, 0, referral);
  if (st) {
    TKCFreeContext(c);
    return st;
  }
  *context = c;
  return 0;
}

}  // namespace

// Slot 22: a context on this server with this server's identity.
int CreateLocalContext(int32_t* context) {
  if (!context) return DS_ERR_BAD_ARGUMENT;
  int32_t c;
  if (int st = Connected(nullptr, &c)) return st;
  if (int st = DDSLoginAsServer(c)) {
    TKCFreeContext(c);
    return st;
  }
  *context = c;
  return 0;
}

// Slot 6: gives the context this server's identity and authenticates it
// with the server it is connected to, which must be the server entry
// `server` of the local store (DS_ERR_INVALID when it is another one). The
// identity is the tree's credential of this server's full name, which every
// server of the tree holding this server's object takes.
int AuthenticateContext(int32_t context, unsigned server) {
  if (server == 0) return DS_ERR_BAD_ARGUMENT;
  std::u16string expected;
  int st = WithOpenStore([&](treestore::Store& s) {
    if (int st = ServerEntry(s, server)) return st;
    return treestore::Entries(s).distinguishedName(server, &expected);
  });
  if (st) return st;
  uint16_t name[TKC_NAME_BYTES / 2];
  if ((st = TKCGetServerName(context, name, sizeof name, nullptr, nullptr))) return st;
  std::u16string connected(reinterpret_cast<const char16_t*>(name));
  if (treestore::FoldName(connected) != treestore::FoldName(expected)) return DS_ERR_INVALID;
  return DDSLoginAsServer(context);
}

// Slot 8: a remote ring read holds nothing in the agent, so its end has
// nothing to release.
int EndRingRead() { return 0; }

// Slot 58: the server's referral in agent memory (freed with slot 28).
int ServerReferral(unsigned server, void** referral) {
  if (!referral) return DS_ERR_BAD_ARGUMENT;
  *referral = nullptr;
  std::vector<uint8_t> bytes;
  if (int st = ServerReferralBytes(server, &bytes)) return st;
  void* copy = DMAlloc(bytes.size());
  if (!copy) return DS_ERR_NO_MEMORY;
  std::memcpy(copy, bytes.data(), bytes.size());
  *referral = copy;
  return 0;
}

// Slot 20: connects the context to the server through `referral`, or the
// referral the agent knows for it when null.
int PointContextAtServer(int32_t context, unsigned server, void* referral) {
  std::vector<uint8_t> known;
  if (!referral) {
    if (int st = ServerReferralBytes(server, &known)) return st;
    referral = known.data();
  }
  return TKCConnectToReferral(context, 0, referral);
}

// Slot 47: a context connected to the server (with this server's identity
// when it is this server).
int ContextForServer(unsigned server, int32_t* context) {
  if (!context) return DS_ERR_BAD_ARGUMENT;
  if (server != 0 && server == LocalServerId()) return CreateLocalContext(context);
  std::vector<uint8_t> referral;
  if (int st = ServerReferralBytes(server, &referral)) return st;
  return Connected(referral.data(), context);
}

// Slot 59: a context with this server's identity, resolved to the named
// entry with the resolve mode (the client picks a server that holds it).
int ContextForEntry(int mode, const unsigned short* name, int32_t* context) {
  if (!name || !context) return DS_ERR_BAD_ARGUMENT;
  int32_t c;
  if (int st = CreateLocalContext(&c)) return st;
  int st = TKCResolveName(c, uint32_t(mode), name);
  if (st) {
    TKCFreeContext(c);
    return st;
  }
  *context = c;
  return 0;
}

// Slot 63, operation 1: positions the context on the local entry's
// counterpart on its server, by the entry's full name.
int ContextOperation(int32_t context, int operation, unsigned entry) {
  if (operation != 1) return NotSupported("interface slot 63 operation", operation);
  if (entry >= treestore::kReservedIdBase) return DS_ERR_BAD_ARGUMENT;
  std::u16string name;
  int st = WithOpenStore([&](treestore::Store& s) { return WireNameOf(s, entry, true, &name); });
  if (st) return st;
  std::u16string full = u"." + name;
  return TKCResolveName(context, TKC_RESOLVE_READ, reinterpret_cast<const uint16_t*>(full.c_str()));
}

// Slot 62 (server, state, action): action 0 prepares a connection to the
// server (it must be a server entry the agent knows a referral for);
// action 1 records `state` (1 down, 2 up) as the server entry's Status.
int PrepareConnect(unsigned server, int state, int action) {
  if (action != 0 && action != 1) return DS_ERR_BAD_ARGUMENT;
  if (action == 0) {
    std::vector<uint8_t> referral;
    return ServerReferralBytes(server, &referral);
  }
  if (state != 1 && state != 2) return DS_ERR_BAD_ARGUMENT;
  // The state is the agent's own record: it takes the exclusive lock for
  // the write when the caller holds none.
  bool own = !agent().lock.holds(0);
  if (own) {
    if (int st = LockBegin(CIA_LOCK_EXCLUSIVE)) return st;
  }
  int st = WithStore("server state", true, [&](treestore::Store& s) {
    if (int st = ServerEntry(s, server)) return st;
    uint32_t attr;
    if (int st = treestore::Schema(s).findByNickname(kStatusNickname, &attr)) return st;
    // The state replicates like any value: the one it replaces stays as a
    // non-present value with a new stamp.
    const uint8_t data[4] = {uint8_t(state), 0, 0, 0};
    return treestore::Values(s).overwrite(server, attr, data, sizeof data);
  });
  if (own) LockEnd();
  return st;
}

}  // namespace treeagent
