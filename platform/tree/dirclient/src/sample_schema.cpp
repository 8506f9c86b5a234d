#include "sample_schema.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "tree/codes.h"
#include "tree/oid.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/types.h"

namespace {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kNoNickname;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::kRuleContainment;
using treestore::kRuleMandatory;
using treestore::kRuleOptional;
using treestore::kSfAuxiliary;
using treestore::kSfClass;
using treestore::kSfContainer;
using treestore::kSfEffective;
using treestore::kSfSingleValued;
using treestore::kSfSized;
using treestore::kSfString;
using treestore::kSynCEString;
using treestore::kSynCIString;
using treestore::kSynDistName;
using treestore::kSynInteger;
using treestore::kSynOctetString;
using treestore::Schema;
using treestore::Store;

// Flag bits of the old level that the store has no names for.
constexpr uint32_t kSfHidden = 0x400;
constexpr uint32_t kSfPublicRead = 0x1000;

class Writer {
 public:
  explicit Writer(Store& s) : store_(s), schema_(s) {}

  int find(bool isClass, const char16_t* name, uint32_t* id) {
    return schema_.findByName(isClass, name, id);
  }
  int attribute(const char16_t* name, uint32_t flags, uint32_t syntax, const char* oid = nullptr,
                uint32_t lower = 0, uint32_t upper = 0, uint32_t* out = nullptr) {
    AttributeDef d;
    d.name = name;
    d.flags = flags;
    d.syntax = syntax;
    d.lower = lower;
    d.upper = upper;
    if (oid && DSEncodeASN1oid(oid, d.oid.data())) return DS_ERR_INVALID;
    // A definition the set already has (a built-in one) is written over in
    // the fixture's form, keeping its identity and nickname.
    AttributeDef had;
    if (int st = schema_.findByName(false, name, &had.id); st != kNoSuchEntry) {
      if (st || (st = schema_.readAttribute(had.id, &had))) return st;
      d.id = had.id;
      d.nickname = had.nickname;
      if ((st = schema_.updateAttribute(d))) return st;
      if (out) *out = d.id;
      return kOk;
    }
    if (int st = schema_.createAttribute(&d)) return st;
    if (out) *out = d.id;
    return kOk;
  }
  // A class whose rules name definitions by name (classes for the first
  // two rules, attributes for the others).
  int klass(const char16_t* name, uint32_t flags, int32_t nickname, const char* oid,
            std::initializer_list<std::initializer_list<const char16_t*>> rules,
            uint32_t* out = nullptr) {
    ClassDef d;
    d.name = name;
    d.flags = flags;
    d.nickname = nickname;
    if (oid && DSEncodeASN1oid(oid, d.oid.data())) return DS_ERR_INVALID;
    int rule = 0;
    for (const auto& names : rules) {
      for (const char16_t* n : names) {
        uint32_t id;
        if (int st = find(rule <= kRuleContainment, n, &id)) return st;
        d.rules[rule].push_back(id);
      }
      ++rule;
    }
    ClassDef had;
    if (int st = schema_.findByName(true, name, &had.id); st != kNoSuchEntry) {
      if (st || (st = schema_.readClass(had.id, &had))) return st;
      d.id = had.id;
      if (d.nickname == kNoNickname) d.nickname = had.nickname;
      if ((st = schema_.updateClass(d))) return st;
      if (out) *out = d.id;
      return kOk;
    }
    if (int st = schema_.createClass(&d)) return st;
    if (out) *out = d.id;
    return kOk;
  }
  // Adds `member` to a rule of a class that exists.
  int addToRule(const char16_t* cls, int rule, const char16_t* member) {
    uint32_t id, m;
    ClassDef d;
    if (int st = find(true, cls, &id)) return st;
    if (int st = find(rule <= kRuleContainment, member, &m)) return st;
    if (int st = schema_.readClass(id, &d)) return st;
    d.rules[rule].push_back(m);
    return schema_.updateClass(d);
  }
  // The store keeps a definition's nickname in its entry's subordinate
  // count; an existing definition gets one there.
  int nickname(bool isClass, const char16_t* name, uint32_t nick) {
    uint32_t id;
    if (int st = find(isClass, name, &id)) return st;
    EntryRecord e;
    if (int st = Entries(store_).get(id, &e)) return st;
    e.subordinateCount = nick;
    return Entries(store_).update(e);
  }
  Schema& schema() { return schema_; }

 private:
  Store& store_;
  Schema schema_;
};

// The definitions the global update's tables name, as an older agent left
// them: flags, syntaxes, limits and identifiers of old, some missing.
int OldLevel(Store& s) {
  Writer w(s);
  int st;
  if ((st = w.nickname(true, u"Top", 143)) || (st = w.nickname(true, u"Organization", 131)) ||
      (st = w.attribute(u"userCertificate", 0, kSynOctetString)) ||
      (st = w.attribute(u"cACertificate", kSfPublicRead, kSynOctetString)) ||
      (st = w.attribute(u"NSCP:mgrpRFC822mailmember", 0, kSynCEString)) ||
      (st = w.attribute(u"houseIdentifier", 0, kSynCIString)) ||
      (st = w.attribute(u"LDAP Group", 0, kSynDistName, "1.2.3.4")) ||
      (st = w.attribute(u"modifiersName", kSfSingleValued, kSynCEString)) ||
      (st = w.attribute(u"Database Volume Name", 0, kSynCIString)))
    return st;
  // The obituary was hidden.
  uint32_t id;
  AttributeDef obituary;
  if ((st = w.find(false, u"Obituary", &id)) || (st = w.schema().readAttribute(id, &obituary)))
    return st;
  obituary.flags = kSfHidden;
  if ((st = w.schema().updateAttribute(obituary))) return st;
  // The domain class was a bare container.
  if ((st = w.find(true, u"Domain", &id)) || (st = w.schema().remove(id))) return st;
  if ((st = w.klass(u"axdLoginProperties", kSfClass | kSfAuxiliary, kNoNickname, nullptr, {})) ||
      (st = w.klass(u"domain", kSfContainer, kNoNickname, nullptr, {{u"Top"}})) ||
      (st = w.klass(u"Country", kSfContainer, 125, nullptr, {{u"Top"}, {u"Organization"}})))
    return st;
  if ((st = w.klass(u"QELP Manager", 0, kNoNickname, nullptr,
                    {{u"Top"}, {}, {}, {u"Database Volume Name"}})))
    return st;
  return w.klass(u"LDAP Server", 0, kNoNickname, "1.2.3.5", {{u"Top"}});
}

// A container the containment check knows by its nickname (Division), a
// user container it does not know (Region, without a nickname: the
// built-in nicknames all have their own classes), and classes that hold
// them.
int Containment(Store& s) {
  Writer w(s);
  const uint32_t container = kSfContainer | kSfEffective;
  int st;
  // Division stands in for the built-in class of its nickname, which gives
  // the nickname up.
  if ((st = w.nickname(true, u"Organizational Unit", uint32_t(kNoNickname)))) return st;
  if ((st = w.klass(u"Region", container, kNoNickname, "1.3.6.1.4.1.57005.2.1",
                    {{u"Top"}, {u"Organization"}, {u"CN"}, {u"CN"}})) ||
      (st = w.klass(u"Division", container, 134, "1.3.6.1.4.1.57005.2.2",
                    {{u"Top"}, {u"Region", u"Domain"}, {u"CN"}, {u"CN"}})) ||
      (st = w.klass(u"Leaf", kSfEffective, kNoNickname, "1.3.6.1.4.1.57005.2.3",
                    {{u"Top"}, {u"Division"}, {u"CN"}, {u"CN"}})) ||
      (st = w.klass(u"Mixin", kSfAuxiliary, kNoNickname, "1.3.6.1.4.1.57005.2.4",
                    {{u"Top"}, {u"Division"}})) ||
      (st = w.klass(u"Loner", kSfEffective, kNoNickname, "1.3.6.1.4.1.57005.2.5",
                    {{u"Top"}, {}, {u"CN"}, {u"CN"}})))
    return st;
  return w.addToRule(u"Loner", kRuleContainment, u"Loner");
}

// What the source tree holds beyond the local one.
int Import(Store& s) {
  Writer w(s);
  int st;
  if ((st = w.attribute(u"importNote", kSfString | kSfSized, kSynCIString, "1.3.6.1.4.1.57005.1.1",
                        5, 30)) ||
      (st = w.attribute(u"importCount", kSfSingleValued, kSynInteger, "1.3.6.1.4.1.57005.1.2")))
    return st;
  return w.klass(u"importItem", kSfEffective, kNoNickname, "1.3.6.1.4.1.57005.1.3",
                 {{u"Top"}, {u"Organization"}, {u"CN"}, {u"CN"}, {u"importNote"}});
}

}  // namespace

int PlantClusterSchema(Store& s) {
  Writer w(s);
  int st;
  if ((st = w.attribute(u"QRV:Volume", kSfString | kSfSingleValued, kSynCIString,
                        "1.3.6.1.4.1.57005.3.1")) ||
      (st = w.attribute(u"QRV:Volumes", kSfString, kSynCIString, "1.3.6.1.4.1.57005.3.2")))
    return st;
  // A class as the agent makes one: marked a class, so that a schema read
  // from another tree, which always carries the mark, finds it the same.
  return w.klass(kClusterServerClass, kSfClass | kSfEffective, kNoNickname,
                 "1.3.6.1.4.1.57005.3.3",
                 {{u"YCP Server"}, {u"Organization", u"Organizational Unit"}, {u"CN"}, {u"CN"},
                  {u"QRV:Volume", u"QRV:Volumes"}});
}

int PlantPrintManagerClass(Store& s) {
  Schema schema(s);
  uint32_t volume = 0;
  ClassDef manager;
  int st;
  if ((st = schema.findByName(false, u"Database Volume Name", &volume)) ||
      (st = schema.findByName(true, u"QELP Manager", &manager.id)) ||
      (st = schema.readClass(manager.id, &manager)))
    return st;
  std::vector<uint32_t>& mandatory = manager.rules[kRuleMandatory];
  auto at = std::find(mandatory.begin(), mandatory.end(), volume);
  if (at == mandatory.end()) return kOk;
  mandatory.erase(at);
  manager.rules[kRuleOptional].push_back(volume);
  return schema.updateClass(manager);
}

int PlantGraftSchema(Store& s) {
  return Writer(s).addToRule(u"Organization", kRuleContainment, u"Domain");
}

int PlantSecuritySchema(Store& s) {
  return Writer(s).klass(u"VKT:Security", kSfClass | kSfContainer | kSfEffective, kNoNickname,
                         "1.3.6.1.4.1.57005.3.4", {{u"Top"}, {u"Tree Root"}, {u"CN"}, {u"CN"}});
}

int PlantSampleSchema(uint32_t fixture, Store& a, Store& e) {
  switch (fixture) {
    case TREE_SAMPLE_SCHEMA_PLAIN:
      return kOk;
    case TREE_SAMPLE_SCHEMA_OLD_LEVEL:
      return OldLevel(a);
    case TREE_SAMPLE_SCHEMA_CONTAINMENT:
      return Containment(a);
    case TREE_SAMPLE_SCHEMA_IMPORT:
      return Import(e);
    default:
      return DS_ERR_BAD_ARGUMENT;
  }
}
