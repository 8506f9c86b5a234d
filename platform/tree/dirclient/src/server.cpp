// Opening a simulated server and dispatching its requests.
#include "server.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <optional>

#include "../../agent/local_directory.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "verbs.h"

namespace dirclient {

using namespace treestore;

namespace {

// The tree root: the top entry's child of the class "Tree Root".
int FindTreeRoot(Store& store, EntryRecord* root) {
  uint32_t rootClass = 0;
  int st = Schema(store).findByName(true, u"Tree Root", &rootClass);
  if (st) return st == kNoSuchEntry ? DS_ERR_NO_SUCH_ENTRY : st;
  EntryCursor children(store, EntryCursor::Order::kChildren, store.topId());
  for (st = children.first(root); st == kOk; st = children.next(root))
    if (root->classId == rootClass) return kOk;
  return st == kNoSuchEntry ? DS_ERR_NO_SUCH_ENTRY : st;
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

int Seed(Store& store, const TreeServerConfig& c) {
  SeedOptions o;
  o.adminPassword = c.seedAdminPassword;
  if (c.seedUserPassword) o.userPassword = c.seedUserPassword;
  if (c.passwordIterations) o.passwordIterations = c.passwordIterations;
  if (c.treeName) {
    if (int st = Utf8ToUtf16(c.treeName, &o.treeName)) return st;
  }
  return SeedSampleTree(store, o, nullptr);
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
  int st = FindTreeRoot(store, &root);
  if (st == DS_ERR_NO_SUCH_ENTRY && c.seedAdminPassword) {
    if ((st = Seed(store, c))) return st;
    if (seeded) *seeded = 1;
    st = FindTreeRoot(store, &root);
  }
  if (st) return st;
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
  if (RAND_bytes(s->secret_, sizeof s->secret_) != 1) return DS_ERR_NO_MEMORY;
  *out = std::move(s);
  return DS_OK;
}

DirServer::~DirServer() {
  OPENSSL_cleanse(secret_, sizeof secret_);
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
  std::lock_guard<std::mutex> lock(mu_);
  online_ = on;
  // A server that goes down loses its clients' connections.
  if (!on) connections_.clear();
}

std::string DirServer::credential(uint32_t entry) const {
  unsigned char message[8] = {'l', 'o', 'g', 'n', uint8_t(entry), uint8_t(entry >> 8),
                              uint8_t(entry >> 16), uint8_t(entry >> 24)};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret_, sizeof secret_, message, sizeof message, mac, &length))
    return {};
  return std::string(reinterpret_cast<char*>(mac), length);
}

int DirServer::handle(uint32_t verb, const Bytes& request, Bytes* reply) {
  Reader in(request);
  Writer body;
  PendingLogin login;
  uint32_t needed = 0;
  int st;
  {
    // A write to the local directory holds the agent lock exclusively, taken
    // before the server's own lock as the agent's writers take it.
    treeagent::LocalWriteHold write(bound_ && verb == kModify);
    std::lock_guard<std::mutex> lock(mu_);
    if (!online_) return TREE_ERR_UNREACHABLE;
    std::optional<treeagent::LocalStoreUse> local;
    int closed = DS_OK;
    if (bound_) {
      local.emplace();
      store_ = local->store();
      closed = local->status();
    } else {
      store_ = own_.get();
      if (!store_) closed = DS_ERR_DATABASE_CLOSED;
    }
    // A closed directory still takes connections, pings and the offline
    // administrator's login; nothing else reaches the store.
    bool needsStore = !IsSessionRequest(verb) || verb == kModify || verb == kListPartitions;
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
        case kAuthenticate: st = authenticate(in, body); break;
        case kModify: st = modify(in, body); break;
        case kListPartitions: st = listPartitions(in, body); break;
        default: st = this->verb(verb, in, body, &needed);
      }
    }
    store_ = nullptr;
    if (st == DS_OK && !in.atEnd()) st = DS_ERR_INVALID;
  }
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
