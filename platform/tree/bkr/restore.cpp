// DDSBkrHRestore: the backup set, its incrementals and the roll-forward logs
// are read into a restored set kept apart from the live one; it replaces the
// live set only when every stream was whole, the set passed the checks and
// the caller asked for it to be activated. The directory keeps serving the
// live set meanwhile; it is closed for the swap only (its close may be
// refused) and opened again afterwards unless the caller wants it closed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../agent/local_directory.h"
#include "context.h"
#include "duties.h"
#include "dirclient/ring_holdings.h"
#include "restore_read.h"
#include "stream.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsbackup.h"
#include "tree/params.h"
#include "treestore/backup.h"
#include "treestore/check.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace {
namespace fs = std::filesystem;
using treebkr::Info;
using treebkr::JobLock;
using treebkr::Kind;
using treebkr::kInfoHasStreams;
using treebkr::kNotNext;
using treebkr::kRecEnd;
using treebkr::kRestoredSet;
using treebkr::OpenDataDir;
using treebkr::RunOpenDuties;
using treebkr::ReadLogFile;
using treebkr::SpoolAll;
using treebkr::State;
using treebkr::StateLock;
using treebkr::StreamReader;
using treestore::DataDir;
using treestore::Entries;
using treestore::kChecksumFailure;
using treestore::kDatabaseNotFound;
using treestore::kDibIoFailure;
using treestore::kNoSuchPartition;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Problem;
using treestore::StagedSet;
using treestore::Store;
using treestore::StoreOptions;
using treestore::TimeStamp;

// Verification status of a partition whose live set holds changes of this
// server that neither the restored set nor any other server of its ring
// holds: restoring would lose them.
constexpr int kReplicaBehind = -6034;
// A set made by a server of another directory (another tree, or another
// server of this tree): it would serve under names that are not this
// server's, so it is refused before it becomes the restored set, whatever
// the flags.
constexpr int kOtherDirectory = -6036;

// What a restore knows of one partition of the restored set: the latest
// stamps of this server's own changes in the restored set, in the live set
// it replaces and on the other servers of the ring, and the latest stamp the
// live set issued or saw.
struct PartitionView {
  uint32_t id = 0;
  bool fixed = false;   // a fixed record other than the schema: its stamps only
  bool schema = false;  // the schema, which every server of the tree keeps
  std::u16string root;  // typed full name (empty: none could be read)
  uint16_t number = 0;  // this server's replica number in the ring
  TimeStamp restored, live, ring;
  TimeStamp liveLast;
  std::vector<std::u16string> partners;
  std::vector<dirclient::RingHolding> holdings;
  bool lost() const {
    const uint64_t kept = std::max(restored.order(), ring.order());
    return live.order() > kept;
  }
};

// A test setting ends the process (as kill -9 would) at a named step of the
// swap: "staged" once the verified set waits and the directory is closed,
// "swapped" right after it took the live set's place.
void KillAtStep(const char* step) {
  char value[32];
  if (GetParam("q7r.test.restore.killat", value, sizeof value) != 0 ||
      std::strcmp(value, step) != 0)
    return;
  std::fprintf(stderr, "bkr: restore killed after the step \"%s\" (q7r.test.restore.killat)\n",
               step);
  std::fflush(stderr);
  ::raise(SIGKILL);
}

std::u16string NameOf(Store& store, uint32_t entry) {
  std::u16string name;
  if (Entries(store).distinguishedName(entry, &name) != kOk) name.clear();
  return name;
}

class Job {
 public:
  Job(DDSBkrRestoreFunc fn, void* context, uint32_t flags, DataDir& dir)
      : fn_(fn), context_(context), flags_(flags), dir_(dir) {}

  int run();

 private:
  int call(uint32_t type, uint64_t parameter) {
    uint64_t length = 0;
    BkrRestoreRequest r{nullptr, 0, 0, &length, parameter, context_};
    return fn_(type, &r);
  }
  uint64_t status(uint64_t kind, void* data) {
    uint64_t answer = 0;
    BkrRestoreRequest r{data, 0, 0, &answer, kind, context_};
    fn_(DDSBKR_RESTORE_STATUS, &r);
    return answer;
  }
  StreamReader::Source source() {
    return [this](void* data, size_t want, size_t* got) {
      uint64_t length = 0;
      BkrRestoreRequest r{data, 0, 0, &length, want, context_};
      int rc = fn_(DDSBKR_RESTORE_READ, &r);
      *got = 0;
      if (rc != 0 && rc != DDSBKR_END_OF_DATA) return rc;
      if (length > want) return int(kChecksumFailure);
      *got = size_t(length);
      if (length) {
        // Stream bytes against the database size: the heads make the count
        // run a little ahead, so it stops at the total.
        done_ += length;
        DDSBkrProgress progress{total_ ? std::min(done_, total_) : done_, total_};
        status(DDSBKR_STATUS_PROGRESS, &progress);
      }
      return 0;
    };
  }
  int readSet();
  int sameDirectory(const std::string& staged);
  int readIncrementals();
  int readLogs();
  int spool(int fd);
  int applyOne(Kind kind, bool* retry);
  int survey(std::vector<PartitionView>* views, std::u16string* server, int64_t* liveMark);
  int liveMovedOn(const std::vector<PartitionView>& views, int64_t liveMark, bool* moved);
  void report(const std::u16string& replica, const std::u16string& who, const TimeStamp& local,
              const TimeStamp& remote, bool hasRemote, int status);
  int raiseStamps(const std::vector<PartitionView>& views);
  void verifyReplicas(const std::vector<PartitionView>& views, const std::u16string& server,
                      bool* behind);
  int install();
  void swapStreams(const std::string& fresh);

  DDSBkrRestoreFunc fn_;
  void* context_;
  uint32_t flags_;
  DataDir& dir_;
  uint64_t done_ = 0, total_ = 0;
  // Where the restored set stands in the original's chain.
  int64_t mark_ = 0;
  uint64_t nextId_ = 0;
  uint64_t firstLog_ = 0;
  uint64_t chain_ = 0;  // the log chain the set follows: only its logs apply
  std::unique_ptr<Store> store_;  // the restored set, open while changes are applied
};

int Job::readSet() {
  std::error_code ec;
  if (dir_.exists(kRestoredSet)) {
    if (int st = dir_.remove(kRestoredSet)) return st;
  }
  fs::remove_all(dir_.streamDir(kRestoredSet), ec);
  std::unique_ptr<StagedSet> stage;
  if (int st = StagedSet::create(dir_, &stage)) return st;
  int st = call(DDSBKR_RESTORE_OPEN_SET, 0);
  Info info;
  if (st == 0) {
    StreamReader in(source());
    st = ReadFullStream(in, *stage, dir_.streamDir(kRestoredSet), &info, &total_);
    // The caller restores the set's own files at the close.
    int closed = call(DDSBKR_RESTORE_CLOSE, 0);
    if (st == 0) st = closed;
  }
  if (st == 0) {
    int found = 0;
    st = stage->verify([](const Problem&) { return 0; }, &found);
  }
  if (st == 0) st = sameDirectory(stage->path());
  if (st == 0) st = stage->install(kRestoredSet);
  // A set that carried its stream folder brings one, even an empty one; one
  // that did not leaves the live set's folder where it is.
  if (st == 0 && (info.flags & kInfoHasStreams))
    fs::create_directories(dir_.streamDir(kRestoredSet), ec);
  if (st != 0) {
    status(DDSBKR_STATUS_ERROR, nullptr);
    fs::remove_all(dir_.streamDir(kRestoredSet), ec);
    return st;
  }
  mark_ = info.mark;
  nextId_ = info.incrementalId;
  firstLog_ = info.firstLog;
  chain_ = info.chainId;
  return 0;
}

// Who made a set: its own server object's name (which ends in the tree's)
// and creation stamp, which a server made anew under the same name (another
// network built with the same names, a server installed again) does not
// share. An empty name: the set knows no server of its own, or cannot tell.
struct Maker {
  std::u16string name;
  TimeStamp created;
  bool operator==(const Maker&) const = default;
};

Maker MadeBy(Store& set) {
  Maker m;
  treestore::EntryRecord server;
  if (!set.localServer() || Entries(set).get(set.localServer(), &server) != kOk) return m;
  m.name = NameOf(set, set.localServer());
  m.created = server.cts;
  return m;
}

// Whether the staged set was made by the server whose live set it would
// replace. A live set that cannot be read, or that knows no server of its
// own yet, has nothing to hold it to.
int Job::sameDirectory(const std::string& staged) {
  std::string liveName;
  if (dir_.current(&liveName) != kOk || !dir_.exists(liveName) || liveName == kRestoredSet)
    return kOk;
  StoreOptions o;
  o.readOnly = true;
  std::unique_ptr<Store> live, set;
  if (Store::open(dir_, liveName, o, &live) != kOk) return kOk;
  const Maker own = MadeBy(*live);
  if (own.name.empty()) return kOk;
  if (int st = Store::openFile(dir_, staged, &set)) return st;
  return MadeBy(*set) == own ? kOk : kOtherDirectory;
}

// Copies what the caller offers into a spool file of the data directory
// while checking it whole (records, count, digest): nothing of a damaged
// stream is ever applied, and no length read from it sizes anything before
// the digest has vouched for it.
int Job::spool(int fd) {
  StreamReader::Source pull = source();
  StreamReader check([&pull, fd](void* data, size_t want, size_t* got) {
    int st = pull(data, want, got);
    const char* p = static_cast<const char*>(data);
    for (size_t left = *got; st == 0 && left;) {
      ssize_t w = ::write(fd, p, left);
      if (w <= 0) return int(kDibIoFailure);
      p += w;
      left -= size_t(w);
    }
    return st;
  });
  Kind kind;
  if (int st = check.begin(&kind)) return st;
  for (;;) {
    uint8_t type = 0;
    uint32_t length = 0;
    if (int st = check.next(&type, &length)) return st;
    if (type == kRecEnd) return 0;
    if (int st = check.skip()) return st;
  }
}

// Reads one incremental or log that the caller has opened, inside a
// savepoint of the restored set, so that one that does not fit leaves it as
// it was.
int Job::applyOne(Kind kind, bool* retry) {
  *retry = false;
  done_ = total_ = 0;  // sizes of incrementals and logs are not known ahead
  const std::string fresh = dir_.streamDir(kRestoredSet) + ".new";
  const std::string spoolFile = dir_.stageFile("changes");
  std::error_code ec;
  fs::remove_all(fresh, ec);
  int fd = ::open(spoolFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A log is checked stream by stream once it is spooled (its cut tail is
  // dropped there); anything else is checked whole while it is spooled.
  int st = fd < 0 ? int(kDibIoFailure) : kind == Kind::kLog ? SpoolAll(source(), fd) : spool(fd);
  call(DDSBKR_RESTORE_CLOSE, 0);
  int64_t mark = mark_;
  Info info;
  bool streams = false;
  bool savepoint = false;
  if (st == 0) {
    st = store_->savepoint();
    savepoint = st > 0;
    st = savepoint ? 0 : st;
  }
  if (st == 0) {
    uint64_t at = 0;
    StreamReader in([fd, &at](void* data, size_t want, size_t* got) {
      ssize_t n = ::pread(fd, data, want, off_t(at));
      if (n < 0) return int(kDibIoFailure);
      at += uint64_t(n);
      *got = size_t(n);
      return 0;
    });
    st = kind == Kind::kLog ? ReadLogFile(fd, chain_, *store_, &mark, fresh, &info, &streams)
                            : ReadChangeStream(in, kind, *store_, &mark, fresh, &info, &streams);
  }
  if (fd >= 0) ::close(fd);
  fs::remove(spoolFile, ec);
  if (st == 0 && kind == Kind::kIncremental && info.incrementalId != nextId_) st = kNotNext;
  if (st != 0) {
    if (savepoint) store_->rollbackSavepoint();
    fs::remove_all(fresh, ec);
    // The caller may offer another file in its place (answer 2).
    *retry = status(DDSBKR_STATUS_ERROR, nullptr) == 2 && kind == Kind::kIncremental;
    return st;
  }
  if ((st = store_->releaseSavepoint()) != 0) return st;
  if (streams) swapStreams(fresh);
  fs::remove_all(fresh, ec);
  mark_ = mark;
  if (kind == Kind::kIncremental) {
    nextId_ = info.nextIncrementalId;
    firstLog_ = info.firstLog;
  }
  return 0;
}

void Job::swapStreams(const std::string& fresh) {
  std::error_code ec;
  const std::string folder = dir_.streamDir(kRestoredSet);
  fs::remove_all(folder, ec);
  if (fs::exists(fresh, ec)) fs::rename(fresh, folder, ec);
}

int Job::readIncrementals() {
  for (;;) {
    int rc = call(DDSBKR_RESTORE_OPEN_INC, nextId_);
    if (rc == DDSBKR_NO_MORE_FILES) return 0;
    if (rc != 0) return rc;
    bool retry = false;
    int st = applyOne(Kind::kIncremental, &retry);
    if (st != 0 && !retry) return st;
  }
}

int Job::readLogs() {
  for (uint64_t log = firstLog_;; ++log) {
    int rc = call(DDSBKR_RESTORE_OPEN_RFL, log);
    if (rc == DDSBKR_NO_MORE_FILES) return 0;
    if (rc != 0) return rc;
    bool retry = false;
    if (int st = applyOne(Kind::kLog, &retry)) return st;
    firstLog_ = log;
  }
}


// The live set's stamps for the partition of `v`: its copy of it (the fixed
// records by number, a replica by the entry its root names there), the
// newest change of this server's own in it and its last issued stamp. Both
// stay empty when the live set holds no such copy.
int LiveStamps(Store& live, const PartitionView& v, TimeStamp* own, TimeStamp* last) {
  *own = *last = TimeStamp{};
  PartitionRecord other;
  if (v.fixed || v.schema) {
    if (Partitions(live).get(v.id, &other) != kOk) return kOk;
    *last = other.lastIssued;
    return v.schema ? LatestStampOf(live, v.id, v.number, own) : kOk;
  }
  uint32_t rootId = 0;
  treestore::EntryRecord e;
  if (v.root.empty() || Entries(live).resolve(v.root, &rootId) != kOk ||
      Entries(live).get(rootId, &e) != kOk || Partitions(live).get(e.partition, &other) != kOk ||
      other.root != rootId)
    return kOk;
  *last = other.lastIssued;
  return LatestStampOf(live, other.id, v.number, own);
}

// Where each partition of the restored set stands against the live set it
// would replace and against the other servers of its ring.
int Job::survey(std::vector<PartitionView>* views, std::u16string* server, int64_t* liveMark) {
  views->clear();
  *liveMark = 0;
  StoreOptions o;
  o.readOnly = true;
  std::unique_ptr<Store> restored, live;
  if (int st = Store::open(dir_, kRestoredSet, o, &restored)) return st;
  std::string liveName;
  if (int st = dir_.current(&liveName)) return st;
  if (dir_.exists(liveName) && liveName != kRestoredSet) {
    if (int st = Store::open(dir_, liveName, o, &live)) return st;
    // Taken before anything of the live set is read: the mark that tells,
    // under the close, that nothing went in since.
    if (int st = treestore::ChangeMark(*live, liveMark)) return st;
  }
  *server = NameOf(*restored, restored->pseudoServerId());
  if (restored->localServer()) {
    std::u16string own = NameOf(*restored, restored->localServer());
    if (!own.empty()) *server = own;
  }
  // Every server of the tree keeps the schema: it is asked of each server
  // of the rings this server holds.
  std::vector<std::u16string> schemaPartners;
  PartitionRecord p;
  int st = Partitions(*restored).first(&p);
  for (; st == kOk; st = Partitions(*restored).next(p.id, &p)) {
    PartitionView v;
    v.id = p.id;
    if (p.id < treestore::kFirstReplicaPartition) {
      // The fixed records hold no replica, but the schema's changes are
      // stamped and sent like a replica's.
      v.fixed = p.id != treestore::kPartitionSchema;
      v.schema = !v.fixed;
      if (v.schema) {
        if (int rc = restored->stampNumber(p.id, &v.number)) return rc;
        if (int rc = LatestStampOf(*restored, p.id, v.number, &v.restored)) return rc;
      }
      if (live) {
        if (int rc = LiveStamps(*live, v, &v.live, &v.liveLast)) return rc;
      }
      views->push_back(std::move(v));
      continue;
    }
    v.root = NameOf(*restored, p.root);
    if (int rc = restored->stampNumber(p.id, &v.number)) return rc;
    if (int rc = LatestStampOf(*restored, p.id, v.number, &v.restored)) return rc;
    std::vector<treestore::ReplicaRecord> ring;
    int rc = Partitions(*restored).replicas(p.id, &ring);
    if (rc != kOk && rc != treestore::kNoSuchAttribute) return rc;
    for (const treestore::ReplicaRecord& r : ring) {
      if (r.server == restored->localServer() || r.type == treestore::kReplicaSubordinate) continue;
      std::u16string name = NameOf(*restored, r.server);
      if (!name.empty()) v.partners.push_back(std::move(name));
    }
    if (live) {
      if ((rc = LiveStamps(*live, v, &v.live, &v.liveLast))) return rc;
    }
    if (!v.root.empty() && !v.partners.empty()) {
      dirclient::RingHoldings(v.root, v.number, v.partners, &v.holdings);
      for (const dirclient::RingHolding& h : v.holdings)
        if (h.status == 0 && h.latest.order() > v.ring.order()) v.ring = h.latest;
    }
    for (const std::u16string& name : v.partners)
      if (std::find(schemaPartners.begin(), schemaPartners.end(), name) == schemaPartners.end())
        schemaPartners.push_back(name);
    views->push_back(std::move(v));
  }
  if (st != kNoSuchPartition) return st;
  for (PartitionView& v : *views) {
    if (!v.schema || schemaPartners.empty()) continue;
    v.partners = schemaPartners;
    dirclient::SchemaHoldings(v.number, v.partners, &v.holdings);
    for (const dirclient::RingHolding& h : v.holdings)
      if (h.status == 0 && h.latest.order() > v.ring.order()) v.ring = h.latest;
  }
  return kOk;
}

// The restored set never issues a stamp at or below one this server issued
// or saw before: each partition's last issued stamp is raised to the live
// set's and to the latest of this server's changes its ring holds.
int Job::raiseStamps(const std::vector<PartitionView>& views) {
  std::unique_ptr<Store> restored;
  if (int st = Store::open(dir_, kRestoredSet, StoreOptions(), &restored)) return st;
  if (int st = restored->begin()) return st;
  for (const PartitionView& v : views) {
    for (const TimeStamp& t : {v.liveLast, v.live, v.ring}) {
      if (t.seconds == 0) continue;
      if (int st = restored->noteTimeStamp(v.id, t)) {
        restored->rollback();
        return st;
      }
    }
  }
  return restored->commit();
}

// One line of the verification report: the restored set's stamp against
// what `who` holds.
void Job::report(const std::u16string& replica, const std::u16string& who, const TimeStamp& local,
                 const TimeStamp& remote, bool hasRemote, int status) {
  uint32_t localVector[3] = {1, local.seconds, uint32_t(local.replica) | uint32_t(local.event) << 16};
  uint32_t remoteVector[3] = {hasRemote ? 1u : 0u, remote.seconds,
                              uint32_t(remote.replica) | uint32_t(remote.event) << 16};
  DDSBkrVerifyStatus record{reinterpret_cast<const uint16_t*>(replica.c_str()),
                            reinterpret_cast<const uint16_t*>(who.c_str()), localVector,
                            remoteVector, status, 0, context_};
  fn_(DDSBKR_RESTORE_VERIFY, &record);
}

std::u16string ReplicaName(const PartitionView& v) {
  return v.schema ? u"[Schema]" : v.root.empty() ? u"[Root]" : v.root;
}

// Under the close: whether a change of this server's own went into the live
// set after the survey read it (one in flight when the restore took the set
// over). Each such partition is reported with -6034.
int Job::liveMovedOn(const std::vector<PartitionView>& views, int64_t liveMark, bool* moved) {
  *moved = false;
  std::string liveName;
  if (int st = dir_.current(&liveName)) return st;
  if (!dir_.exists(liveName) || liveName == kRestoredSet) return kOk;
  StoreOptions o;
  o.readOnly = true;
  std::unique_ptr<Store> live;
  if (int st = Store::open(dir_, liveName, o, &live)) return st;
  int64_t mark = 0;
  if (int st = treestore::ChangeMark(*live, &mark)) return st;
  if (mark == liveMark) return kOk;
  const std::u16string server = NameOf(*live, live->localServer());
  for (const PartitionView& v : views) {
    if (v.fixed) continue;
    TimeStamp own, last;
    if (int st = LiveStamps(*live, v, &own, &last)) return st;
    if (own.order() == v.live.order()) continue;
    *moved = true;
    report(ReplicaName(v), server, v.restored, own, true, kReplicaBehind);
  }
  return kOk;
}

// Reports per partition, the schema ("[Schema]") included: the live set against the restored set (-6034 when
// changes only the live set holds would be lost), then each other server of
// the ring with what it holds of this server's changes (its code when it
// could not be asked). Vectors: a count, then per stamp its seconds and its
// replica number with the event above it.
void Job::verifyReplicas(const std::vector<PartitionView>& views, const std::u16string& server,
                         bool* behind) {
  *behind = false;
  for (const PartitionView& v : views) {
    if (v.fixed) continue;
    const std::u16string replica = ReplicaName(v);
    const int status = v.lost() ? kReplicaBehind : 0;
    if (status) *behind = true;
    report(replica, server, v.restored, v.live, true, status);
    for (const dirclient::RingHolding& h : v.holdings)
      report(replica, h.server, v.restored, h.latest, h.status == 0, h.status);
  }
}

int Job::install() {
  std::string live;
  if (int st = dir_.current(&live)) return st;
  std::error_code ec;
  return dir_.rename(kRestoredSet, live, fs::is_directory(dir_.streamDir(kRestoredSet), ec));
}

int Job::run() {
  const bool keptBefore = dir_.exists(kRestoredSet);
  State state;
  {
    std::lock_guard<std::mutex> lock(StateLock());
    if (int st = LoadState(dir_.path(), &state)) return st;
    // The current roll-forward log is brought up to the live set first, so
    // that the logs a restore reads hold every change the live set has.
    if (state.rflOn) {
      if (int st = FlushLog(dir_, &state)) return st;
      if (int st = SaveState(dir_.path(), state)) return st;
    }
  }
  bool haveSet = false;
  if (flags_ & DDSBKR_R_RESTORE_DATABASE) {
    if (int st = readSet()) return st;
    haveSet = true;
  } else if (keptBefore && state.restoredKept) {
    // A restored set kept apart (not activated, or not verified): its chain
    // goes on.
    mark_ = state.restoredMark;
    nextId_ = state.restoredNextId;
    firstLog_ = state.restoredFirstLog;
    chain_ = state.restoredChain;
    haveSet = true;
  }
  if (!haveSet) {
    if (flags_ & (DDSBKR_R_VERIFY_FAILED | DDSBKR_R_OVERRIDE)) return kDatabaseNotFound;
    return 0;
  }

  auto dropRestored = [&] {
    store_.reset();
    dir_.remove(kRestoredSet);
    std::lock_guard<std::mutex> lock(StateLock());
    State now;
    if (LoadState(dir_.path(), &now) == kOk && now.restoredKept) {
      now.restoredKept = false;
      SaveState(dir_.path(), now);
    }
  };

  if (int st = Store::open(dir_, kRestoredSet, StoreOptions(), &store_)) {
    dropRestored();
    return st;
  }
  int st = readIncrementals();
  if (st == 0) st = readLogs();
  store_.reset();
  if (st == 0) {
    int found = 0;
    st = CheckSet(dir_, kRestoredSet, [](const Problem&) { return 0; }, &found);
  }
  if (st != 0) {
    // Damage or a broken chain: the restored set goes, the live one stays.
    dropRestored();
    return st;
  }
  // The restore owns the live set from its survey on: no change of this
  // server's own goes in until the swap, or until the restore ends without
  // one, so none is answered 0 and then lost.
  std::string current, liveName;
  if ((st = dir_.current(&current)) == 0) st = DataDir::normalise(current, &liveName);
  if (st != 0) {
    dropRestored();
    return st;
  }
  treestore::OwnChangesFence fence(dir_.path(), liveName);
  std::vector<PartitionView> views;
  std::u16string server;
  int64_t liveMark = 0;
  if ((st = survey(&views, &server, &liveMark)) != 0 || (st = raiseStamps(views)) != 0) {
    dropRestored();
    return st;
  }
  bool behind = false;
  if (flags_ & DDSBKR_R_VERIFY) verifyReplicas(views, server, &behind);
  // A restored set that is not put in place is kept for a later
  // activation, verification or override, unless the caller asked to remove
  // it.
  auto keep = [&](int result) {
    std::lock_guard<std::mutex> lock(StateLock());
    State now;
    if (int rc = LoadState(dir_.path(), &now)) return rc;
    if (flags_ & DDSBKR_R_REMOVE_RESTORED) {
      dir_.remove(kRestoredSet);
      now.restoredKept = false;
    } else {
      now.restoredKept = true;
      now.restoredMark = mark_;
      now.restoredNextId = nextId_;
      now.restoredFirstLog = firstLog_;
      now.restoredChain = chain_;
    }
    SaveState(dir_.path(), now);
    return result;
  };
  const bool override = flags_ & (DDSBKR_R_OVERRIDE | DDSBKR_R_REMOVE_LOCKOUT);
  if (behind && !override) return keep(kReplicaBehind);
  // A new restored set waits unless it is to be activated; one kept from
  // before is continued in order to be activated.
  if ((flags_ & DDSBKR_R_RESTORE_DATABASE) && !(flags_ & DDSBKR_R_ACTIVATE)) return keep(0);

  // The files of the live set change only while nothing of this process
  // holds them: the directory closes for the swap, asking its modules first.
  treeagent::ClosedForSwap closed;
  if ((st = treeagent::CloseForSwap(dir_.path(), &closed)) != 0) {
    // Refused: nothing changes, and a set restored just now goes again.
    fence.lift();
    if (flags_ & DDSBKR_R_RESTORE_DATABASE) dropRestored();
    return st;
  }
  // A write that took its stamp before the fence may have committed after
  // the survey read the live set: the swap would drop it.
  bool moved = false;
  if ((st = liveMovedOn(views, liveMark, &moved)) != 0 || moved) {
    fence.lift();
    treeagent::ReopenAfterSwap(closed);
    return keep(st != 0 ? st : kReplicaBehind);
  }
  KillAtStep("staged");
  // What the swap owes is recorded before the set takes the live set's
  // place, and the two are one step for the state (nothing of this process
  // reads it between them): the ring's pull at the next open, whoever opens
  // (this restore, a later one, the operator, a restart after a kill), and
  // the log chain's reset, done right after the swap by the next load of the
  // state, here or, after a kill, the restart's first.
  bool swapped = false;
  {
    std::lock_guard<std::mutex> lock(StateLock());
    State now;
    if ((st = LoadState(dir_.path(), &now)) == 0) {
      const State before = now;
      now.pullOwed = true;
      now.chainOwed = true;
      now.chainNextId = nextId_;
      now.chainKeepsLogs = flags_ & DDSBKR_R_KEEP_RFL;
      // Still refused when something else of this process holds the live set.
      if ((st = SaveState(dir_.path(), now)) == 0 && (st = install()) != 0)
        SaveState(dir_.path(), before);
    }
    if (st == 0) {
      swapped = true;
      KillAtStep("swapped");
      st = LoadState(dir_.path(), &now);
    }
  }
  fence.lift();
  if (!swapped) {
    treeagent::ReopenAfterSwap(closed);
    return keep(st);
  }
  if (!(flags_ & DDSBKR_R_LEAVE_CLOSED)) {
    int reopened = treeagent::OpenAfterSwap(dir_.path(), closed);
    if (st == 0) st = reopened;
    // An agent that was open already did not run the open's duties.
    if (reopened == 0) RunOpenDuties();
  }
  return st;
}

// Of the caller's flags, those that ask something of a set (restore one,
// go on with the kept one, drop it); without them a call only leaves the
// directory open or closed as asked.
constexpr uint32_t kRestoreAsked = DDSBKR_R_VERIFY_FAILED | DDSBKR_R_OVERRIDE |
                                   DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE |
                                   DDSBKR_R_REMOVE_RESTORED | DDSBKR_R_REMOVE_LOCKOUT;

// Only the kept restored set is dropped. The state is read first: what a
// swap killed part way owes is settled while the set still tells.
int DropKept(DataDir& dir) {
  std::lock_guard<std::mutex> lock(StateLock());
  State now;
  if (int st = LoadState(dir.path(), &now)) return st;
  if (dir.exists(kRestoredSet)) {
    if (int st = dir.remove(kRestoredSet)) return st;
  }
  now.restoredKept = false;
  return SaveState(dir.path(), now);
}

}  // namespace

extern "C" int DDSBkrHRestore(uint32_t version, uint32_t flags, DDSBkrRestoreFunc restore,
                              void* context) {
  if (version != 1 || !restore) return DS_ERR_BAD_ARGUMENT;
  std::unique_lock<std::mutex> job(JobLock(), std::try_to_lock);
  if (!job.owns_lock()) return DS_ERR_BUSY;
  std::unique_ptr<DataDir> dir;
  if (int st = OpenDataDir(true, &dir)) return st;
  const bool removeOnly =
      (flags & DDSBKR_R_REMOVE_RESTORED) &&
      !(flags & (DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_VERIFY_FAILED | DDSBKR_R_OVERRIDE));
  const int st = !(flags & kRestoreAsked) ? 0
                 : removeOnly            ? DropKept(*dir)
                                         : Job(restore, context, flags, *dir).run();
  if (st != 0) return st;
  // Every call that ends 0 leaves the directory as the caller asked, whether
  // it swapped a set in or not (an earlier restore may have left it closed).
  if (flags & DDSBKR_R_LEAVE_CLOSED) {
    uint32_t agentState = 0;
    DDSGetLocalAgentInfo(&agentState, nullptr);
    if (agentState == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    return 0;
  }
  return treeagent::OpenAfterSwap(dir->path(), treeagent::ClosedForSwap{});
}
