/*
 * Gives each store test its own directory, made by mkdtemp, and keeps dir_ open across Reopen() so
 * that only the store on it is closed and opened again.
 */
#include "fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "upgrade.h"

namespace treestore::test {

void StoreTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "treestore-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so root_ can only be taken from it afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  ASSERT_EQ(DataDir::open(root_ + "/data", true, &dir_), kOk);
  StoreOptions o;
  o.create = true;
  ASSERT_EQ(Store::open(*dir_, "", o, &store_), kOk);
}

void StoreTest::TearDown() {
  // The store was opened on *dir_, so it is released first, and the files go last.
  store_.reset();
  dir_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void AclsInTheOldOrder(Store& store) { ASSERT_EQ(detail::SwapAclEnds(store), kOk); }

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
  // "r+b" needs an existing file and does not truncate it, so the bytes around the patch stay as
  // they were.
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

}  // namespace treestore::test
