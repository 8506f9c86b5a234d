// The interface slots on attribute values: 48 (the IDs a value refers to),
// 89 and 90 (syntax tests), 91 (validate a value) and 66 code 56 (rewrite
// values of an entry).
#include <algorithm>
#include <cstring>

#include "agent_internal.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/values.h"
#include "value_syntax.h"

namespace treeagent {

namespace {

// Record flag of CIAValueRecord, not a value flag.
constexpr uint32_t kRecordAgentData = 0x800;
// At most this many records in one rewrite.
constexpr unsigned kMaxRecords = 4096;

}  // namespace

int ListValueIDs(unsigned attr, unsigned long size, const void* data, unsigned* count,
                 unsigned** ids) {
  if (!count || !ids || (size && !data)) return DS_ERR_BAD_ARGUMENT;
  *count = 0;
  *ids = nullptr;
  return WithStore("list value IDs", false, [&](treestore::Store& s) {
    treestore::AttributeDef def;
    int st = treestore::Schema(s).readAttribute(attr, &def);
    if (st == treestore::kNoSuchEntry) return int(treestore::kNoSuchAttribute);
    if (st) return st;
    std::vector<uint32_t> found;
    st = treestore::ValueIds(def.syntax, def.nickname, static_cast<const uint8_t*>(data), size,
                             &found);
    if (st == treestore::kInvalidParameter) return int(DS_ERR_BAD_ARGUMENT);
    if (st) return st;
    if (found.empty()) return 0;
    unsigned* list = static_cast<unsigned*>(DMAlloc(found.size() * sizeof(unsigned)));
    if (!list) return int(DS_ERR_NO_MEMORY);
    std::memcpy(list, found.data(), found.size() * sizeof(unsigned));
    *ids = list;
    *count = unsigned(found.size());
    return 0;
  });
}

int SyntaxTestSlot(unsigned syntax) { return SyntaxSingleValued(syntax) ? 1 : 0; }
int SyntaxCanNameSlot(unsigned syntax) { return SyntaxCanName(syntax) ? 1 : 0; }

int ValidateValueSlot(int, unsigned syntax, unsigned upper, unsigned lower, unsigned long size,
                      const void* data) {
  return ValidateValue(syntax, upper, lower, static_cast<const uint8_t*>(data), size);
}

namespace {

// The value of the entry that a rewrite record means: the one with the
// record's creation stamp when it has one; a Replica value by the server
// it names (its first word); any other by its data. kNoSuchValue when the
// entry holds none.
int FindMeant(treestore::Values& values, uint32_t entry, uint32_t syntax,
              const CIAValueRecord& r, treestore::ValueRecord* out) {
  if (r.ts.seconds != 0) {
    int st = values.findByCts(entry, r.attrID, FromTs(r.ts), out);
    if (st != treestore::kNoSuchValue) return st;
  }
  if (syntax == treestore::kSynReplicaPointer) {
    if (r.size < 4) return treestore::kValueData;
    uint32_t server;
    std::memcpy(&server, r.data, 4);
    treestore::ValueRecord v;
    int st = values.firstOf(entry, r.attrID, &v);
    while (st == 0) {
      if (v.data.size() >= 4) {
        uint32_t have;
        std::memcpy(&have, v.data.data(), 4);
        if (have == server) {
          *out = v;
          return 0;
        }
      }
      treestore::ValueRecord n;
      st = values.next(v, &n);
      v = n;
    }
    return st == treestore::kNoSuchAttribute ? int(treestore::kNoSuchValue) : st;
  }
  return values.findByData(entry, r.attrID, r.data, r.size, out);
}

}  // namespace

// Slot 66. Code 56: each record rewrites the value of entry `id` that it
// means (FindMeant): its data and flags become the record's (a ring value,
// or a value the record changes, also a new modification stamp); a
// record that means no value adds one. All records or none: they are checked first and
// written in one savepoint.
int ReplaceRing(unsigned partition, unsigned count, const CIAValueRecord* recs);

int ValueRecordOp(int code, unsigned id, unsigned count, CIAValueRecord* recs, int) {
  if (code == 48) return ReplaceRing(id, count, recs);
  if (code != 56) return NotSupported("interface slot 66 code", code);
  if (!recs || count == 0 || count > kMaxRecords) return DS_ERR_BAD_ARGUMENT;
  for (unsigned i = 0; i < count; ++i)
    if (recs[i].size && !recs[i].data) return DS_ERR_BAD_ARGUMENT;
  return WithStore("rewrite value", true, [&](treestore::Store& s) {
    treestore::EntryRecord e;
    if (int st = treestore::Entries(s).get(id, &e)) return st;
    treestore::Schema schema(s);
    std::vector<uint32_t> syntaxes(count);
    for (unsigned i = 0; i < count; ++i) {
      int st = schema.attributeSyntax(recs[i].attrID, &syntaxes[i]);
      if (st == treestore::kNoSuchEntry) return int(treestore::kNoSuchAttribute);
      if (st) return st;
    }
    int depth = s.savepoint();
    if (depth < 0) return depth;
    treestore::Values values(s);
    int st = 0;
    for (unsigned i = 0; i < count && st == 0; ++i) {
      const CIAValueRecord& r = recs[i];
      uint32_t flags = r.flags & ~kRecordAgentData;
      treestore::ValueRecord v;
      st = FindMeant(values, id, syntaxes[i], r, &v);
      if (st == 0) {
        const bool presence = ((v.flags ^ flags) & treestore::kValuePresent) != 0;
        const uint8_t* d = static_cast<const uint8_t*>(r.data);
        const bool changed = v.flags != flags || v.data.size() != r.size ||
                             (r.size && !std::equal(d, d + r.size, v.data.begin()));
        // A rewrite that changes nothing writes nothing, and is no news.
        if (changed && (st = values.setData(v.id, r.data, r.size)) == 0)
          st = values.setFlags(v.id, flags);
        // A ring value rewritten here is news for every server of the ring,
        // and so is a value made present or not present, or any value of a
        // replica it changes: it takes a new stamp of this server, so the
        // next sync carries it.
        if (st == 0 && changed)
          st = StampValueWrite(s, v, syntaxes[i] == treestore::kSynReplicaPointer || presence);
      } else if (st == treestore::kNoSuchValue) {
        v = treestore::ValueRecord();
        v.entry = id;
        v.attr = r.attrID;
        v.flags = flags;
        v.cts = FromTs(r.ts);
        const uint8_t* d = static_cast<const uint8_t*>(r.data);
        if (r.size) v.data.assign(d, d + r.size);
        st = values.insert(&v);
      }
    }
    if (st) {
      s.rollbackSavepoint();
      return st;
    }
    return s.releaseSavepoint();
  });
}

}  // namespace treeagent
