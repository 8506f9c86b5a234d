/*
 * Keeps an entry's attribute values as rows in SQLite, with the reference rows kept in step with
 * the IDs those values hold. Writing methods open a WriteScope and nest, so rewrite can call
 * setFlags and insert and still end in one outer commit. Reads walk the rows in (attr, ord, id)
 * order, with a record or a ValueKey as the cursor. Stream bytes live outside the database in
 * files named after the value's id, so a purged row can leave a file behind, which the orphan
 * methods find. ValueAppender is the bulk path: it queues stamped rows, writes them in batches and
 * needs a closing flush.
 */
#include "treestore/values.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db.h"
#include "tables.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"

namespace {
namespace fs = std::filesystem;
}  // namespace

namespace treestore {

using detail::Stmt;

namespace {

// The order is fixed by ReadValue, which reads by column number. forEachInPartition spells the
// same list out with a table prefix, so a new column has to go into all three places.
#define VALUE_COLUMNS "id,entry,attr,ord,flags,cts,mts,data,stream"

// Expects the columns of VALUE_COLUMNS in that order; the two stamps are stored packed, as one
// integer each.
void ReadValue(const Stmt& s, ValueRecord* v) {
  v->id = s.i64(0);
  v->entry = s.u32(1);
  v->attr = s.u32(2);
  v->order = s.i64(3);
  v->flags = s.u32(4);
  v->cts = TimeStamp::unpack(s.i64(5));
  v->mts = TimeStamp::unpack(s.i64(6));
  v->data = s.blob(7);
  v->hasStream = s.i64(8) != 0;
}

// Takes the first row of a bound statement. The caller picks the status for no row: lookups of a
// particular value pass kNoSuchValue, while first, firstOf and nextAttribute pass
// kNoSuchAttribute. On that status or an error, out is left untouched.
int OneValue(Stmt& s, ValueRecord* out, int none) {
  int rc = s.step();
  if (rc < 0) return rc;
  if (rc == 0) return none;
  ReadValue(s, out);
  return kOk;
}

}  // namespace

int Values::get(int64_t id, ValueRecord* out) {
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS " FROM value WHERE id=?1");
  return OneValue(s.bind(1, id), out, kNoSuchValue);
}

// Drops the value's old references and derives new ones from its data, flags and the attribute's
// syntax. It must run inside the caller's write scope, after the row is written, because a refusal
// here has to keep the new data from being committed.
int Values::updateReferences(int64_t id, uint32_t entry, uint32_t attr, uint32_t flags,
                             const void* data, size_t size) {
  Entries entries(store_);
  // Removal comes first and without conditions, so a value that no longer points at anything, or
  // whose attribute has no definition, ends with no references at all.
  if (int st = entries.removeReferencesOfValue(id)) return st;
  uint32_t syntax;
  int32_t nickname;
  int st = Schema(store_).attributeSyntax(attr, &syntax, &nickname);
  if (st == kNoSuchAttribute) return kOk;  // reserved or undefined attribute: no reference
  if (st) return st;
  std::vector<uint32_t> targets;
  // A value too short for the IDs its attribute holds is refused.
  if ((st = IndexedTargets(syntax, nickname, flags, static_cast<const uint8_t*>(data), size,
                           &targets)))
    return st;
  for (uint32_t target : targets)
    if ((st = entries.addReference(ReferenceRecord{target, entry, attr, id}))) return st;
  return kOk;
}

// Adds one value and fills in what the caller left open: a zero cts gets a new stamp from the
// entry's partition, a zero mts copies cts, and id and order are assigned here. Unlike rewrite, it
// checks neither the entry's presence flag nor touches the entry's stamp.
int Values::insert(ValueRecord* rec) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  EntryRecord e;
  if (int st = Entries(store_).get(rec->entry, &e)) return st;
  {
    // The flags are not looked at, so bytes held by a value that is no longer present count as a
    // duplicate too. rewrite relies on this pairing: it revives such a row instead of inserting a
    // second one.
    Stmt s(store_.db(), "SELECT 1 FROM value WHERE entry=?1 AND attr=?2 AND data=?3 LIMIT 1");
    int rc = s.bindU(1, rec->entry).bindU(2, rec->attr)
                 .bindBlob(3, rec->data.data(), rec->data.size())
                 .step();
    if (rc < 0) return rc;
    if (rc == 1) return kDuplicateValue;
  }
  // Work is done on a copy, so the caller's record keeps its old contents unless the commit
  // succeeds.
  ValueRecord v = *rec;
  if (v.cts.seconds == 0) {
    if (int st = store_.newTimeStamp(e.partition, &v.cts)) return st;
  }
  if (v.mts.seconds == 0) v.mts = v.cts;
  {
    // Orders count up per entry and attribute: the first value gets 1, and with a highest order of
    // 4 the next gets 5. Rows that are not present still count, so a new value sorts after them as
    // well.
    Stmt s(store_.db(), "SELECT coalesce(max(ord),0)+1 FROM value WHERE entry=?1 AND attr=?2");
    int rc = s.bindU(1, v.entry).bindU(2, v.attr).step();
    if (rc < 0) return rc;
    v.order = s.i64(0);
  }
  {
    Stmt s(store_.db(),
           "INSERT INTO value(entry,attr,ord,flags,cts,mts,data,stream) "
           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
    s.bindU(1, v.entry).bindU(2, v.attr).bind(3, v.order).bindU(4, v.flags);
    s.bind(5, v.cts.packed()).bind(6, v.mts.packed()).bindBlob(7, v.data.data(), v.data.size());
    s.bind(8, v.hasStream ? 1 : 0);
    if (int st = s.exec()) return st;
    // The references below are keyed by this id, so it has to be read right after the INSERT,
    // before another insert on the connection changes it.
    v.id = store_.db().lastRowId();
  }
  if (int st = updateReferences(v.id, v.entry, v.attr, v.flags, v.data.data(), v.data.size()))
    return st;
  int st = w.commit();
  if (st == kOk) *rec = std::move(v);
  return st;
}

// Replaces the bytes in place. Stamps, flags and order stay as they were, and no check is made for
// another value of the attribute with the same bytes; both are left to the caller.
int Values::setData(int64_t id, const void* data, size_t size) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  {
    Stmt s(store_.db(), "UPDATE value SET data=?2 WHERE id=?1");
    if (int st = s.bind(1, id).bindBlob(2, data, size).exec()) return st;
  }
  // The record read earlier still holds the old bytes, so the new data and size are passed here,
  // not v.data.
  if (int st = updateReferences(id, v.entry, v.attr, v.flags, data, size)) return st;
  return w.commit();
}

// Stores the whole flag word, not a mask, so callers such as rewrite start from the current flags
// and change single bits.
int Values::setFlags(int64_t id, uint32_t flags) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  {
    Stmt s(store_.db(), "UPDATE value SET flags=?2 WHERE id=?1");
    if (int st = s.bind(1, id).bindU(2, flags).exec()) return st;
  }
  // Presence decides what the value refers to.
  if ((v.flags ^ flags) & kValuePresent) {
    if (int st = updateReferences(id, v.entry, v.attr, flags, v.data.data(), v.data.size()))
      return st;
  }
  return w.commit();
}

// Sets the stamp alone and leaves the entry's own stamp behind; rewrite calls raiseStamp
// afterwards for that. A count of zero changed rows is how an unknown id shows.
int Values::setMts(int64_t id, const TimeStamp& mts) {
  Stmt s(store_.db(), "UPDATE value SET mts=?2 WHERE id=?1");
  if (int st = s.bind(1, id).bind(2, mts.packed()).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchValue;
}

int Values::setCts(int64_t id, const TimeStamp& cts) {
  Stmt s(store_.db(), "UPDATE value SET cts=?2 WHERE id=?1");
  if (int st = s.bind(1, id).bind(2, cts.packed()).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchValue;
}

// Deletes the row itself, where rewrite merely clears the present bit. A stream file of the value
// stays on disk and from then on counts as orphaned.
int Values::purge(int64_t id) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  {
    // A present value, a stamped write's, of an entry that is not present:
    // the record contradicted itself, and the purge mends this server's own
    // damage. Its presence, left without the values that showed it wrong,
    // stays this server's own: the entry is kept as the tree knows it,
    // present. (A local write's value, of zero stamp, says nothing of it.)
    Stmt q(store_.db(),
           "SELECT e.id FROM value v JOIN entry e ON e.id=v.entry WHERE v.id=?1 AND "
           "(e.flags & ?2)=0 AND e.partition>=?3 AND (v.flags & ?4)=0 AND "
           "(v.flags & ?5)<>0 AND v.mts<>0");
    // The query has to run before the DELETE, since it joins through the very row that is about to
    // go. It yields a row only for a present, stamped value without kValuePerReplica, in a
    // partition from kFirstReplicaPartition up, whose entry lacks kEntryPresent.
    q.bind(1, id).bindU(2, kEntryPresent).bindU(3, kFirstReplicaPartition);
    int rc = q.bindU(4, kValuePerReplica).bindU(5, kValuePresent).step();
    if (rc < 0) return rc;
    if (rc == 1) {
      if (int st = Entries(store_).keepPresentForm(q.u32(0))) return st;
    }
  }
  {
    Stmt s(store_.db(), "DELETE FROM value WHERE id=?1");
    if (int st = s.bind(1, id).exec()) return st;
    if (store_.db().changes() == 0) return kNoSuchValue;
  }
  if (int st = Entries(store_).removeReferencesOfValue(id)) return st;
  return w.commit();
}

// Afterwards the given bytes are the attribute's one present value; earlier values keep their rows
// with the present bit cleared.
int Values::overwrite(uint32_t entry, uint32_t attr, const void* data, size_t size) {
  return rewrite(entry, attr, data, size, true);
}

int Values::addValue(uint32_t entry, uint32_t attr, const void* data, size_t size) {
  return rewrite(entry, attr, data, size, false);
}

// Null data matches no row and inserts nothing, so rewrite is left with clearing the present bits
// and setting the deletion stamp.
int Values::clearAttribute(uint32_t entry, uint32_t attr) {
  return rewrite(entry, attr, nullptr, 0, true);
}

// Shared body of the three writers above. It finds the rows to change, applies one stamp to them,
// inserts the bytes if no row holds them, then records the deletion stamp when othersGo is set and
// raises the entry's stamp. Example: with A and B present, overwriting with B clears A, restamps B
// and inserts nothing; overwriting with C clears both and inserts C.
int Values::rewrite(uint32_t entry, uint32_t attr, const void* data, size_t size,
                    bool othersGo) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  EntryRecord e;
  if (int st = Entries(store_).get(entry, &e)) return st;
  // An entry that is not present does not exist for a writer: a write to it
  // would raise its stamp and carry the record, not present, to every other
  // server. Refused before any stamp is taken.
  if (!(e.flags & kEntryPresent)) return kNoSuchEntry;
  TimeStamp ts;
  if (int st = store_.newTimeStamp(e.partition, &ts)) return st;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The changes are collected first and applied once the SELECT is finished, because updating rows
  // of a table while a query still steps through it can make SQLite return them again or skip
  // them.
  std::vector<std::pair<int64_t, uint32_t>> change;  // value, its new flags
  // Zero means that no row holds the bytes, which relies on value ids never being zero.
  int64_t same = 0;
  {
    Stmt s(store_.db(), "SELECT id,flags,data FROM value WHERE entry=?1 AND attr=?2");
    s.bindU(1, entry).bindU(2, attr);
    int rc;
    while ((rc = s.step()) == 1) {
      int64_t id = s.i64(0);
      uint32_t flags = s.u32(1);
      std::vector<uint8_t> d = s.blob(2);
      // A row with the same bytes is queued even if it is already present, so writing an existing
      // value again still raises its mts.
      if (bytes && d.size() == size && std::equal(d.begin(), d.end(), bytes)) {
        same = id;
        change.emplace_back(id, flags | kValuePresent);
      } else if (othersGo && (flags & kValuePresent)) {
        // Values already not present are passed over, so their mts keeps the time they were
        // removed.
        change.emplace_back(id, flags & ~kValuePresent);
      }
    }
    if (rc < 0) return rc;
  }
  for (auto [id, flags] : change) {
    if (int st = setFlags(id, flags)) return st;
    if (int st = setMts(id, ts)) return st;
  }
  // Stays zero when no row changed, as when clearing an attribute without present values.
  TimeStamp newest = change.empty() ? TimeStamp{} : ts;
  if (bytes && !same) {
    ValueRecord v;
    v.entry = entry;
    v.attr = attr;
    // The write's one stamp: of two overwrites made apart, the later
    // one's value is later than the other's deletion stamp, and the
    // other's value older than the later one's.
    if (othersGo) v.cts = v.mts = ts;
    v.data.assign(bytes, bytes + size);
    if (int st = insert(&v)) return st;
    // For addValue, insert took its own stamp after ts, so the entry must follow the inserted
    // value's stamp and not ts.
    newest = v.mts;
  }
  // A replace removes every value of the attribute older than it, also the
  // ones this server has not seen yet: the deletion stamp travels with the
  // sync and each server drops what is older than it.
  if (othersGo) {
    if (int st = Entries(store_).setAttributeDTS(entry, attr, ts)) return st;
  }
  // The entry's stamp follows its newest value (entry_rules.h).
  if (int st = Entries(store_).raiseStamp(entry, newest)) return st;
  return w.commit();
}

// Deletes the rows outright, present or not, without setting a deletion stamp or raising the
// entry's stamp. Stream files are left to the orphan methods.
int Values::purgeAttribute(uint32_t entry, uint32_t attr) {
  if (store_.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  {
    // The references go first because the subquery finds them through the value rows; after those
    // are deleted it would match nothing.
    Stmt s(store_.db(),
           "DELETE FROM reference WHERE value IN (SELECT id FROM value WHERE entry=?1 AND attr=?2)");
    if (int st = s.bindU(1, entry).bindU(2, attr).exec()) return st;
  }
  {
    Stmt s(store_.db(), "DELETE FROM value WHERE entry=?1 AND attr=?2");
    if (int st = s.bindU(1, entry).bindU(2, attr).exec()) return st;
    if (store_.db().changes() == 0) return kNoSuchAttribute;
  }
  return w.commit();
}

int Values::first(uint32_t entry, ValueRecord* out) {
  Stmt s(store_.db(),
         "SELECT " VALUE_COLUMNS " FROM value WHERE entry=?1 ORDER BY attr,ord,id LIMIT 1");
  return OneValue(s.bindU(1, entry), out, kNoSuchAttribute);
}

int Values::firstOf(uint32_t entry, uint32_t attr, ValueRecord* out) {
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS
                      " FROM value WHERE entry=?1 AND attr=?2 ORDER BY ord,id LIMIT 1");
  return OneValue(s.bindU(1, entry).bindU(2, attr), out, kNoSuchAttribute);
}

// Several values can share a cts, since the stamp is the caller's to give; the one with the lowest
// order is returned.
int Values::findByCts(uint32_t entry, uint32_t attr, const TimeStamp& cts, ValueRecord* out) {
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS
                      " FROM value WHERE entry=?1 AND attr=?2 AND cts=?3 ORDER BY ord,id LIMIT 1");
  return OneValue(s.bindU(1, entry).bindU(2, attr).bind(3, cts.packed()), out, kNoSuchValue);
}

int Values::findByData(uint32_t entry, uint32_t attr, const void* data, size_t size,
                       ValueRecord* out) {
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS
                      " FROM value WHERE entry=?1 AND attr=?2 AND data=?3 ORDER BY ord,id LIMIT 1");
  return OneValue(s.bindU(1, entry).bindU(2, attr).bindBlob(3, data, size), out, kNoSuchValue);
}

// Stays within the attribute of from and ends with kNoSuchValue; nextAttribute then moves on.
// Pairs compare order first, then id: after (3,10) come (3,11) and (4,2). The row of from need not
// exist any more, so a walk can go on after its current value was purged.
int Values::next(const ValueRecord& from, ValueRecord* out) {
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS
                      " FROM value WHERE entry=?1 AND attr=?2 AND (ord,id)>(?3,?4) "
                      "ORDER BY ord,id LIMIT 1");
  s.bindU(1, from.entry).bindU(2, from.attr).bind(3, from.order).bind(4, from.id);
  return OneValue(s, out, kNoSuchValue);
}

int Values::nextAttribute(const ValueRecord& from, ValueRecord* out) {
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS
                      " FROM value WHERE entry=?1 AND attr>?2 ORDER BY attr,ord,id LIMIT 1");
  return OneValue(s.bindU(1, from.entry).bindU(2, from.attr), out, kNoSuchAttribute);
}

// Reads one page after the key and sets next to the last value returned, so the caller passes it
// back as after while more is true. With nothing returned, next stays equal to after.
int Values::list(uint32_t entry, uint32_t attr, const ValueKey& after, size_t maxCount,
                 size_t maxBytes, std::vector<ValueRecord>* out, ValueKey* next, bool* more) {
  out->clear();
  *more = false;
  *next = after;
  if (maxCount == 0) return kInvalidParameter;
  // attr 0 reads every attribute; otherwise only `attr` (the key's attr then
  // equals it or is 0 at the start).
  Stmt s(store_.db(), "SELECT " VALUE_COLUMNS
                      " FROM value WHERE entry=?1 AND (?2=0 OR attr=?2) AND (attr,ord,id)>(?3,?4,?5)"
                      " ORDER BY attr,ord,id LIMIT ?6");
  s.bindU(1, entry).bindU(2, attr).bindU(3, after.attr).bind(4, after.order).bind(5, after.id);
  // One row beyond the page is asked for, so that its arrival shows there is more without a second
  // query.
  s.bind(6, int64_t(maxCount) + 1);
  size_t bytes = 0;
  int rc;
  while ((rc = s.step()) == 1) {
    ValueRecord v;
    ReadValue(s, &v);
    // The byte limit does not hold for the first value, otherwise one larger than maxBytes would
    // stop the paging for good. With maxBytes 100 and sizes 60, 30 and 20, the first two make 90,
    // the third would make 110, so it sets more and is read again by the next call.
    if (out->size() == maxCount || (!out->empty() && bytes + v.data.size() > maxBytes)) {
      *more = true;
      break;
    }
    bytes += v.data.size();
    out->push_back(std::move(v));
  }
  if (rc < 0) return rc;
  if (!out->empty()) *next = ValueKey{out->back().attr, out->back().order, out->back().id};
  return kOk;
}

// Counts rows whatever their flags, so values that are no longer present are included.
int Values::count(uint32_t entry, uint32_t attr, uint32_t* n) {
  Stmt s(store_.db(), "SELECT count(*) FROM value WHERE entry=?1 AND attr=?2");
  int rc = s.bindU(1, entry).bindU(2, attr).step();
  if (rc < 0) return rc;
  *n = s.u32(0);
  return kOk;
}

// A nonzero result from fn ends the walk and is passed back unchanged. The query is still open
// while fn runs.
int Values::forEachKey(const std::function<int(uint32_t, uint32_t, int64_t)>& fn) {
  Stmt s(store_.db(), "SELECT entry,attr,id FROM value ORDER BY entry,attr,ord,id");
  int rc;
  while ((rc = s.step()) == 1)
    if (int st = fn(s.u32(0), s.u32(1), s.i64(2))) return st;
  return rc < 0 ? rc : kOk;
}

int Values::forEachInPartition(uint32_t partition,
                               const std::function<int(const ValueRecord&)>& fn) {
  // Ordered by the entry's own ID and the value index's columns: the rows
  // come in the order of the two indexes read, with no sort of their data.
  Stmt s(store_.db(),
         "SELECT v.id,v.entry,v.attr,v.ord,v.flags,v.cts,v.mts,v.data,v.stream FROM value v "
         "JOIN entry e ON e.id=v.entry WHERE e.partition=?1 ORDER BY e.id,v.attr,v.ord,v.id");
  s.bindU(1, partition);
  // One record is refilled for each row, so fn has to copy whatever it wants to keep after it
  // returns.
  ValueRecord v;
  int rc;
  while ((rc = s.step()) == 1) {
    ReadValue(s, &v);
    if (int st = fn(v)) return st;
  }
  return rc < 0 ? rc : kOk;
}

// Sixteen lower-case hex digits with leading zeros: id 255 gives 00000000000000ff.stm.
// StreamFileKey reads this form back, so the two must change together.
std::string Values::streamPath(int64_t id) const {
  char name[32];
  std::snprintf(name, sizeof name, "/%016" PRIx64 ".stm", uint64_t(id));
  return store_.streamDir() + name;
}

// Gives an existing value an empty stream; one it already had is cut to length zero.
int Values::createStream(int64_t id) {
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  std::error_code ec;
  fs::create_directories(store_.streamDir(), ec);
  if (ec) return kDibIoFailure;
  int fd = ::open(streamPath(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return kDibIoFailure;
  ::close(fd);
  // The row is marked last. If this fails, what remains is a file without a marked row, which
  // orphanedStreamFiles reports; the other order could leave a row pointing at a file that was
  // never made.
  Stmt s(store_.db(), "UPDATE value SET stream=1 WHERE id=?1");
  return s.bind(1, id).exec();
}

// A row marked as having a stream whose file is missing gives the same status as a value without
// one.
int Values::streamSize(int64_t id, uint64_t* size) {
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  if (!v.hasStream) return kStreamNotFound;
  struct stat sb;
  if (::stat(streamPath(id).c_str(), &sb) != 0) return kStreamNotFound;
  *size = uint64_t(sb.st_size);
  return kOk;
}

// Does a single read, so got may be less than n, and is 0 at or past the end of the file; a caller
// wanting all of it goes on at offset plus got.
int Values::readStream(int64_t id, uint64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  if (!v.hasStream) return kStreamNotFound;
  int fd = ::open(streamPath(id).c_str(), O_RDONLY);
  if (fd < 0) return kStreamNotFound;
  ssize_t r = ::pread(fd, buf, n, off_t(offset));
  ::close(fd);
  if (r < 0) return kDibIoFailure;
  *got = size_t(r);
  return kOk;
}

// Writes into the existing file and never shortens it; createStream is what empties one. After a
// failure, the part already written stays in the file, since no database transaction covers it.
int Values::writeStream(int64_t id, uint64_t offset, const void* buf, size_t n) {
  if (store_.readOnly()) return kDibIoFailure;
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  if (!v.hasStream) return kStreamNotFound;
  int fd = ::open(streamPath(id).c_str(), O_WRONLY);
  if (fd < 0) return kStreamNotFound;
  size_t done = 0;
  while (done < n) {
    // A write may take fewer bytes than asked, so the loop goes on from what was done.
    ssize_t w = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off_t(offset + done));
    if (w <= 0) {
      ::close(fd);
      return kDibIoFailure;
    }
    done += size_t(w);
  }
  // Success is reported once the data has been flushed to the device; a failed flush counts as a
  // failed write.
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? kOk : kDibIoFailure;
}

namespace {

// The value key a stream file's name carries ("<16 hex digits>.stm").
bool StreamFileKey(const std::string& f, int64_t* id) {
  // 16 digits and the 4 characters of the suffix make 20.
  if (f.size() != 20 || f.compare(16, 4, ".stm") != 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    char c = f[i];
    // Upper-case digits are refused, since streamPath writes lower-case ones; each id thus has
    // exactly one accepted name.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits: a name ending in 2a gives 2, then 2 * 16 +
    // 10 = 42.
    v = v << 4 | uint64_t(d);
  }
  *id = int64_t(v);
  return true;
}

}  // namespace

// Lists files with a well-formed name whose value is gone or not marked as having a stream. Other
// files in the directory are ignored, and a missing directory means an empty list.
int Values::orphanedStreamFiles(std::vector<std::string>* names) {
  names->clear();
  std::error_code ec;
  if (!fs::is_directory(store_.streamDir(), ec)) return kOk;
  for (const auto& de : fs::directory_iterator(store_.streamDir(), ec)) {
    std::string f = de.path().filename().string();
    int64_t id;
    if (!StreamFileKey(f, &id)) continue;
    Stmt s(store_.db(), "SELECT 1 FROM value WHERE id=?1 AND stream=1");
    int rc = s.bind(1, id).step();
    if (rc < 0) return rc;
    if (rc == 0) names->push_back(f);
  }
  if (ec) return kDibIoFailure;
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(names->begin(), names->end());
  return kOk;
}

// Asks the database again rather than trusting an earlier list, as the value may have gained its
// stream since. The name check also keeps path separators out, so the path stays in the stream
// directory. A file already gone counts as success.
int Values::purgeStreamFile(const std::string& name) {
  int64_t id;
  if (!StreamFileKey(name, &id)) return kInvalidParameter;
  Stmt s(store_.db(), "SELECT 1 FROM value WHERE id=?1 AND stream=1");
  int rc = s.bind(1, id).step();
  if (rc < 0) return rc;
  if (rc == 1) return kInUse;
  std::error_code ec;
  fs::remove(store_.streamDir() + "/" + name, ec);
  return ec ? kDibIoFailure : kOk;
}

int Values::validateStream(int64_t id) {
  ValueRecord v;
  if (int st = get(id, &v)) return st;
  if (!v.hasStream) return kStreamNotFound;
  std::error_code ec;
  return fs::is_regular_file(streamPath(id), ec) ? kOk : kStreamNotFound;
}

// A file that cannot be removed is skipped and not counted, while the result is still kOk; an
// error comes back only when the listing fails.
int Values::removeOrphanedStreams(int* removed) {
  *removed = 0;
  std::vector<std::string> names;
  if (int st = orphanedStreamFiles(&names)) return st;
  for (const std::string& n : names) {
    if (purgeStreamFile(n) == kOk) ++*removed;
  }
  return kOk;
}

// ---- ValueAppender -------------------------------------------------------------

namespace {

// Rows per write: the value table's 9 columns stay far below SQLite's limit
// of bound parameters.
constexpr size_t kValueBatch = 64;

// Rows of `n` values with their checksums (inside a sync's WholeScope no
// trigger writes them).
std::string InsertRows(size_t n) {
  std::string s = "INSERT INTO value(id,entry,attr,ord,flags,cts,mts,data,stream,crc) VALUES";
  for (size_t i = 0; i < n; ++i) {
    std::string row;
    // Parameters run on from row to row: row 0 uses ?1 to ?9, row 1 uses ?10 to ?18. The row text
    // appears twice, as columns and as arguments of row_crc, so the checksum covers the same bound
    // values and needs no parameters of its own.
    for (size_t c = 1; c <= 9; ++c) row += (c > 1 ? ",?" : "?") + std::to_string(i * 9 + c);
    s += (i ? ",(" : "(") + row + ",row_crc(" + row + "))";
  }
  return s;
}

// Built on first use and kept for the life of the program, so the returned pointer stays valid.
const char* BatchInsert() {
  static const std::string sql = InsertRows(kValueBatch);
  return sql.c_str();
}

const char* OneInsert() {
  static const std::string sql = InsertRows(1);
  return sql.c_str();
}

}  // namespace

// Queues a copy of the record and sets its order; the id follows in flush. Both stamps must be
// set, since none are made here, and duplicates are not looked for. emptyEntry promises that the
// entry has no values yet, which saves the query for the highest order.
int ValueAppender::add(const ValueRecord& rec, uint32_t syntax, int32_t nickname,
                       bool emptyEntry) {
  if (store_.readOnly()) return kDibIoFailure;
  if (rec.cts.seconds == 0 || rec.mts.seconds == 0 || rec.hasStream) return kInvalidParameter;
  // Entry in the upper half, attribute in the lower: entry 5 and attribute 3 give 0x500000003.
  uint64_t key = uint64_t(rec.entry) << 32 | rec.attr;
  auto last = lastOrder_.find(key);
  if (last == lastOrder_.end() && emptyEntry) {
    last = lastOrder_.emplace(key, 0).first;
  } else if (last == lastOrder_.end()) {
    // Asked once per attribute, then counted in memory, because queued rows are not in the table
    // yet. Values added to the attribute by another way in between would get the same orders.
    Stmt s(store_.db(), "SELECT coalesce(max(ord),0) FROM value WHERE entry=?1 AND attr=?2");
    int rc = s.bindU(1, rec.entry).bindU(2, rec.attr).step();
    if (rc < 0) return rc;
    last = lastOrder_.emplace(key, s.i64(0)).first;
  }
  pending_.push_back(rec);
  pending_.back().order = ++last->second;
  kind_.emplace_back(syntax, nickname);
  // A full batch is written at once; up to 63 rows can be left waiting, so the caller has to call
  // flush after the last add.
  return pending_.size() == kValueBatch ? flush() : kOk;
}

// Writes the queue in three passes: rows, then their checksum notes, then references. It opens no
// write scope, so the caller's transaction has to hold the passes together.
int ValueAppender::flush() {
  if (pending_.empty()) return kOk;
  int64_t base;
  {
    Stmt s(store_.db(), "SELECT coalesce(max(id),0) FROM value");
    int rc = s.step();
    if (rc < 0) return rc;
    base = s.i64(0);
  }
  // Ids are given out here because row_crc and the references need them: with a highest id of 100,
  // three queued rows become 101 to 103.
  for (size_t i = 0; i < pending_.size(); ++i) pending_[i].id = base + 1 + int64_t(i);
  // Here at is the number of parameters before the row, i * 9 in a batch, matching the numbering
  // of InsertRows.
  auto bindRow = [](Stmt& s, int at, const ValueRecord& v) {
    s.bind(at + 1, v.id).bindU(at + 2, v.entry).bindU(at + 3, v.attr).bind(at + 4, v.order);
    s.bindU(at + 5, v.flags).bind(at + 6, v.cts.packed()).bind(at + 7, v.mts.packed());
    s.bindBlob(at + 8, v.data.data(), v.data.size()).bind(at + 9, 0);
  };
  size_t done = 0;
  if (pending_.size() == kValueBatch) {
    Stmt s(store_.db(), BatchInsert());
    for (size_t i = 0; i < kValueBatch; ++i) bindRow(s, int(i * 9), pending_[i]);
    if (int st = s.exec()) return st;
    done = kValueBatch;
  }
  // Reached with rows left only for a short batch, which goes in one row at a time.
  for (; done < pending_.size(); ++done) {
    Stmt s(store_.db(), OneInsert());
    bindRow(s, 0, pending_[done]);
    if (int st = s.exec()) return st;
  }
  for (const ValueRecord& v : pending_) store_.db().summed(detail::kValueTableIndex, v.id);
  Entries entries(store_);
  std::vector<uint32_t> targets;
  // kind_ runs parallel to pending_ and carries the syntax and nickname given to add, so no schema
  // lookup is made per value as in updateReferences.
  for (size_t i = 0; i < pending_.size(); ++i) {
    const ValueRecord& v = pending_[i];
    if (int st = IndexedTargets(kind_[i].first, kind_[i].second, v.flags, v.data.data(),
                                v.data.size(), &targets))
      return st;
    for (uint32_t target : targets)
      if (int st = entries.addReference(ReferenceRecord{target, v.entry, v.attr, v.id})) return st;
  }
  pending_.clear();
  kind_.clear();
  return kOk;
}

}  // namespace treestore
