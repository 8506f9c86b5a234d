// Opening a simulated server and dispatching its requests.
#include "server.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include "../../agent/builtin_schema.h"
#include "../../agent/local_directory.h"
#include "../../agent/tree_change.h"
#include "sample_schema.h"
#include "tree/clock.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/values.h"
#include "dirclient/treeops.h"
#include "partition_ops.h"
#include "registry.h"
#include "tree/unitext.h"
#include "verbs.h"

namespace dirclient {

using treestore::DataDir;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::JoinName;
using treestore::kIllegalName;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kNoSuchPartition;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::RdnValue;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SeedOptions;
using treestore::Store;
using treestore::StoreOptions;
using treestore::TimeStamp;
using treestore::Utf8ToUtf16;
using treestore::ValueRecord;
using treestore::Values;
using treestore::TreeKey;

namespace {

// What the log gives as a request's size: a protocol verb's own fields, as
// its caller wrote them, without the connection and largest reply that
// frame them.
constexpr size_t kProtocolFrame = 8;
uint32_t LoggedSize(uint32_t verb, size_t bytes) {
  if (!IsSessionRequest(verb)) bytes = bytes > kProtocolFrame ? bytes - kProtocolFrame : 0;
  return uint32_t(std::min<size_t>(bytes, UINT32_MAX));
}

// The largest reply a protocol verb's caller takes (its frame's second
// word; UINT32_MAX when it takes none); 0 for a session request.
uint32_t ReplyRoom(uint32_t verb, const Bytes& request) {
  uint32_t room = 0;
  if (IsSessionRequest(verb) || request.size() < kProtocolFrame) return 0;
  for (int i = 3; i >= 0; --i) room = room << 8 | uint8_t(request[4 + i]);
  return room;
}

// The entry information a client asks for (TKCGetEntryInfo) is what verb 2
// reads: the request answers to verb 2's knobs.
uint32_t KnobVerb(uint32_t verb) {
  return verb == kEntryInfo ? static_cast<uint32_t>(TREE_VERB_READ_ENTRY_INFO) : verb;
}

// The holder of the master replica of the tree root's partition.
int FindMasterServer(Store& store, uint32_t treeRoot, uint32_t* server) {
  PartitionRecord p;
  if (int st = Partitions(store).byRoot(treeRoot, &p))
    return st == kNoSuchPartition ? DS_ERR_NO_SUCH_ENTRY : st;
  std::vector<ReplicaRecord> replicas;
  if (int st = Partitions(store).replicas(p.id, &replicas)) return st;
  for (const ReplicaRecord& r : replicas)
    if (r.type == 0) {
      *server = r.server;
      return kOk;
    }
  return DS_ERR_NO_SUCH_ENTRY;
}

// The virtual clock (of tests) starts at the real time: a store made or
// last served on it may hold stamps ahead of that. The clock is moved past
// the latest stamp the store issued or holds, so that no stamp of it lies
// in the future and new ones come after it.
int CatchUpVirtualClock(Store& store) {
  if (!TreeClockIsVirtual()) return DS_OK;
  uint32_t latest = 0;
  auto note = [&latest](const TimeStamp& t) { latest = std::max(latest, t.seconds); };
  Partitions partitions(store);
  PartitionRecord p;
  int st;
  for (st = partitions.first(&p); st == kOk; st = partitions.next(p.id, &p)) {
    note(p.lastIssued);
    st = Entries(store).forEachInPartition(p.id, [&](const EntryRecord& e) {
      note(e.cts);
      note(e.mts);
      return kOk;
    });
    if (st) return st;
    st = Values(store).forEachInPartition(p.id, [&](const ValueRecord& v) {
      note(v.cts);
      note(v.mts);
      return kOk;
    });
    if (st) return st;
  }
  if (st != kNoSuchPartition) return st;
  const int64_t due = (int64_t(latest) + 1) * 1000, now = TreeClockNowMs();
  if (due <= now) return DS_OK;
  return TreeClockAdvance(uint32_t(std::min<int64_t>(due - now, UINT32_MAX)));
}

int Seed(Store& store, const TreeServerConfig& c) {
  SeedOptions o;
  o.adminPassword = c.seedAdminPassword;
  if (c.seedUserPassword) o.userPassword = c.seedUserPassword;
  if (c.passwordIterations) o.passwordIterations = c.passwordIterations;
  if (c.treeName) {
    if (int st = Utf8ToUtf16(c.treeName, &o.treeName)) return st;
  }
  if (int st = SeedSampleTree(store, o, nullptr)) return st;
  if (int st = treeagent::InstallBuiltInSchema(store)) return st;
  // A healthy tree holds its classes at the level its schema updates left,
  // as the network's servers do.
  return PlantPrintManagerClass(store);
}

}  // namespace

int DirServer::open(const TreeServerConfig& c, std::shared_ptr<DirServer>* out, int* seeded) {
  if (seeded) *seeded = 0;
  if (!c.dataDir || !*c.dataDir) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> s(new DirServer);
  if (c.adminName && Utf8ToUtf16(c.adminName, &s->adminName_)) return DS_ERR_BAD_ARGUMENT;
  if (int st = DataDir::open(c.dataDir, c.create != 0, &s->dir_)) return st;
  StoreOptions& options = s->options_;
  options.create = c.create != 0;
  if (c.idBase) options.idBase = c.idBase;
  if (int st = Store::open(*s->dir_, "", options, &s->own_)) return st;
  Store& store = *s->own_;
  s->store_ = &store;

  EntryRecord root;
  int st = treeagent::FindTreeRoot(store, &root);
  if (st == DS_ERR_NO_SUCH_ENTRY && c.seedAdminPassword) {
    if ((st = Seed(store, c))) return st;
    if (seeded) *seeded = 1;
    st = treeagent::FindTreeRoot(store, &root);
  }
  if (st) return st;
  if ((st = CatchUpVirtualClock(store))) return st;
  s->treeRoot_ = root.id;
  s->tree_ = std::u16string(RdnValue(root.rdn));

  if (c.serverName) {
    std::u16string name;
    if ((st = Utf8ToUtf16(c.serverName, &name))) return DS_ERR_BAD_ARGUMENT;
    st = Entries(store).resolve(name, &s->self_);
  } else {
    st = FindMasterServer(store, root.id, &s->self_);
  }
  if (st) return st == kIllegalName ? DS_ERR_NO_SUCH_ENTRY : st;
  if ((st = s->fullName(s->self_, &s->name_))) return st;
  s->takeOfflineAdmin(store);
  if ((st = s->readKey(store))) return st;
  *out = std::move(s);
  return DS_OK;
}

DirServer::~DirServer() {
  if (own_) own_->close();
}

int DirServer::bindLocal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (bound_) return DS_OK;
  // One connection to the directory: the server's own goes first.
  own_.reset();
  store_ = nullptr;
  std::weak_ptr<DirServer> self = weak_from_this();
  int st = treeagent::BindLocalDirectory(dir_->path(), [self](Store& opened) {
    if (std::shared_ptr<DirServer> me = self.lock()) me->takeOfflineAdmin(opened);
  });
  bound_ = true;
  return st;
}

int DirServer::unbindLocal(bool reopenOwn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!bound_) return DS_OK;
  treeagent::UnbindLocalDirectory();
  bound_ = false;
  if (!reopenOwn) return DS_OK;
  StoreOptions options = options_;
  options.create = false;
  int st = Store::open(*dir_, "", options, &own_);
  store_ = st == DS_OK ? own_.get() : nullptr;
  return st;
}

void DirServer::setOnline(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    online_ = on;
    // A server that goes down loses its clients' connections.
    if (!on) connections_.clear();
  }
  if (!on) {
    // What it held fails now, as a request to a server that is off.
    std::lock_guard<std::mutex> k(knobMu_);
    for (auto& [verb, hold] : holds_) letGo(hold, false);
    knobCv_.notify_all();
  }
}

std::string DirServer::Binding(const TimeStamp& cts, const std::vector<uint8_t>& record) {
  if (record.empty()) return {};
  std::string out;
  for (uint32_t word : {cts.seconds, uint32_t(cts.replica) | uint32_t(cts.event) << 16})
    for (int i = 0; i < 4; ++i) out.push_back(char(word >> (8 * i)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(record.data(), record.size(), digest);
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return out;
}

int DirServer::readKey(Store& store, uint32_t root) {
  if (!root) root = treeRoot_.load();
  TreeKey key;
  int st = ReadTreeKey(store, root, &key);
  if (st && st != kNoSuchAttribute) return st;
  // A root known only as a reference holds no key, nor does a replica of
  // the root that no round has filled yet (a server that just joined the
  // tree): a holder lends it.
  EntryRecord e;
  const bool found = Entries(store).get(root, &e) == kOk;
  const bool elsewhere = st == kNoSuchAttribute && found;
  const std::u16string tree = found ? FoldName(std::u16string(RdnValue(e.rdn))) : u"";
  std::lock_guard<std::mutex> g(idMu_);
  keyElsewhere_ = elsewhere;
  // A server that let its root replica go keeps the tree's key it knew: it
  // still checks the tree's logins. Once its tree changes (renamed, or
  // joined to another) the key it knew may be another tree's: it asks a
  // holder of the root again.
  if (st == kNoSuchAttribute && keyed_ && keyRoot_ == root && keyTree_ == tree) return DS_OK;
  keyed_ = st == kOk;
  keyRoot_ = root;
  keyTree_ = tree;
  key_.id = key.id;
  key_.secret = key.secret;
  return DS_OK;
}

std::string DirServer::credential(const std::u16string& fullName, const std::string& binding) const {
  TreeKey key;
  {
    std::lock_guard<std::mutex> g(idMu_);
    if (!keyed_) return {};
    key.id = key_.id;
    key.secret = key_.secret;
  }
  // Names compare without regard to case: the folded name is what is signed,
  // after the tree's ID, so that no other tree's credential passes here.
  std::u16string folded = FoldName(fullName);
  std::string message = "logn";
  message.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  for (char16_t u : folded) {
    message.push_back(char(u & 0xff));
    message.push_back(char(u >> 8));
  }
  // The name's end, then what binds it to this very entry and password.
  message.append(2, '\0');
  message += binding;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(message.data());
  bool signed_ = HMAC(EVP_sha256(), key.secret.data(), int(key.secret.size()), bytes,
                      message.size(), mac, &length);
  if (!signed_) return {};
  return std::string(reinterpret_cast<char*>(mac), length);
}

uint32_t DirServer::now() const { return TreeClockSeconds(clockOffset_); }

void DirServer::setNameServiceAddress(uint32_t type, std::string data) {
  std::lock_guard<std::mutex> k(knobMu_);
  hasNameService_ = !data.empty();
  nameServiceType_ = type;
  nameServiceData_ = std::move(data);
}

bool DirServer::nameServiceAddress(uint32_t* type, std::string* data) const {
  std::lock_guard<std::mutex> k(knobMu_);
  if (!hasNameService_) return false;
  *type = nameServiceType_;
  *data = nameServiceData_;
  return true;
}

void DirServer::answerNext(uint32_t verb, int32_t status, uint32_t count) {
  std::lock_guard<std::mutex> k(knobMu_);
  if (count == 0)
    forced_.erase(verb);
  else
    forced_[verb] = Forced{status, count};
}

void DirServer::holdVerb(uint32_t verb) {
  std::lock_guard<std::mutex> k(knobMu_);
  holds_[verb].on = true;
}

bool DirServer::waitHeld(uint32_t verb, uint32_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> k(knobMu_);
  return knobCv_.wait_for(k, std::chrono::milliseconds(timeoutMs),
                          [&] { return holds_[verb].waiting >= count; });
}

bool DirServer::waitWhileHeld(uint32_t verb, std::unique_lock<std::mutex>& k) {
  auto hold = holds_.find(verb);
  if (hold == holds_.end() || !hold->second.on) return false;
  uint64_t generation = hold->second.generation;
  ++hold->second.waiting;
  knobCv_.notify_all();
  // Whoever let it go took it off the count already (letGo).
  knobCv_.wait(k, [&] { return holds_[verb].generation != generation; });
  return true;
}

void DirServer::letGo(Hold& hold, bool keepHolding) {
  hold.on = keepHolding;
  ++hold.generation;
  // Those let go leave the count at once, not when they next run, so that a
  // wait for the next held request does not count them.
  hold.waiting = 0;
}

void DirServer::passHold(uint32_t verb) {
  std::unique_lock<std::mutex> k(knobMu_);
  waitWhileHeld(verb, k);
}

void DirServer::releaseVerb(uint32_t verb, bool keepHolding) {
  std::lock_guard<std::mutex> k(knobMu_);
  letGo(holds_[verb], keepHolding);
  knobCv_.notify_all();
}

void DirServer::setReportedTree(std::u16string tree) {
  std::lock_guard<std::mutex> k(knobMu_);
  reportedTree_ = std::move(tree);
}

std::u16string DirServer::reportedTree() const {
  {
    std::lock_guard<std::mutex> k(knobMu_);
    if (!reportedTree_.empty()) return reportedTree_;
  }
  return treeName();
}

std::vector<TreeServerLogItem> DirServer::log(uint32_t first, uint32_t max) const {
  std::lock_guard<std::mutex> k(knobMu_);
  std::vector<TreeServerLogItem> out;
  for (size_t i = first; i < log_.size() && out.size() < max; ++i) out.push_back(log_[i]);
  return out;
}

void DirServer::clearLog() {
  std::lock_guard<std::mutex> k(knobMu_);
  log_.clear();
}

int DirServer::admit(uint32_t logged, uint32_t connection, const Bytes& request,
                     std::optional<int32_t>* forced) {
  forced->reset();
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::unique_lock<std::mutex> k(knobMu_);
  log_.push_back(TreeServerLogItem{logged, connection, LoggedSize(logged, request.size()),
                                   ReplyRoom(logged, request)});
  if (log_.size() > 4096) log_.pop_front();
  const uint32_t verb = KnobVerb(logged);
  if (waitWhileHeld(verb, k) && !online_) return TREE_ERR_UNREACHABLE;
  auto f = forced_.find(verb);
  if (f != forced_.end()) {
    *forced = f->second.status;
    if (--f->second.left == 0) forced_.erase(f);
  }
  return DS_OK;
}

int DirServer::markServerStatus(const std::u16string& server, bool up) {
  treeagent::LocalWriteHold write(bound_);
  std::lock_guard<std::mutex> lock(mu_);
  if (write.status()) return write.status();
  std::optional<treeagent::LocalStoreUse> local;
  Store* store = nullptr;
  if (bound_) {
    local.emplace();
    store = local->store();
  } else if (!ownClosed_) {
    store = own_.get();
  }
  if (!store) return DS_OK;
  uint32_t entry = 0, attr = 0;
  if (Entries(*store).resolve(server, &entry) || Schema(*store).findByNickname(104, &attr))
    return DS_OK;
  const uint8_t state[4] = {uint8_t(up ? 2 : 1), 0, 0, 0};
  // A server entry that is no longer present has no state to mark.
  const int st = Values(*store).overwrite(entry, attr, state, sizeof state);
  return st == kNoSuchEntry ? DS_OK : st;
}

int DirServer::handle(uint32_t verb, const Bytes& request, Bytes* reply, uint32_t connection) {
  std::optional<int32_t> forced;
  if (int rc = admit(verb, connection, request, &forced)) return rc;
  // A login made or checked here needs the tree's key.
  if (verb == kLogin || verb == kAuthenticate) borrowKey();
  if (forced) {
    Writer w;
    w.u32(uint32_t(*forced));
    // A reply forced too large for a protocol verb's caller needs twice the
    // room it gave, as a real one would say what it needs.
    const uint32_t room = ReplyRoom(verb, request);
    if (*forced == DS_ERR_BUFFER_TOO_SMALL && room)
      w.u32(room > UINT32_MAX / 2 ? UINT32_MAX : 2 * room);
    *reply = w.take();
    return DS_OK;
  }
  Reader in(request);
  Writer body;
  PendingLogin login;
  PendingReferral referral;
  std::u16string aborted;  // the operation an abort ends after the lock
  uint32_t abortedTree = 0;  // or the partition of a pending join or graft
  std::vector<PendingSync> work;
  uint32_t needed = 0;
  int st;
  {
    // A write to the local directory holds the agent lock exclusively, taken
    // before the server's own lock as the agent's writers take it.
    treeagent::LocalWriteHold write(bound_ && (verb == kModify || VerbWrites(verb)));
    std::lock_guard<std::mutex> lock(mu_);
    if (!online_) return TREE_ERR_UNREACHABLE;
    std::optional<treeagent::LocalStoreUse> local;
    int closed = DS_OK;
    if (bound_) {
      local.emplace();
      store_ = local->store();
      closed = local->status();
    } else {
      store_ = ownClosed_ ? nullptr : own_.get();
      if (!store_) closed = DS_ERR_DATABASE_CLOSED;
    }
    // A closed directory still takes connections, pings and the offline
    // administrator's login; nothing else reaches the store.
    bool needsStore = (!IsSessionRequest(verb) && verb != kTime) || verb == kModify ||
                      verb == kListPartitions || verb == kSyncWith || verb == kSearch ||
                      verb == kPrivileges || verb == kRemoveReplica || verb == kSplitPartition ||
                      verb == kAbortOperation;
    if (write.status()) {
      st = write.status();
    } else if (closed && needsStore) {
      st = closed;
    } else {
      switch (verb) {
        case kConnect: st = connect(in, body); break;
        case kDisconnect: st = disconnect(in, body); break;
        case kPing: st = ping(in, body); break;
        case kResolve: st = resolve(in, body); break;
        case kLogin: st = readLogin(in, &login); break;
        case kAuthenticate: st = authenticate(in, body, &referral); break;
        case kModify: st = modify(in, body); break;
        case kListPartitions: st = listPartitions(in, body); break;
        case kServerInfo: st = serverInfo(in, body); break;
        case kEntryInfo: st = entryInfo(in, body); break;
        case kReplicas: st = replicas(in, body); break;
        case kSearch: st = search(in, body, &needed); break;
        case kPrivileges: st = privileges(in, body); break;
        case kRemoveReplica: st = removeReplica(in); break;
        case kSplitPartition: st = splitPartition(in); break;
        case kAbortOperation: st = abortOperation(in, &aborted, &abortedTree); break;
        case kSyncWith: st = syncWith(in, body); break;
        default: st = this->verb(verb, in, body, &needed);
      }
    }
    store_ = nullptr;
    if (st == DS_OK && !in.atEnd()) st = DS_ERR_INVALID;
    if (st == DS_OK) work.swap(pending_);
    pending_.clear();
  }
  // The undo takes the servers it changes, this one among them.
  if (verb == kAbortOperation && st == DS_OK && !aborted.empty()) st = AbortOperation(aborted);
  if (verb == kAbortOperation && st == DS_OK && abortedTree)
    st = TreeNetworkAbortTreeOperation(handle_, abortedTree) == DS_OK
             ? int(DS_OK)
             : int(TREE_ERR_NOTHING_TO_ABORT);
  // The syncs it asked for take the servers' locks (and the agent's) themselves.
  if (!work.empty()) {
    const int received = runPending(work);
    if (st == DS_OK) st = received;
  }
  if (verb == kAuthenticate && st == DS_OK && !referral.holders.empty())
    st = verifyAtHolder(referral);
  if (verb == kLogin && st == DS_OK) {
    st = verifyLogin(login, body);
    // Switched off meanwhile: the client gets no answer, as if the
    // connection had dropped.
    if (!online_) return TREE_ERR_UNREACHABLE;
  }
  Writer head;
  head.u32(uint32_t(st));
  if (st == DS_ERR_BUFFER_TOO_SMALL) head.u32(needed);
  *reply = head.take();
  if (st == DS_OK) {
    Bytes fields = body.take();
    reply->insert(reply->end(), fields.begin(), fields.end());
  }
  return DS_OK;
}

int DirServer::fullName(uint32_t entry, std::u16string* name) {
  return Entries(*store_).distinguishedName(entry, name);
}

int DirServer::valueName(uint32_t entry, std::u16string* name) {
  if (entry == treeRoot_) {
    name->clear();
    return DS_OK;
  }
  if (int st = fullName(entry, name)) return st;
  // Names in values are relative to the tree root: the tree's own
  // component goes.
  EntryRecord root;
  if (int st = Entries(*store_).get(treeRoot_, &root)) return st;
  std::u16string suffix = u"." + JoinName({root.rdn});
  if (name->size() > suffix.size() &&
      name->compare(name->size() - suffix.size(), suffix.size(), suffix) == 0)
    name->resize(name->size() - suffix.size());
  return DS_OK;
}

}  // namespace dirclient
