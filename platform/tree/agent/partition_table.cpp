// The partition table: one partition record per handle, re-read by its ID on
// every call; its change cache walked by entry ID.
#include "agent_internal.h"
#include "test_settings.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/query.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treeagent {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Runs f on the handle's partition record, re-read from the store.
template <typename F>
int With(CIAHandle* p, const char* what, bool write, F&& f) {
  // The lock check comes first, so a refused call returns before it waits for the mutex or looks
  // at the handle.
  if (int st = write ? NeedWrite(what) : NeedRead(what)) return st;
  Guard g(agent().mu);
  HState* h = Get(p, HKind::kPartition, false);
  // A handle keeps its ID after Unuse or a successful Purge but is no longer positioned, so every
  // call through here answers DS_ERR_NO_SUCH_ENTRY until Use succeeds again.
  if (!h || !h->positioned) return DS_ERR_NO_SUCH_ENTRY;
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  treestore::Partitions parts(*s);
  treestore::PartitionRecord r;
  // The handle holds just the ID, so a change made through another handle is seen here, and a
  // record that can no longer be read gives the store's code. The copy in r is local: changing it
  // stores nothing until parts.update.
  if (int st = parts.get(h->id, &r)) return st;
  return f(*s, parts, r, *h);
}

// With's status is dropped. On a failure f does not run and the getter returns a value-initialised
// T, so a 0 can mean either a stored 0 or a call that failed.
template <typename T, typename F>
T Value(CIAHandle* p, const char* what, F&& f) {
  T out{};
  With(p, what, false, [&](treestore::Store&, treestore::Partitions&,
                           treestore::PartitionRecord& r, HState&) {
    out = f(r);
    return 0;
  });
  return out;
}

// The whole record is written back, not one field. Reading, changing and writing happen under one
// hold of the mutex, so the fields f leaves alone go back as they were just read.
template <typename F>
int Update(CIAHandle* p, const char* what, F&& f) {
  return With(p, what, true, [&](treestore::Store&, treestore::Partitions& parts,
                                 treestore::PartitionRecord& r, HState&) {
    f(r);
    return parts.update(r);
  });
}

int Free(CIAHandle* p) {
  Guard g(agent().mu);
  return p ? FreeHandle(&p->handle) : DS_ERR_BAD_ARGUMENT;
}

int Duplicate(CIAHandle* p, const CIAHandle* src) {
  if (!p || !src) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  return DuplicateHandle(&p->handle, src->handle, HKind::kPartition);
}

unsigned Id(CIAHandle* p) { return Value<unsigned>(p, "partition id", [](auto& r) { return r.id; }); }
unsigned RootID(CIAHandle* p) {
  return Value<unsigned>(p, "partition root", [](auto& r) { return r.root; });
}
int SetRootID(CIAHandle* p, unsigned v) {
  return Update(p, "set partition root", [&](auto& r) { r.root = v; });
}
unsigned Flags(CIAHandle* p) {
  return Value<unsigned>(p, "partition flags", [](auto& r) { return r.flags; });
}
int SetFlags(CIAHandle* p, unsigned v) {
  return Update(p, "set partition flags", [&](auto& r) { r.flags = v; });
}
// The tree root's partition may report the test setting's type instead.
unsigned Type(CIAHandle* p) {
  std::optional<uint32_t> rootType = CurrentTestSettings().rootType;
  unsigned out = 0;
  With(p, "partition type", false, [&](treestore::Store& s, treestore::Partitions&,
                                       treestore::PartitionRecord& r, HState&) {
    // The override needs the setting, a replica partition and a root entry directly below the top
    // entry. A root entry that cannot be read is no error here: the type of the record stands.
    out = r.type;
    treestore::EntryRecord root;
    if (rootType && r.id >= treestore::kFirstReplicaPartition &&
        treestore::Entries(s).get(r.root, &root) == 0 && root.parent == s.topId())
      out = *rootType;
    return 0;
  });
  return out;
}
int SetType(CIAHandle* p, unsigned v) {
  return Update(p, "set partition type", [&](auto& r) { r.type = v; });
}
unsigned State(CIAHandle* p) {
  return Value<unsigned>(p, "partition state", [](auto& r) { return r.state; });
}
int SetState(CIAHandle* p, unsigned v) {
  return Update(p, "set partition state", [&](auto& r) { r.state = v; });
}
TIMESTAMP LastIssued(CIAHandle* p) {
  return Value<TIMESTAMP>(p, "partition last time stamp", [](auto& r) { return ToTs(r.lastIssued); });
}
int SetLastIssued(CIAHandle* p, TIMESTAMP* ts) {
  if (!ts) return DS_ERR_BAD_ARGUMENT;
  return Update(p, "set partition last time stamp", [&](auto& r) { r.lastIssued = FromTs(*ts); });
}

// The record is read before the handle is touched, so a failed Use leaves the handle on its former
// partition with its walk intact.
int Use(CIAHandle* p, unsigned id) {
  if (!p) return DS_ERR_BAD_ARGUMENT;
  if (int st = NeedRead("partition use")) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  treestore::PartitionRecord r;
  if (int st = treestore::Partitions(*s).get(id, &r)) return st;
  HState* h = Get(p, HKind::kPartition, true);
  if (!h) return DS_ERR_INVALID;
  h->id = id;
  h->positioned = true;
  // With the cursor at 0, a NextInCache without a FirstInCache before it starts at the lowest
  // entry ID. A cursor kept from the former partition would skip entries of this one.
  h->cursor = 0;
  return 0;
}

// Clears the position alone and keeps the handle itself; Free is what releases it. Without a
// handle there is nothing to do, and the answer is still 0.
int Unuse(CIAHandle* p) {
  Guard g(agent().mu);
  if (HState* h = Get(p, HKind::kPartition, false)) h->positioned = false;
  return 0;
}

int Purge(CIAHandle* p) {
  return With(p, "purge partition", true,
              [](treestore::Store&, treestore::Partitions& parts, treestore::PartitionRecord& r,
                 HState& h) {
                int st = parts.purge(r.id);
                // On failure the handle stays positioned, so the caller can still read the
                // partition or try again.
                if (st == 0) h.positioned = false;
                return st;
              });
}

int EntryCount(CIAHandle* p, unsigned* count) {
  if (!count) return DS_ERR_BAD_ARGUMENT;
  return With(p, "partition entry count", false,
              [&](treestore::Store& s, treestore::Partitions&, treestore::PartitionRecord& r,
                  HState&) { return treestore::Entries(s).countInPartition(r.id, count); });
}

// Bytes of the values held by the partition's entries.
unsigned long long PartitionSize(CIAHandle* p) {
  unsigned long long total = 0;
  With(p, "partition size", false,
       [&](treestore::Store& s, treestore::Partitions&, treestore::PartitionRecord& r, HState&) {
         treestore::Scope scope;
         scope.kind = treestore::Scope::Kind::kPartition;
         scope.base = r.id;
         treestore::Query q(s, scope, treestore::Filter::all());
         treestore::Values values(s);
         treestore::EntryRecord e;
         // Any nonzero status ends the walk, the end of the entries as well as an error, and the
         // sum reached so far is what the caller gets.
         for (int st = q.first(&e); st == 0; st = q.next(&e)) {
           treestore::ValueKey at;
           bool more = true;
           while (more) {
             std::vector<treestore::ValueRecord> batch;
             treestore::ValueKey next;
             // Values come in batches, each resumed at the key the last one handed back, until
             // more is false. A failing list ends this entry only: what it has added stays in the
             // total and the walk goes on with the next entry.
             if (values.list(e.id, 0, at, 256, size_t(1) << 24, &batch, &next, &more)) break;
             for (auto& v : batch) total += v.data.size();
             at = next;
           }
         }
         return 0;
       });
  return total;
}

int AddToCache(CIAHandle* p, unsigned entry) {
  return With(p, "add to change cache", true,
              [&](treestore::Store&, treestore::Partitions& parts, treestore::PartitionRecord& r,
                  HState&) {
                treestore::ChangeCacheItem item;
                item.entry = entry;
                return parts.addToChangeCache(r.id, item);
              });
}

int RemoveFromCache(CIAHandle* p, unsigned entry) {
  return With(p, "remove from change cache", true,
              [&](treestore::Store&, treestore::Partitions& parts, treestore::PartitionRecord& r,
                  HState&) { return parts.removeFromChangeCache(r.id, entry); });
}

// Three kinds of answer: 1 for present, 0 for absent, otherwise the status of a failed call.
// Callers must compare with 1, since an error is nonzero too.
int IsInCache(CIAHandle* p, unsigned entry) {
  bool in = false;
  int st = With(p, "change cache test", false,
                [&](treestore::Store&, treestore::Partitions& parts,
                    treestore::PartitionRecord& r, HState&) {
                  return parts.isInChangeCache(r.id, entry, &in);
                });
  return st ? st : (in ? 1 : 0);
}

// Walks the cache by entry ID; the handle keeps the last entry handed out.
int CacheStep(CIAHandle* p, bool first, treestore::ChangeCacheItem* item) {
  return With(p, "change cache walk", false,
              [&](treestore::Store&, treestore::Partitions& parts, treestore::PartitionRecord& r,
                  HState& h) {
                // The store gives the first item whose entry ID is above the one passed. With
                // entries 5, 9 and 12, First passes 0 and gets 5, then Next passes 5 and gets 9.
                // As the cursor is an ID, removing the current entry does not disturb the walk,
                // while an entry added below the cursor is not met until the walk restarts.
                int st = parts.nextInChangeCache(r.id, first ? 0 : h.cursor, item);
                // A step that fails, the one past the last item included, leaves the cursor where
                // it was.
                if (st == 0) h.cursor = item->entry;
                return st;
              });
}

int FirstInCache(CIAHandle* p, unsigned* entry) {
  if (!entry) return DS_ERR_BAD_ARGUMENT;
  treestore::ChangeCacheItem item;
  int st = CacheStep(p, true, &item);
  if (st == 0) *entry = item.entry;
  return st;
}

int NextInCache(CIAHandle* p, unsigned* entry) {
  if (!entry) return DS_ERR_BAD_ARGUMENT;
  treestore::ChangeCacheItem item;
  int st = CacheStep(p, false, &item);
  if (st == 0) *entry = item.entry;
  return st;
}

// The cursor of the handle is not reset, so a NextInCache afterwards finds only newly added
// entries above the old position; FirstInCache starts over.
int ClearCache(CIAHandle* p) {
  return With(p, "clear change cache", true,
              [](treestore::Store&, treestore::Partitions& parts, treestore::PartitionRecord& r,
                 HState&) { return parts.clearChangeCache(r.id); });
}

int AddToCacheEx(CIAHandle* p, unsigned entry, unsigned long size, char* data, TIMESTAMP* ts) {
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  return With(p, "add to change cache", true,
              [&](treestore::Store&, treestore::Partitions& parts, treestore::PartitionRecord& r,
                  HState&) {
                treestore::ChangeCacheItem item;
                item.entry = entry;
                // Without a time stamp the item keeps its default one, as in AddToCache.
                if (ts) item.ts = FromTs(*ts);
                item.data.assign(data, data + size);
                return parts.addToChangeCache(r.id, item);
              });
}

// Each output pointer may be null. The size, entry and stamp are set before the buffer is checked,
// so a null data asks for the size alone. For an item of 40 bytes and a buffer of 16, *used is 40,
// nothing is copied and the answer is DS_ERR_BUFFER_TOO_SMALL.
int CacheOut(const treestore::ChangeCacheItem& item, unsigned long size, char* data,
             unsigned long* used, unsigned* entry, TIMESTAMP* ts) {
  if (used) *used = item.data.size();
  if (entry) *entry = item.entry;
  if (ts) *ts = ToTs(item.ts);
  if (data) {
    if (item.data.size() > size) return DS_ERR_BUFFER_TOO_SMALL;
    std::copy(item.data.begin(), item.data.end(), data);
  }
  return 0;
}

int FirstInCacheEx(CIAHandle* p, unsigned long size, char* data, unsigned long* used,
                   unsigned* entry, TIMESTAMP* ts) {
  treestore::ChangeCacheItem item;
  if (int st = CacheStep(p, true, &item)) return st;
  return CacheOut(item, size, data, used, entry, ts);
}

// The cursor has moved by the time CacheOut can find the buffer too small, so repeating this call
// hands out the following item. To fetch the same item with a larger buffer, pass the entry ID it
// returned to PositionInCache.
int NextInCacheEx(CIAHandle* p, unsigned long size, char* data, unsigned long* used,
                  unsigned* entry, TIMESTAMP* ts) {
  treestore::ChangeCacheItem item;
  if (int st = CacheStep(p, false, &item)) return st;
  return CacheOut(item, size, data, used, entry, ts);
}

// Positions the walk on the entry given in *entry (the item at or after it).
int PositionInCache(CIAHandle* p, unsigned long size, char* data, unsigned long* used,
                    unsigned* entry, TIMESTAMP* ts) {
  if (!entry) return DS_ERR_BAD_ARGUMENT;
  treestore::ChangeCacheItem item;
  int st = With(p, "change cache position", false,
                [&](treestore::Store&, treestore::Partitions& parts,
                    treestore::PartitionRecord& r, HState& h) {
                  // The store searches strictly above the ID passed, so one less makes the given
                  // entry itself eligible: 9 passes 8 and finds 9 if it is cached, else the next
                  // higher entry. 0 is passed as it is, because 0 - 1 would wrap to the largest
                  // unsigned value.
                  int s2 = parts.nextInChangeCache(r.id, *entry ? *entry - 1 : 0, &item);
                  if (s2 == 0) h.cursor = item.entry;
                  return s2;
                });
  if (st) return st;
  // *entry is overwritten with the entry found, which can be higher than the one asked for.
  return CacheOut(item, size, data, used, entry, ts);
}

}  // namespace

// The functions are matched to the table's members by position, so their order is part of the
// interface, and swapping two of the same signature would still compile. Duplicate fills two
// places; place 25, counted from 0, answers as not supported.
const CIAPartitionTable kPartitionTable = {
    Free, Duplicate, Duplicate, Id, RootID, SetRootID, Flags, SetFlags, Type, SetType, State,
    SetState, LastIssued, SetLastIssued, Use, Unuse, Purge, EntryCount, PartitionSize,
    AddToCache, RemoveFromCache, IsInCache, FirstInCache, NextInCache, ClearCache,
    [](CIAHandle*) -> int { return NotSupported("partition", 25); },
    AddToCacheEx, FirstInCacheEx, NextInCacheEx, PositionInCache,
};

}  // namespace treeagent
