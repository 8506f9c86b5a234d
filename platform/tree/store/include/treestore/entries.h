// Entries of the directory: creation, reading, changing and removal, names,
// children and siblings, auxiliary classes, per-attribute time stamps and back
// references.
//
// Every call is one atomic write or a read of committed-or-own data; a caller
// groups calls with Store::begin()/commit() or savepoints. A subordinate
// count is the number of present children (flag kEntryPresent); the store
// keeps it when children are added, moved or removed, except for entries of
// the schema and system partitions (0 and 1), which keep their schema
// nickname in that field. A change of a child's flags alone leaves the
// parent's count to the caller (the tree check sets it).
//
// Walks re-seek by key on each move: a move passes the record it starts from
// (or EntryCursor keeps it), so a walk survives the deletion of its current
// entry, commits and rollbacks between moves.
//
// Thread-safety: as Store (one thread at a time per Store).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

struct sqlite3_stmt;

namespace treestore {

// Position in a parent's list of children, for reads in batches.
struct ChildKey {
  int64_t siblingOrder = 0;
  uint32_t id = 0;  // 0: before the first child
};

class Entries {
 public:
  explicit Entries(Store& store) : store_(store) {}

  int get(uint32_t id, EntryRecord* out);
  // The entry with this ID and creation time stamp (kNoSuchEntry otherwise).
  int getByCreation(uint32_t id, const TimeStamp& cts, EntryRecord* out);

  // Adds `rec` below `parent`. rec->id 0 takes the next ID of the store's range;
  // rec->partition 0 takes the parent's partition; a zero creation time stamp
  // takes a new one of that partition (mts follows cts when zero). The relative
  // name must be new below the parent (kEntryExists). Fills id, partition,
  // time stamps and sibling order (after the other children; a child of the
  // top entry, a tree root, before them).
  int insertChild(uint32_t parent, EntryRecord* rec);
  // Writes every field of `rec` but its ID; a new parent moves the entry (to
  // the end of the new parent's children). kNoSuchEntry when it is missing.
  //
  // A change of the class or of the flags that travel (all but
  // kEntryPartitionRoot) of an entry of a replica partition that does not
  // move its modification stamp forward is a local write: the entry's
  // record as it was before (class, flags) is kept beside it
  // (replicatedForm), and no sync sends the local class or flags (sync.h).
  // A later write that does take a stamp (a deletion, a rename, an epoch)
  // changes the kept form alike, so what it changes still travels; one of
  // the same transaction as the local write (the flags set, then the stamp
  // raised) makes all that transaction changed travel.
  int update(const EntryRecord& rec);
  // The record as the tree knows it of an entry that a local write changed
  // (update): its class and flags. kNoSuchValue when no local write changed it.
  int replicatedForm(uint32_t id, uint32_t* classId, uint32_t* flags);
  // Every such entry of the set, with its kept class and flags.
  int replicatedForms(std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>>* out);
  // The local write is over (a real copy took its place): the kept form goes.
  int dropReplicatedForm(uint32_t id);
  // The entry, not present here, is known to the tree as present: a repair
  // purged the present values that contradicted its flags (Values::purge),
  // on the strength of this server's own damage. Its kept form (as update
  // keeps one) says present, unless a local write kept one already.
  int keepPresentForm(uint32_t id);
  // Raises the entry's modification stamp to `ts` (a write of one of its
  // values, which the entry's stamp follows); an as new stamp stays.
  // kNoSuchEntry when it is missing.
  int raiseStamp(uint32_t id, const TimeStamp& ts);
  // Removes an entry with its values, auxiliary classes, attribute time stamps
  // and the references it holds. kEntryNotLeaf while it has children.
  int purge(uint32_t id);
  // Purges the listed entries as purge() on each in turn, children first,
  // would (the same rows left), in a few statements: IDs naming no entry are
  // passed over; kEntryNotLeaf, nothing removed, when one of them has a child
  // the list does not hold (or is its own parent).
  int purgeList(const std::vector<uint32_t>& ids);

  // The child of `parent` with this relative name: typed ("CN=x") matches the
  // whole name, untyped ("x") its value; case is ignored.
  int findChild(uint32_t parent, std::u16string_view rdn, EntryRecord* out);
  // Resolves a dotted, leaf-first name from the top entry down.
  int resolve(std::u16string_view dn, uint32_t* id);
  // The typed dotted name of an entry, leaf first, up to (not including) the
  // top entry.
  int distinguishedName(uint32_t id, std::u16string* dn);

  int firstChild(uint32_t parent, EntryRecord* out);  // kNoSuchEntry when none
  int nextSibling(const EntryRecord& from, EntryRecord* out);
  int prevSibling(const EntryRecord& from, EntryRecord* out);
  // Up to `max` children after `after`; *next is the key to continue from,
  // *more tells whether children are left.
  int listChildren(uint32_t parent, const ChildKey& after, size_t max,
                   std::vector<EntryRecord>* out, ChildKey* next, bool* more);
  // Storage order (by ID).
  int firstEntry(EntryRecord* out);
  int nextEntry(uint32_t fromId, EntryRecord* out);  // kNoSuchEntry after the last
  int countInPartition(uint32_t partition, uint32_t* count);
  // Every entry of the partition by ID, in one read: fn(entry); a nonzero
  // answer ends the read with it.
  int forEachInPartition(uint32_t partition, const std::function<int(const EntryRecord&)>& fn);
  int countChildren(uint32_t parent, uint32_t* count);
  // Parent chain from the entry's parent up to the top entry.
  int ancestors(uint32_t id, std::vector<uint32_t>* out);

  int addAuxClass(uint32_t id, uint32_t classId);
  int removeAuxClass(uint32_t id, uint32_t classId);  // kNoSuchClass when absent
  int auxClasses(uint32_t id, std::vector<uint32_t>* out);

  int setAttributeDTS(uint32_t id, uint32_t attr, const TimeStamp& ts);
  int getAttributeDTS(uint32_t id, uint32_t attr, TimeStamp* ts);  // kNoSuchAttribute
  int attributeDTS(uint32_t id, std::vector<std::pair<uint32_t, TimeStamp>>* out);

  // Back references: entry `target` is named by value `valueId` of `source`.
  int addReference(const ReferenceRecord& ref);
  int removeReferencesOfValue(int64_t valueId);
  int referencesTo(uint32_t target, std::vector<ReferenceRecord>* out);

 private:
  friend class EntryAppender;
  int adjustSubordinates(uint32_t parent, int delta);
  // The local-write rule of update(), for the change from `old` to `now`.
  int keepReplicatedForm(const EntryRecord& old, const EntryRecord& now);
  // The place of a new child of `parent`: after the others, except that the
  // top entry's new children go first.
  int siblingOrder(uint32_t parent, int64_t* sib);
  Store& store_;
};

// Adds many new entries in one run of writes (a sync). The checks that
// insertChild makes per entry are the caller's here: the parent exists and
// holds no child of that name, and the entry's partition and stamps are set.
// Sibling orders and the parents' subordinate counts are kept here and the
// counts written by finish(). Every new child of a parent must come through
// the same appender until finish(), and the caller's transaction or
// savepoint must roll back when a call fails. Thread-safety: as Store.
class EntryAppender {
 public:
  explicit EntryAppender(Store& store) : store_(store) {}
  // rec->id 0 takes the next ID of the store's range (from blocks taken at
  // once; finish() gives back what is left of the last).
  int add(uint32_t parent, EntryRecord* rec);
  int finish();

 private:
  Store& store_;
  uint32_t nextId_ = 0, endId_ = 0;  // the IDs taken and not yet used
  std::unordered_map<uint32_t, int64_t> nextSibling_;
  std::unordered_map<uint32_t, int> added_;
};

// A walk over entries that keeps only the key of its current entry.
class EntryCursor {
 public:
  enum class Order { kStorage, kChildren };
  // kChildren walks the children of `parent`; kStorage every entry by ID.
  EntryCursor(Store& store, Order order, uint32_t parent = 0)
      : entries_(store), order_(order), parent_(parent) {}

  int first(EntryRecord* out);
  int next(EntryRecord* out);   // kNoSuchEntry past the end; the position stays
  int prev(EntryRecord* out);   // children order only
  // Re-reads the current entry (kNoSuchEntry when it was removed meanwhile).
  int current(EntryRecord* out);
  bool positioned() const { return have_; }

 private:
  Entries entries_;
  Order order_;
  uint32_t parent_;
  bool have_ = false;
  EntryRecord at_;
};

// A walk that keeps its statement stepping between moves: while the store's
// transaction and change count are those of the last move and a move starts
// from the entry the last one yielded, it steps on; otherwise it re-seeks by
// key as Entries' moves do, so it survives deletions, commits and rollbacks
// alike. The records it yields leave the RDN empty (its conversion is the
// walk's largest cost; read the entry for its name). A move may read only
// the key (ID, parent, sibling order; the other fields zero), and fields()
// the rest of that row later, while the walk still stands on it. A walk
// must go before its store does.
class EntryWalk {
 public:
  enum class Read { kFields, kKey };

  explicit EntryWalk(Store& store) : store_(store) {}
  ~EntryWalk();
  EntryWalk(const EntryWalk&) = delete;
  EntryWalk& operator=(const EntryWalk&) = delete;

  // Storage order: the entry after `fromId` (0: the first entry).
  int nextEntry(uint32_t fromId, EntryRecord* out, Read read = Read::kFields);
  int firstChild(uint32_t parent, EntryRecord* out, Read read = Read::kFields);
  int nextSibling(const EntryRecord& from, EntryRecord* out, Read read = Read::kFields);
  // Numbers the moves that yielded an entry; never reused by this walk.
  uint64_t position() const { return position_; }
  // The fields (all but the RDN) of the entry that move `position` yielded,
  // from the row the walk still stands on. kNoSuchEntry when it has moved
  // or stopped since, or something was written or undone: read the entry.
  int fields(uint64_t position, EntryRecord* out);
  Store& store() const { return store_; }

 private:
  enum Kind { kStorage = 0, kSiblings = 1 };
  int move(Kind kind, uint32_t parent, int64_t sib, uint32_t id, EntryRecord* out, Read read);

  Store& store_;
  sqlite3_stmt* stmt_[2] = {nullptr, nullptr};
  uint64_t generation_ = 0;  // the connection the statements belong to
  bool live_[2] = {false, false};
  uint64_t snapshot_ = 0, changes_ = 0;
  uint32_t parent_ = 0, id_ = 0;  // key of the last entry yielded
  int64_t sib_ = 0;
  Kind last_ = kStorage;  // the statement of the last entry yielded
  uint64_t position_ = 0;
};

}  // namespace treestore
