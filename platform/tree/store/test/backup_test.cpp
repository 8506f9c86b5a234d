#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "db.h"
#include "fixture.h"
#include "treestore/backup.h"
#include "treestore/compare.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class BackupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Add(store_->topId(), u"O=org");
    for (int i = 0; i < 50; ++i) {
      std::string n = std::to_string(i);
      Put(Add(org_, u"CN=u" + std::u16string(n.begin(), n.end())), i);
    }
  }
  void Put(uint32_t entry, int n) {
    ValueRecord v;
    v.entry = entry;
    v.attr = 7;
    v.data.assign(size_t(300 + n), uint8_t(n));
    ASSERT_EQ(Values(*store_).insert(&v), kOk);
  }
  // Every row of the record tables, as text, to compare two stores.
  static std::string Dump(Store& s) {
    std::string out;
    for (const char* sql :
         {"SELECT id,partition,parent,class,flags,cts,mts,rdn,sib,subcount FROM entry ORDER BY id",
          "SELECT id,entry,attr,ord,flags,cts,mts,hex(data) FROM value ORDER BY id",
          "SELECT id,root,type,state,flags,last_ts FROM partition ORDER BY id",
          "SELECT target,source,attr,value FROM reference ORDER BY id",
          "SELECT id,entry,class FROM aux_class ORDER BY id",
          "SELECT key,value FROM meta ORDER BY id"}) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(s.db().raw(), sql, -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
          out += '|';
        }
        out += '\n';
      }
      sqlite3_finalize(st);
    }
    return out;
  }
  // Streams a snapshot of AXD into a staged set in pieces.
  void Stage(std::unique_ptr<StagedSet>* staged, int64_t* mark, size_t piece = 4000) {
    std::unique_ptr<Snapshot> snap;
    ASSERT_EQ(Snapshot::open(*dir_, "AXD", &snap), kOk);
    *mark = snap->changeMark();
    ASSERT_EQ(StagedSet::create(*dir_, staged), kOk);
    std::vector<char> buf(piece);
    uint64_t off = 0;
    for (;;) {
      size_t got = 0;
      ASSERT_EQ(snap->read(off, buf.data(), buf.size(), &got), kOk);
      if (got == 0) break;
      ASSERT_EQ((*staged)->write(buf.data(), got), kOk);
      off += got;
    }
    EXPECT_EQ(off, snap->size());
  }
  uint32_t org_ = 0;
};

// A copy kept for a later comparison is the store's committed state: an
// open write transaction is refused, what changes after shows, and a copy
// kept again replaces it.
TEST_F(BackupTest, AKeptCopyIsTheCommittedStateAndShowsWhatChangedSince) {
  const std::string kept = root_ + "/kept";
  std::string differences = "not compared";
  EXPECT_EQ(CompareStoreWithKept(*store_, kept, &differences), kDatabaseNotFound);
  Add(store_->topId(), u"OU=First");
  ASSERT_EQ(KeepStoreCopy(*store_, kept), kOk);
  ASSERT_EQ(CompareStoreWithKept(*store_, kept, &differences), kOk);
  EXPECT_EQ(differences, "");

  ASSERT_EQ(store_->begin(), kOk);
  Add(store_->topId(), u"OU=Uncommitted");
  EXPECT_EQ(KeepStoreCopy(*store_, kept), kTransactionActive);
  ASSERT_EQ(store_->rollback(), kOk);
  const uint32_t second = Add(store_->topId(), u"OU=Second");
  ASSERT_EQ(CompareStoreWithKept(*store_, kept, &differences), kOk);
  EXPECT_NE(differences.find("entry " + std::to_string(second) + ": new ("), std::string::npos)
      << differences;
  EXPECT_EQ(differences.find("Uncommitted"), std::string::npos) << differences;

  ASSERT_EQ(KeepStoreCopy(*store_, kept), kOk);
  ASSERT_EQ(CompareStoreWithKept(*store_, kept, &differences), kOk);
  EXPECT_EQ(differences, "");
}

TEST_F(BackupTest, SnapshotRestoredIntoEmptyDirectoryIsIdentical) {
  std::string before = Dump(*store_);
  std::unique_ptr<StagedSet> staged;
  int64_t mark;
  Stage(&staged, &mark);

  // Restore into another data directory.
  std::unique_ptr<DataDir> other;
  ASSERT_EQ(DataDir::open(root_ + "/restored", true, &other), kOk);
  std::unique_ptr<StagedSet> there;
  ASSERT_EQ(StagedSet::create(*other, &there), kOk);
  {
    std::unique_ptr<Snapshot> snap;
    ASSERT_EQ(Snapshot::open(*dir_, "AXD", &snap), kOk);
    std::vector<char> buf(1 << 16);
    size_t got;
    for (uint64_t off = 0; snap->read(off, buf.data(), buf.size(), &got) == kOk && got; off += got)
      ASSERT_EQ(there->write(buf.data(), got), kOk);
  }
  int found = -1;
  ASSERT_EQ(there->verify(nullptr, &found), kOk);
  EXPECT_EQ(found, 0);
  ASSERT_EQ(there->install("AXD"), kOk);
  std::unique_ptr<Store> restored;
  ASSERT_EQ(Store::open(*other, "AXD", StoreOptions{}, &restored), kOk);
  EXPECT_EQ(Dump(*restored), before);
}

TEST_F(BackupTest, SnapshotHoldsOffWritersAndSetOperations) {
  std::unique_ptr<Snapshot> snap;
  ASSERT_EQ(Snapshot::open(*dir_, "AXD", &snap), kOk);
  uint64_t size = snap->size();
  // A writer on another connection cannot commit under the snapshot.
  std::unique_ptr<Store> writer;
  StoreOptions o;
  o.busyTimeoutMs = 50;
  ASSERT_EQ(Store::open(*dir_, "AXD", o, &writer), kOk);
  EntryRecord e;
  e.rdn = u"CN=late";
  EXPECT_NE(Entries(*writer).insertChild(org_, &e), kOk);
  EXPECT_EQ(snap->size(), size);
  writer.reset();
  store_.reset();
  EXPECT_EQ(dir_->copy("AXD", "AXO", false), kInUse);  // the snapshot counts as open
  snap.reset();
  EXPECT_EQ(dir_->copy("AXD", "AXO", false), kOk);
}

TEST_F(BackupTest, FullPlusIncrementalsGiveTheLastState) {
  std::unique_ptr<StagedSet> staged;
  int64_t mark;
  Stage(&staged, &mark);

  // Two incrementals: changes after the full backup, then after the first.
  std::string inc1, inc2;
  auto sink = [](std::string* s) {
    return [s](const void* p, size_t n) {
      s->append(static_cast<const char*>(p), n);
      return 0;
    };
  };
  Entries entries(*store_);
  uint32_t moved = 0, gone = 0;
  ASSERT_EQ(entries.resolve(u"CN=u3.O=org", &moved), kOk);
  ASSERT_EQ(entries.resolve(u"CN=u4.O=org", &gone), kOk);
  uint32_t ou = Add(org_, u"OU=new");
  EntryRecord e;
  ASSERT_EQ(entries.get(moved, &e), kOk);
  e.parent = ou;
  ASSERT_EQ(entries.update(e), kOk);
  // An auxiliary class that goes again: its row's ID comes back with the
  // next one (below), which must still show as a change.
  ASSERT_EQ(entries.addAuxClass(moved, 42), kOk);
  ASSERT_EQ(entries.removeAuxClass(moved, 42), kOk);
  int64_t m1;
  ASSERT_EQ(store_->begin(), kOk);  // uncommitted rows never go into a changeset
  EXPECT_EQ(WriteChangeset(*store_, mark, &m1, sink(&inc1)), kTransactionActive);
  ASSERT_EQ(store_->commit(), kOk);
  ASSERT_EQ(WriteChangeset(*store_, mark, &m1, sink(&inc1)), kOk);
  ASSERT_EQ(Values(*store_).purgeAttribute(gone, 7), kOk);
  ASSERT_EQ(entries.purge(gone), kOk);
  Put(ou, 999);
  ASSERT_EQ(entries.addAuxClass(moved, 43), kOk);
  ASSERT_EQ(entries.addAuxClass(moved, 43), kOk);  // held already: nothing changes
  int64_t m2;
  ASSERT_EQ(WriteChangeset(*store_, m1, &m2, sink(&inc2)), kOk);
  EXPECT_GT(m2, m1);
  std::string want = Dump(*store_);
  store_.reset();

  // Restore the full backup into the live set, then roll the incrementals forward.
  int found;
  ASSERT_EQ(staged->verify(nullptr, &found), kOk);
  ASSERT_EQ(staged->install("AXD"), kOk);
  Reopen();
  for (const std::string* inc : {&inc1, &inc2}) {
    size_t pos = 0;
    int64_t until = 0;
    ASSERT_EQ(ApplyChangeset(*store_, [&](void* p, size_t n, size_t* got) {
                *got = std::min(n, inc->size() - pos);
                std::memcpy(p, inc->data() + pos, *got);
                pos += *got;
                return 0;
              }, &until), kOk);
  }
  EXPECT_EQ(Dump(*store_), want);
}

TEST_F(BackupTest, DamagedChangesetIsReportedNeverApplied) {
  int64_t mark;
  ASSERT_EQ(ChangeMark(*store_, &mark), kOk);
  Add(org_, u"CN=after1");
  Add(org_, u"CN=after2");
  std::string good;
  int64_t until;
  ASSERT_EQ(WriteChangeset(*store_, mark, &until, [&](const void* p, size_t n) {
              good.append(static_cast<const char*>(p), n);
              return 0;
            }), kOk);
  // Apply to a copy taken before the changes, so every case starts equal.
  std::string before;
  {
    ASSERT_EQ(store_->begin(), kOk);
    uint32_t id;
    for (const char16_t* n : {u"CN=after1.O=org", u"CN=after2.O=org"}) {
      ASSERT_EQ(Entries(*store_).resolve(n, &id), kOk);
      ASSERT_EQ(Entries(*store_).purge(id), kOk);
    }
    ASSERT_EQ(store_->commit(), kOk);
    before = Dump(*store_);
  }
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  // A byte inside a stored name: the frame still parses, only the checksum
  // tells.
  std::string renamed = good;
  size_t at = renamed.find("after1");
  ASSERT_NE(at, std::string::npos);
  renamed[at] = 'A';
  std::string wrongMagic = good;
  wrongMagic[0] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"flipped byte", flipped, kChecksumFailure},
      {"changed name", renamed, kChecksumFailure},
      {"truncated", good.substr(0, good.size() - 10), kChecksumFailure},
      {"no trailer", good.substr(0, good.size() - 41), kChecksumFailure},
      {"wrong magic", wrongMagic, kChecksumFailure},
      {"empty", std::string(), kChecksumFailure},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    int64_t u = 0;
    int st = ApplyChangeset(*store_, [&](void* p, size_t n, size_t* got) {
      *got = std::min(n, c.bytes.size() - pos);
      std::memcpy(p, c.bytes.data() + pos, *got);
      pos += *got;
      return 0;
    }, &u);
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(Dump(*store_), before) << c.what;
  }
}

TEST_F(BackupTest, StagedSetMustVerifyBeforeInstall) {
  std::unique_ptr<StagedSet> garbage;
  ASSERT_EQ(StagedSet::create(*dir_, &garbage), kOk);
  ASSERT_EQ(garbage->write("not a database at all", 21), kOk);
  EXPECT_EQ(garbage->install("AXD"), kInvalidRequest);
  int found = 0;
  EXPECT_NE(garbage->verify(nullptr, &found), kOk);
  EXPECT_EQ(garbage->install("AXD"), kInvalidRequest);
  std::string path = garbage->path();
  garbage.reset();
  EXPECT_FALSE(std::filesystem::exists(path));

  std::unique_ptr<StagedSet> staged;
  int64_t mark;
  Stage(&staged, &mark);
  ASSERT_EQ(staged->verify(nullptr, &found), kOk);
  EXPECT_EQ(staged->install("AXD"), kInUse);  // the live set is open
  // A stage left behind by a crash: the next open of the data directory
  // drops it and the live set is as it was.
  path = dir_->path() + "/.stage-99999999-restore0.db";  // no such process
  std::filesystem::copy_file(staged->path(), path);
  std::unique_ptr<DataDir> again;
  ASSERT_EQ(DataDir::open(root_ + "/data", false, &again), kOk);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(staged->path()));  // this process's stage is kept
}

}  // namespace
}  // namespace treestore::test
