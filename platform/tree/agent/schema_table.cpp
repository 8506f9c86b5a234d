// The name base's schema table (definitions by ID, name and nickname, their
// rules and templates, the schema savepoint) and the interface slots that
// create, remove and look up definitions.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "agent_internal.h"
#include "builtin_schema.h"
#include "dirclient/servers.h"
#include "test_settings.h"
#include "tree/codes.h"
#include "tree/params.h"
#include "tree/oid.h"
#include "tree/wire.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "tree/protocol.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace treeagent {

int LockBegin(int mode);
int LockEnd();

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Longest rule or template list read from a caller's array.
constexpr size_t kMaxListItems = 65536;

struct Def {
  bool isClass = false;
  treestore::AttributeDef attr;
  treestore::ClassDef cls;
};

int LoadDef(treestore::Store& s, uint32_t id, Def* d) {
  treestore::Schema schema(s);
  if (int st = schema.kindOf(id, &d->isClass)) return st;
  return d->isClass ? schema.readClass(id, &d->cls) : schema.readAttribute(id, &d->attr);
}

// Runs f on the definition the handle refers to (under mu, after the read check).
int WithDef(uint64_t h, const char* what, const std::function<int(treestore::Store&, Def&)>& f) {
  if (int st = NeedRead(what)) return st;
  Guard g(agent().mu);
  auto it = agent().handles.find(h);
  if (h == 0 || it == agent().handles.end() || it->second->kind != HKind::kSchema ||
      !it->second->positioned)
    return DS_ERR_NO_SUCH_ENTRY;
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  Def d;
  if (int st = LoadDef(*s, it->second->id, &d)) return st;
  return f(*s, d);
}

template <typename T>
T Getter(uint64_t h, const char* what, T none, const std::function<T(Def&)>& f) {
  T out = none;
  WithDef(h, what, [&](treestore::Store&, Def& d) {
    out = f(d);
    return 0;
  });
  return out;
}

// The rule list of a class with what it inherits from its superclasses,
// own IDs first, each ID once. Cycles in damaged schemas end the descent.
int TotalRule(treestore::Store& s, const treestore::ClassDef& c, int rule,
              std::vector<uint32_t>* out, std::vector<uint32_t>* seen) {
  if (std::find(seen->begin(), seen->end(), c.id) != seen->end()) return 0;
  seen->push_back(c.id);
  for (uint32_t id : c.rules[rule])
    if (std::find(out->begin(), out->end(), id) == out->end()) out->push_back(id);
  for (uint32_t super : c.rules[treestore::kRuleSuper]) {
    treestore::ClassDef sc;
    if (treestore::Schema(s).readClass(super, &sc) != 0) continue;
    if (int st = TotalRule(s, sc, rule, out, seen)) return st;
  }
  return 0;
}

void TotalTemplates(treestore::Store& s, const treestore::ClassDef& c,
                    std::vector<treestore::AclTemplate>* out, std::vector<uint32_t>* seen) {
  if (std::find(seen->begin(), seen->end(), c.id) != seen->end()) return;
  seen->push_back(c.id);
  for (const auto& t : c.templates)
    if (std::find(out->begin(), out->end(), t) == out->end()) out->push_back(t);
  for (uint32_t super : c.rules[treestore::kRuleSuper]) {
    treestore::ClassDef sc;
    if (treestore::Schema(s).readClass(super, &sc) == 0) TotalTemplates(s, sc, out, seen);
  }
}

std::vector<uint32_t> Rule(treestore::Store& s, const Def& d, RULE_TYPE rule, bool total) {
  std::vector<uint32_t> out;
  if (!d.isClass || unsigned(rule) >= CIA_RULE_COUNT) return out;
  if (!total) return d.cls.rules[rule];
  std::vector<uint32_t> seen;
  TotalRule(s, d.cls, rule, &out, &seen);
  return out;
}

// ---- handle life -----------------------------------------------------------------

int Duplicate(uint64_t* rec, uint64_t src) {
  Guard g(agent().mu);
  return DuplicateHandle(rec, src, HKind::kSchema);
}

int Position(uint64_t* rec, const char* what,
             const std::function<int(treestore::Schema&, uint32_t*)>& find) {
  if (!rec) return DS_ERR_BAD_ARGUMENT;
  if (int st = NeedRead(what)) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  treestore::Schema schema(*s);
  uint32_t id = 0;
  if (int st = find(schema, &id)) return st;
  Def d;  // read whole, so a damaged definition is reported here
  if (int st = LoadDef(*s, id, &d)) return st;
  if (*rec == 0) *rec = NewHandle(HKind::kSchema);
  auto it = agent().handles.find(*rec);
  if (it == agent().handles.end() || it->second->kind != HKind::kSchema) return DS_ERR_INVALID;
  it->second->id = id;
  it->second->positioned = true;
  return 0;
}

int Use(uint64_t* rec, unsigned id) {
  return Position(rec, "schema use", [&](treestore::Schema&, uint32_t* out) {
    *out = id;
    return 0;
  });
}

int UseName(uint64_t* rec, bool isClass, const unsigned short* name) {
  if (!name) return DS_ERR_BAD_ARGUMENT;
  std::u16string n = Text16(name);
  return Position(rec, "schema use by name", [&](treestore::Schema& s, uint32_t* out) {
    return s.findByName(isClass, n, out);
  });
}

int UseNN(uint64_t* rec, int nickname) {
  return Position(rec, "schema use by nickname", [&](treestore::Schema& s, uint32_t* out) {
    return s.findByNickname(nickname, out);
  });
}

void Unuse(uint64_t* rec) {
  Guard g(agent().mu);
  if (rec) FreeHandle(rec);
}

// ---- getters ---------------------------------------------------------------------

unsigned Id(uint64_t h) {
  return Getter<unsigned>(h, "schema id", 0, [](Def& d) { return d.isClass ? d.cls.id : d.attr.id; });
}
int NickName(uint64_t h) {
  return Getter<int>(h, "schema nickname", -1,
                     [](Def& d) { return d.isClass ? d.cls.nickname : d.attr.nickname; });
}
unsigned Flags(uint64_t h) {
  return Getter<unsigned>(h, "schema flags", 0,
                          [](Def& d) { return d.isClass ? d.cls.flags : d.attr.flags; });
}
unsigned Syntax(uint64_t h) {
  return Getter<unsigned>(h, "schema syntax", 0, [](Def& d) { return d.isClass ? 0 : d.attr.syntax; });
}
unsigned Lower(uint64_t h) {
  return Getter<unsigned>(h, "schema lower", 0, [](Def& d) { return d.isClass ? 0 : d.attr.lower; });
}
unsigned Upper(uint64_t h) {
  return Getter<unsigned>(h, "schema upper", 0, [](Def& d) { return d.isClass ? 0 : d.attr.upper; });
}

int GetName(uint64_t h, unsigned short* buffer, unsigned units) {
  return WithDef(h, "schema name", [&](treestore::Store&, Def& d) {
    return CopyOut16(d.isClass ? d.cls.name : d.attr.name, buffer, units);
  });
}

int GetOID(uint64_t h, unsigned char* buffer, unsigned size, unsigned* used) {
  if (!buffer) return DS_ERR_BAD_ARGUMENT;
  return WithDef(h, "schema OID", [&](treestore::Store&, Def& d) {
    const auto& oid = d.isClass ? d.cls.oid : d.attr.oid;
    // The encoding is tag, length, arcs; an all-zero field has none.
    size_t n = (oid[0] == 0x06 && size_t(oid[1]) + 2 <= oid.size()) ? size_t(oid[1]) + 2 : 0;
    if (size < n) return int(DS_ERR_BUFFER_TOO_SMALL);
    std::memcpy(buffer, oid.data(), n);
    if (used) *used = unsigned(n);
    return 0;
  });
}

int WPutName(uint64_t h, char** cursor, char* limit) {
  if (!cursor || !*cursor || !limit) return DS_ERR_BAD_ARGUMENT;
  return WithDef(h, "schema wire name", [&](treestore::Store&, Def& d) {
    const std::u16string& n = d.isClass ? d.cls.name : d.attr.name;
    std::vector<uint16_t> text(n.begin(), n.end());
    text.push_back(0);
    return WPutString(cursor, limit, text.data());
  });
}

unsigned RuleCount(uint64_t h, RULE_TYPE rule, bool total) {
  unsigned out = 0;
  WithDef(h, "schema rule count", [&](treestore::Store& s, Def& d) {
    out = unsigned(Rule(s, d, rule, total).size());
    return 0;
  });
  return out;
}
unsigned RuleBaseCount(uint64_t h, RULE_TYPE rule) { return RuleCount(h, rule, false); }
unsigned RuleTotalCount(uint64_t h, RULE_TYPE rule) { return RuleCount(h, rule, true); }

unsigned TemplateCount(uint64_t h, bool total) {
  unsigned out = 0;
  WithDef(h, "schema template count", [&](treestore::Store& s, Def& d) {
    if (!d.isClass) return 0;
    if (!total) {
      out = unsigned(d.cls.templates.size());
      return 0;
    }
    std::vector<treestore::AclTemplate> all;
    std::vector<uint32_t> seen;
    TotalTemplates(s, d.cls, &all, &seen);
    out = unsigned(all.size());
    return 0;
  });
  return out;
}
unsigned TemplateBaseCount(uint64_t h) { return TemplateCount(h, false); }
unsigned TemplateTotalCount(uint64_t h) { return TemplateCount(h, true); }

unsigned RuleID(uint64_t h, RULE_TYPE rule, unsigned n) {
  unsigned out = 0xFFFFFFFF;
  WithDef(h, "schema rule ID", [&](treestore::Store& s, Def& d) {
    auto ids = Rule(s, d, rule, true);
    if (n < ids.size()) out = ids[n];
    return 0;
  });
  return out;
}

int IsIDInRule(uint64_t h, RULE_TYPE rule, unsigned id, bool base) {
  int out = 0;
  WithDef(h, "schema rule test", [&](treestore::Store& s, Def& d) {
    auto ids = Rule(s, d, rule, !base);
    out = std::find(ids.begin(), ids.end(), id) != ids.end() ? 1 : 0;
    return 0;
  });
  return out;
}

DSACL AclTemplate(uint64_t h, unsigned n) {
  DSACL out{0xFFFFFFFF, 0, 0};
  WithDef(h, "schema template", [&](treestore::Store& s, Def& d) {
    if (!d.isClass) return 0;
    std::vector<treestore::AclTemplate> all;
    std::vector<uint32_t> seen;
    TotalTemplates(s, d.cls, &all, &seen);
    if (n < all.size()) out = DSACL{all[n].trustee, all[n].attr, all[n].privileges};
    return 0;
  });
  return out;
}

// The agent keeps no schema cache: every read goes to the store, so there
// is nothing to drop.
void FlushAll() {}
void Flush(unsigned) {}

int SchemaBeginLock() { return LockBegin(CIA_LOCK_SHARED); }
void SchemaEndLock() { LockEnd(); }

int SchemaBeginTxn() {
  if (int st = NeedWrite("schema transaction")) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  int depth = s->savepoint();
  return depth < 0 ? depth : 0;
}

int SchemaEndTxn() {
  if (int st = NeedWrite("schema transaction end")) return st;
  Guard g(agent().mu);
  if (!StoreIsOpen()) return DS_ERR_DATABASE_CLOSED;
  treestore::ReachCrashPoint("schema");  // the definition written, not yet committed
  return agent().store->releaseSavepoint();
}

void SchemaAbortTxn() {
  if (NeedWrite("schema transaction abort")) return;
  Guard g(agent().mu);
  if (StoreIsOpen()) agent().store->rollbackSavepoint();
}

// Reads an ID list ended by 0xFFFFFFFF (null: empty) with a bound.
int ReadList(const unsigned* list, std::vector<uint32_t>* out) {
  out->clear();
  if (!list) return 0;
  for (size_t i = 0; list[i] != 0xFFFFFFFFu; ++i) {
    if (i >= kMaxListItems) return DS_ERR_BAD_ARGUMENT;
    out->push_back(list[i]);
  }
  return 0;
}

// "q7r.test.crashpoint" = "class": the process ends here as a crash would,
// a class read for its rewrite and its new definition not yet written.
void ClassRewriteCrashPoint() {
  char armed[32] = {};
  if (GetParam("q7r.test.crashpoint", armed, sizeof armed) == 0 &&
      std::strcmp(armed, "class") == 0) {
    treestore::SetCrashPoint("class");
    treestore::ReachCrashPoint("class");
  }
}

// A definition the agent accepted was made or changed: its value and its
// entry take a modification stamp newer than any they held (the caller's
// stamp where it is, else a new one of the schema partition), so that the
// schema's synchronisation carries the change to every server. The creation
// stamps stay what they are.
int StampDefinition(treestore::Store& s, uint32_t id, const TIMESTAMP* ts) {
  treestore::Entries entries(s);
  treestore::Values values(s);
  treestore::EntryRecord e;
  treestore::ValueRecord v;
  if (int st = entries.get(id, &e)) return st;
  if (int st = values.firstOf(id, treestore::kAttrDefinition, &v)) return st;
  treestore::TimeStamp stamp;
  if (ts && ts->seconds) stamp = FromTs(*ts);
  if (stamp.seconds == 0 || stamp.order() <= e.mts.order() || stamp.order() <= v.mts.order())
    if (int st = s.newTimeStamp(treestore::kPartitionSchema, &stamp)) return st;
  e.mts = stamp;
  if (int st = entries.update(e)) return st;
  return values.setMts(v.id, stamp);
}

}  // namespace

const CIASchemaTable kSchemaTable = {
    Duplicate, Duplicate, Use, UseName, UseNN, Unuse, Id, NickName, Flags, Syntax, Lower, Upper,
    GetName, GetOID, WPutName, RuleBaseCount, RuleTotalCount, TemplateBaseCount,
    TemplateTotalCount, RuleID, IsIDInRule,
    []() -> int { return NotSupported("schema", 21); },
    AclTemplate, FlushAll, Flush, SchemaBeginLock, SchemaEndLock, SchemaBeginTxn, SchemaEndTxn,
    SchemaAbortTxn,
};

// ---- interface slots ----------------------------------------------------------------

template <typename F>
static int SchemaStore(const char* what, bool write, F&& f) {
  if (int st = write ? NeedWrite(what) : NeedRead(what)) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  return f(*s);
}

int CheckDefinitionInUse(unsigned id) {
  return SchemaStore("definition in use", false, [&](treestore::Store& s) {
    bool used = false;
    if (int st = treestore::Schema(s).inUse(id, &used)) return st;
    return used ? 1 : 0;
  });
}

// Mode of slot 23 that writes the value of a definition entry without one.
constexpr int kModeWriteValue = 5;

static bool HasDefinitionValue(treestore::Store& s, uint32_t id) {
  treestore::ValueRecord v;
  return treestore::Values(s).firstOf(id, treestore::kAttrDefinition, &v) == 0;
}

// The definition value of an entry that lacks it, as the entry's first
// value; the nickname goes into the entry when one is given.
static int WriteMissingValue(treestore::Store& s, const treestore::AttributeDef& d,
                             const TIMESTAMP* ts) {
  return treestore::Atomically(s, [&] {
    treestore::Entries entries(s);
    treestore::EntryRecord e;
    if (int st = entries.get(d.id, &e)) return st;
    if (e.classId != treestore::kClassAttributeDef) return int(DS_ERR_INVALID);
    if (d.nickname != treestore::kNoNickname && e.subordinateCount != uint32_t(d.nickname)) {
      e.subordinateCount = uint32_t(d.nickname);
      if (int st = entries.update(e)) return st;
    }
    treestore::ValueRecord v;
    v.entry = d.id;
    v.attr = treestore::kAttrDefinition;
    v.flags = treestore::kValuePresent;
    if (ts && ts->seconds) v.cts = v.mts = FromTs(*ts);
    v.data = treestore::EncodeAttributeDef(d);
    return treestore::Values(s).insert(&v);
  });
}

int CreateAttributeDefinition(const unsigned short* name, int mode, unsigned flags,
                              unsigned syntax, unsigned lower, unsigned upper,
                              const unsigned char* oid, int nickname, const TIMESTAMP* ts,
                              unsigned* id) {
  if (!name || !name[0] || !id) return DS_ERR_BAD_ARGUMENT;
  return SchemaStore("create attribute definition", true, [&](treestore::Store& s) {
    if (int st = TakeDefinitionWriteFailure()) return st;
    treestore::Schema schema(s);
    treestore::AttributeDef d;
    d.name = Text16(name);
    d.nickname = nickname;
    d.flags = flags;
    d.syntax = syntax;
    d.lower = lower;
    d.upper = upper;
    if (oid) std::memcpy(d.oid.data(), oid, DS_OID_SIZE);
    uint32_t existing;
    int st;
    if (mode == kModeWriteValue && schema.findByName(false, d.name, &existing) == 0 &&
        !HasDefinitionValue(s, existing)) {
      d.id = existing;
      st = WriteMissingValue(s, d, ts);
      if (st) return st;
      *id = d.id;
      return 0;
    }
    if (mode != 0 && schema.findByName(false, d.name, &existing) == 0) {
      d.id = existing;
      treestore::AttributeDef old;
      if ((st = schema.readAttribute(existing, &old))) return st;
      // A rewrite that changes nothing writes and stamps nothing.
      if (old.name == d.name &&
          treestore::EncodeAttributeDef(old) == treestore::EncodeAttributeDef(d)) {
        *id = d.id;
        return 0;
      }
      st = treestore::Atomically(s, [&] {
        int rc = schema.updateAttribute(d);
        return rc ? rc : StampDefinition(s, d.id, ts);
      });
    } else {
      st = treestore::Atomically(s, [&] {
        int rc = schema.createAttribute(&d);
        return rc ? rc : StampDefinition(s, d.id, ts);
      });
    }
    if (st) return st;
    *id = d.id;
    return 0;
  });
}

int CreateClassDefinition(const unsigned short* name, int mode, unsigned flags, unsigned** rules,
                          const DSACL* templates, const unsigned char* oid, int nickname,
                          const TIMESTAMP* ts, unsigned* id) {
  if (!name || !name[0] || !id) return DS_ERR_BAD_ARGUMENT;
  treestore::ClassDef d;
  d.name = Text16(name);
  d.nickname = nickname;
  d.flags = flags;
  if (oid) std::memcpy(d.oid.data(), oid, DS_OID_SIZE);
  for (int r = 0; rules && r < treestore::kRuleCount; ++r)
    if (int st = ReadList(rules[r], &d.rules[r])) return st;
  for (size_t i = 0; templates && templates[i].trustee != 0xFFFFFFFFu; ++i) {
    if (i >= kMaxListItems) return DS_ERR_BAD_ARGUMENT;
    d.templates.push_back({templates[i].trustee, templates[i].attrID, templates[i].privileges});
  }
  return SchemaStore("create class definition", true, [&](treestore::Store& s) {
    if (int st = TakeDefinitionWriteFailure()) return st;
    treestore::Schema schema(s);
    uint32_t existing;
    int st;
    bool gainedSuper = false;
    if (mode != 0 && schema.findByName(true, d.name, &existing) == 0) {
      d.id = existing;
      treestore::ClassDef old;
      if ((st = schema.readClass(existing, &old))) return st;
      // A rewrite that changes nothing writes and stamps nothing.
      if (old.name == d.name && treestore::EncodeClassDef(old) == treestore::EncodeClassDef(d)) {
        *id = d.id;
        return 0;
      }
      for (uint32_t super : d.rules[treestore::kRuleSuper])
        gainedSuper = gainedSuper || std::find(old.rules[treestore::kRuleSuper].begin(),
                                               old.rules[treestore::kRuleSuper].end(),
                                               super) == old.rules[treestore::kRuleSuper].end();
      ClassRewriteCrashPoint();
      st = treestore::Atomically(s, [&] {
        int rc = schema.updateClass(d);
        return rc ? rc : StampDefinition(s, d.id, ts);
      });
    } else {
      st = treestore::Atomically(s, [&] {
        int rc = schema.createClass(&d);
        return rc ? rc : StampDefinition(s, d.id, ts);
      });
    }
    if (st) return st;
    // A new superclass is one more class of every entry of the class, as
    // entries made from now on list it: the ones held here list it now.
    if (gainedSuper && (st = treestore::CompleteEntriesOfClass(s, d.id))) return st;
    *id = d.id;
    return 0;
  });
}

// A rule of a packed class definition value, checked against the value's
// size before any array is read: a damaged value is reported, never read
// past its end.
int GetClassRule(RULE_TYPE rule, const void* value, unsigned long size, unsigned* count,
                 const unsigned** ids) {
  if (!value || !count || !ids || unsigned(rule) >= CIA_RULE_COUNT) return DS_ERR_BAD_ARGUMENT;
  *count = 0;
  *ids = nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(value);
  auto word = [&](size_t i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    return w;
  };
  size_t words = size / 4;
  if (words < CDV_TEMPLATES) {
    Log("class definition value of %lu bytes is shorter than its header", size);
    return CIA_ERR_DAMAGED;
  }
  uint64_t at = CDV_TEMPLATES + 3ull * word(CDV_TEMPLATE_COUNT);
  for (unsigned r = 0; r < unsigned(rule); ++r) at += word(CDV_RULE_COUNTS + r);
  uint64_t n = word(CDV_RULE_COUNTS + unsigned(rule));
  if (at > words || n > words - at) {
    Log("class definition value of %lu bytes is too short for its counts", size);
    return CIA_ERR_DAMAGED;
  }
  *count = unsigned(n);
  *ids = reinterpret_cast<const unsigned*>(p + 4 * at);
  return 0;
}

int RemoveSchemaDefinition(unsigned id, unsigned* out, const TIMESTAMP*) {
  if (out) *out = 0;
  return SchemaStore("remove definition", true,
                     [&](treestore::Store& s) { return treestore::Schema(s).remove(id); });
}

// Nicknames live in the subordinate-count field of the definition entries.
static int EachNickname(treestore::Store& s, const std::function<void(uint32_t, int32_t)>& f) {
  treestore::Schema schema(s);
  treestore::Entries entries(s);
  for (bool isClass : {false, true}) {
    std::vector<uint32_t> ids;
    if (int st = schema.list(isClass, &ids)) return st;
    for (uint32_t id : ids) {
      treestore::EntryRecord e;
      if (entries.get(id, &e) == 0 && e.subordinateCount != 0xFFFFFFFFu)
        f(id, int32_t(e.subordinateCount));
    }
  }
  return 0;
}

int MaxNickName() {
  int best = -1;
  int st = SchemaStore("largest nickname", false, [&](treestore::Store& s) {
    return EachNickname(s, [&](uint32_t, int32_t n) { best = std::max(best, int(n)); });
  });
  return st ? st : best;
}

int NickNameCount() {
  if (auto n = CurrentTestSettings().nicknames) return *n;
  int count = 0;
  int st = SchemaStore("nickname count", false, [&](treestore::Store& s) {
    return EachNickname(s, [&](uint32_t, int32_t) { ++count; });
  });
  return st ? st : count;
}

// Attributes whose values live under a reserved ID (persistent data, root
// reference, repair status) answer that ID whatever their definition's own
// ID: the values are where every reader looks for them.
unsigned NickNameToID(int nickname) {
  if (uint32_t fixed = FixedAttributeOfNickname(nickname)) return fixed;
  uint32_t id = 0xFFFFFFFF;
  int st = SchemaStore("nickname to ID", false, [&](treestore::Store& s) {
    return treestore::Schema(s).findByNickname(nickname, &id);
  });
  return st == 0 ? id : 0xFFFFFFFF;
}

unsigned NickNameSyntax(int nickname) {
  if (FixedAttributeOfNickname(nickname)) {
    for (const BuiltInAttribute& row : BuiltInAttributes())
      if (row.nickname == nickname) return row.syntax;
    return treestore::kSynOctetString;
  }
  uint32_t syntax = 0;
  int st = SchemaStore("nickname syntax", false, [&](treestore::Store& s) {
    uint32_t id;
    if (int rc = treestore::Schema(s).findByNickname(nickname, &id)) return rc;
    return treestore::Schema(s).attributeSyntax(id, &syntax);
  });
  return st == 0 ? syntax : 0;
}

// Whether the current set opens only restricted (a test of the repair's
// restricted path): the setting "q7r.test.store.restricted" = 1.
static bool RestrictedOnly() {
  char value[8];
  return GetParam("q7r.test.store.restricted", value, sizeof value) == 0 &&
         std::strcmp(value, "1") == 0;
}

// The agent keeps no schema cache of its own; starting one is reading the
// whole schema of the current set, which finds a definition that does not
// decode before anything relies on it.
int InitSchemaCache(int restricted) {
  if (RestrictedOnly() && !restricted) return -6061;
  Guard g(agent().mu);
  if (!StoreIsOpen())
    if (int st = OpenShared()) return st;
  treestore::Store& s = *agent().store;
  treestore::Schema schema(s);
  for (bool isClass : {false, true}) {
    std::vector<uint32_t> ids;
    if (int st = schema.list(isClass, &ids)) return st;
    for (uint32_t id : ids) {
      treestore::AttributeDef a;
      treestore::ClassDef c;
      int st = isClass ? schema.readClass(id, &c) : schema.readAttribute(id, &a);
      if (st) {
        Log("schema cache: definition %x cannot be read (%d)", id, st);
        return st;
      }
    }
  }
  return 0;
}

// Definitions are read from the store on every use, so a schema change needs
// no cache refresh; the call only confirms the database is there.
int SchemaChanged() {
  CountSlotCall(60);
  if (TakeSchemaRefusal()) return CIA_ERR_INVALID_API_VERSION;
  Guard g(agent().mu);
  treestore::Store* s;
  return OpenStore(&s);
}

namespace {
std::atomic<uint32_t> schemaResets{0};
}  // namespace

// The tree root's master's server, as this store's ring of the root names
// it: its full name. DS_ERR_NO_SUCH_ENTRY when no ring of the root is held
// here or the ring names no master.
static int RootMasterName(treestore::Store& s, std::u16string* name) {
  treestore::Entries entries(s);
  treestore::EntryRecord root;
  if (entries.firstChild(s.topId(), &root) != 0 ||
      root.partition < treestore::kFirstReplicaPartition)
    return DS_ERR_NO_SUCH_ENTRY;
  std::vector<treestore::ReplicaRecord> ring;
  int st = treestore::Partitions(s).replicas(root.partition, &ring);
  if (st == treestore::kNoSuchAttribute || st == treestore::kNoSuchPartition)
    return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  for (const treestore::ReplicaRecord& r : ring)
    if (r.type == treestore::kReplicaMaster) return entries.distinguishedName(r.server, name);
  return DS_ERR_NO_SUCH_ENTRY;
}

// The local schema is replaced by the tree root's master's copy: each
// definition the master holds, with its stamps, wins over this server's
// whatever their stamps (a change made here alone is given up); what only
// this server holds stays. The copy is taken at once, inside the caller's
// transaction, so that an abort undoes it with the rest.
int ResetLocalSchema(unsigned serverID, int a) {
  if (a != 0) return DS_ERR_BAD_ARGUMENT;
  uint32_t self = 0;
  int32_t local = TreeServerGetLocal();
  if (local < 0 || TreeServerGetEntryID(local, &self) != 0) return DS_ERR_INVALID;
  if (serverID != self) return DS_ERR_BAD_ARGUMENT;
  if (int st = NeedWrite("schema reset")) return st;
  std::u16string masterName;
  {
    Guard g(agent().mu);
    treestore::Store* s;
    if (int st = OpenStore(&s)) return st;
    if (int st = RootMasterName(*s, &masterName)) return st;
  }
  std::string utf8;
  int32_t master = -1;
  if (treestore::Utf16ToUtf8(masterName, &utf8) != 0 || TreeServerFind(utf8.c_str(), &master) != 0)
    return TREE_ERR_UNREACHABLE;
  if (master == local) return TREE_ERR_IS_MASTER;
  // The agent's lock stays held (the caller's): the copy takes the
  // servers' own locks after it, as every write of the local server does.
  int st = TreeNetworkTakeSchema(master, local);
  if (st == 0) schemaResets.fetch_add(1);
  Log("schema of server entry %u reset from the tree root's master (%d)", serverID, st);
  return st;
}

}  // namespace treeagent

extern "C" uint32_t TreeAgentSchemaResets(void) { return treeagent::schemaResets.load(); }
