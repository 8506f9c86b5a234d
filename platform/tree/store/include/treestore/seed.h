// The base schema and the small sample tree that a new stand-in server starts
// with.
//
// SeedSchema defines the attributes and classes the toolbox and its platform
// read (names, group membership, the role attributes, "tulvaneConfig",
// "Password Hash"...). It skips definitions that exist, so it can run on any
// store.
//
// SeedSampleTree (which seeds the schema first) creates, in one atomic write:
// the tree root (partition 4, replicated on the server object as master), an
// organisation, the server object, an administrator, a normal user, a group
// holding the user, a collection of role tasks (one entry per role task of
// kRoleTasks) and two roles: "Tulvane Administrator" (every task, the
// administrator as member, the organisation as inherited scope) and "Tulvane
// Operator" (the synchronisation and backup configuration tasks, the group as
// member), and the rights of the tree root (AddTreeRootRights) and of the
// administrator, who manages the organisation (its "ACL" value, as the
// class's template gives its creator). Passwords come from the caller; none
// is built in. A store that already holds the tree gives kEntryExists and is
// left as it was.
//
// Thread-safety: as Store.
#pragma once
#include <cstdint>
#include <string>

#include "treestore/store.h"

namespace treestore {

// The role task names that the toolbox's methods carry.
inline constexpr const char16_t* kRoleTasks[] = {
    u"Basic Repair",   u"Sync Repair",         u"Server Repair",
    u"Replica Repair", u"Replica Ring Repair", u"Schema Maintenance",
    u"ServiceManager", u"Backup",              u"Restore",
    u"AdvancedRestore", u"Backup Configuration", u"BackupRestoreCancel",
};

struct SeedOptions {
  std::u16string treeName = u"TULVANE_TREE";
  std::u16string organisation = u"org";
  std::u16string serverName = u"SERVER";
  std::u16string adminName = u"admin";
  std::u16string userName = u"user";
  std::u16string groupName = u"Tulvane Operators";
  std::string adminPassword;  // required
  std::string userPassword;   // empty: the user gets no password
  uint32_t passwordIterations = 210000;
};

struct SeedResult {
  uint32_t partition = 0;
  uint32_t treeRoot = 0, organisation = 0, server = 0, admin = 0, user = 0, group = 0;
  uint32_t taskCollection = 0, adminRole = 0, operatorRole = 0;
};

int SeedSchema(Store& store);
// The sample organisation's people and roles under `organisation` (an
// existing entry of the store): the administrator, the user, the group
// holding the user, the task collection and the two roles as SeedSampleTree
// makes them, with their passwords and the administrator's rights on the
// organisation. Fills those fields and `organisation` of *out, keeping the
// others. One atomic write.
int SeedOrganisationPeople(Store& store, uint32_t organisation, const SeedOptions& options,
                           SeedResult* out);
int SeedSampleTree(Store& store, const SeedOptions& options, SeedResult* result);
// The rights a new tree's root carries: an "ACL" value letting every
// object of the tree (the root as trustee) browse the root's entry.
// SeedSampleTree adds it; the sample network's builder adds it to each
// tree's master copy of the root.
int AddTreeRootRights(Store& store, uint32_t treeRoot);

}  // namespace treestore
