// Test fixture: a small directory in a fresh data directory, served by the
// local agent and reached only through its interface table.
//
//   top
//   └── O=org            (partition 4)
//       ├── CN=a         Description "one", "two"; See Also -> b
//       ├── CN=b         Description "three"
//       └── CN=c
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <string>
#include <vector>

#include "tree/cia.h"

namespace treeagent::test {

class CiaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lock holds of the calling thread through the interface (slot 9 / 37).
  void Shared() { ASSERT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0); }
  void Exclusive() { ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0); }
  void Unlock() { ASSERT_EQ(cia_->endLock(), 0); }

  // Closes the database and the agent and opens both again (a restart).
  void Restart();

  // Reads under a shared hold: the entry's RDN, or the status as text.
  std::u16string Rdn(uint32_t entry);
  // The values of one attribute of an entry, as UTF-16 strings.
  std::vector<std::u16string> Strings(uint32_t entry, uint32_t attr);

  const CIAStoreTable& store() const { return *cia_->store->store; }
  const CIAPartitionTable& part() const { return *cia_->store->partition; }
  const CIAEntryTable& entry() const { return *cia_->store->entry; }
  const CIAValueTable& value() const { return *cia_->store->value; }
  const CIAIteratorTable& iter() const { return *cia_->store->iterator; }
  const CIASchemaTable& schema() const { return *cia_->nameBase->schema; }

  std::string root_, data_;
  CIAStructure* cia_ = nullptr;
  uint32_t version_ = 0;
  int module_ = 0;  // its address is the module handle
  uint32_t top_ = 0, org_ = 0, a_ = 0, b_ = 0, c_ = 0;
  uint32_t description_ = 0, seeAlso_ = 0;
};

// A handle record of a kind, freed through its table's slot 0 at the end.
struct Rec : CIAHandle {
  explicit Rec(uint32_t k = CIA_KIND_STORE) {
    kind = k;
    handle = 0;
  }
};

std::u16string U(const char* s);
std::vector<uint8_t> Bytes16(const std::u16string& s);
// A time stamp as one number in its order (seconds, replica, event).
inline uint64_t PackedStamp(const TIMESTAMP& t) {
  return uint64_t(t.seconds) << 32 | uint64_t(t.replicaNum) << 16 | t.eventID;
}

}  // namespace treeagent::test
