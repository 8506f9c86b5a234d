// Two servers of different trees: the local one (its store shared with the
// local agent, reached through the access layer) and a source server
// reached by TCP address. Each test plants definitions in either store
// before the servers start.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "treestore/store.h"

namespace importtest {

using Planter = std::function<void(treestore::Store&)>;

class ImportTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Opens both servers (seeding their trees), plants, makes the first one
  // local, attaches the layer and connects context_ to the source, logged in
  // as its administrator.
  void Start(const Planter& local, const Planter& source);
  // A new context on the local server logged in as the local tree's
  // administrator (his name and password are the source tree's too): a
  // client's login, as the tool's worker gets it. The caller frees it.
  int32_t ClientLogin();
  // Reads an attribute definition of the local store (after the agent is
  // closed for it); false when absent.
  bool LocalAttribute(const std::u16string& name, struct LocalAttr* out);

  std::string root_;
  int32_t local_ = -1, source_ = -1, context_ = -1;
};

struct LocalAttr {
  uint32_t flags, syntax, lower, upper;
  unsigned char oid[32];
};

// A definition in the wire form the source server sends.
void PlantAttribute(treestore::Store& s, const std::u16string& name, uint32_t flags,
                    uint32_t syntax, uint32_t lower, uint32_t upper, unsigned char oidTag = 0);

// A class definition; rules by name (classes for superclasses and
// containment, attributes for the others).
struct ClassRules {
  std::vector<std::u16string> super, contain, naming, mandatory, optional;
};
void PlantClass(treestore::Store& s, const std::u16string& name, uint32_t flags,
                const ClassRules& rules);

// The own rules of a local class as names, by rule type.
std::vector<std::u16string> LocalRule(const std::u16string& cls, int rule);
bool LocalClassFlags(const std::u16string& cls, uint32_t* flags);

}  // namespace importtest
