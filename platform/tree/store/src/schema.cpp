/*
 * Keeps attribute and class definitions as entries below two containers, each with one packed
 * definition value. The entry carries the name and nickname, the value carries the rest, so a read
 * joins both and an update may have to write both. The public create and update calls encode a
 * definition and pass it to shared helpers that work in a write scope; reads go through one helper
 * that checks the kind of entry before the value is decoded. Lookups by name stay inside one
 * container, while those by nickname cross both.
 */
#include "treestore/schema.h"

#include "db.h"
#include "definitions.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treestore {

using detail::Stmt;

namespace {

constexpr int32_t kMaxNickname = 247;
// Stored for a definition without a nickname; it lies above kMaxNickname, so NicknameOf reads it
// back as none.
constexpr uint32_t kNoNicknameField = 0xFFFFFFFF;
// 32 bytes of OID and four words: flags, syntax, lower and upper bound.
constexpr size_t kAttrDefSize = 48;
// Eight words of OID, then flags at 8, the template count at 9 and the five rule counts at 10 to
// 14. The arrays start at word 15.
constexpr size_t kClassHeaderWords = 15;

void PutWord(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// The index counts words, not bytes: index 8 is byte 32, the first after the OID. Nothing is
// checked here, so the caller must have compared the size first.
uint32_t Word(const uint8_t* p, size_t index) {
  p += index * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t NicknameField(int32_t nick) {
  return nick == kNoNickname ? kNoNicknameField : uint32_t(nick);
}

// Every field above 247 reads as no nickname, not only the marker that NicknameField writes.
int32_t NicknameOf(uint32_t field) {
  return field > uint32_t(kMaxNickname) ? kNoNickname : int32_t(field);
}

}  // namespace

std::vector<uint8_t> EncodeAttributeDef(const AttributeDef& d) {
  std::vector<uint8_t> out(d.oid.begin(), d.oid.end());
  PutWord(&out, d.flags);
  PutWord(&out, d.syntax);
  PutWord(&out, d.lower);
  PutWord(&out, d.upper);
  return out;
}

int DecodeAttributeDef(const uint8_t* data, size_t size, AttributeDef* d) {
  if (!data || size < kAttrDefSize) return kInconsistent;
  std::copy(data, data + 32, d->oid.begin());
  d->flags = Word(data, 8);
  d->syntax = Word(data, 9);
  d->lower = Word(data, 10);
  d->upper = Word(data, 11);
  return kOk;
}

std::vector<uint8_t> EncodeClassDef(const ClassDef& d) {
  std::vector<uint8_t> out(d.oid.begin(), d.oid.end());
  PutWord(&out, d.flags);
  PutWord(&out, uint32_t(d.templates.size()));
  // All counts go before the first array, which lets DecodeClassDef work out the full length from
  // the header alone. The order of templates, then rules by index, must match there.
  for (const auto& r : d.rules) PutWord(&out, uint32_t(r.size()));
  for (const AclTemplate& t : d.templates) {
    PutWord(&out, t.trustee);
    PutWord(&out, t.attr);
    PutWord(&out, t.privileges);
  }
  for (const auto& r : d.rules)
    for (uint32_t id : r) PutWord(&out, id);
  return out;
}

int DecodeClassDef(const uint8_t* data, size_t size, ClassDef* d) {
  if (!data || size < kClassHeaderWords * 4) return kInconsistent;
  // Counts come from the value itself: check them against its size (in 64-bit
  // arithmetic) before reading any array.
  uint64_t templates = Word(data, 9);
  // One template and a single rule of two ids make 15 + 3 + 2 = 20 words, so the value needs at
  // least 80 bytes. Bytes beyond the counted words are accepted and ignored.
  uint64_t words = kClassHeaderWords + templates * 3;
  for (int r = 0; r < kRuleCount; ++r) words += Word(data, 10 + size_t(r));
  if (words * 4 > size) return kInconsistent;
  std::copy(data, data + 32, d->oid.begin());
  d->flags = Word(data, 8);
  size_t at = kClassHeaderWords;
  d->templates.clear();
  for (uint64_t i = 0; i < templates; ++i, at += 3)
    d->templates.push_back(AclTemplate{Word(data, at), Word(data, at + 1), Word(data, at + 2)});
  for (int r = 0; r < kRuleCount; ++r) {
    uint32_t n = Word(data, 10 + size_t(r));
    d->rules[size_t(r)].assign(n, 0);
    for (uint32_t i = 0; i < n; ++i) d->rules[size_t(r)][i] = Word(data, at++);
  }
  return kOk;
}

// Shared by both kinds. The id is set only after the commit, so a failed create leaves the
// caller's definition without a new one.
int Schema::create(bool isClass, const std::u16string& name, int32_t nickname,
                   const std::vector<uint8_t>& packed, uint32_t* id) {
  if (name.empty()) return kIllegalName;
  if (nickname != kNoNickname && (nickname < 0 || nickname > kMaxNickname))
    return kInvalidParameter;
  // Opened before the duplicate checks, so that they and the inserts they permit belong to the
  // same write scope.
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  uint32_t existing;
  int st = findByName(isClass, name, &existing);
  if (st == kOk) return kEntryExists;
  if (st != kNoSuchEntry) return st;
  if (nickname != kNoNickname) {
    // Attributes and classes share one range of nicknames: a class cannot take a number that an
    // attribute already has, though the two may share a name.
    st = findByNickname(nickname, &existing);
    if (st == kOk) return kEntryExists;
    if (st != kNoSuchEntry) return st;
  }
  EntryRecord e;
  e.classId = isClass ? kClassClassDef : kClassAttributeDef;
  e.flags = kEntryPresent;
  e.partition = kPartitionSchema;
  e.rdn = name;
  // For a definition this field holds the nickname, not a count of children; findByNickname
  // searches the same column.
  e.subordinateCount = NicknameField(nickname);
  uint32_t container = isClass ? store_.classContainerId() : store_.attributeContainerId();
  // The entry goes in first because the definition value needs the id it gets here.
  if ((st = Entries(store_).insertChild(container, &e))) return st;
  ValueRecord v;
  v.entry = e.id;
  v.attr = kAttrDefinition;
  v.flags = kValuePresent;
  v.data = packed;
  if ((st = Values(store_).insert(&v))) return st;
  detail::CrashPoint("schema");
  if ((st = w.commit())) return st;
  *id = e.id;
  return kOk;
}

int Schema::createAttribute(AttributeDef* def) {
  return create(false, def->name, def->nickname, EncodeAttributeDef(*def), &def->id);
}

int Schema::createClass(ClassDef* def) {
  return create(true, def->name, def->nickname, EncodeClassDef(*def), &def->id);
}

// Also hands back the entry, from which the callers take the name and nickname that the packed
// value lacks.
int Schema::readPacked(bool isClass, uint32_t id, std::vector<uint8_t>* packed, EntryRecord* e) {
  if (int st = Entries(store_).get(id, e)) return st;
  // An id of the other kind counts as missing, so a class is never decoded as an attribute.
  if (e->classId != (isClass ? kClassClassDef : kClassAttributeDef)) return kNoSuchEntry;
  ValueRecord v;
  int st = Values(store_).firstOf(id, kAttrDefinition, &v);
  if (st == kNoSuchAttribute) return kInconsistent;  // a definition without its value
  if (st) return st;
  *packed = std::move(v.data);
  return kOk;
}

// An empty name keeps the present one. The nickname is not among the parameters and stays as the
// entry has it, whatever the definition passed to an update says.
int Schema::rewrite(bool isClass, uint32_t id, const std::u16string& name,
                    const std::vector<uint8_t>& packed) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  std::vector<uint8_t> old;
  EntryRecord e;
  // Read for its checks and for the entry: it proves that the id is of the right kind and has a
  // definition value. The old bytes themselves are not used.
  if (int st = readPacked(isClass, id, &old, &e)) return st;
  if (!name.empty() && name != e.rdn) {
    e.rdn = name;
    if (int st = Entries(store_).update(e)) return st;
  }
  ValueRecord v;
  if (int st = Values(store_).firstOf(id, kAttrDefinition, &v)) return st;
  if (int st = Values(store_).setData(v.id, packed.data(), packed.size())) return st;
  detail::CrashPoint("schema");
  return w.commit();
}

int Schema::updateAttribute(const AttributeDef& def) {
  return rewrite(false, def.id, def.name, EncodeAttributeDef(def));
}

int Schema::updateClass(const ClassDef& def) {
  return rewrite(true, def.id, def.name, EncodeClassDef(def));
}

// A class is in use when an entry has it as its class or auxiliary class, an attribute when any
// value carries it. Each inner query stops at its first row, and IS NOT NULL turns a missing row
// into 0, so the statement yields a plain 0 or 1.
int Schema::inUse(uint32_t id, bool* used) {
  bool isClass;
  if (int st = kindOf(id, &isClass)) return st;
  const char* sql = isClass ? "SELECT (SELECT 1 FROM entry WHERE class=?1 LIMIT 1) IS NOT NULL OR "
                              "(SELECT 1 FROM aux_class WHERE class=?1 LIMIT 1) IS NOT NULL"
                            : "SELECT (SELECT 1 FROM value WHERE attr=?1 LIMIT 1) IS NOT NULL";
  Stmt s(store_.db(), sql);
  int rc = s.bindU(1, id).step();
  if (rc < 0) return rc;
  *used = s.i64(0) != 0;
  return kOk;
}

int Schema::remove(uint32_t id) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  bool used;
  if (int st = inUse(id, &used)) return st;
  if (used) return kSchemaInUse;
  // A definition that has already lost its value can still be removed, so that result is let
  // through; any other failure stops before the entry is purged.
  if (int st = Values(store_).purgeAttribute(id, kAttrDefinition); st && st != kNoSuchAttribute)
    return st;
  if (int st = Entries(store_).purge(id)) return st;
  detail::CrashPoint("schema");
  return w.commit();
}

// Matches on the folded name, the form kept in rdn_key, and on the container, which is what
// separates attributes from classes here.
int Schema::findByName(bool isClass, std::u16string_view name, uint32_t* id) {
  if (name.empty()) return kIllegalName;
  Stmt s(store_.db(), "SELECT id FROM entry WHERE parent=?1 AND rdn_key=?2");
  uint32_t container = isClass ? store_.classContainerId() : store_.attributeContainerId();
  int rc = s.bindU(1, container).bindText16(2, FoldName(name)).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchEntry;
  *id = s.u32(0);
  return kOk;
}

int Schema::findByNickname(int32_t nickname, uint32_t* id) {
  if (nickname < 0 || nickname > kMaxNickname) return kInvalidParameter;
  detail::Db& db = store_.db();
  // A remembered negative number means that an earlier search found nothing, which answers the
  // call without a query.
  if (int64_t known; db.knownNickname(nickname, &known)) {
    if (known < 0) return kNoSuchEntry;
    *id = uint32_t(known);
    return kOk;
  }
  // Fixed objects of the schema partition (containers, pseudo-server) carry
  // nicknames too, so search the whole partition.
  Stmt s(store_.db(),
         "SELECT id FROM entry WHERE partition IN (?2,?3) AND subcount=?1 AND class IN "
         "(?4,?5,?6,?7) ORDER BY id LIMIT 1");
  s.bindU(1, uint32_t(nickname)).bindU(2, kPartitionSchema).bindU(3, kPartitionSystem);
  s.bindU(4, kClassAttributeDef).bindU(5, kClassClassDef).bindU(6, kClassSchemaContainer);
  s.bindU(7, kClassPseudoServer);
  int rc = s.step();
  if (rc < 0) return rc;
  // Misses are remembered as well, as -1. A failed query has returned by now, so an error is never
  // kept as an answer.
  db.keepNickname(nickname, rc == 0 ? -1 : int64_t(s.u32(0)));
  if (rc == 0) return kNoSuchEntry;
  *id = s.u32(0);
  return kOk;
}

int Schema::kindOf(uint32_t id, bool* isClass) {
  EntryRecord e;
  if (int st = Entries(store_).get(id, &e)) return st;
  if (e.classId == kClassClassDef) {
    *isClass = true;
  } else if (e.classId == kClassAttributeDef) {
    *isClass = false;
  } else {
    return kNoSuchEntry;
  }
  return kOk;
}

// Builds the result in a local definition and moves it out at the end, so the caller's copy is
// untouched on failure.
int Schema::readAttribute(uint32_t id, AttributeDef* def) {
  std::vector<uint8_t> packed;
  EntryRecord e;
  if (int st = readPacked(false, id, &packed, &e)) return st;
  AttributeDef d;
  if (int st = DecodeAttributeDef(packed.data(), packed.size(), &d)) return st;
  d.id = id;
  d.name = e.rdn;
  d.nickname = NicknameOf(e.subordinateCount);
  *def = std::move(d);
  return kOk;
}

int Schema::readClass(uint32_t id, ClassDef* def) {
  std::vector<uint8_t> packed;
  EntryRecord e;
  if (int st = readPacked(true, id, &packed, &e)) return st;
  ClassDef d;
  if (int st = DecodeClassDef(packed.data(), packed.size(), &d)) return st;
  d.id = id;
  d.name = e.rdn;
  d.nickname = NicknameOf(e.subordinateCount);
  *def = std::move(d);
  return kOk;
}

int Schema::attributeSyntax(uint32_t attr, uint32_t* syntax) {
  int32_t nickname;
  return attributeSyntax(attr, syntax, &nickname);
}

// Fetches value and nickname in one query instead of going through readPacked. The id of a class,
// or of an attribute without its definition value, gives kNoSuchAttribute here, where
// readAttribute gives kNoSuchEntry or kInconsistent.
int Schema::attributeSyntax(uint32_t attr, uint32_t* syntax, int32_t* nickname) {
  Stmt s(store_.db(),
         "SELECT v.data,e.subcount FROM value v JOIN entry e ON e.id=v.entry "
         "WHERE v.entry=?1 AND v.attr=?2 AND e.class=?3 ORDER BY v.ord,v.id LIMIT 1");
  int rc = s.bindU(1, attr).bindU(2, kAttrDefinition).bindU(3, kClassAttributeDef).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchAttribute;
  std::vector<uint8_t> data = s.blob(0);
  AttributeDef d;
  if (int st = DecodeAttributeDef(data.data(), data.size(), &d)) return st;
  *syntax = d.syntax;
  *nickname = NicknameOf(s.u32(1));
  return kOk;
}

int Schema::list(bool isClass, std::vector<uint32_t>* ids) {
  ids->clear();
  Stmt s(store_.db(), "SELECT id FROM entry WHERE parent=?1 AND class=?2 ORDER BY id");
  uint32_t container = isClass ? store_.classContainerId() : store_.attributeContainerId();
  s.bindU(1, container).bindU(2, isClass ? kClassClassDef : kClassAttributeDef);
  int rc;
  while ((rc = s.step()) == 1) ids->push_back(s.u32(0));
  // The loop ends on 0 after the last row or on a negative error, and either is the result. After
  // an error the ids gathered so far remain in the list.
  return rc;
}

namespace detail {

// Only kInconsistent reaches the callback; any other read error ends the walk. The callback's own
// result decides what follows: zero goes on to the next definition, anything else stops and is
// returned.
int ForEachUndecodableDefinition(Store& store, const std::function<int(uint32_t id)>& damaged) {
  Schema schema(store);
  for (bool isClass : {false, true}) {
    std::vector<uint32_t> ids;
    // The ids are collected first, so the listing query is closed by the time the callback runs.
    if (int st = schema.list(isClass, &ids)) return st;
    for (uint32_t id : ids) {
      int st;
      if (isClass) {
        ClassDef d;
        st = schema.readClass(id, &d);
      } else {
        AttributeDef d;
        st = schema.readAttribute(id, &d);
      }
      if (st == kInconsistent) st = damaged(id);
      if (st) return st;
    }
  }
  return kOk;
}

}  // namespace detail

}  // namespace treestore
