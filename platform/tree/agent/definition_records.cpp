// Store slots 22 and 25: the store's record of a definition entry a loader
// has just inserted, made from the built-in definition of its nickname.
// In this store a definition's record is the packed value under
// kAttrDefinition; once it is written, the store and the agent know the
// definition (syntax, flags, bounds, rule lists) like any other.
#include <cstdint>
#include <mutex>

#include "agent_internal.h"
#include "builtin_schema.h"
#include "tree/cia.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace treeagent {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The definition entry `id` of the given class, under the exclusive lock
// and inside a transaction, without a record yet and alone with its
// nickname among definitions of its kind. Runs make(store, entry) then.
template <typename F>
int WithNewDefinition(const char* what, unsigned id, uint32_t classId, F&& make) {
  if (int st = NeedWrite(what)) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  if (!s->inTransaction() && s->savepointDepth() == 0) {
    Log("%s of %08X refused: no transaction is open", what, id);
    return treestore::kNoTransaction;
  }
  treestore::EntryRecord e;
  if (int st = treestore::Entries(*s).get(id, &e)) return st;
  if (e.classId != classId) return treestore::kInvalidRequest;
  treestore::ValueRecord v;
  int st = treestore::Values(*s).firstOf(id, treestore::kAttrDefinition, &v);
  if (st == 0) return treestore::kEntryExists;
  if (st != treestore::kNoSuchValue && st != treestore::kNoSuchAttribute) return st;
  return make(*s, e);
}

// Another definition of the same kind holding the nickname makes the
// nickname ambiguous: the record is refused rather than made twice.
int NicknameFree(treestore::Store& s, const treestore::EntryRecord& e) {
  uint32_t other;
  int st = treestore::Schema(s).findByNickname(int32_t(e.subordinateCount), &other);
  if (st == treestore::kNoSuchEntry) return 0;
  if (st) return st;
  if (other == e.id) return 0;
  treestore::EntryRecord o;
  if (int rc = treestore::Entries(s).get(other, &o)) return rc;
  return o.classId == e.classId ? int(treestore::kEntryExists) : 0;
}

int WriteRecord(treestore::Store& s, const treestore::EntryRecord& e,
                std::vector<uint8_t> packed) {
  treestore::ValueRecord v;
  v.entry = e.id;
  v.attr = treestore::kAttrDefinition;
  v.flags = treestore::kValuePresent;
  v.cts = v.mts = e.cts;
  v.data = std::move(packed);
  return treestore::Atomically(s, [&] { return treestore::Values(s).insert(&v); });
}

}  // namespace

int CreateClassRecord(unsigned id, unsigned* flags, unsigned* unresolved) {
  return WithNewDefinition(
      "class definition record", id, treestore::kClassClassDef,
      [&](treestore::Store& s, const treestore::EntryRecord& e) {
        const BuiltInClass* row = BuiltInClassOf(int32_t(e.subordinateCount));
        if (!row) return int(treestore::kNoSuchClass);
        if (int st = NicknameFree(s, e)) return st;
        treestore::Schema schema(s);
        treestore::ClassDef d;
        int missing = 0;
        if (int st = LoadedClassDef(schema, *row, &d, &missing)) return st;
        d.id = id;
        if (int st = WriteRecord(s, e, treestore::EncodeClassDef(d))) return st;
        if (flags) *flags = d.flags;
        if (unresolved) *unresolved = unsigned(missing);
        return 0;
      });
}

int CreateAttributeRecord(unsigned id, unsigned* attr) {
  return WithNewDefinition(
      "attribute definition record", id, treestore::kClassAttributeDef,
      [&](treestore::Store& s, const treestore::EntryRecord& e) {
        const BuiltInAttribute* row = BuiltInAttributeOf(int32_t(e.subordinateCount));
        if (!row) return int(treestore::kNoSuchAttribute);
        if (int st = NicknameFree(s, e)) return st;
        treestore::AttributeDef d = LoadedAttributeDef(*row);
        d.id = id;
        if (int st = WriteRecord(s, e, treestore::EncodeAttributeDef(d))) return st;
        if (attr) *attr = row->fixedId ? row->fixedId : id;
        return 0;
      });
}

}  // namespace treeagent
