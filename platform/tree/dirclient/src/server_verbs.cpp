// The handlers of a simulated server's transport and session requests (verbs.h).
#include <openssl/crypto.h>

#include "change_events.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace dirclient {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::kFailedAuthentication;
using treestore::kFirstReplicaPartition;
using treestore::kIllegalName;
using treestore::kInconsistent;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kNoSuchPartition;
using treestore::kOk;
using treestore::kPartitionExternal;
using treestore::kPasswordHashAttribute;
using treestore::kSynDistName;
using treestore::kSynStream;
using treestore::kSynTypedName;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::TimeStamp;
using treestore::Users;
using treestore::Values;
using treestore::VerifyPasswordRecord;
using treestore::IsHiddenAttribute;

namespace {

WTimeStamp Wire(const TimeStamp& t) { return WTimeStamp{t.seconds, t.replica, t.event}; }

}  // namespace

int DirServer::connect(Reader& in, Writer& out) {
  if (!in.atEnd()) return DS_ERR_INVALID;
  uint32_t id = nextConnection_++;
  if (nextConnection_ == 0) nextConnection_ = 1;
  connections_[id] = Connection{};
  out.u32(id);
  return DS_OK;
}

int DirServer::disconnect(Reader& in, Writer&) {
  uint32_t id;
  if (in.u32(&id) || !in.atEnd()) return DS_ERR_INVALID;
  return connections_.erase(id) ? int(DS_OK) : int(TREE_ERR_UNREACHABLE);
}

int DirServer::ping(Reader& in, Writer& out) {
  if (!in.atEnd()) return DS_ERR_INVALID;
  // A closed directory does not name its tree.
  out.u32(version_).text(name_).text(store_ ? reportedTree() : std::u16string());
  return DS_OK;
}

int DirServer::resolve(Reader& in, Writer& out) {
  uint32_t id;
  std::u16string name;
  if (in.u32(&id) || in.text(&name) || !in.atEnd()) return DS_ERR_INVALID;
  if (!connections_.count(id)) return TREE_ERR_UNREACHABLE;
  uint32_t entry;
  if (!store_) {
    if (!offlineResolve(name, &entry)) return DS_ERR_DATABASE_CLOSED;
    out.u32(entry);
    return DS_OK;
  }
  int st = Entries(*store_).resolve(name, &entry);
  if (st == kIllegalName) st = DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  out.u32(entry);
  return DS_OK;
}

DirServer::PendingLogin::~PendingLogin() { OPENSSL_cleanse(password.data(), password.size()); }

// Under the server's lock: the request and the stored hash only (from the
// store, or while it is closed the administrator's kept copy).
int DirServer::readLogin(Reader& in, PendingLogin* login) {
  if (in.u32(&login->entry) || in.data(&login->password) || !in.atEnd()) return DS_ERR_INVALID;
  if (store_) {
    if (int st = readKey(*store_)) return st;
  }
  login->status = refuseLogins_ ? int(kFailedAuthentication)
                  : store_      ? Users(*store_).passwordRecord(login->entry, &login->record)
                                : offlineRecord(login->entry, &login->record, &login->cts);
  // An external reference holds no password: the client takes the login to
  // a server holding the entry.
  EntryRecord held;
  if (login->status != DS_OK && store_ && !refuseLogins_ &&
      Entries(*store_).get(login->entry, &held) == kOk && held.partition == kPartitionExternal)
    login->status = TKC_ERR_ENTRY_NOT_LOCAL;
  // The credential names the user as the whole tree knows him.
  if (login->status == DS_OK) {
    EntryRecord e;
    int st = store_ ? fullName(login->entry, &login->name) : offlineName(&login->name);
    if (st == DS_OK && store_ && (st = Entries(*store_).get(login->entry, &e)) == kOk)
      login->cts = e.cts;
    if (st) login->status = st;
  }
  return DS_OK;
}

// After the lock: the slow hash, then the credential under the key read
// with the hash (a server without its tree's key makes none).
int DirServer::verifyLogin(PendingLogin& login, Writer& out) {
  int st = login.status;
  if (st == DS_OK) {
    if (loginHook_) loginHook_();
    st = VerifyPasswordRecord(login.password, login.record.data(), login.record.size());
  }
  // A missing entry fails like a wrong password.
  if (st == kNoSuchEntry || st == kInconsistent) st = TKC_ERR_FAILED_AUTHENTICATION;
  if (st) return st;
  std::string mac = credential(login.name, Binding(login.cts, login.record));
  if (mac.empty()) return TKC_ERR_FAILED_AUTHENTICATION;
  out.data(mac.data(), mac.size()).text(login.name);
  return DS_OK;
}

int DirServer::authenticate(Reader& in, Writer&, PendingReferral* referral) {
  uint32_t id;
  std::u16string name;
  std::string presented;
  if (in.u32(&id) || in.text(&name) || in.data(&presented) || !in.atEnd()) return DS_ERR_INVALID;
  auto it = connections_.find(id);
  if (it == connections_.end()) return TREE_ERR_UNREACHABLE;
  if (store_) {
    if (int st = readKey(*store_)) return st;
  }
  if (name.empty()) {
    if (!presented.empty()) return TKC_ERR_FAILED_AUTHENTICATION;
    // A new identity ends what the connection had open.
    it->second = Connection{};
    it->second.authenticated = it->second.isPublic = true;
    return DS_OK;
  }
  // The identity is this server's entry of that name (a closed directory
  // knows only its offline administrator).
  uint32_t entry = 0;
  int st;
  if (store_) {
    st = Entries(*store_).resolve(name, &entry);
  } else {
    std::u16string admin;
    st = offlineName(&admin) == DS_OK && FoldName(admin) == FoldName(name)
             ? offlineEntry(&entry)
             : int(DS_ERR_DATABASE_CLOSED);
  }
  // An identity below a subordinate reference is verified where the
  // partition is held, after the lock; no password record comes here.
  if (st == kNoSuchEntry && store_ && referralHolders(name, &referral->holders) == DS_OK &&
      !referral->holders.empty()) {
    referral->connection = id;
    referral->name = name;
    referral->credential = presented;
    return DS_OK;
  }
  if (st == kIllegalName || st == kNoSuchEntry) return TKC_ERR_FAILED_AUTHENTICATION;
  if (st) return st;
  std::string binding;
  if ((st = bindingOf(entry, &binding))) return st;
  std::string expected = credential(name, binding);
  if (expected.empty() || presented.size() != expected.size() ||
      CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) != 0) {
    // An external reference holds nothing a credential is bound to (no
    // password): the user is verified where his entry is held. A server's
    // own identity, bound to no password, still checks here.
    EntryRecord e;
    if (store_ && Entries(*store_).get(entry, &e) == kOk && e.partition == kPartitionExternal &&
        referralHolders(name, &referral->holders) == DS_OK && !referral->holders.empty()) {
      referral->connection = id;
      referral->name = name;
      referral->credential = presented;
      return DS_OK;
    }
    return TKC_ERR_FAILED_AUTHENTICATION;
  }
  // A new identity ends what the connection had open.
  it->second = Connection{};
  it->second.authenticated = true;
  it->second.identity = entry;
  return DS_OK;
}

int DirServer::bindingOf(uint32_t entry, std::string* binding) {
  std::vector<uint8_t> record;
  TimeStamp cts;
  int st;
  if (store_) {
    EntryRecord e;
    st = Users(*store_).passwordRecord(entry, &record);
    if (st == kOk) st = Entries(*store_).get(entry, &e);
    cts = e.cts;
  } else {
    st = offlineRecord(entry, &record, &cts);
  }
  if (st == kFailedAuthentication) st = kOk;  // no password: bound to nothing more
  if (st) return st;
  *binding = Binding(cts, record);
  return DS_OK;
}

int DirServer::authenticated(Reader& in, bool publicOk, Connection** conn) {
  uint32_t id;
  if (in.u32(&id)) return DS_ERR_INVALID;
  auto it = connections_.find(id);
  if (it == connections_.end()) return TREE_ERR_UNREACHABLE;
  if (!it->second.authenticated) return TKC_ERR_FAILED_AUTHENTICATION;
  if (it->second.isPublic && !publicOk) return TKC_ERR_NO_ACCESS;
  *conn = &it->second;
  return DS_OK;
}

int DirServer::modify(Reader& in, Writer&) {
  struct Change {
    uint32_t op = 0, syntax = 0, attr = 0;
    std::u16string name;
    std::string data;
  };
  Connection* conn = nullptr;
  uint32_t entry, count;
  int rc = authenticated(in, false, &conn);
  if (rc == DS_OK && (in.u32(&entry) || in.u32(&count))) rc = DS_ERR_INVALID;
  if (rc) return rc;
  if (count == 0 || count > TREE_SERVER_PAGE_SIZE) return DS_ERR_INVALID;

  std::vector<Change> changes(count);
  for (Change& c : changes)
    if (in.u32(&c.op) || in.u32(&c.syntax) || in.text(&c.name) || in.data(&c.data))
      return DS_ERR_INVALID;
  // Nothing changes for a request with bytes after its last change.
  if (!in.atEnd()) return DS_ERR_INVALID;
  Schema schema(*store_);
  for (Change& c : changes) {
    uint32_t defined;
    if (c.op != TKC_MODIFY_OVERWRITE && c.op != TKC_MODIFY_ADD_VALUE &&
        c.op != TKC_MODIFY_CLEAR_ATTRIBUTE)
      return DS_ERR_INVALID;
    if (c.op == TKC_MODIFY_CLEAR_ATTRIBUTE && !c.data.empty()) return DS_ERR_INVALID;
    int st = schema.findByName(false, c.name, &c.attr);
    if (st == kNoSuchEntry) return TKC_ERR_NO_SUCH_ATTRIBUTE;
    if (st || (st = schema.attributeSyntax(c.attr, &defined))) return st;
    if (c.syntax != defined || c.syntax == kSynDistName || c.syntax == kSynTypedName ||
        c.syntax == kSynStream)
      return DS_ERR_INVALID;
    if (IsHiddenAttribute(c.name)) return TKC_ERR_NO_ACCESS;
  }
  EntryRecord e;
  if (int st = Entries(*store_).get(entry, &e)) return st;
  // Only the replicas that take writes do: a reference holds no data to
  // change, and a read-only replica's changes would never be carried.
  if (e.partition == kPartitionExternal) return TKC_ERR_ENTRY_NOT_LOCAL;
  if (e.partition >= kFirstReplicaPartition) {
    ReplicaRecord held;
    int st = Partitions(*store_).localReplica(e.partition, &held);
    if (st == kNoSuchEntry || st == kNoSuchAttribute || st == kNoSuchPartition ||
        (st == kOk && held.type == treestore::kReplicaSubordinate))
      return TKC_ERR_ENTRY_NOT_LOCAL;
    if (st) return st;
    if (held.type == treestore::kReplicaReadOnly) return TKC_ERR_NO_ACCESS;
  }
  // An identity changes itself; the server changes any entry it holds.
  if (!(rights(conn->identity, entry, false) & TKC_RIGHT_WRITE)) return TKC_ERR_NO_ACCESS;
  if (int st = VetoLocalChange(*this, *store_, DDS_CHANGE_VALUES, entry)) return st;

  // A savepoint, so that a write of a thread inside its own agent
  // transaction (the same connection) nests in it.
  if (int st = store_->savepoint(); st < 0) return st;
  Values values(*store_);
  int st = DS_OK;
  for (const Change& c : changes) {
    st = c.op == TKC_MODIFY_CLEAR_ATTRIBUTE ? values.clearAttribute(entry, c.attr)
         : c.op == TKC_MODIFY_ADD_VALUE
             ? values.addValue(entry, c.attr, c.data.data(), c.data.size())
             : values.overwrite(entry, c.attr, c.data.data(), c.data.size());
    if (st) break;
  }
  if (st) {
    store_->rollbackSavepoint();
    return st;
  }
  return store_->releaseSavepoint();
}

int DirServer::listPartitions(Reader& in, Writer& out) {
  Connection* conn = nullptr;
  uint32_t after, max;
  int rc = authenticated(in, false, &conn);
  if (rc == DS_OK && (in.u32(&after) || in.u32(&max) || !in.atEnd())) rc = DS_ERR_INVALID;
  if (rc) return rc;
  if (max == 0 || max > pageSize_) max = pageSize_;

  struct Row {
    PartitionRecord p;
    ReplicaRecord r;
    std::u16string name;
  };
  std::vector<Row> rows;
  bool more = false;
  Partitions partitions(*store_);
  PartitionRecord p;
  int st = partitions.next(std::max(after, kFirstReplicaPartition - 1), &p);
  for (; st == kOk; st = partitions.next(p.id, &p)) {
    std::vector<ReplicaRecord> replicas;
    if ((st = partitions.replicas(p.id, &replicas))) return st;
    for (const ReplicaRecord& r : replicas) {
      if (r.server != self_) continue;
      if (rows.size() == max) {
        more = true;
        break;
      }
      Row row{p, r, {}};
      if ((st = fullName(p.root, &row.name))) return st;
      rows.push_back(std::move(row));
    }
    if (more) break;
  }
  if (st != kOk && st != kNoSuchPartition) return st;
  out.u32(more ? 1 : 0).u32(uint32_t(rows.size()));
  for (const Row& row : rows)
    out.u32(row.p.id).text(row.name).stamp(Wire(row.p.lastIssued)).u32(row.r.type).u32(row.r.state);
  return DS_OK;
}

}  // namespace dirclient
