/*
 * Fills a store with a base schema and a sample tree. The tables list attributes and classes by
 * name, and SeedSchema turns them into definitions, attributes first because class rules refer to
 * them by id. SeedSampleTree then makes the partition, tree root, organisation and server, and
 * leaves users, group and roles to SeedOrganisationPeople. Both build through a Seeder, which
 * looks up classes and attributes by name, so the schema must be in place before it is used.
 * Entries are completed only after their values are written, and the commit comes last.
 */
#include "treestore/seed.h"

#include <initializer_list>

#include "db.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace treestore {

namespace {

// The flags do double duty: kSfSized also makes SeedSchema give the attribute an upper bound of
// 64.
struct AttrRow {
  const char16_t* name;
  uint32_t syntax;
  uint32_t flags;
  int32_t nickname;
};

// Nicknames are those the repair tools know; the others have none.
const AttrRow kAttributes[] = {
    {u"CN", kSynCIString, kSfString | kSfSized, kNoNickname},
    {u"O", kSynCIString, kSfString | kSfSized, kNoNickname},
    {u"OU", kSynCIString, kSfString | kSfSized, kNoNickname},
    {u"T", kSynCIString, kSfString | kSfSized | kSfSingleValued, kNoNickname},
    {u"Description", kSynCIString, kSfString, kNoNickname},
    {u"Object Class", kSynClassName, kSfNonRemovable, 64},
    {u"Network Address", kSynNetAddress, 0, 61},
    {u"Replica", kSynReplicaPointer, kSfNonRemovable, 94},
    {u"Synchronized Up To", kSynTimeStamp, kSfNonRemovable, 39},
    {u"Partition Status", kSynOctetString, 0, kNoNickname},
    {u"Status", kSynInteger, kSfSingleValued, 104},
    {u"Public Key", kSynOctetString, kSfSingleValued, 90},
    {u"ACL", kSynObjectACL, 0, 8},
    {u"Inherited ACL", kSynObjectACL, 0, 36},
    {u"Obituary", kSynOctetString, kSfNonRemovable, 147},
    {u"Private Key", kSynOctetString, kSfSingleValued, 88},
    {u"DS Revision", kSynInteger, kSfSingleValued, 176},
    {u"Reference", kSynDistName, kSfNonRemovable, 148},
    {u"Member", kSynDistName, 0, kNoNickname},
    {u"Group Membership", kSynDistName, 0, kNoNickname},
    {u"rbsAssignedRoles", kSynTypedName, 0, kNoNickname},
    {u"rbsAssignedRoles2", kSynTypedName, 0, kNoNickname},
    {u"rbsContent", kSynTypedName, 0, kNoNickname},
    {u"rbsMember", kSynTypedName, 0, kNoNickname},
    {u"rbsTrusteeOf", kSynTypedName, 0, kNoNickname},
    {u"tulvaneConfig", kSynOctetString, kSfSingleValued, kNoNickname},
    {u"DC", kSynCIString, kSfString | kSfSized | kSfSingleValued, kNoNickname},
    {kPasswordHashAttribute, kSynOctetString, kSfSingleValued, kNoNickname},
    {kTreeIdAttribute, kSynOctetString, kSfSingleValued, kNoNickname},
    {kTreeSecretAttribute, kSynOctetString, kSfSingleValued, kNoNickname},
};

struct ClassRow {
  const char16_t* name;
  uint32_t flags;
  int32_t nickname;
  // Names, not ids: the first two lists name classes, the other three attributes. SeedSchema pairs
  // them with the rule indexes in this order.
  std::initializer_list<const char16_t*> super, containment, naming, mandatory, optional;
};

// The order of rows matters. A class may name only classes above it, or itself, since each name is
// looked up as its row is created: "Organization" needs "Top" and "Tree Root" to exist already.
const ClassRow kClasses[] = {
    {u"Top", kSfNonRemovable, 143, {}, {}, {}, {u"Object Class"},
     {u"Description", u"Reference", u"ACL", u"Inherited ACL"}},
    {u"Unknown", kSfNonRemovable | kSfEffective, 144, {u"Top"}, {}, {}, {}, {}},
    {u"Partition", kSfNonRemovable, 135, {u"Top"}, {}, {}, {u"Replica"},
     {u"Synchronized Up To", u"Partition Status"}},
    {u"Tree Root", kSfContainer | kSfEffective, kNoNickname, {u"Top"}, {}, {u"T"}, {u"T"},
     {kTreeIdAttribute, kTreeSecretAttribute}},
    {u"Organization", kSfContainer | kSfEffective, kNoNickname, {u"Top"}, {u"Tree Root"}, {u"O"},
     {u"O"}, {u"rbsAssignedRoles", u"rbsAssignedRoles2"}},
    {u"Organizational Unit", kSfContainer | kSfEffective, kNoNickname, {u"Top"},
     {u"Organization", u"Organizational Unit"}, {u"OU"}, {u"OU"},
     {u"rbsAssignedRoles", u"rbsAssignedRoles2"}},
    {u"User", kSfEffective, kNoNickname, {u"Top"}, {u"Organization", u"Organizational Unit"},
     {u"CN"}, {u"CN"},
     {u"Group Membership", kPasswordHashAttribute, u"rbsAssignedRoles", u"rbsAssignedRoles2"}},
    {u"Group", kSfEffective, kNoNickname, {u"Top"}, {u"Organization", u"Organizational Unit"},
     {u"CN"}, {u"CN"}, {u"Member", u"rbsAssignedRoles", u"rbsAssignedRoles2"}},
    {u"YCP Server", kSfEffective, 130, {u"Top"}, {u"Organization", u"Organizational Unit"},
     {u"CN"}, {u"CN"}, {u"Network Address", u"Status", u"DS Revision", u"Public Key", u"Private Key",
      u"tulvaneConfig"}},
    // A grafted or joined tree's top may be a domain component.
    {u"Domain", kSfContainer | kSfEffective, 200, {u"Top"},
     {u"Organization", u"Organizational Unit"}, {u"DC"}, {u"DC"}, {}},
    {u"rbsCollection", kSfContainer | kSfEffective, kNoNickname, {u"Top"},
     {u"Organization", u"Organizational Unit"}, {u"CN"}, {u"CN"}, {}},
    {u"rbsTask", kSfEffective, kNoNickname, {u"Top"}, {u"rbsCollection"}, {u"CN"}, {u"CN"}, {}},
    {u"rbsRole", kSfEffective, kNoNickname, {u"Top"}, {u"rbsCollection"}, {u"CN"}, {u"CN"},
     {u"rbsContent", u"rbsMember", u"rbsTrusteeOf"}},
};

// Tasks the operator role grants.
const char16_t* const kOperatorTasks[] = {u"Sync Repair", u"Backup Configuration"};

// Replaces the general kNoSuchEntry with an error that tells whether a class or an attribute was
// missing; other results pass unchanged.
int Id(Schema& schema, bool isClass, const char16_t* name, uint32_t* id) {
  int st = schema.findByName(isClass, name, id);
  return st == kNoSuchEntry ? (isClass ? kNoSuchClass : kNoSuchAttribute) : st;
}

// Used in three steps: add the entries, give them values, then call complete once. It opens no
// write scope of its own, so the functions that build a tree hold one around it.
class Seeder {
 public:
  explicit Seeder(Store& s) : store_(s), schema_(s), entries_(s), values_(s) {}

  int add(uint32_t parent, const char16_t* cls, std::u16string rdn, uint32_t* id,
          uint32_t partition = 0, uint32_t flags = kEntryPresent) {
    EntryRecord e;
    if (int st = Id(schema_, true, cls, &e.classId)) return st;
    e.rdn = std::move(rdn);
    e.partition = partition;
    e.flags = flags;
    if (int st = entries_.insertChild(parent, &e)) return st;
    *id = e.id;
    // Remembered for complete, which goes through the entries in the order they were added,
    // parents before the children made below them.
    added_.push_back(e.id);
    return kOk;
  }

  // The entries made whole (entry_rules.h) once their values are in: their
  // naming and "Object Class" values come from there.
  int complete() {
    for (uint32_t id : added_)
      if (int st = CompleteEntry(store_, id)) return st;
    return kOk;
  }

  // The entry need not come from this Seeder; AddTreeRootRights uses a temporary one just for the
  // lookup of the attribute name.
  int value(uint32_t entry, const char16_t* attr, std::vector<uint8_t> data) {
    ValueRecord v;
    v.entry = entry;
    if (int st = Id(schema_, false, attr, &v.attr)) return st;
    v.data = std::move(data);
    return values_.insert(&v);
  }

 private:
  Store& store_;
  Schema schema_;
  Entries entries_;
  Values values_;
  std::vector<uint32_t> added_;
};

}  // namespace

// Can be run again on a store that has some or all of the schema: a name already there is skipped,
// and its definition is left as it is even if the table differs.
int SeedSchema(Store& store) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  Schema schema(store);
  for (const AttrRow& r : kAttributes) {
    uint32_t id;
    int st = schema.findByName(false, r.name, &id);
    if (st == kOk) continue;
    if (st != kNoSuchEntry) return st;
    AttributeDef d;
    d.name = r.name;
    d.syntax = r.syntax;
    d.flags = r.flags;
    d.nickname = r.nickname;
    d.upper = (r.flags & kSfSized) ? 64 : 0;
    if ((st = schema.createAttribute(&d))) return st;
  }
  for (const ClassRow& r : kClasses) {
    uint32_t id;
    int st = schema.findByName(true, r.name, &id);
    if (st == kOk) continue;
    if (st != kNoSuchEntry) return st;
    ClassDef d;
    d.name = r.name;
    d.flags = r.flags | kSfClass;
    d.nickname = r.nickname;
    // Must follow the numbering of the rule constants, because the index k picks both the source
    // list and the target rule.
    const std::initializer_list<const char16_t*>* lists[kRuleCount] = {
        &r.super, &r.containment, &r.naming, &r.mandatory, &r.optional};
    int selfRule = -1;  // a class that may contain itself names itself in a rule
    for (int k = 0; k < kRuleCount; ++k) {
      bool classes = k == kRuleSuper || k == kRuleContainment;
      for (const char16_t* n : *lists[k]) {
        if (classes && std::u16string_view(n) == r.name) {
          // The class has no id yet, so the reference waits until createClass has given one.
          // "Organizational Unit", which may contain itself, is first created with only
          // "Organization" in its containment rule. One variable is enough while a row names
          // itself in a single rule.
          selfRule = k;
          continue;
        }
        uint32_t ref;
        if ((st = Id(schema, classes, n, &ref))) return st;
        d.rules[size_t(k)].push_back(ref);
      }
    }
    if ((st = schema.createClass(&d))) return st;
    if (selfRule >= 0) {
      // Adds the id that createClass has just set in d and writes the definition a second time.
      // For "Organizational Unit" the containment rule now holds "Organization" and then the class
      // itself.
      d.rules[size_t(selfRule)].push_back(d.id);
      if ((st = schema.updateClass(d))) return st;
    }
  }
  return w.commit();
}

// Adds an administrator, a user, a group and the role objects below an existing organisation. The
// store must already have the schema, and out must point to a result, since it is read as well as
// written.
int SeedOrganisationPeople(Store& store, uint32_t organisation, const SeedOptions& o,
                           SeedResult* out) {
  if (o.adminPassword.empty() || o.adminName.empty() || o.userName.empty() ||
      o.groupName.empty())
    return kInvalidParameter;
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  // Starts from the caller's result, so fields it has already filled, such as the partition and
  // server, survive. The copy goes back only after the commit, which leaves *out unchanged on any
  // failure.
  SeedResult r = *out;
  r.organisation = organisation;
  // Separate from the caller's Seeder: the complete call below covers only the entries added in
  // this function.
  Seeder s(store);
  int st;
  if ((st = s.add(r.organisation, u"User", u"CN=" + o.adminName, &r.admin))) return st;
  // The administrator manages the organisation, as the class's template
  // gives the creator of one.
  if ((st = s.value(r.organisation, u"ACL",
                    EncodeAcl(r.admin, kEntryRightsId, kSupervisorEntryRight))))
    return st;
  if ((st = s.add(r.organisation, u"User", u"CN=" + o.userName, &r.user))) return st;
  if ((st = s.add(r.organisation, u"Group", u"CN=" + o.groupName, &r.group))) return st;
  // Membership is stored from both sides, as the user's id on the group and the group's id on the
  // user. A change to one has to be matched on the other.
  if ((st = s.value(r.group, u"Member", EncodeU32(r.user)))) return st;
  if ((st = s.value(r.user, u"Group Membership", EncodeU32(r.group)))) return st;

  if ((st = s.add(r.organisation, u"rbsCollection", u"CN=Tulvane Roles", &r.taskCollection)))
    return st;
  // Names are kept beside the ids because the operator role picks its tasks by name in the loop
  // below.
  std::vector<std::pair<std::u16string, uint32_t>> tasks;
  for (const char16_t* t : kRoleTasks) {
    uint32_t id;
    if ((st = s.add(r.taskCollection, u"rbsTask", std::u16string(u"CN=") + t, &id))) return st;
    tasks.emplace_back(t, id);
  }
  if ((st = s.add(r.taskCollection, u"rbsRole", u"CN=Tulvane Administrator", &r.adminRole)))
    return st;
  if ((st = s.add(r.taskCollection, u"rbsRole", u"CN=Tulvane Operator", &r.operatorRole)))
    return st;
  for (const auto& [name, id] : tasks) {
    // The administrator role gets every task, the operator role only those whose names are also in
    // kOperatorTasks.
    if ((st = s.value(r.adminRole, u"rbsContent", EncodeTypedName(0, 0, id)))) return st;
    for (const char16_t* op : kOperatorTasks)
      if (name == op && (st = s.value(r.operatorRole, u"rbsContent", EncodeTypedName(0, 0, id))))
        return st;
  }
  // Member and scope pair through the second number; bit 0x1 of the scope's
  // first number makes it cover the objects below the organisation.
  struct Grant {
    // The operator role goes to the group, not to the user, who is connected with it through
    // membership alone. In both rows the holder, which gets the link back to the role, is also the
    // member.
    uint32_t role, member, holder;
  } grants[] = {{r.adminRole, r.admin, r.admin}, {r.operatorRole, r.group, r.group}};
  for (const Grant& g : grants) {
    // For the operator role this writes (0, 1, group) as member and (1, 1, organisation) as scope
    // on the role, then (0, 0, role) on the group. The second number is 1 in member and scope,
    // which is what pairs them.
    if ((st = s.value(g.role, u"rbsMember", EncodeTypedName(0, 1, g.member)))) return st;
    if ((st = s.value(g.role, u"rbsTrusteeOf", EncodeTypedName(1, 1, r.organisation)))) return st;
    if ((st = s.value(g.holder, u"rbsAssignedRoles2", EncodeTypedName(0, 0, g.role)))) return st;
  }

  Users users(store);
  if ((st = users.setPassword(r.admin, o.adminPassword, o.passwordIterations))) return st;
  // The user's password is optional, unlike the administrator's: when it is empty, none is set and
  // the entry is still made.
  if (!o.userPassword.empty() &&
      (st = users.setPassword(r.user, o.userPassword, o.passwordIterations)))
    return st;
  if ((st = s.complete()) || (st = w.commit())) return st;
  *out = r;
  return kOk;
}

// The tree root is trustee of its own ACL value here, with the browse right on entries. It needs
// the "ACL" attribute in the schema but adds no entry, so there is nothing to complete.
int AddTreeRootRights(Store& store, uint32_t treeRoot) {
  return Seeder(store).value(treeRoot, u"ACL",
                             EncodeAcl(treeRoot, kEntryRightsId, kBrowseEntryRight));
}

// Makes a whole new tree. The names and the administrator's password are checked before anything
// is written; only the user's password may be empty.
int SeedSampleTree(Store& store, const SeedOptions& o, SeedResult* result) {
  if (o.adminPassword.empty() || o.treeName.empty() || o.organisation.empty() ||
      o.serverName.empty() || o.adminName.empty() || o.userName.empty() || o.groupName.empty())
    return kInvalidParameter;
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  // Comes first because each later add or value call finds its class or attribute by name.
  if (int st = SeedSchema(store)) return st;

  Entries entries(store);
  EntryRecord existing;
  // A tree of the same name below the top ends the call with kEntryExists; it is not extended or
  // replaced.
  int st = entries.findChild(store.topId(), u"T=" + o.treeName, &existing);
  if (st == kOk) return kEntryExists;
  if (st != kNoSuchEntry) return st;

  SeedResult r;
  PartitionRecord p;  // master replica, state on
  // Partition and root refer to each other. The partition is inserted without a root to get its
  // id, the root entry is added with that id, and the update below then records the root in the
  // partition.
  if ((st = Partitions(store).insert(&p))) return st;
  r.partition = p.id;
  Seeder s(store);
  if ((st = s.add(store.topId(), u"Tree Root", u"T=" + o.treeName, &r.treeRoot, p.id,
                  kEntryPresent | kEntryPartitionRoot)))
    return st;
  p.root = r.treeRoot;
  if ((st = Partitions(store).update(p))) return st;
  if ((st = AddTreeKey(store, r.treeRoot))) return st;

  if ((st = s.add(r.treeRoot, u"Organization", u"O=" + o.organisation, &r.organisation))) return st;
  if ((st = s.add(r.organisation, u"YCP Server", u"CN=" + o.serverName, &r.server))) return st;

  // This server holds the master replica of the tree's partition, and the
  // pseudo-server entry names the tree root. The store knows none of the
  // server's addresses: its ring value carries a referral of count 0.
  if ((st = store.setLocalServer(r.server))) return st;
  {
    ReplicaRecord ring{p.id, r.server, 0, 0, store.replicaNumber(), r.treeRoot, {}};
    if ((st = Partitions(store).setReplica(ring))) return st;
  }
  {
    ValueRecord v;
    v.entry = store.pseudoServerId();
    v.attr = kAttrRootReference;
    v.data = EncodeU32(r.treeRoot);
    if ((st = Values(store).insert(&v))) return st;
  }
  // Passes the local result, which comes back with the people and roles added to the tree fields
  // set above.
  if ((st = SeedOrganisationPeople(store, r.organisation, o, &r))) return st;
  if ((st = AddTreeRootRights(store, r.treeRoot))) return st;
  // Completes the tree root, organisation and server, the entries this Seeder added; those for the
  // people were completed in the call above.
  if ((st = s.complete()) || (st = w.commit())) return st;
  // The caller may pass null when it does not need the ids.
  if (result) *result = r;
  return kOk;
}

}  // namespace treestore
