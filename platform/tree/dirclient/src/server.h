// One simulated directory server: its store, its connections and the
// handlers of its verbs (verbs.h).
//
// handle() takes a request's bytes and gives the reply's bytes; nothing else
// of the server is reachable by the client. Logins hand out a credential, an
// HMAC of the tree's ID, the user's full name, his entry's creation stamp and
// his salted password record under the tree's secret (the tree root's key,
// treestore/tree_key.h, read from the store at each login and
// authentication), which later authenticates connections on any server of
// the tree holding his entry, so no password is kept after the login; a new
// password (a new salt) or the entry deleted and made again ends it. A
// server whose store knows its tree root only as a reference (grafted, or
// without a root replica) has the key lent by a server of the tree that
// holds the root, in memory only (borrowKey); without it, it makes and
// takes no credential.
//
// The test knobs (servers.h) are checked in admit(), before the request
// takes the server's lock: a held verb waits there without blocking others.
//
// A server keeps its own connection to its store, except the local server:
// it serves the store of the local directory, which it shares with the local
// agent (agent/local_directory.h). While the directory is closed it answers
// as closed: DS_ERR_DATABASE_CLOSED to every verb that needs the store, a
// ping without the tree name; only the administrator named in its
// configuration can still resolve his name and log in, checked against a
// copy of his salted hash taken at each open of the store. Its writes hold
// the agent lock exclusively.
//
// Thread-safety: handle() and the switches may be called from any thread;
// requests are served one at a time (the store is single-threaded), except
// that a login verifies its password hash after letting go of the server:
// the hash is slow on purpose, and nothing else should wait behind it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../agent/local_directory.h"
#include "codec.h"
#include "dirclient/servers.h"
#include "treestore/datadir.h"
#include "treestore/store.h"
#include "treestore/tree_key.h"
#include "treestore/types.h"

namespace dirclient {

class DirServer : public std::enable_shared_from_this<DirServer> {
 public:
  static int open(const TreeServerConfig& config, std::shared_ptr<DirServer>* out, int* seeded);
  ~DirServer();

  // Serves one request that came on `connection` (0: none). Returns 0 with
  // the reply in *reply, or a transport failure (TREE_ERR_UNREACHABLE while
  // switched off).
  int handle(uint32_t verb, const Bytes& request, Bytes* reply, uint32_t connection = 0);

  void setOnline(bool on);
  bool online() const { return online_; }
  // The directory version the server reports and answers as (the letter kept).
  void setVersion(uint32_t version) { version_ = version; }
  void setRefuseLogins(bool refuse) { refuseLogins_ = refuse; }

  // Knobs (servers.h).
  void setClockOffset(int32_t seconds) { clockOffset_ = seconds; }
  void setTimeWord(uint32_t word) { timeWord_ = word; }
  uint32_t timeWord() const { return timeWord_; }
  uint32_t now() const;  // the server's clock
  void setVersion(uint32_t version, uint32_t letter) {
    version_ = version;
    letter_ = letter;
  }
  uint32_t version() const { return version_; }
  uint32_t letter() const { return letter_; }
  void setPageSize(uint32_t values) {
    pageSize_ = values ? values : uint32_t(TREE_SERVER_PAGE_SIZE);
  }
  uint32_t pageSize() const { return pageSize_; }
  // Closes or opens a server's own database (not the local one's).
  void setOwnDatabaseOpen(bool open) { ownClosed_ = !open; }
  bool bound() const { return bound_; }
  void setNameServiceAddress(uint32_t type, std::string data);
  // The tree the server answers for in pings (empty: its own).
  void setReportedTree(std::u16string tree);
  std::u16string reportedTree() const;
  bool nameServiceAddress(uint32_t* type, std::string* data) const;
  void answerNext(uint32_t verb, int32_t status, uint32_t count);
  void holdVerb(uint32_t verb);
  // Waits while the server holds `verb`, as a request of it would (neither
  // logged nor given a planted answer): for what reaches the server as
  // part of a verb's exchange without a request of its own.
  void passHold(uint32_t verb);
  bool waitHeld(uint32_t verb, uint32_t count, uint32_t timeoutMs);
  // Lets the requests of `verb` held now go on; with `keepHolding` the
  // later ones are held still, with no gap in which one slips through.
  void releaseVerb(uint32_t verb, bool keepHolding = false);
  std::vector<TreeServerLogItem> log(uint32_t first, uint32_t max) const;
  void clearLog();

  // The server's handle in the server table (set once it is added).
  void setHandle(int32_t handle) { handle_ = handle; }
  int32_t handleId() const { return handle_; }
  // The server's typed full name and its tree's name; both change when its
  // tree is renamed, joined or grafted (reloadIdentity), hence copies.
  std::u16string name() const {
    std::lock_guard<std::mutex> g(idMu_);
    return name_;
  }
  // Marks the "Status" of the server object `server` (a full name) in this
  // server's store: down (1) or up (2). Nothing when the store lacks the
  // entry or the attribute, or is closed.
  int markServerStatus(const std::u16string& server, bool up);

  uint32_t entryId() const { return self_; }
  std::u16string treeName() const {
    std::lock_guard<std::mutex> g(idMu_);
    return tree_;
  }
  // Reads the tree root, the tree's name and the server's full name again
  // from the store (after the tree was renamed, joined or grafted), with the
  // tree's key; the local server tells the agent the tree's name too. 0 or
  // the store's code (the old identity stays then).
  int reloadIdentity();
  // Turns on (state 0) the ring values in state new of the server named
  // `server` (typed full name), in the partitions `only` (all of them in one
  // transaction) or (none) every partition; a value of this server's own
  // turns its partition record on too (server_treeops.cpp). 0 or the
  // store's code.
  int turnOn(const std::u16string& server, const std::vector<uint32_t>& only);
  // Registers again the joins and grafts this server (just opened) is the
  // target of, from its store: another server's new value in its root's
  // ring with its new values in references below the root is a join, a
  // subordinate reference of its own in state new a graft, whose last step
  // has not run (server_treeops.cpp). 0 or the store's code.
  int resumeTreeOperations();
  // Takes the tree name of `holder`, a server of this tree that told it
  // none over the wire (owed_names.cpp): what verb 70 naming `holder` does.
  // 0, or the code verb 70 would answer.
  int takeTreeNameOf(const DirServer& holder);
  // Undoes the target's half of a graft: the subordinate reference made in
  // `partition` goes with its partition. 0 or the store's code.
  int undoGraft(uint32_t partition);
  // Undoes the target's half of a join: the joining server's value in the
  // root's ring (`rootPartition`) goes, and the references made for it in
  // `partitions` go with the names below them. 0 or the store's code.
  int undoJoin(uint32_t rootPartition, const std::vector<uint32_t>& partitions,
               const std::u16string& joiner);
  // The credential of the server's own object (for DDSLoginAsServer).
  std::string ownCredential() const { return credential(name_, {}); }

  // For tests: runs on a login's thread once the stored hash has been read
  // and the server let go, just before the hash is verified. Set it while
  // no login is running.
  void setLoginHook(std::function<void()> hook) { loginHook_ = std::move(hook); }

  // Synchronisation (sync_round.cpp). The partitions this server holds data
  // of (a ring value of its own that is no subordinate reference) with, for
  // each, the full names of the other servers of its ring that hold data:
  // every such partition with `only` 0, else that partition alone
  // (DS_ERR_NO_SUCH_ENTRY when the server holds none of that number).
  // DS_ERR_DATABASE_CLOSED while its directory is closed.
  struct SyncPlan {
    uint32_t partition = 0;
    std::vector<std::u16string> partners;
  };
  int syncPlan(uint32_t only, std::vector<SyncPlan>* plan);
  // One sync of this server's `partition` to `partner` (null when it cannot
  // be reached, `unreachable` then being the error), recorded in this
  // server's "Partition Status" under `partnerName`. Takes the agent lock
  // exclusively when either server is the local one, then both servers'
  // locks (deadlock-free in any order). The sync's code; TREE_ERR_UNREACHABLE
  // or DS_ERR_DATABASE_CLOSED when this server cannot run it.
  int syncTo(uint32_t partition, DirServer* partner, const std::u16string& partnerName,
             int unreachable, bool whole = false, bool senderWins = false);
  // A receiver takes a partition's sync only from a server of its ring of
  // that partition: else TKC_ERR_NO_ACCESS, recorded in the receiver's
  // "Partition Status" under this (the sending) server's name.
  int refuseOutsider(treestore::Store& sender, uint32_t partition, treestore::Store& receiver);

  // A sync that a request asked for (verbs 39, 63, 78, 92, slot 5): this
  // server's `partition` to each partner, run once the request has let go
  // of the server and logged (TreeNetworkGetSyncLog) under its slot or verb
  // with the first failure. `whole`: from nothing, whatever the receiver's
  // vector says.
  struct PendingSync {
    uint32_t slot = 0, verb = 0;
    int32_t code = 0;
    uint32_t partition = 0;
    std::vector<std::u16string> partners;
    bool whole = false;
    bool senderWins = false;  // treestore::SyncPartition's
    bool answers = false;     // a receive: its verb answers with its failure
  };
  // Runs and logs them (sync_round.cpp); takes no lock of the caller's.
  // The first failure of a receive (a whole sync) that ran at once, else 0:
  // the verb that asked for it answers with it, so a receive that failed is
  // not told as done.
  int runPending(std::vector<PendingSync>& work);

  // Plants a fault in the server's store (servers.h, TreeServerDamage):
  // names are typed full names; `other` empty for the kinds without one.
  int damage(uint32_t kind, const std::u16string& name, const std::u16string& other);

  // Makes the server the local one (it serves the local directory's store,
  // opened now) or gives it its own connection again. 0 or the store's code.
  int bindLocal();
  int unbindLocal(bool reopenOwn);

  // Runs fn on the server's store under its lock (and, for a write of the
  // local server, the agent lock first): TREE_ERR_UNREACHABLE while off,
  // DS_ERR_DATABASE_CLOSED while closed, else fn's code. For the steps of
  // partition operations (partition_ops.cpp), which hold no server.
  int withStore(bool write, const std::function<int(treestore::Store&)>& fn);
  // The server's data directory (the local directory's while bound).
  const std::string& dataPath() const { return dir_->path(); }

 private:
  // The wait of a held verb under knobMu_ (`k`); whether it waited.
  bool waitWhileHeld(uint32_t verb, std::unique_lock<std::mutex>& k);
  struct Hold;
  // Lets every request waiting in `hold` go on (caller holds knobMu_ and
  // notifies).
  static void letGo(Hold& hold, bool keepHolding);
  // Where an iterating verb goes on (protocol.h): the request it was
  // opened with and the position after the last item answered.
  struct Iteration {
    uint32_t verb = 0;
    uint32_t entry = 0;
    uint32_t infoType = 0;
    std::vector<std::u16string> names;
    size_t index = 0;    // the name (or definition) answered last
    int64_t after = 0;   // value order, or sibling order, within it
    uint32_t afterId = 0;
  };
  struct Connection {
    bool authenticated = false;
    bool isPublic = false;
    uint32_t identity = 0;
    std::map<uint32_t, Iteration> iterations;
    uint32_t nextIteration = 1;
  };
  // The request in hand of a verb: its connection and the largest reply
  // its caller takes.
  struct VerbCall {
    Connection* conn = nullptr;
    uint32_t maxReply = 0;
    uint32_t needed = 0;  // with DS_ERR_BUFFER_TOO_SMALL: the size asked for
  };
  // What a login read under the lock, to verify after it.
  struct PendingLogin {
    ~PendingLogin();
    uint32_t entry = 0;
    std::u16string name;  // the entry's typed full name
    treestore::TimeStamp cts;  // the entry's creation stamp
    std::string password;
    std::vector<uint8_t> record;  // the stored hash
    int status = 0;               // a failure known before verifying
  };
  // An identity this server does not hold, found under the lock: the
  // servers to verify the credential at after it (referralHolders).
  struct PendingReferral {
    ~PendingReferral();
    uint32_t connection = 0;
    std::u16string name;
    std::string credential;
    std::vector<std::u16string> holders;
  };
  // The identity of a connection authenticated as an entry another server
  // holds: it names no entry of this store, so it reads as anyone does.
  static constexpr uint32_t kIdentityElsewhere = 0xFFFFFFFFu;
  DirServer() = default;
  // The credential of a login as the entry of this full name (typed),
  // bound to `binding` (Binding: empty for an entry without a password,
  // whose credential only its own server makes).
  std::string credential(const std::u16string& fullName, const std::string& binding) const;
  static std::string Binding(const treestore::TimeStamp& cts, const std::vector<uint8_t>& record);
  // The binding of the entry's credential as this server holds it now
  // (under mu_; from the offline administrator while the store is closed).
  int bindingOf(uint32_t entry, std::string* binding);
  // The knob checks before a request's handler: 0 to go on (with *forced
  // set to a status to answer instead of the handler), or a transport failure.
  int admit(uint32_t verb, uint32_t connection, const Bytes& request,
            std::optional<int32_t>* forced);

  int connect(Reader& in, Writer& out);
  int disconnect(Reader& in, Writer& out);
  int ping(Reader& in, Writer& out);
  int resolve(Reader& in, Writer& out);
  int readLogin(Reader& in, PendingLogin* login);
  int verifyLogin(PendingLogin& login, Writer& out);
  int authenticate(Reader& in, Writer& out, PendingReferral* referral);
  // Under the lock: the nearest entry at or above `name` that this store
  // holds (*held; ID 0 when none: a name known only as external references,
  // or not at all) and the nearest it knows at all (*known, 0 when none).
  int nearestHeld(const std::u16string& name, uint32_t* known, treestore::EntryRecord* held);
  // Under the lock: where a credential of `name`, an entry this store does
  // not hold, is checked: the holders of the partition it lies in when this
  // server holds that only as a subordinate reference (entries below it
  // known as external references are passed over); when the name is above
  // every partition held here, the servers of our rings holding the
  // partition above; none when it lies in a partition held here.
  int referralHolders(const std::u16string& name, std::vector<std::u16string>* holders);
  // After the lock: the credential authenticated at a holder, the
  // connection then authenticated here.
  int verifyAtHolder(const PendingReferral& referral);
  int read(Reader& in, Writer& out);
  int modify(Reader& in, Writer& out);
  int listPartitions(Reader& in, Writer& out);
  // The verbs of the client calls (server_calls.cpp); DS_ERR_INVALID for a
  // verb that is none of them.
  int serverInfo(Reader& in, Writer& out);
  int entryInfo(Reader& in, Writer& out);
  int replicas(Reader& in, Writer& out);
  // Searches and rights (server_search.cpp).
  int search(Reader& in, Writer& out, uint32_t* needed);
  int privileges(Reader& in, Writer& out);
  // The attribute rights (tree/tkc.h TKC_RIGHT_*) of `identity` (0: none)
  // on `entry`; none to a hidden attribute (treestore/tree_key.h).
  uint32_t rights(uint32_t identity, uint32_t entry, bool hidden) const;
  // The one rule of the verbs that change partitions, the tree or the
  // schema, applied by each once its request is parsed and before anything
  // changes: supervisor rights on `entry` (the partition's root, or the tree
  // root), or with `entry` 0 any authenticated identity but the public one.
  // TKC_ERR_NO_ACCESS otherwise.
  int mayChange(const Connection& conn, uint32_t entry) const;
  // The root of the partition holding `entry` (the entry itself when this
  // store does not know it: the operation then reports that).
  uint32_t partitionRootOf(uint32_t entry) const;
  // The partition operations' requests (server_ops.cpp): checked and
  // registered under the lock; an abort's key is undone after it.
  int replicaVerb(uint32_t verb, VerbCall& call, Reader& in);
  int removeReplica(Reader& in);
  int splitPartition(Reader& in);
  // The operation to abort after the lock: a partition operation's key,
  // else the partition of a pending join or graft.
  int abortOperation(Reader& in, std::u16string* key, uint32_t* treePartition);

  // Protocol verbs (server_protocol.cpp, layouts in tree/protocol.h).
  int verb(uint32_t verb, Reader& frame, Writer& out, uint32_t* needed);
  int readEntryInfo(VerbCall& call, Reader& in, Writer& out);
  int readValues(VerbCall& call, Reader& in, Writer& out);
  int list(VerbCall& call, Reader& in, Writer& out);
  int readDefinitions(bool classes, VerbCall& call, Reader& in, Writer& out);
  int closeIteration(VerbCall& call, Reader& in, Writer& out);
  // Tree operations (server_treeops.cpp): verb 89 and verb 70.
  int treeOperation(VerbCall& call, Reader& in, Writer& out);
  int mergeCheck(Reader& in, Writer& out);
  int join(VerbCall& call, Reader& in, Writer& out);
  int graft(VerbCall& call, Reader& in, Writer& out);
  int treeName(VerbCall& call, Reader& in, Writer& out);
  // Verb 70's change (caller holds mu_ with store_ set): the tree takes
  // `name`, which `holder` (null: none named) holds.
  int renameTree(const std::u16string& name, const DirServer* holder);
  // TREE_ERR_ENTRY_EXISTS when a live server of another tree holds the
  // tree name `name` (two trees become one by a join, not by a rename);
  // servers of this tree's root ring that took it first do not count, nor
  // do any when `holder` (the server a form 2 request named, which holds
  // the name) is one of this tree's: after a join its tree-mates follow it.
  int otherTreeHolds(const std::u16string& name, const DirServer* holder = nullptr);
  // Whether `other` is a server of this tree: its object here, in the ring
  // of a partition this store holds.
  bool isServerOfThisTree(const DirServer& other, const std::u16string& rootRdn);
  // The identity as the store says now (caller holds mu_ with store_ set).
  int readIdentity(uint32_t* root, std::u16string* tree, std::u16string* name);
  // Takes that identity (and the agent's tree name for the local server).
  int takeIdentity(uint32_t root, const std::u16string& tree, const std::u16string& name);
  // Takes the tree's key as `store` (this server's, under mu_) holds it on
  // the tree root `root` (the server's own when 0) now: none when it holds
  // no key there (a store that knows the root as an external reference,
  // whose key borrowKey then gets, or a joining root before its first sync,
  // which brings it). The key stays as it was while the store is closed.
  // Called again whenever the tree the server serves changes.
  int readKey(treestore::Store& store, uint32_t root = 0);
 public:
  // For a server whose store knows its tree root only as a reference: the
  // tree's key lent by a server of the tree that holds the root
  // (server_key.cpp), kept in memory. Nothing when the server has its key
  // or none is within reach. Call with none of this server's locks held.
  void borrowKey();

 private:
  // Under mu_: the tree's key of this store's root into *key for `asker`,
  // a server of this tree (its object named in a ring this store holds):
  // TKC_ERR_NO_ACCESS for any other; the store's code (kNoSuchAttribute
  // when this store holds no key).
  int lendKey(const DirServer& asker, treestore::TreeKey* key);
  // Synchronisation, schema and time verbs (server_sync_verbs.cpp).
  int requestSchema(VerbCall& call, Reader& in, Writer& out);
  int control(VerbCall& call, Reader& in, Writer& out);
  int repairTimeStamps(VerbCall& call, Reader& in, Writer& out);
  int syncUpTo(VerbCall& call, Reader& in, Writer& out);
  int schemaEpoch(VerbCall& call, Reader& in, Writer& out);
  int console(VerbCall& call, Reader& in, Writer& out);
  int time(VerbCall& call, Reader& in, Writer& out);
  // The session request of the agent's slot 5 (kSyncWith).
  int syncWith(Reader& in, Writer& out);
  // Whether this server holds the master replica of the tree root.
  int holdsRootMaster(bool* master);
  // New modification stamps for the present entries of a partition (with
  // `values`, their present values too), in one savepoint.
  int restamp(uint32_t partition, bool values);
  // The partners of a partition this server holds data of (under mu_):
  // the other servers of its ring, those holding a subordinate reference
  // taking the ring alone (SyncPartition). DS_ERR_NO_SUCH_ENTRY when
  // this server holds no data of it.
  int ringPartners(treestore::Store& store, uint32_t partition,
                   std::vector<std::u16string>* names);
  // The partners of the schema partition: every other server of the tree
  // root's ring and of the schema synchronisation list (verb 48).
  int schemaPartners(treestore::Store& store, std::vector<std::u16string>* names);
  // The fields of `flags` for one entry; names typeless with `typeless`.
  int entryInfo(const treestore::EntryRecord& e, uint32_t flags, bool typeless, Writer& out);
  // The iteration a continued request names, or a new one (*handle set).
  int iteration(Connection& conn, uint32_t verb, uint32_t* handle, Iteration** it);
  // A value as a verb 3 reply carries it.
  int wireValue(uint32_t syntax, const treestore::ValueRecord& v, std::string* out);

  // The connection named by the request, authenticated (as a user or the
  // server unless `publicOk`).
  int authenticated(Reader& in, bool publicOk, Connection** conn);
  int valueName(uint32_t entry, std::u16string* name);
  int fullName(uint32_t entry, std::u16string* name);

  // The store the caller may use under mu_: the local directory's through
  // `use` while bound, else the own one; null when closed (*status why).
  treestore::Store* heldStore(std::optional<treeagent::LocalStoreUse>* use, int* status);

  // The administrator as the closed directory knows him (offline_admin.cpp).
  void takeOfflineAdmin(treestore::Store& store);
  bool offlineResolve(const std::u16string& name, uint32_t* entry) const;
  int offlineRecord(uint32_t entry, std::vector<uint8_t>* record,
                    treestore::TimeStamp* cts = nullptr) const;
  // The offline administrator's typed full name and entry ID.
  int offlineName(std::u16string* name) const;
  int offlineEntry(uint32_t* entry) const;

  std::mutex mu_;
  std::unique_ptr<treestore::DataDir> dir_;
  std::unique_ptr<treestore::Store> own_;  // the server's own connection (not while bound)
  treestore::StoreOptions options_;
  // The store the request in hand works on (under mu_): the own one, or the
  // local directory's while it is open; null while the directory is closed.
  treestore::Store* store_ = nullptr;
  std::atomic<bool> bound_{false};
  std::u16string adminName_;  // dotted, relative to the tree; empty: none
  struct OfflineLevel {
    std::u16string typedKey;  // FoldName of the relative name
    std::u16string valueKey;  // FoldName of its value
    bool untypedFinds = false;  // the untyped value finds this entry
  };
  struct OfflineAdmin {
    ~OfflineAdmin();  // wipes the hash
    uint32_t entry = 0;
    std::u16string fullName;  // typed
    treestore::TimeStamp cts;
    std::vector<OfflineLevel> path;  // leaf first
    std::vector<uint8_t> hash;
  };
  mutable std::mutex adminMu_;  // leaf lock over admin_
  std::shared_ptr<const OfflineAdmin> admin_;
  std::map<uint32_t, Connection> connections_;
  uint32_t nextConnection_ = 1;
  // name_, tree_ and key_ are written under mu_ and idMu_ (a leaf lock)
  // and read under either.
  mutable std::mutex idMu_;
  uint32_t self_ = 0;
  std::atomic<uint32_t> treeRoot_{0};
  std::u16string tree_;
  std::u16string name_;
  treestore::TreeKey key_;
  bool keyed_ = false;
  uint32_t keyRoot_ = 0;  // the root the key was read from
  std::u16string keyTree_;  // that root's name then, folded
  // The store knows keyRoot_ only as a reference: the key is borrowed.
  bool keyElsewhere_ = false;
  std::atomic<bool> online_{true};
  // Verb 48's lists (server entry IDs of this store) and the syncs the
  // request in hand asked for, under mu_.
  std::map<uint32_t, uint32_t> schemaList_;  // ID -> the value it was added with
  std::map<uint32_t, bool> authList_;
  std::vector<PendingSync> pending_;
  std::atomic<bool> refuseLogins_{false};
  std::function<void()> loginHook_;

  // Knobs; the state of holds, forced answers and the log is under knobMu_
  // (a leaf lock).
  std::atomic<int32_t> clockOffset_{0};
  std::atomic<uint32_t> timeWord_{(5u << 8) | 0x6u};
  std::atomic<uint32_t> version_{TREE_SERVER_VERSION};
  std::atomic<uint32_t> letter_{0};
  std::atomic<uint32_t> pageSize_{TREE_SERVER_PAGE_SIZE};
  std::atomic<bool> ownClosed_{false};
  std::atomic<int32_t> handle_{-1};
  struct Forced {
    int32_t status = 0;
    uint32_t left = 0;
  };
  struct Hold {
    bool on = false;
    uint32_t waiting = 0;
    uint64_t generation = 0;  // a release lets the requests of older generations go
  };
  mutable std::mutex knobMu_;
  std::condition_variable knobCv_;
  std::map<uint32_t, Forced> forced_;
  std::map<uint32_t, Hold> holds_;
  std::deque<TreeServerLogItem> log_;
  bool hasNameService_ = false;
  uint32_t nameServiceType_ = 0;
  std::string nameServiceData_;
  std::u16string reportedTree_;
};

// Timed rounds (sync_round.cpp, servers.h): armed when a server opens,
// taken back when none is left on.
void ArmTimedRounds();
void StopTimedRoundsWhenIdle();

// Before the local server asks `master` for an epoch of the partition its
// entry `masterRoot` roots (verb 63): the local server's changes of that
// partition the master lacks are synced to it, since the master's restamp
// makes its copy every server's. 0 when nothing is owed or all arrived; else
// the sync's code, and the epoch is not asked (sync_round.cpp).
int CarryLocalChangesTo(int32_t master, uint32_t masterRoot);

}  // namespace dirclient
