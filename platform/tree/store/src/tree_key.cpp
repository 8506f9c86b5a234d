/*
 * Defines, creates, finds and reads the key pair, an ID and a secret, that the tree root entry
 * holds as two single-valued octet-string attributes. HeldTreeRoot finds the entry, ReadTreeKey
 * fetches the pair, and AddTreeKey draws a new one after DefineTreeKey has made sure that the
 * schema admits it. The format upgrade calls them in that order and adds a key only when reading
 * reports kNoSuchAttribute.
 */
#include "treestore/tree_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "db.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace treestore {

namespace {

// A missing definition is reported like a missing value, so callers of ReadTreeKey have one code
// to test for "no key yet".
int AttributeId(Store& store, const char16_t* name, uint32_t* id) {
  int st = Schema(store).findByName(false, name, id);
  return st == kNoSuchEntry ? int(kNoSuchAttribute) : st;
}

// The present value of a single-valued attribute of `entry`, of `size` bytes.
template <size_t N>
int PresentValue(Store& store, uint32_t entry, const char16_t* name, std::array<uint8_t, N>* out) {
  uint32_t attr;
  if (int st = AttributeId(store, name, &attr)) return st;
  Values values(store);
  ValueRecord v;
  int st;
  for (st = values.firstOf(entry, attr, &v); st == kOk; st = values.next(v, &v)) {
    if (!(v.flags & kValuePresent)) continue;
    // A present value of another length ends the search with st still kOk, and so comes out as
    // kNoSuchAttribute below.
    if (v.data.size() != N) break;
    std::copy(v.data.begin(), v.data.end(), out->begin());
    // The record holds its own copy of the bytes, which may be the secret, so it is wiped before
    // the buffer is freed.
    OPENSSL_cleanse(v.data.data(), v.data.size());
    return kOk;
  }
  if (st != kOk && st != kNoSuchValue && st != kNoSuchAttribute) return st;
  return kNoSuchAttribute;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain fill of memory about to go away. It
// runs on early error returns too.
TreeKey::~TreeKey() { OPENSSL_cleanse(secret.data(), secret.size()); }

bool IsHiddenAttribute(std::u16string_view name) {
  for (const char16_t* hidden : {kPasswordHashAttribute, kTreeIdAttribute, kTreeSecretAttribute})
    if (FoldName(name) == FoldName(hidden)) return true;
  return false;
}

// Looks only among the children of the top entry and skips external references, which stand for a
// root held elsewhere. Returns kNoSuchEntry when the class or such a child is absent, and then
// leaves root unset.
int HeldTreeRoot(Store& store, uint32_t* root) {
  uint32_t rootClass;
  int st = Schema(store).findByName(true, u"Tree Root", &rootClass);
  if (st) return st == kNoSuchEntry ? int(kNoSuchEntry) : st;
  EntryCursor children(store, EntryCursor::Order::kChildren, store.topId());
  EntryRecord e;
  for (st = children.first(&e); st == kOk; st = children.next(&e))
    if (e.classId == rootClass && e.partition != kPartitionExternal && (e.flags & kEntryPresent)) {
      *root = e.id;
      return kOk;
    }
  return st == kNoSuchEntry ? int(kNoSuchEntry) : st;
}

// Can be run again: attributes that exist are reused, and the class is written only if its
// optional list lacked one of them.
int DefineTreeKey(Store& store) {
  return Atomically(store, [&]() -> int {
    Schema schema(store);
    std::vector<uint32_t> ids;
    for (const char16_t* name : {kTreeIdAttribute, kTreeSecretAttribute}) {
      uint32_t id;
      int st = schema.findByName(false, name, &id);
      if (st == kNoSuchEntry) {
        AttributeDef def;
        def.name = name;
        def.syntax = kSynOctetString;
        def.flags = kSfSingleValued;
        if ((st = schema.createAttribute(&def))) return st;
        id = def.id;
      } else if (st) {
        return st;
      }
      ids.push_back(id);
    }
    uint32_t rootClass;
    int st = schema.findByName(true, u"Tree Root", &rootClass);
    // Without a "Tree Root" class there is nothing to extend, and the new attribute definitions
    // are still kept.
    if (st == kNoSuchEntry) return kOk;
    if (st) return st;
    ClassDef cls;
    if ((st = schema.readClass(rootClass, &cls))) return st;
    std::vector<uint32_t>& optional = cls.rules[kRuleOptional];
    bool changed = false;
    for (uint32_t id : ids)
      if (std::find(optional.begin(), optional.end(), id) == optional.end()) {
        optional.push_back(id);
        changed = true;
      }
    return changed ? schema.updateClass(cls) : int(kOk);
  });
}

// Does not look for an existing key, so the caller must have found none.
int AddTreeKey(Store& store, uint32_t root) {
  EntryRecord e;
  if (int st = Entries(store).get(root, &e)) return st;
  TreeKey key;
  // RAND_bytes returns 1 only on success; the draw comes before the transaction, so a failure
  // leaves the store untouched.
  if (RAND_bytes(key.id.data(), int(key.id.size())) != 1 ||
      RAND_bytes(key.secret.data(), int(key.secret.size())) != 1)
    return kNoMemory;
  return Atomically(store, [&]() -> int {
    if (int st = DefineTreeKey(store)) return st;
    TimeStamp stamp;
    if (int st = store.newTimeStamp(e.partition, &stamp)) return st;
    Values values(store);
    struct Part {
      const char16_t* name;
      const uint8_t* data;
      size_t size;
    } parts[] = {{kTreeIdAttribute, key.id.data(), key.id.size()},
                 {kTreeSecretAttribute, key.secret.data(), key.secret.size()}};
    for (const Part& p : parts) {
      ValueRecord v;
      if (int st = AttributeId(store, p.name, &v.attr)) return st;
      v.entry = root;
      // Both values share one stamp, which marks them as a pair.
      v.cts = v.mts = stamp;
      v.data.assign(p.data, p.data + p.size);
      int st = values.insert(&v);
      // Wiped before the status is tested, so that a failed insert leaves no copy either.
      OPENSSL_cleanse(v.data.data(), v.data.size());
      if (st) return st;
    }
    return kOk;
  });
}

// If the secret is missing, the ID has already been overwritten, so key is complete only on kOk.
int ReadTreeKey(Store& store, uint32_t root, TreeKey* key) {
  if (int st = PresentValue(store, root, kTreeIdAttribute, &key->id)) return st;
  return PresentValue(store, root, kTreeSecretAttribute, &key->secret);
}

}  // namespace treestore
