/*
 * Keeps the tree's entries as rows linked by parent ID and ordered among siblings by the pair
 * (sib, id). insertChild(), update(), purge() and purgeList() make their checks and writes inside
 * one WriteScope, so a failure at any step also undoes the subordinate counts and meta rows
 * written before it. EntryAppender is the bulk path: it takes IDs in blocks, counts sibling orders
 * in memory and leaves the parents' counts to finish(), which must be called after the last add().
 * A change of class or flags passes through keepReplicatedForm(), which notes in the meta table
 * what other servers still hold. EntryCursor keeps a copy of its entry and seeks anew on each
 * move, while EntryWalk holds its statements open between moves.
 */
#include "treestore/entries.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"
#include "tables.h"
#include "treestore/names.h"
#include "treestore/status.h"

namespace treestore {

using detail::Stmt;

namespace {

constexpr int kMaxDepth = 4096;  // deeper parent chains are taken for a loop
constexpr uint32_t kIdBlock = 256;  // IDs an EntryAppender takes at once

// What an entry adds to its parent's subordinate count: the count is of the
// present children.
int Counted(uint32_t flags) { return (flags & kEntryPresent) ? 1 : 0; }

// The record as the tree knows it of an entry a local write changed:
// a row of the meta table under a key of its own (the ID in ten digits, so
// the keys of them all form one range), class and flags packed in one number.
constexpr const char* kFormPrefix = "local_entry:";
// ';' is the character after ':', so the half-open range from kFormPrefix to kFormEnd holds
// exactly the keys that begin with the prefix.
constexpr const char* kFormEnd = "local_entry;";
// The prefix is 12 characters long and substr() counts from 1.
constexpr int kFormIdAt = 13;  // SQL substr() position of the ID's digits

// Ten digits hold the largest 32-bit ID (4294967295), and the zero padding gives all keys one
// length. ID 42 becomes "local_entry:0000000042".
std::string FormKey(uint32_t id) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", unsigned(id));
  return kFormPrefix + std::string(digits);
}

// The flags a sync carries: the partition-root flag is each server's own.
constexpr uint32_t kTravellingFlags = ~kEntryPartitionRoot;

// ReadRow() reads these columns by position, so a change of the order here must be made there too.
// It is a macro so that each query stays one string literal, whose address is the key of the
// statement cache.
#define ENTRY_COLUMNS "id,partition,parent,class,flags,iflags,cts,mts,rdn,sib,subcount"

uint32_t U32(sqlite3_stmt* s, int col) { return uint32_t(sqlite3_column_int64(s, col)); }

// Columns 0 to 7 stand at the same places in ENTRY_COLUMNS and WALK_COLUMNS, which is what lets
// both row readers share this.
void ReadFixedFields(sqlite3_stmt* s, EntryRecord* e) {
  e->id = U32(s, 0);
  e->partition = U32(s, 1);
  e->parent = U32(s, 2);
  e->classId = U32(s, 3);
  e->flags = U32(s, 4);
  e->internalFlags = U32(s, 5);
  e->cts = TimeStamp::unpack(sqlite3_column_int64(s, 6));
  e->mts = TimeStamp::unpack(sqlite3_column_int64(s, 7));
}

// A row of ENTRY_COLUMNS.
void ReadRow(sqlite3_stmt* s, EntryRecord* e) {
  ReadFixedFields(s, e);
  const void* p = sqlite3_column_text16(s, 8);
  // Asked after sqlite3_column_text16(), which converts the value first; the size is then that of
  // the UTF-16 text in bytes, two for each char16_t. A NULL name becomes an empty one.
  int n = sqlite3_column_bytes16(s, 8);
  e->rdn.assign(p ? static_cast<const char16_t*>(p) : u"", p ? size_t(n) / 2 : 0);
  e->siblingOrder = sqlite3_column_int64(s, 9);
  e->subordinateCount = U32(s, 10);
}

// The walks' rows leave the RDN out: its conversion is the costly part of a
// row, and a walk's caller reads the entry for its name.
#define WALK_COLUMNS "id,partition,parent,class,flags,iflags,cts,mts,sib,subcount"

// Without the RDN, the order and the count stand one column earlier than in ReadRow(). The name is
// cleared so that a record used again does not show the previous entry's.
void ReadWalkRow(sqlite3_stmt* s, EntryRecord* e) {
  ReadFixedFields(s, e);
  e->rdn.clear();
  e->siblingOrder = sqlite3_column_int64(s, 8);
  e->subordinateCount = U32(s, 9);
}

void ReadEntry(Stmt& s, EntryRecord* e) { ReadRow(s.raw(), e); }

// Steps a query that yields entry rows: 0 with *out filled, kNoSuchEntry when
// there is no row, or the failure.
int OneEntry(Stmt& s, EntryRecord* out) {
  int rc = s.step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchEntry;
  ReadEntry(s, out);
  return kOk;
}

// The whole list is one text parameter, so a single cached statement serves lists of any length. A
// statement may use the macro twice and still binds the list once, both places being ?1.
#define IN_LIST "IN (SELECT value FROM json_each(?1))"

// What a purge removes, its entry's own row last: the deletes of one entry
// (?1 its ID) or of a list (?1 a JSON array of IDs). Made once: the
// connection caches statements by the text's address.
const std::vector<std::string>& PurgeDeletes(bool list) {
  static const auto kSql = [] {
    // Each table with the column that names the entry.
    static const char* const kRows[][2] = {
        {"reference", "source"}, {"value", "entry"},        {"aux_class", "entry"},
        {"attr_dts", "entry"},   {"change_cache", "entry"}, {"entry", "id"},
    };
    std::vector<std::string> out[2];
    for (const auto& row : kRows) {
      // The first row gives "DELETE FROM reference WHERE source=?1" for one entry and the same
      // with IN_LIST for many. References are picked by their source: these statements leave rows
      // that name the entry as target.
      std::string del = std::string("DELETE FROM ") + row[0] + " WHERE " + row[1];
      out[0].push_back(del + "=?1");
      out[1].push_back(del + " " IN_LIST);
    }
    return std::array<std::vector<std::string>, 2>{out[0], out[1]};
  }();
  return kSql[list ? 1 : 0];
}

// A JSON array of entry IDs, the list a statement reads through json_each.
std::string IdArray(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (uint32_t id : ids) {
    // A size of 1 means only the bracket is there, so no comma leads: 3 and 7 give "[3,7]", and no
    // IDs give "[]", from which json_each yields no row.
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "]";
}

// The name must be a single part that SplitName() returns unchanged; one that splits into several,
// or comes back altered, is refused.
bool ValidRdn(std::u16string_view rdn) {
  std::vector<std::u16string> parts;
  return SplitName(rdn, &parts) == kOk && parts.size() == 1 && parts[0] == rdn;
}

}  // namespace

int Entries::get(uint32_t id, EntryRecord* out) {
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS " FROM entry WHERE id=?1");
  return OneEntry(s.bindU(1, id), out);
}

// An entry that has the ID but another creation stamp is answered with kNoSuchEntry, so a caller
// can tell a later holder of the same ID from the one it means.
int Entries::getByCreation(uint32_t id, const TimeStamp& cts, EntryRecord* out) {
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS " FROM entry WHERE id=?1 AND cts=?2");
  return OneEntry(s.bindU(1, id).bind(2, cts.packed()), out);
}

// The count stops at 0: a count of 1 with a delta of -3 becomes 0. Parents in the schema and
// system partitions keep their count, and a parent that is not there changes no row; both still
// give kOk.
int Entries::adjustSubordinates(uint32_t parent, int delta) {
  Stmt s(store_.db(),
         "UPDATE entry SET subcount=max(subcount+?1,0) WHERE id=?2 AND partition NOT IN (?3,?4)");
  return s.bind(1, delta).bindU(2, parent).bindU(3, kPartitionSchema).bindU(4, kPartitionSystem)
      .exec();
}

int Entries::siblingOrder(uint32_t parent, int64_t* sib) {
  // A child of the top entry (a tree root, or the reference standing for
  // one) goes before the others, the fixed entries made with the set.
  Stmt s(store_.db(), parent == store_.topId()
                          ? "SELECT coalesce(min(sib),1)-1 FROM entry WHERE parent=?1"
                          : "SELECT coalesce(max(sib),0)+1 FROM entry WHERE parent=?1");
  // An aggregate without GROUP BY yields one row even with no children, so only a failure needs a
  // test. Orders 1 to 3 give 4 and no children give 1; under the top, a lowest order of 1 gives 0,
  // the next child then gets -1, and no children give 0.
  int rc = s.bindU(1, parent).step();
  if (rc < 0) return rc;
  *sib = s.i64(0);
  return kOk;
}

// Works on a copy and fills in what the record leaves zero: partition from the parent, ID,
// creation stamp, and modification stamp from the creation stamp. The caller's record is written
// only after a successful commit, so on failure it is as it was passed.
int Entries::insertChild(uint32_t parent, EntryRecord* rec) {
  if (store_.readOnly()) return kDibIoFailure;
  if (!ValidRdn(rec->rdn)) return kIllegalName;
  if (rec->id >= kReservedIdBase) return kInvalidParameter;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  EntryRecord p;
  if (int st = get(parent, &p)) return st == kNoSuchEntry ? kNoSuchParent : st;
  std::u16string key = FoldName(rec->rdn);
  {
    // Compares folded names, so two names that fold to the same key cannot be siblings, even if
    // they are spelled differently.
    Stmt s(store_.db(), "SELECT 1 FROM entry WHERE parent=?1 AND rdn_key=?2");
    int rc = s.bindU(1, parent).bindText16(2, key).step();
    if (rc < 0) return rc;
    if (rc == 1) return kEntryExists;
  }
  EntryRecord e = *rec;
  e.parent = parent;
  if (e.partition == 0) e.partition = p.partition;
  if (e.id == 0) {
    if (int st = store_.allocateId(&e.id)) return st;
  } else {
    // An ID chosen by the caller must be free. Only kNoSuchEntry lets the insert go on; another
    // read failure is passed on.
    EntryRecord other;
    int st = get(e.id, &other);
    if (st == kOk) return kEntryExists;
    if (st != kNoSuchEntry) return st;
  }
  if (e.cts.seconds == 0) {
    if (int st = store_.newTimeStamp(e.partition, &e.cts)) return st;
  }
  if (e.mts.seconds == 0) e.mts = e.cts;
  if (int st = siblingOrder(parent, &e.siblingOrder)) return st;
  if (parent == store_.topId() && e.partition == kPartitionExternal) {
    // A name of another tree (one a value or a reply named) goes after the
    // local tree root, which stays the top's first child: it takes the
    // root's place, and the root the one before.
    EntryRecord first;
    // Runs before the insert, so it finds the child that was first until now and not the new
    // entry.
    int st = firstChild(parent, &first);
    if (st != kOk && st != kNoSuchEntry) return st;
    if (st == kOk && first.partition >= kFirstReplicaPartition) {
      // Exchanges the two orders. With the root at 0 the new entry was given -1; the root moves to
      // -1 and the new entry takes 0, right behind it.
      Stmt move(store_.db(), "UPDATE entry SET sib=?1 WHERE id=?2");
      if ((st = move.bind(1, e.siblingOrder).bindU(2, first.id).exec())) return st;
      e.siblingOrder = first.siblingOrder;
    }
  }
  {
    Stmt s(store_.db(),
           "INSERT INTO entry(id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,"
           "sib,subcount) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
    s.bindU(1, e.id).bindU(2, e.partition).bindU(3, e.parent).bindU(4, e.classId);
    s.bindU(5, e.flags).bindU(6, e.internalFlags).bind(7, e.cts.packed()).bind(8, e.mts.packed());
    // rdn_key folds the whole typed name and name_key only its value; the second is what
    // findChild() matches when it is given a name without a type.
    s.bindText16(9, e.rdn).bindText16(10, key).bindText16(11, FoldName(RdnValue(e.rdn)));
    s.bind(12, e.siblingOrder).bindU(13, e.subordinateCount);
    if (int st = s.exec()) return st;
  }
  if (int st = adjustSubordinates(parent, Counted(e.flags))) return st;
  int st = w.commit();
  if (st == kOk) *rec = e;
  return st;
}

// Reads neither the parent nor a sibling of the same name, unlike insertChild(), so the caller
// must know that the parent exists and the name is free. The parent's count is only noted in
// added_ here.
int EntryAppender::add(uint32_t parent, EntryRecord* rec) {
  if (store_.readOnly()) return kDibIoFailure;
  if (!ValidRdn(rec->rdn)) return kIllegalName;
  // The partition and creation stamp are required because nothing here reads a parent to inherit
  // from or makes a stamp.
  if (rec->id >= kReservedIdBase || rec->partition == 0 || rec->cts.seconds == 0)
    return kInvalidParameter;
  EntryRecord e = *rec;
  e.parent = parent;
  if (e.id == 0) {
    // The IDs in hand run from nextId_ up to, but not including, endId_; equal ends mean that the
    // block is used up or none was taken yet.
    if (nextId_ == endId_) {
      if (int st = store_.takeIds(kIdBlock, &nextId_, &endId_)) return st;
    }
    e.id = nextId_;
  }
  if (e.mts.seconds == 0) e.mts = e.cts;
  auto next = nextSibling_.find(parent);
  if (parent == store_.topId()) {
    // The top's new children go first: asked each time.
    if (int st = Entries(store_).siblingOrder(parent, &e.siblingOrder)) return st;
  } else {
    // The table is asked once for each parent, and later children count on from that answer: a
    // first answer of 4 gives 4, 5, 6. Children added to the same parent by other means in between
    // are not seen by this counter.
    if (next == nextSibling_.end()) {
      int64_t sib;
      if (int st = Entries(store_).siblingOrder(parent, &sib)) return st;
      next = nextSibling_.emplace(parent, sib).first;
    }
    // Moves on even if the insert below fails. That leaves a gap in the numbers, which does no
    // harm because only their order counts.
    e.siblingOrder = next->second++;
  }
  std::u16string key = FoldName(e.rdn);
  {
    // With its checksum: inside a sync's WholeScope no trigger writes it.
    Stmt s(store_.db(),
           "INSERT INTO entry(id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,"
           "sib,subcount,crc) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,"
           "row_crc(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13))");
    // row_crc() takes the same parameters in the same column order as the values, so a column
    // added to one list must be added to the other.
    s.bindU(1, e.id).bindU(2, e.partition).bindU(3, e.parent).bindU(4, e.classId);
    s.bindU(5, e.flags).bindU(6, e.internalFlags).bind(7, e.cts.packed()).bind(8, e.mts.packed());
    s.bindText16(9, e.rdn).bindText16(10, key).bindText16(11, FoldName(RdnValue(e.rdn)));
    s.bind(12, e.siblingOrder).bindU(13, e.subordinateCount);
    if (int st = s.exec()) return st;
  }
  store_.db().summed(detail::kEntryTableIndex, e.id);
  // An ID from the block counts as used only once its row is in; after a failed insert the next
  // add() takes the same ID. An ID given by the caller does not touch the block.
  if (rec->id == 0) ++nextId_;
  added_[parent] += Counted(e.flags);
  *rec = e;
  return kOk;
}

// Gives back the unused IDs and adds the gathered counts to the parents. A failure halfway leaves
// some parents adjusted and added_ still full, so the surrounding transaction must then be rolled
// back; a second finish() would add those counts twice.
int EntryAppender::finish() {
  if (int st = store_.returnIds(nextId_, endId_)) return st;
  nextId_ = endId_ = 0;
  Entries entries(store_);
  for (const auto& [parent, count] : added_)
    if (int st = entries.adjustSubordinates(parent, count)) return st;
  added_.clear();
  // A later add() asks the table again, since other writes may have changed the siblings by then.
  nextSibling_.clear();
  return kOk;
}

// Writes every column from the record, subordinate count included, so pass a record that was just
// read and then changed: an old copy would put an outdated count back. A changed parent makes this
// a move.
int Entries::update(const EntryRecord& rec) {
  if (store_.readOnly()) return kDibIoFailure;
  if (!ValidRdn(rec.rdn)) return kIllegalName;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  EntryRecord old;
  if (int st = get(rec.id, &old)) return st;
  EntryRecord e = rec;
  bool moved = e.parent != old.parent;
  if (moved) {
    // The new parent must exist and must not lie below the entry itself.
    EntryRecord np;
    if (int st = get(e.parent, &np)) return st == kNoSuchEntry ? kNoSuchParent : st;
    std::vector<uint32_t> chain;
    if (int st = ancestors(e.parent, &chain)) return st;
    // ancestors() leaves out the entry it starts from, so the new parent is added by hand; that
    // also catches a move of an entry below itself. Moving 5 under 9, where 9 lies under 7 and 7
    // under 5, finds 5 in the chain and is refused, as it would cut the branch off in a loop.
    chain.push_back(e.parent);
    if (std::find(chain.begin(), chain.end(), e.id) != chain.end()) return kInvalidRequest;
    // The old order number means nothing among the new siblings, so the entry gets a fresh place
    // there.
    if (int st = siblingOrder(e.parent, &e.siblingOrder)) return st;
  }
  std::u16string key = FoldName(e.rdn);
  // A rename that folds to the same key needs no lookup. When the lookup does run, it leaves the
  // entry itself out, as its own row may already have the key.
  if (moved || key != FoldName(old.rdn)) {
    Stmt s(store_.db(), "SELECT 1 FROM entry WHERE parent=?1 AND rdn_key=?2 AND id<>?3");
    int rc = s.bindU(1, e.parent).bindText16(2, key).bindU(3, e.id).step();
    if (rc < 0) return rc;
    if (rc == 1) return kEntryExists;
  }
  // In the same scope as the row's update, so that the entry and its kept form commit or roll back
  // together.
  if (int st = keepReplicatedForm(old, e)) return st;
  {
    Stmt s(store_.db(),
           "UPDATE entry SET partition=?2,parent=?3,class=?4,flags=?5,iflags=?6,cts=?7,mts=?8,"
           "rdn=?9,rdn_key=?10,name_key=?11,sib=?12,subcount=?13 WHERE id=?1");
    s.bindU(1, e.id).bindU(2, e.partition).bindU(3, e.parent).bindU(4, e.classId);
    s.bindU(5, e.flags).bindU(6, e.internalFlags).bind(7, e.cts.packed()).bind(8, e.mts.packed());
    s.bindText16(9, e.rdn).bindText16(10, key).bindText16(11, FoldName(RdnValue(e.rdn)));
    s.bind(12, e.siblingOrder).bindU(13, e.subordinateCount);
    if (int st = s.exec()) return st;
  }
  if (moved) {
    // The old parent loses what the entry counted for before and the new one gains what it counts
    // for now: an entry that moves and stops being present takes 1 from the old parent and adds 0
    // to the new.
    if (int st = adjustSubordinates(old.parent, -Counted(old.flags))) return st;
    if (int st = adjustSubordinates(e.parent, Counted(e.flags))) return st;
  } else if (Counted(e.flags) != Counted(old.flags)) {
    // The parent counts its present children: a sync that brings an entry
    // back, or takes it away, changes that count as an insert does.
    if (int st = adjustSubordinates(e.parent, Counted(e.flags) - Counted(old.flags))) return st;
  }
  return w.commit();
}

// A stamp that is not newer changes nothing and still gives kOk. A newer one goes through update()
// because stamping an entry changed earlier in the same transaction also settles its kept form
// (keepReplicatedForm).
int Entries::raiseStamp(uint32_t id, const TimeStamp& ts) {
  EntryRecord e;
  if (int st = get(id, &e)) return st;
  if (ts.order() <= e.mts.order()) return kOk;
  e.mts = ts;
  return update(e);
}

// Keeps the class and flags other servers hold in a meta row for as long as they differ from the
// entry's own. A change without a newer stamp saves the old values unless some are saved already,
// and the meta row goes once both sides agree. Entries outside the replica partitions, and writes
// that change the partition, are left alone.
int Entries::keepReplicatedForm(const EntryRecord& old, const EntryRecord& now) {
  if (old.partition < kFirstReplicaPartition || now.partition != old.partition) return kOk;
  const bool stamped = now.mts.order() > old.mts.order();
  auto& starts = store_.localStarts();
  // XOR leaves a 1 for each flag that changed: 0101 against 0110 gives 0011. The mask then drops
  // the partition-root flag, whose change alone never makes a form.
  uint32_t flipped = (old.flags ^ now.flags) & kTravellingFlags;
  bool classChanged = old.classId != now.classId;
  if (stamped && !starts.empty()) {
    // This very transaction changed the entry as a local write, and now
    // stamps it: what it changed since its start travels, as one change of
    // the tree.
    const auto it = starts.find(old.id);
    if (it != starts.end()) {
      // Copied before the erase, which ends the reference into the map. The start is dropped in
      // either case: one from another transaction is of no more use.
      const Store::LocalStart start = it->second;
      starts.erase(it);
      if (start.transaction == store_.snapshot() && start.transaction != 0) {
        // No form was kept before this transaction, so the meta row can only come from its own
        // earlier writes. The stamp now carries those, and nothing is left to remember.
        if (!start.kept) return dropReplicatedForm(old.id);
        // Measured from the start and not from the previous write: a flag turned on earlier in
        // this transaction and left on now shows no change against old, but it does against the
        // start.
        flipped = (start.flags ^ now.flags) & kTravellingFlags;
        classChanged = start.classId != now.classId;
      }
    }
  }
  // Tested only here because the start above can turn a write that changes nothing but the stamp
  // into one that carries changes.
  if (!classChanged && !flipped) return kOk;
  uint32_t cls = 0, flags = 0;
  int st = replicatedForm(old.id, &cls, &flags);
  if (st && st != kNoSuchValue) return st;
  const bool kept = st == kOk;
  if (!stamped) {
    const uint64_t transaction = store_.snapshot();
    if (transaction != 0) {
      Store::LocalStart& start = starts[old.id];
      // Only the first unstamped change in a transaction sets the start; later ones find their own
      // transaction number there and leave it, so it keeps the values from before them all.
      if (start.transaction != transaction)
        start = Store::LocalStart{transaction, old.classId, old.flags, kept};
    }
    // No new stamp: nothing carries this change; the first local write
    // keeps the form every other server holds.
    if (kept) return kOk;
    cls = old.classId;
    flags = old.flags;
  } else {
    if (!kept) return kOk;  // a stamped write of an entry no local write touched
    // A stamped write over a local one: what it changes travels.
    if (classChanged) cls = now.classId;
    flags ^= flipped;
  }
  // Both sides agree again, for instance after a local change was taken back, so the meta row has
  // no more to say and its presence would mislead.
  if (cls == now.classId && ((flags ^ now.flags) & kTravellingFlags) == 0)
    return kept ? dropReplicatedForm(old.id) : int(kOk);
  Stmt s(store_.db(), "INSERT OR REPLACE INTO meta(key,value) VALUES(?1,?2)");
  // The class fills the high 32 bits and the flags the low ones: class 7 with flags 3 is stored as
  // 30064771075.
  return s.bindText(1, FormKey(old.id)).bind(2, int64_t(uint64_t(cls) << 32 | flags)).exec();
}

int Entries::replicatedForm(uint32_t id, uint32_t* classId, uint32_t* flags) {
  Stmt s(store_.db(), "SELECT value FROM meta WHERE key=?1");
  int rc = s.bindText(1, FormKey(id)).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchValue;
  // Through an unsigned type, so that a class with its top bit set, stored as a negative number,
  // comes back whole.
  const uint64_t v = uint64_t(s.i64(0));
  *classId = uint32_t(v >> 32);
  *flags = uint32_t(v);
  return kOk;
}

// Reads all kept forms in one pass over the key range, as a map from entry ID to class and flags.
// The ID is cut from the key: the digits "0000000042" become 42.
int Entries::replicatedForms(std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>>* out) {
  out->clear();
  Stmt s(store_.db(),
         "SELECT CAST(substr(key,?3) AS INTEGER),value FROM meta WHERE key>=?1 AND key<?2");
  s.bindText(1, kFormPrefix).bindText(2, kFormEnd).bind(3, int64_t(kFormIdAt));
  int rc;
  while ((rc = s.step()) == 1) {
    const uint64_t v = uint64_t(s.i64(1));
    (*out)[uint32_t(s.i64(0))] = {uint32_t(v >> 32), uint32_t(v)};
  }
  return rc < 0 ? rc : kOk;
}

// Saves a form that says the entry is present, whatever its row says now. A form already kept is
// left untouched and gives kOk, so the plain INSERT below meets no earlier row.
int Entries::keepPresentForm(uint32_t id) {
  uint32_t cls = 0, flags = 0;
  int st = replicatedForm(id, &cls, &flags);
  if (st != kNoSuchValue) return st;
  EntryRecord e;
  if ((st = get(id, &e))) return st;
  Stmt s(store_.db(), "INSERT INTO meta(key,value) VALUES(?1,?2)");
  return s.bindText(1, FormKey(id))
      .bind(2, int64_t(uint64_t(e.classId) << 32 | (e.flags | kEntryPresent)))
      .exec();
}

int Entries::dropReplicatedForm(uint32_t id) {
  Stmt s(store_.db(), "DELETE FROM meta WHERE key=?1");
  return s.bindText(1, FormKey(id)).exec();
}

// Removes one entry that has no children, with the rows that belong to it. The entry is read first
// because its parent and flags are still needed for the parent's count after its row is gone.
int Entries::purge(uint32_t id) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  EntryRecord e;
  if (int st = get(id, &e)) return st;
  {
    // A child that is not present is still a row with this parent, so it blocks the purge as well.
    Stmt s(store_.db(), "SELECT 1 FROM entry WHERE parent=?1 LIMIT 1");
    int rc = s.bindU(1, id).step();
    if (rc < 0) return rc;
    if (rc == 1) return kEntryNotLeaf;
  }
  for (const std::string& sql : PurgeDeletes(false)) {
    // The strings live as long as the process, so this address stays a valid key of the statement
    // cache.
    Stmt s(store_.db(), sql.c_str());
    if (int st = s.bindU(1, id).exec()) return st;
  }
  if (int st = adjustSubordinates(e.parent, -Counted(e.flags))) return st;
  if (int st = dropReplicatedForm(id)) return st;
  return w.commit();
}

int Entries::purgeList(const std::vector<uint32_t>& ids) {
  if (store_.readOnly()) return kDibIoFailure;
  if (ids.empty()) return kOk;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  // Only the entries there: a missing one's stray rows stay, as purge() on it
  // would leave them.
  std::vector<uint32_t> there;
  {
    // Gives each entry once, even if the caller's list names it twice.
    Stmt s(store_.db(), "SELECT id FROM entry WHERE id " IN_LIST);
    s.bindText(1, IdArray(ids));
    int rc;
    while ((rc = s.step()) == 1) there.push_back(U32(s.raw(), 0));
    if (rc < 0) return rc;
  }
  if (there.empty()) return w.commit();
  const std::string list = IdArray(there);
  {
    // A branch may go as a whole, but no child may be left behind: with 11 under 10, the list
    // 10,11 passes and 10 alone gives kEntryNotLeaf. The id=parent test refuses an entry that is
    // its own parent, as the child check of purge() would.
    Stmt s(store_.db(), "SELECT 1 FROM entry WHERE parent " IN_LIST
                        " AND (id=parent OR id NOT " IN_LIST ") LIMIT 1");
    int rc = s.bindText(1, list).step();
    if (rc < 0) return rc;
    if (rc == 1) return kEntryNotLeaf;
  }
  // The parents that stay lose their present children at once (the count
  // stops at 0 either way).
  std::vector<std::pair<uint32_t, int>> drops;
  {
    // Has to run before the deletes, while the rows can still be counted. Parents that are in the
    // list themselves are skipped, since their rows go too. Three present children and one absent
    // child of 5 give the pair (5, 3).
    Stmt s(store_.db(), "SELECT parent,count(*) FROM entry WHERE id " IN_LIST
                        " AND flags&?2<>0 AND parent NOT " IN_LIST " GROUP BY parent");
    s.bindText(1, list).bindU(2, kEntryPresent);
    int rc;
    while ((rc = s.step()) == 1) drops.emplace_back(U32(s.raw(), 0), int(U32(s.raw(), 1)));
    if (rc < 0) return rc;
  }
  for (const std::string& sql : PurgeDeletes(true)) {
    Stmt s(store_.db(), sql.c_str());
    if (int st = s.bindText(1, list).exec()) return st;
  }
  for (const auto& [parent, n] : drops)
    if (int st = adjustSubordinates(parent, -n)) return st;
  return w.commit();
}

// A typed name is matched whole; a name without a type is matched by value alone, and if several
// siblings share the value, the first in sibling order is taken.
int Entries::findChild(uint32_t parent, std::u16string_view rdn, EntryRecord* out) {
  if (rdn.empty()) return kIllegalName;
  if (IsTypedRdn(rdn)) {
    Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS " FROM entry WHERE parent=?1 AND rdn_key=?2");
    return OneEntry(s.bindU(1, parent).bindText16(2, FoldName(rdn)), out);
  }
  Stmt s(store_.db(),
         "SELECT " ENTRY_COLUMNS " FROM entry WHERE parent=?1 AND name_key=?2 ORDER BY sib,id");
  return OneEntry(s.bindU(1, parent).bindText16(2, FoldName(rdn)), out);
}

int Entries::resolve(std::u16string_view dn, uint32_t* id) {
  std::vector<std::u16string> parts;
  if (int st = SplitName(dn, &parts)) return st;
  uint32_t at = store_.topId();
  std::optional<detail::ReadBatch> batch;
  if (parts.size() > 1) batch.emplace(store_.db());
  // The last part names the child of the top entry, so the walk starts there and goes down to the
  // first part. *id is written only when every part was found.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    EntryRecord e;
    if (int st = findChild(at, *it, &e)) return st;
    at = e.id;
  }
  *id = at;
  return kOk;
}

// Climbs from the entry to the top and so collects the names leaf first. The top entry adds no
// part of its own.
int Entries::distinguishedName(uint32_t id, std::u16string* dn) {
  std::vector<std::u16string> parts;
  uint32_t at = id;
  std::optional<detail::ReadBatch> batch;
  for (int depth = 0; at != 0 && at != store_.topId(); ++depth) {
    // A loop of parents would otherwise never end; past kMaxDepth steps it is reported as damage.
    if (depth > kMaxDepth) return kInconsistent;
    // Opened only for the second read, so an entry right under the top costs one plain read and no
    // transaction.
    if (depth == 1) batch.emplace(store_.db());
    EntryRecord e;
    if (int st = get(at, &e)) return st;
    parts.push_back(e.rdn);
    at = e.parent;
  }
  *dn = JoinName(parts);
  return kOk;
}

int Entries::firstChild(uint32_t parent, EntryRecord* out) {
  Stmt s(store_.db(),
         "SELECT " ENTRY_COLUMNS " FROM entry WHERE parent=?1 ORDER BY sib,id LIMIT 1");
  return OneEntry(s.bindU(1, parent), out);
}

// Seeks from the order and ID in the caller's record, not from its row, so it still works after
// that entry was purged. Equal orders are decided by ID: after (4, 20) come (4, 21) and (5, 3),
// but not (4, 19).
int Entries::nextSibling(const EntryRecord& from, EntryRecord* out) {
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS
                      " FROM entry WHERE parent=?1 AND (sib,id)>(?2,?3) ORDER BY sib,id LIMIT 1");
  return OneEntry(s.bindU(1, from.parent).bind(2, from.siblingOrder).bindU(3, from.id), out);
}

// Sorted backwards so that the first row is the nearest sibling before the given one, not the
// first child.
int Entries::prevSibling(const EntryRecord& from, EntryRecord* out) {
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS
                      " FROM entry WHERE parent=?1 AND (sib,id)<(?2,?3) ORDER BY sib DESC,id DESC "
                      "LIMIT 1");
  return OneEntry(s.bindU(1, from.parent).bind(2, from.siblingOrder).bindU(3, from.id), out);
}

int Entries::listChildren(uint32_t parent, const ChildKey& after, size_t max,
                          std::vector<EntryRecord>* out, ChildKey* next, bool* more) {
  out->clear();
  *more = false;
  *next = after;
  if (max == 0) return kInvalidParameter;
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS
                      " FROM entry WHERE parent=?1 AND (sib,id)>(?2,?3) ORDER BY sib,id LIMIT ?4");
  // One row more than asked for tells whether another page follows; it is not handed out. With
  // three children and max 2, two are returned, *more is true and *next is the key of the second.
  s.bindU(1, parent).bind(2, after.siblingOrder).bindU(3, after.id).bind(4, int64_t(max) + 1);
  int rc;
  while ((rc = s.step()) == 1) {
    if (out->size() == max) {
      *more = true;
      break;
    }
    EntryRecord e;
    ReadEntry(s, &e);
    out->push_back(std::move(e));
  }
  if (rc < 0) return rc;
  // An empty page leaves *next at the key the caller passed.
  if (!out->empty()) *next = ChildKey{out->back().siblingOrder, out->back().id};
  return kOk;
}

// The search is for IDs above 0, the value that elsewhere stands for no entry.
int Entries::firstEntry(EntryRecord* out) { return nextEntry(0, out); }

int Entries::nextEntry(uint32_t fromId, EntryRecord* out) {
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS " FROM entry WHERE id>?1 ORDER BY id LIMIT 1");
  return OneEntry(s.bindU(1, fromId), out);
}

int Entries::countInPartition(uint32_t partition, uint32_t* count) {
  Stmt s(store_.db(), "SELECT count(*) FROM entry WHERE partition=?1");
  int rc = s.bindU(1, partition).step();
  if (rc < 0) return rc;
  *count = s.u32(0);
  return kOk;
}

// Visits entries in ID order. The statement stays open while fn runs, and a nonzero answer from fn
// stops the walk and is returned as it is. One record serves all rows, so fn must copy what it
// wants to keep.
int Entries::forEachInPartition(uint32_t partition,
                                const std::function<int(const EntryRecord&)>& fn) {
  Stmt s(store_.db(), "SELECT " ENTRY_COLUMNS " FROM entry WHERE partition=?1 ORDER BY id");
  s.bindU(1, partition);
  EntryRecord e;
  int rc;
  while ((rc = s.step()) == 1) {
    ReadEntry(s, &e);
    if (int st = fn(e)) return st;
  }
  return rc < 0 ? rc : kOk;
}

// Counts every row under the parent, those not present included, so it can be higher than the
// parent's subordinate count.
int Entries::countChildren(uint32_t parent, uint32_t* count) {
  Stmt s(store_.db(), "SELECT count(*) FROM entry WHERE parent=?1");
  int rc = s.bindU(1, parent).step();
  if (rc < 0) return rc;
  *count = s.u32(0);
  return kOk;
}

// Lists the parents nearest first, up to and including the entry whose parent is 0; the entry
// itself is left out.
int Entries::ancestors(uint32_t id, std::vector<uint32_t>* out) {
  out->clear();
  EntryRecord e;
  if (int st = get(id, &e)) return st;
  uint32_t at = e.parent;
  std::optional<detail::ReadBatch> batch;
  if (at) batch.emplace(store_.db());
  for (int depth = 0; at != 0; ++depth) {
    if (depth > kMaxDepth) return kInconsistent;
    out->push_back(at);
    // A parent that is named but not there is damage to the tree, whereas a missing starting entry
    // is an ordinary kNoSuchEntry.
    if (int st = get(at, &e)) return st == kNoSuchEntry ? kInconsistent : st;
    at = e.parent;
  }
  return kOk;
}

// The entry must exist. Adding a class it already has inserts nothing and gives kOk.
int Entries::addAuxClass(uint32_t id, uint32_t classId) {
  EntryRecord e;
  if (int st = get(id, &e)) return st;
  // Not INSERT OR IGNORE: the change-log trigger would take its policy, and
  // a row ID that comes back after a removal would not be logged again.
  Stmt s(store_.db(),
         "INSERT INTO aux_class(entry,class) SELECT ?1,?2 WHERE NOT EXISTS "
         "(SELECT 1 FROM aux_class WHERE entry=?1 AND class=?2)");
  return s.bindU(1, id).bindU(2, classId).exec();
}

int Entries::removeAuxClass(uint32_t id, uint32_t classId) {
  Stmt s(store_.db(), "DELETE FROM aux_class WHERE entry=?1 AND class=?2");
  if (int st = s.bindU(1, id).bindU(2, classId).exec()) return st;
  // The row count of the delete is the only sign that the class was there.
  return store_.db().changes() ? kOk : kNoSuchClass;
}

int Entries::auxClasses(uint32_t id, std::vector<uint32_t>* out) {
  out->clear();
  Stmt s(store_.db(), "SELECT class FROM aux_class WHERE entry=?1 ORDER BY class");
  s.bindU(1, id);
  int rc;
  while ((rc = s.step()) == 1) out->push_back(s.u32(0));
  // The loop ends on 0 (no more rows) or a negative status, so rc is already the answer.
  return rc;
}

int Entries::setAttributeDTS(uint32_t id, uint32_t attr, const TimeStamp& ts) {
  EntryRecord e;
  if (int st = get(id, &e)) return st;
  // Update, else insert: an upsert's own conflict handling would override
  // the change-log trigger's and fail on a stamp set a second time.
  Stmt up(store_.db(), "UPDATE attr_dts SET ts=?3 WHERE entry=?1 AND attr=?2");
  if (int st = up.bindU(1, id).bindU(2, attr).bind(3, ts.packed()).exec()) return st;
  // Must be read right after the update, since another write would replace the count. No changed
  // row means the attribute has no stamp yet.
  if (store_.db().changes() > 0) return kOk;
  Stmt s(store_.db(), "INSERT INTO attr_dts(entry,attr,ts) VALUES(?1,?2,?3)");
  return s.bindU(1, id).bindU(2, attr).bind(3, ts.packed()).exec();
}

int Entries::getAttributeDTS(uint32_t id, uint32_t attr, TimeStamp* ts) {
  Stmt s(store_.db(), "SELECT ts FROM attr_dts WHERE entry=?1 AND attr=?2");
  int rc = s.bindU(1, id).bindU(2, attr).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchAttribute;
  *ts = TimeStamp::unpack(s.i64(0));
  return kOk;
}

int Entries::attributeDTS(uint32_t id, std::vector<std::pair<uint32_t, TimeStamp>>* out) {
  out->clear();
  Stmt s(store_.db(), "SELECT attr,ts FROM attr_dts WHERE entry=?1 ORDER BY attr");
  s.bindU(1, id);
  int rc;
  while ((rc = s.step()) == 1) out->emplace_back(s.u32(0), TimeStamp::unpack(s.i64(1)));
  return rc;
}

int Entries::addReference(const ReferenceRecord& ref) {
  Stmt s(store_.db(),
         "INSERT OR REPLACE INTO reference(target,source,attr,value) VALUES(?1,?2,?3,?4)");
  return s.bindU(1, ref.target).bindU(2, ref.source).bindU(3, ref.attr).bind(4, ref.valueId).exec();
}

int Entries::removeReferencesOfValue(int64_t valueId) {
  Stmt s(store_.db(), "DELETE FROM reference WHERE value=?1");
  return s.bind(1, valueId).exec();
}

int Entries::referencesTo(uint32_t target, std::vector<ReferenceRecord>* out) {
  out->clear();
  Stmt s(store_.db(),
         "SELECT target,source,attr,value FROM reference WHERE target=?1 ORDER BY source,value");
  s.bindU(1, target);
  int rc;
  while ((rc = s.step()) == 1)
    out->push_back(ReferenceRecord{s.u32(0), s.u32(1), s.u32(2), s.i64(3)});
  return rc;
}

// The place is taken over only on success, so a failed first() leaves the cursor where it was.
int EntryCursor::first(EntryRecord* out) {
  EntryRecord e;
  int st = order_ == Order::kStorage ? entries_.firstEntry(&e) : entries_.firstChild(parent_, &e);
  if (st) return st;
  at_ = e;
  have_ = true;
  if (out) *out = e;
  return kOk;
}

// Without a place yet, starts at the first entry. At the end it gives kNoSuchEntry and stays on
// the last one, from where prev() still works.
int EntryCursor::next(EntryRecord* out) {
  if (!have_) return first(out);
  EntryRecord e;
  int st = order_ == Order::kStorage ? entries_.nextEntry(at_.id, &e)
                                     : entries_.nextSibling(at_, &e);
  if (st) return st;
  at_ = e;
  if (out) *out = e;
  return kOk;
}

int EntryCursor::prev(EntryRecord* out) {
  if (!have_) return kNoSuchEntry;
  // Only sibling order can be walked backwards.
  if (order_ != Order::kChildren) return kNotImplemented;
  EntryRecord e;
  if (int st = entries_.prevSibling(at_, &e)) return st;
  at_ = e;
  if (out) *out = e;
  return kOk;
}

int EntryCursor::current(EntryRecord* out) {
  if (!have_) return kNoSuchEntry;
  // Read again from the table and not from the copy, so it shows later changes, and kNoSuchEntry
  // if the entry was purged meanwhile.
  return entries_.get(at_.id, out);
}

EntryWalk::~EntryWalk() {
  // If the connection was closed since, close() has finalized these statements already; to close
  // them again would touch freed memory.
  if (store_.isOpen() && store_.db().generation() == generation_)
    for (sqlite3_stmt* st : stmt_)
      if (st) store_.db().closeWalk(st);
}

int EntryWalk::nextEntry(uint32_t fromId, EntryRecord* out, Read read) {
  return move(kStorage, 0, 0, fromId, out, read);
}

int EntryWalk::firstChild(uint32_t parent, EntryRecord* out, Read read) {
  // Before every sibling order (orders are positive) and every ID.
  return move(kSiblings, parent, INT64_MIN, 0, out, read);
}

int EntryWalk::nextSibling(const EntryRecord& from, EntryRecord* out, Read read) {
  return move(kSiblings, from.parent, from.siblingOrder, from.id, out, read);
}

// Reads the rest of the row the latest move stands on, without a new seek. The position must be
// that of the latest move; after a further move, or for position 0, the answer is kNoSuchEntry and
// the caller has to read the entry another way.
int EntryWalk::fields(uint64_t position, EntryRecord* out) {
  if (position == 0 || position != position_ || !live_[last_] || !store_.isOpen() ||
      store_.db().generation() != generation_)
    return kNoSuchEntry;
  // A statement stands on its row only inside the transaction it stepped in,
  // with nothing written since (a write or a rollback would have moved it).
  uint64_t snap = store_.snapshot();
  if (snap == 0 || snap != snapshot_ || store_.changeCount() != changes_) return kNoSuchEntry;
  ReadWalkRow(stmt_[last_], out);
  return kOk;
}

int EntryWalk::move(Kind kind, uint32_t parent, int64_t sib, uint32_t id, EntryRecord* out,
                    Read read) {
  static const char* const kSql[2] = {
      "SELECT " WALK_COLUMNS " FROM entry WHERE id>?1 ORDER BY id",
      "SELECT " WALK_COLUMNS " FROM entry WHERE parent=?1 AND (sib,id)>(?2,?3) ORDER BY sib,id"};
  if (!store_.isOpen()) return kDatabaseClosed;
  detail::Db& db = store_.db();
  if (generation_ != db.generation()) {
    // The statements went with the connection they were made on.
    stmt_[0] = stmt_[1] = nullptr;
    live_[0] = live_[1] = false;
    generation_ = db.generation();
  }
  // Each of the two statements is made on its first use, so a walk in one order never prepares the
  // other.
  if (!stmt_[kind]) {
    int status = kOk;
    stmt_[kind] = db.openWalk(kSql[kind], &status);
    if (!stmt_[kind]) return status;
  }
  sqlite3_stmt* st = stmt_[kind];
  uint64_t snap = store_.snapshot(), changes = store_.changeCount();
  // Stepping on is right only inside the same transaction with nothing
  // written since, and from the entry the statement stands on.
  bool stepOn = live_[kind] && snap != 0 && snap == snapshot_ && changes == changes_ &&
                id == id_ && (kind == kStorage || (parent == parent_ && sib == sib_));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!stepOn) {
      // SQLite takes new bindings only on a statement that has been reset.
      sqlite3_reset(st);
      if (kind == kStorage) {
        sqlite3_bind_int64(st, 1, id);
      } else {
        sqlite3_bind_int64(st, 1, parent);
        sqlite3_bind_int64(st, 2, sib);
        sqlite3_bind_int64(st, 3, id);
      }
    }
    // Cleared before the step, so that an end or a failure leaves no row marked as readable.
    live_[kind] = false;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (read == Read::kFields) {
        ReadWalkRow(st, out);
      } else {
        *out = EntryRecord();
        // Just what the next move needs to go on from here; the other fields stay blank until
        // fields() reads them.
        out->id = U32(st, 0);
        out->parent = U32(st, 2);
        out->siblingOrder = sqlite3_column_int64(st, 8);
      }
      live_[kind] = true;
      last_ = kind;
      ++position_;
      snapshot_ = snap;
      changes_ = changes;
      parent_ = out->parent;
      sib_ = out->siblingOrder;
      id_ = out->id;
      return kOk;
    }
    // Ends the statement's read at once, so that it holds no lock while the walk rests.
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) return kNoSuchEntry;
    // A failed fresh seek is final. A failed step onward gets one more pass as a seek from the
    // caller's key, which does not depend on where the statement stood.
    if (!stepOn) return detail::FromSqlite(rc);
    stepOn = false;  // a statement stopped under it (a rollback): seek again
  }
  return kDibError;
}

}  // namespace treestore
