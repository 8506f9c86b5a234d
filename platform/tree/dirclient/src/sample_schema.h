// The sample network's schema fixtures (servers.h, TREE_SAMPLE_SCHEMA_*),
// written into the stores while the network is built.
#pragma once
#include <cstdint>

#include "treestore/store.h"

// The class of a clustered server: a server class with the cluster's
// volume attributes ("QRV:Volume", "QRV:Volumes").
inline constexpr char16_t kClusterServerClass[] = u"QRV:Cluster Server";

// Writes the cluster's definitions, which every store of the network holds.
int PlantClusterSchema(treestore::Store& s);

// "QELP Manager" as the tree's schema update leaves it, with "Database
// Volume Name" among its optional attributes (the agent's built-in record,
// of an older level, has it mandatory): the level of a healthy tree, which
// the repair tool's print-manager change then finds in place.
int PlantPrintManagerClass(treestore::Store& s);

// The graft layout's schema change, in every store of the two trees it
// joins: "Organization" may also be contained by "Domain" (a grafted tree
// root's class), so that the grafted root's children may stand below it.
int PlantGraftSchema(treestore::Store& s);

// A tree's own security container class ("VKT:Security", named by CN,
// held by the tree root), which the sample's schemas lack.
int PlantSecuritySchema(treestore::Store& s);

// Writes the fixture's definitions: into A's store (`a`) for the old level
// and the containment fixture, into E's (`e`) for the import. Nothing for
// TREE_SAMPLE_SCHEMA_PLAIN; DS_ERR_BAD_ARGUMENT for an unknown fixture; the
// store's code when a write fails.
int PlantSampleSchema(uint32_t fixture, treestore::Store& a, treestore::Store& e);
