// Relative names against the schema (naming.h) and the interface slots
// built on them: 3 (add an entry's naming values), 12 (build or check a
// relative name for a class) and 13 (containment).
#include "naming.h"

#include <algorithm>

#include "agent_internal.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/values.h"
#include "value_syntax.h"

namespace treeagent {

namespace {

constexpr int kIllegalContainment = -611;
constexpr int kSyntaxInvalidInName = -623;
constexpr int kBadNamingAttributes = -646;
constexpr int32_t kUnknownClassNickname = 144;
using treestore::kValueNaming;

int ClassStatus(int st) { return st == treestore::kNoSuchEntry ? int(treestore::kNoSuchClass) : st; }

}  // namespace

std::u16string EscapeNameValue(std::u16string_view value) {
  std::u16string out;
  for (char16_t c : value) {
    if (c == u'.' || c == u'=' || c == u'+' || c == u'\\') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

int ReadClassRules(treestore::Store& store, uint32_t classId, ClassRules* out) {
  *out = ClassRules();
  treestore::Schema schema(store);
  bool isClass = false;
  if (int st = schema.kindOf(classId, &isClass)) return ClassStatus(st);
  if (!isClass) return treestore::kNoSuchClass;
  std::vector<uint32_t> pending{classId};
  while (!pending.empty()) {
    uint32_t id = pending.front();
    pending.erase(pending.begin());
    if (!out->lineage.insert(id).second) continue;  // a superclass loop ends here
    treestore::ClassDef def;
    if (int st = schema.readClass(id, &def)) return ClassStatus(st);
    if (id == classId && def.nickname == kUnknownClassNickname) out->anyNaming = true;
    for (uint32_t a : def.rules[treestore::kRuleNaming])
      if (std::find(out->naming.begin(), out->naming.end(), a) == out->naming.end())
        out->naming.push_back(a);
    for (uint32_t c : def.rules[treestore::kRuleContainment]) out->containment.insert(c);
    for (uint32_t s : def.rules[treestore::kRuleSuper]) pending.push_back(s);
  }
  return 0;
}

int AdmitsNaming(treestore::Store& store, const ClassRules& rules, uint32_t attr) {
  if (std::find(rules.naming.begin(), rules.naming.end(), attr) != rules.naming.end()) return 0;
  if (!rules.anyNaming) return kBadNamingAttributes;
  uint32_t syntax;
  if (int st = treestore::Schema(store).attributeSyntax(attr, &syntax)) return st;
  return SyntaxCanName(syntax) ? 0 : kBadNamingAttributes;
}

namespace {

// One naming value as the entry will hold it.
struct NamingValue {
  uint32_t attr = 0;
  std::vector<uint8_t> data;
};

// Maps the parts of a relative name to the class's naming attributes: a
// typed part by its type, a bare part to the class's first naming
// attribute. Every attribute must be one the class admits, of a syntax that
// can name, and no (attribute, value) may come twice.
int NamingValues(treestore::Store& store, uint32_t classId, const std::vector<NamePart>& parts,
                 std::vector<NamingValue>* out) {
  ClassRules rules;
  if (int st = ReadClassRules(store, classId, &rules)) return st;
  treestore::Schema schema(store);
  out->clear();
  for (const NamePart& p : parts) {
    NamingValue v;
    if (p.typed) {
      int st = schema.findByName(false, p.type, &v.attr);
      if (st == treestore::kNoSuchEntry) return kBadNamingAttributes;
      if (st) return st;
    } else {
      if (rules.naming.empty()) return kBadNamingAttributes;
      v.attr = rules.naming.front();
    }
    if (int st = AdmitsNaming(store, rules, v.attr)) return st;
    uint32_t syntax;
    if (int st = schema.attributeSyntax(v.attr, &syntax)) return st;
    if (!SyntaxCanName(syntax)) return kSyntaxInvalidInName;
    v.data = treestore::EncodeString(p.value);
    for (const NamingValue& o : *out)
      if (o.attr == v.attr && o.data == v.data) return kBadNamingAttributes;
    out->push_back(std::move(v));
  }
  return 0;
}

}  // namespace

// Slot 3: the entry gets a naming value for each part of its relative name;
// a value it already holds is marked as naming, a missing one is added. All
// parts are checked before anything is written, and the writes are one
// savepoint, so a refusal leaves the store as it was.
int AddNamingValues(unsigned entry, unsigned classId, const unsigned short* rdn) {
  if (!rdn) return DS_ERR_BAD_ARGUMENT;
  std::vector<NamePart> parts;
  if (int st = SplitRelativeName(Text16(rdn), &parts)) return st;
  return WithStore("add naming values", true, [&](treestore::Store& s) {
    treestore::EntryRecord e;
    if (int st = treestore::Entries(s).get(entry, &e)) return st;
    std::vector<NamingValue> wanted;
    if (int st = NamingValues(s, classId, parts, &wanted)) return st;
    int depth = s.savepoint();
    if (depth < 0) return depth;
    treestore::Values values(s);
    int st = 0;
    for (const NamingValue& w : wanted) {
      treestore::ValueRecord v;
      st = values.findByData(entry, w.attr, w.data.data(), w.data.size(), &v);
      if (st == 0) {
        st = values.setFlags(v.id, v.flags | kValueNaming | treestore::kValuePresent);
      } else if (st == treestore::kNoSuchValue || st == treestore::kNoSuchAttribute) {
        v = treestore::ValueRecord();
        v.entry = entry;
        v.attr = w.attr;
        v.flags = kValueNaming | treestore::kValuePresent;
        v.data = w.data;
        st = values.insert(&v);
      }
      if (st) break;
    }
    if (st) {
      s.rollbackSavepoint();
      return st;
    }
    return s.releaseSavepoint();
  });
}

// Slot 12. With `rdn`: the relative name an object of the class gets for
// `text` (a bare value, or parts whose values are taken, each typed with
// the class's naming attribute it names or, bare, with the next of the
// class's naming attributes), written into CIA_RDN_UNITS units. Without:
// 0 when `text`, a naming text "Name=value+...", names an object of the
// class correctly, else a non-zero code.
int CheckNamingText(const unsigned short* text, unsigned classId, unsigned short* rdn) {
  if (!text) return DS_ERR_BAD_ARGUMENT;
  std::vector<NamePart> parts;
  if (int st = SplitRelativeName(Text16(text), &parts)) return st;
  return WithStore("naming text", false, [&](treestore::Store& s) {
    if (!rdn) {
      for (const NamePart& p : parts)
        if (!p.typed) return kBadNamingAttributes;
      std::vector<NamingValue> values;
      return NamingValues(s, classId, parts, &values);
    }
    ClassRules rules;
    if (int st = ReadClassRules(s, classId, &rules)) return st;
    treestore::Schema schema(s);
    std::u16string out;
    size_t nextBare = 0;
    for (const NamePart& p : parts) {
      uint32_t attr;
      if (p.typed) {
        int st = schema.findByName(false, p.type, &attr);
        if (st == treestore::kNoSuchEntry) return kBadNamingAttributes;
        if (st) return st;
        if ((st = AdmitsNaming(s, rules, attr))) return st;
      } else {
        if (nextBare >= rules.naming.size()) return kBadNamingAttributes;
        attr = rules.naming[nextBare++];
      }
      treestore::AttributeDef def;
      if (int st = schema.readAttribute(attr, &def)) return st;
      if (!SyntaxCanName(def.syntax)) return kSyntaxInvalidInName;
      if (!out.empty()) out.push_back(u'+');
      out += EscapeNameValue(def.name);
      out.push_back(u'=');
      out += EscapeNameValue(p.value);
    }
    return CopyOut16(out, rdn, CIA_RDN_UNITS);
  });
}

// Slot 13: 0 when an object of `classId` may be contained by one of
// `parentClassId` (the parent's class or one of its superclasses is in the
// containment rule of the class or of one of its superclasses).
int CheckContainment(unsigned classId, unsigned parentClassId) {
  return WithStore("containment check", false, [&](treestore::Store& s) {
    ClassRules child, parent;
    if (int st = ReadClassRules(s, classId, &child)) return st;
    if (int st = ReadClassRules(s, parentClassId, &parent)) return st;
    for (uint32_t c : parent.lineage)
      if (child.containment.count(c)) return 0;
    return kIllegalContainment;
  });
}

}  // namespace treeagent
