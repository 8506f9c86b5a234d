// Test fixture: a fresh data directory under the temporary folder with an
// open "AXD" store, removed after the test.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace treestore::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Closes and reopens the store (a restart of the server).
  void Reopen();
  // Adds a child with a typed name and the top entry's class; returns its ID.
  uint32_t Add(uint32_t parent, const std::u16string& rdn, uint32_t flags = kEntryPresent);
  // Seeds the sample tree (a test administrator password, few iterations).
  void SeedSample(SeedResult* out);

  std::string root_;
  std::unique_ptr<DataDir> dir_;
  std::unique_ptr<Store> store_;
};

// The object ACL values of a set as a set before format 8 kept them,
// privileges first (gtest assertions), for tests that take a set back to
// an older format.
void AclsInTheOldOrder(Store& store);

// Writes `bytes` at `offset` of a file (to plant damage).
void Poke(const std::string& file, long offset, const std::string& bytes);

}  // namespace treestore::test
