// Attribute values of entries, and the stream files behind stream values.
//
// Values of an entry are ordered by attribute ID, then by their order within
// the attribute. A value whose attribute is defined with the distinguished
// name or typed name syntax records a back reference to the entry it names
// (Entries::referencesTo), kept in step by insert, setData and purge.
//
// Walks re-seek from the record they start from, so they survive the removal
// of that value and commits or rollbacks between moves.
//
// Stream files (one per stream value, named by the value's key, in the set's
// stream folder) are written directly and are not part of transactions: a
// purge leaves the file, and removeOrphanedStreams deletes files whose value
// is gone, so a rolled-back purge never loses a stream.
//
// Thread-safety: as Store (one thread at a time per Store).
#pragma once
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore {

// Position in an entry's values, for reads in batches.
struct ValueKey {
  uint32_t attr = 0;
  int64_t order = 0;
  int64_t id = 0;  // 0 with attr 0: before the first value
};

class Values {
 public:
  explicit Values(Store& store) : store_(store) {}

  int get(int64_t id, ValueRecord* out);
  // Adds rec (entry, attr, flags, data; cts and mts taken new when zero) after
  // the attribute's last value. kNoSuchEntry for a missing entry,
  // kDuplicateValue when the entry already holds these bytes for the attribute.
  // Fills id, order and time stamps.
  int insert(ValueRecord* rec);
  int setData(int64_t id, const void* data, size_t size);
  int setFlags(int64_t id, uint32_t flags);
  int setMts(int64_t id, const TimeStamp& mts);
  int setCts(int64_t id, const TimeStamp& cts);
  int purge(int64_t id);                          // kNoSuchValue when missing
  // Makes `data` the attribute's only present value, as a client's overwrite
  // does: the other values stay as non-present with a new stamp (so a sync
  // carries their removal to the other replicas); a value already holding
  // these bytes is present again with a new stamp, else a new value is added.
  // The entry's modification stamp follows, and the attribute's deletion
  // stamp (Entries::setAttributeDTS) becomes the write's: a sync removes
  // every value older than it on every server, seen by this one or not.
  // kNoSuchEntry, changing nothing, for an entry that is missing or not
  // present.
  int overwrite(uint32_t entry, uint32_t attr, const void* data, size_t size);
  // As overwrite, with the attribute's other values kept as they are.
  int addValue(uint32_t entry, uint32_t attr, const void* data, size_t size);
  // As overwrite, with no value left present.
  int clearAttribute(uint32_t entry, uint32_t attr);
  int purgeAttribute(uint32_t entry, uint32_t attr);

  int first(uint32_t entry, ValueRecord* out);                  // kNoSuchAttribute when none
  int firstOf(uint32_t entry, uint32_t attr, ValueRecord* out);  // kNoSuchAttribute when none
  int findByCts(uint32_t entry, uint32_t attr, const TimeStamp& cts, ValueRecord* out);
  int findByData(uint32_t entry, uint32_t attr, const void* data, size_t size, ValueRecord* out);
  // The next value of the same attribute; kNoSuchValue after the last.
  int next(const ValueRecord& from, ValueRecord* out);
  // The first value of the entry's next attribute; kNoSuchAttribute after the last.
  int nextAttribute(const ValueRecord& from, ValueRecord* out);
  // Up to maxCount values (and, past the first, maxBytes of data) after
  // `after`, of one attribute (attr != 0) or of all. *next continues the read;
  // *more tells whether values are left.
  int list(uint32_t entry, uint32_t attr, const ValueKey& after, size_t maxCount,
           size_t maxBytes, std::vector<ValueRecord>* out, ValueKey* next, bool* more);
  int count(uint32_t entry, uint32_t attr, uint32_t* n);
  // The key of every value of the set, by entry, attribute and order, in one
  // read of the entry index (no value data): fn(entry, attr, id); a nonzero
  // answer ends the read with it.
  int forEachKey(const std::function<int(uint32_t entry, uint32_t attr, int64_t id)>& fn);
  // Every value of the partition's entries, by entry, attribute and order,
  // in one read: fn(value); a nonzero answer ends the read with it.
  int forEachInPartition(uint32_t partition, const std::function<int(const ValueRecord&)>& fn);

  // Streams. createStream marks the value as a stream value with an empty file.
  int createStream(int64_t id);
  int streamSize(int64_t id, uint64_t* size);
  int readStream(int64_t id, uint64_t offset, void* buf, size_t n, size_t* got);
  int writeStream(int64_t id, uint64_t offset, const void* buf, size_t n);
  std::string streamPath(int64_t id) const;
  // Deletes stream files that no stream value owns; *removed counts them.
  int removeOrphanedStreams(int* removed);
  // Names (in the stream folder) of the stream files no stream value owns.
  int orphanedStreamFiles(std::vector<std::string>* names);
  // Deletes one file that orphanedStreamFiles named: kInvalidParameter for a
  // name that is not a stream file's, kInUse while a value owns it.
  int purgeStreamFile(const std::string& name);
  // The value's stream file exists and is a regular file (kStreamNotFound
  // when the value is no stream value or its file is gone).
  int validateStream(int64_t id);

 private:
  // overwrite, addValue and clearAttribute: `data` (none when null) present
  // with a new stamp; the attribute's other present values go when othersGo.
  int rewrite(uint32_t entry, uint32_t attr, const void* data, size_t size, bool othersGo);
  // The back-reference rows of the value, made again from its flags and data.
  int updateReferences(int64_t id, uint32_t entry, uint32_t attr, uint32_t flags, const void* data,
                       size_t size);
  Store& store_;
};

// Adds many new values in multi-row writes (the values of the entries a
// sync makes). The checks that insert() makes per value are the caller's:
// the entry exists and holds no value of these bytes, the stamps are set.
// Orders are counted here per entry and attribute, after what the entry held
// when its first value came; back references are recorded as insert() does.
// Values wait in memory until finish() (or flush()) writes them, so the
// caller flushes before it reads the values of an entry it gave here. The
// caller's transaction or savepoint must roll back when a call fails.
// Thread-safety: as Store.
class ValueAppender {
 public:
  explicit ValueAppender(Store& store) : store_(store) {}
  // `syntax` and `nickname`: the attribute's, for the back references of
  // the value (IndexedTargets, syntax.h). `emptyEntry`: the entry held no
  // values when its first one came here (an entry made in the same run), so
  // its orders start at 1 unread.
  int add(const ValueRecord& rec, uint32_t syntax, int32_t nickname, bool emptyEntry);
  int flush();
  int finish() { return flush(); }

 private:
  Store& store_;
  std::vector<ValueRecord> pending_;
  std::vector<std::pair<uint32_t, int32_t>> kind_;  // syntax, nickname of each pending value
  std::unordered_map<uint64_t, int64_t> lastOrder_;  // entry << 32 | attr
};

}  // namespace treestore
