#include "fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "db.h"
#include "treestore/schema.h"
#include "treestore/types.h"

namespace treestore::test {

void StoreTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "treestore-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  ASSERT_EQ(DataDir::open(root_ + "/data", true, &dir_), kOk);
  StoreOptions o;
  o.create = true;
  ASSERT_EQ(Store::open(*dir_, "", o, &store_), kOk);
}

void StoreTest::TearDown() {
  store_.reset();
  dir_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void AclsInTheOldOrder(Store& store) {
  Schema schema(store);
  std::vector<uint32_t> attrs;
  ASSERT_EQ(schema.list(false, &attrs), kOk);
  for (uint32_t attr : attrs) {
    uint32_t syntax = 0;
    if (schema.attributeSyntax(attr, &syntax) != kOk || syntax != kSynObjectACL) continue;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> acls;
    {
      detail::Stmt q(store.db(), "SELECT id,data FROM value WHERE attr=?1 AND length(data)=12");
      q.bindU(1, attr);
      int rc;
      while ((rc = q.step()) == 1) acls.emplace_back(q.i64(0), q.blob(1));
      ASSERT_EQ(rc, 0);
    }
    for (auto& [id, data] : acls) {
      std::swap_ranges(data.begin(), data.begin() + 4, data.begin() + 8);
      detail::Stmt u(store.db(), "UPDATE value SET data=?2 WHERE id=?1");
      ASSERT_EQ(u.bind(1, id).bindBlob(2, data.data(), data.size()).exec(), kOk);
    }
  }
}

void StoreTest::Reopen() {
  store_.reset();
  ASSERT_EQ(Store::open(*dir_, "", StoreOptions{}, &store_), kOk);
}

uint32_t StoreTest::Add(uint32_t parent, const std::u16string& rdn, uint32_t flags) {
  EntryRecord e;
  e.rdn = rdn;
  e.classId = kClassSchemaContainer;
  e.flags = flags;
  int st = Entries(*store_).insertChild(parent, &e);
  EXPECT_EQ(st, kOk) << StatusText(st);
  return e.id;
}

void StoreTest::SeedSample(SeedResult* out) {
  SeedOptions o;
  o.adminPassword = "x-admin-secret";
  o.passwordIterations = 1000;
  ASSERT_EQ(SeedSampleTree(*store_, o, out), kOk);
}

void Poke(const std::string& file, long offset, const std::string& bytes) {
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

}  // namespace treestore::test
