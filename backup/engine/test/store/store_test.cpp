// The engine's backups and restores of a real directory store, through the
// server host library: a seeded store served as the local server, full and
// incremental sets and roll-forward logs written by the engine, restored
// into an empty directory and over a live one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dirclient/servers.h"
#include "tree/paramstore.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using treestore::DataDir;
using treestore::EncodeString;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kChecksumFailure;
using treestore::kClassSchemaContainer;
using treestore::kOk;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::TimeStamp;
using treestore::ValueRecord;
using treestore::Values;

// Reads in binary mode, so the bytes can be written back unchanged. A file that cannot be opened
// gives an empty string, not a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every row of every table of the live set but the change log.
std::string Dump(const std::string& dataDir) {
  const std::string file = dataDir + "/AXD.db";
  // A missing database gets a text of its own, so a restore that produced no file compares unequal
  // to a real dump.
  if (!fs::exists(file)) return "<no set>";
  sqlite3* db = nullptr;
  // Read-only, so taking a dump can neither create nor alter the set it describes, even while the
  // server has it open.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  sqlite3_stmt* tables = nullptr;
  // The table names are sorted, so two databases whose tables were created in a different order
  // still give the same text.
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type='table' AND name NOT IN "
                     "('changelog','sqlite_sequence') ORDER BY name",
                     -1, &tables, nullptr);
  while (sqlite3_step(tables) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    out += "[" + name + "]\n";
    sqlite3_stmt* rows = nullptr;
    // Rows are sorted by their first column for the same reason: a restored table need not hold
    // them in the order the source did.
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + name + "\" ORDER BY 1").c_str(), -1, &rows,
                       nullptr);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(rows); ++c) {
        const void* p = sqlite3_column_blob(rows, c);
        // The length comes from SQLite and not from a terminator, so values with zero bytes are
        // compared whole. SQLite answers a null pointer for NULL and for an empty blob; both add
        // nothing here and look alike in the dump.
        out.append(static_cast<const char*>(p ? p : ""), size_t(sqlite3_column_bytes(rows, c)));
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(rows);
  }
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has some.
  sqlite3_finalize(tables);
  sqlite3_close(db);
  return out;
}

// The status callback of these tests: it drops every report and answers 0, so a job is judged by
// its return code, its log file and the data it leaves.
int Quiet(uint32_t, void*, void*) { return 0; }

// Gives each test its own temporary tree with a freshly created store, serves that store as the
// local server and then starts the engine. A fatal failure in SetUp skips the test body, but
// TearDown still runs.
class VaultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X letters in place, so it needs the string's own writable buffer; root_
    // is taken only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vaultstore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    fs::create_directories(root_ + "/lib");
    fs::create_directories(root_ + "/var");
    fs::create_directories(root_ + "/rfl");
    TreeParamSet("q7r.server.libdir", (root_ + "/lib").c_str());  // no language library
    TreeParamSet("q7r.server.vardir", (root_ + "/var").c_str());
    // This parameter, not an argument of the restore call, says which directory the engine works
    // on; the first test points it elsewhere to restore into an empty place.
    TreeParamSet("q7r.agent.datadir", data_.c_str());
    // A password drawn for this run: the seeded administrator is never used.
    std::string password = "pw-" + std::to_string(::getpid()) + "-" + std::to_string(::random());
    TreeServerConfig config{};
    config.dataDir = data_.c_str();
    config.create = 1;
    config.seedAdminPassword = password.c_str();
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &server_, nullptr), 0);
    ASSERT_EQ(TreeServerSetLocal(server_), 0);
    ASSERT_EQ(VLTInit(nullptr), 0);
  }
  void TearDown() override {
    VLTExit();
    // A test that has called StopServer leaves -1 here, so the server is not closed twice.
    if (server_ >= 0) TreeServerClose(server_);
    TreeParamReset();
    // With an error code remove_all does not throw, so a leftover file cannot turn the clean-up
    // into a test failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A change made the way the directory makes one: a new entry with a value
  // under the tree's organisation, a new time stamp of its partition.
  void Change(const char* rdn) {
    // Opened afresh for each change and dropped at the end of the call. The store is declared
    // after the directory it was opened from, so it is destroyed first.
    std::unique_ptr<DataDir> dir;
    ASSERT_EQ(DataDir::open(data_, false, &dir), kOk);
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::open(*dir, "", StoreOptions(), &store), kOk);
    uint32_t org = 0;
    ASSERT_EQ(Entries(*store).resolve(u"O=org.T=TULVANE_TREE", &org), kOk);
    EntryRecord parent;
    ASSERT_EQ(Entries(*store).get(org, &parent), kOk);
    EntryRecord e;
    // Widens byte by byte, which is right for ASCII names only.
    e.rdn = std::u16string(rdn, rdn + std::strlen(rdn));
    e.classId = kClassSchemaContainer;
    e.partition = parent.partition;
    // The insert fills in the new entry's id, which the value below needs, so the order of the two
    // inserts matters.
    ASSERT_EQ(Entries(*store).insertChild(org, &e), kOk);
    uint32_t description = 0;
    ASSERT_EQ(Schema(*store).findByName(false, u"Description", &description), kOk);
    ValueRecord v;
    v.entry = e.id;
    v.attr = description;
    v.data = EncodeString(e.rdn);
    ASSERT_EQ(Values(*store).insert(&v), kOk);
    TimeStamp ts;
    ASSERT_EQ(store->newTimeStamp(e.partition, &ts), kOk);
  }

  int Backup(uint32_t flags, const std::string& set) {
    int elapsed = 0;
    return VLTperformBackup(1, flags | VLT_BACKUP_OVERWRITE, 0, &elapsed, set.c_str(),
                            (root_ + "/backup.log").c_str(), nullptr, nullptr, Quiet, nullptr,
                            nullptr);
  }
  // The list of incrementals is taken by value because the engine's parameter is a writable char
  // pointer; it gets this call's own copy.
  int Restore(uint32_t flags, const std::string& set, const char* rfl, std::string incrementals) {
    int elapsed = 0;
    return VLTperformRestore(2, flags, &elapsed, set.c_str(), (root_ + "/restore.log").c_str(), rfl,
                             nullptr, nullptr, Quiet, nullptr, nullptr, incrementals.data());
  }
  void StopServer() {
    ASSERT_EQ(TreeServerClose(server_), 0);
    // Set only after a successful close; if the close fails, TearDown still tries to close the
    // server.
    server_ = -1;
  }

  std::string root_, data_;
  int32_t server_ = -1;
};

// Each stage holds one change more: the full set none, inc1 the first, inc2 the first two, and the
// third change is in no set at all. Only the roll-forward logs can bring that one back.
TEST_F(VaultStoreTest, FullIncrementalsAndLogsComeBackIntoAnEmptyDirectory) {
  const std::string rfl = root_ + "/rfl";
  // Logging is switched on before the full backup, so the changes that follow it are all logged.
  ASSERT_EQ(VLTsetConfig(VLT_CONFIG_SWITCH_RFL | VLT_CONFIG_RFL_ON |
                             VLT_CONFIG_RFL_DIRECTORY, rfl.c_str(), 0, 0), 0);
  const std::string full = root_ + "/full.bak", inc1 = root_ + "/inc1.bak",
                    inc2 = root_ + "/inc2.bak";
  ASSERT_EQ(Backup(0, full), 0);
  const std::string atFull = Dump(data_);
  Change("CN=first");
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, inc1), 0);
  Change("CN=second");
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, inc2), 0);
  const std::string atInc2 = Dump(data_);
  Change("CN=third");
  ASSERT_EQ(VLTsetConfig(VLT_CONFIG_ROLL_RFL, nullptr, 0, 0), 0);
  const std::string expected = Dump(data_);
  // Guards the comparison below: if the changes did not show in a dump, equal dumps would prove
  // nothing.
  ASSERT_NE(expected, atFull);
  StopServer();

  const std::string target = root_ + "/target";
  TreeParamSet("q7r.agent.datadir", target.c_str());
  // The incrementals go in as one comma-separated list, oldest first.
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE | VLT_RESTORE_VERIFY | VLT_RESTORE_ACTIVATE, full,
                    rfl.c_str(), inc1 + "," + inc2),
            0)
      << ReadAll(root_ + "/restore.log");
  EXPECT_EQ(Dump(target), expected);

  // Without the logs the chain ends at the second incremental.
  const std::string other = root_ + "/other";
  TreeParamSet("q7r.agent.datadir", other.c_str());
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE | VLT_RESTORE_ACTIVATE, full, nullptr, inc1 + "," + inc2), 0)
      << ReadAll(root_ + "/restore.log");
  // Same sets, no logs: the third change is absent, which shows that it came from the logs in the
  // restore above.
  EXPECT_EQ(Dump(other), atInc2);
}

TEST_F(VaultStoreTest, ADamagedSetLeavesTheLiveDatabaseAsItWas) {
  const std::string set = root_ + "/full.bak";
  ASSERT_EQ(Backup(0, set), 0);
  Change("CN=after the backup");
  StopServer();
  // Taken after the extra change, so putting the backup's older state back would show as a
  // difference too.
  const std::string live = Dump(data_);

  // A byte of the database stream, well after the set's header, flipped.
  std::string bytes = ReadAll(set);
  size_t stream = bytes.find("</backup>");
  ASSERT_NE(stream, std::string::npos);
  // Halfway between the closing tag and the end of the file: with the tag at 1000 in a file of
  // 9000 bytes, byte 5000. Flipping one bit always changes the byte.
  bytes[stream + (bytes.size() - stream) / 2] ^= 0x10;
  std::ofstream(set, std::ios::binary | std::ios::trunc) << bytes;

  // The override flag does not waive the checksum: the restore must still end with the checksum
  // error.
  EXPECT_EQ(Restore(VLT_RESTORE_DATABASE | VLT_RESTORE_ACTIVATE | VLT_RESTORE_OVERRIDE, set,
                    nullptr, ""),
            kChecksumFailure);
  EXPECT_EQ(Dump(data_), live);
}

}  // namespace
