/*
 * Builds small directory stores in a temporary folder, edits them, and supplies the callbacks that
 * collect backup streams and play them back to a restore. SetUp makes a store and points the
 * agent's data directory at it; edits then open that store directly and close it again, while
 * backups and restores go through the calls under test. Capture gathers the bytes of a backup, a
 * test hands them to Feeder, and Feeder serves them piece by piece. Dump turns a set into text, so
 * a test compares states before and after as plain strings.
 */
#include "fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tree/paramstore.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace {
namespace fs = std::filesystem;
using treestore::AttributeDef;
using treestore::DataDir;
using treestore::EncodeString;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kClassSchemaContainer;
using treestore::kOk;
using treestore::kSynCIString;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::TimeStamp;
using treestore::ValueRecord;
using treestore::Values;
}  // namespace

namespace bkrtest {

namespace {

// Widens byte by byte, so the text must be ASCII.
std::u16string U(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// An open data directory and store for the length of one edit. The store is opened on the
// directory and is therefore released before it.
struct Open {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  explicit Open(const std::string& path, bool create = false) {
    EXPECT_EQ(DataDir::open(path, create, &dir), kOk);
    StoreOptions o;
    o.create = create;
    EXPECT_EQ(Store::open(*dir, "", o, &store), kOk);
  }
  ~Open() {
    store.reset();
    dir.reset();
  }
  // Issues a stamp in partition 4, the one MakeStore creates. The value is dropped; what counts is
  // that the partition's last issued stamp moves on.
  void stamp() {
    TimeStamp ts;
    EXPECT_EQ(store->newTimeStamp(4, &ts), kOk);
  }
};

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tables come in name order and rows by their first column, so equal content gives equal text. The
// changelog and SQLite's own counters are left out, and sets differing only there compare equal.
std::string Dump(const std::string& dataDir, const char* set) {
  sqlite3* db = nullptr;
  std::string file = dataDir + "/" + set + ".db";
  std::unique_ptr<DataDir> dir;
  // Opening the directory also drops a stage left by a dead restore, so a test that expects to
  // find one must look before it calls Dump.
  if (DataDir::open(dataDir, false, &dir) == kOk) file = dir->setFile(set);
  if (!fs::exists(file)) return "<no set>";
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> tables;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type='table' AND name NOT IN "
                     "('changelog','sqlite_sequence') ORDER BY name",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  std::string out;
  for (const std::string& t : tables) {
    out += "[" + t + "]\n";
    // A restore raises each partition's last issued stamp (and with it the
    // record's checksum) to what the set it replaces had issued: the
    // comparison leaves both out (ARestoreNeverGoesBackInTime checks them).
    std::string sql = t == "partition" ? "SELECT id,root,type,state,flags FROM partition ORDER BY 1"
                                       : "SELECT * FROM \"" + t + "\" ORDER BY 1";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // Each column becomes type code, colon, bytes and a bar: the text CN=x gives "3:CN=x|".
        // SQLite returns a null pointer for NULL and for an empty blob, hence the fallback; the
        // type code still tells the two apart.
        const void* p = sqlite3_column_blob(s, c);
        out += std::to_string(sqlite3_column_type(s, c)) + ":" +
               std::string(static_cast<const char*>(p ? p : ""), size_t(sqlite3_column_bytes(s, c))) +
               "|";
      }
      out += "\n";
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// Not a hash: the sorted names with their whole contents, as in "a=xyz;". Sorting is needed
// because directory iteration has no fixed order. A folder that cannot be read gives an empty
// string.
std::string FolderDigest(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(folder, ec)) names.push_back(de.path().filename());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "=" + ReadAll(folder + "/" + n) + ";";
  return out;
}

// The context is the address of the Capture. failAt counts the pieces already taken, so 0 refuses
// the very first one, and a refused piece is not stored.
int Capture::Write(uint64_t context, uint32_t length, const void* data) {
  auto* c = reinterpret_cast<Capture*>(static_cast<uintptr_t>(context));
  if (int(c->pieces.size()) == c->failAt) return c->failCode;
  c->bytes.append(static_cast<const char*>(data), length);
  c->pieces.push_back(length);
  return 0;
}

int Feeder::Call(uint32_t type, void* request) {
  // A verify request has a structure of its own, so it must be handled before the cast below.
  if (type == DDSBKR_RESTORE_VERIFY) {
    auto* v = static_cast<DDSBkrVerifyStatus*>(request);
    auto* f = static_cast<Feeder*>(v->context);
    f->verify.push_back(v->status);
    std::string name;
    for (const uint16_t* p = v->replicaName; *p; ++p) name += char(*p);
    f->verifyReplicas.push_back(name);
    return 0;
  }
  auto* r = static_cast<BkrRestoreRequest*>(request);
  auto* f = static_cast<Feeder*>(r->context);
  switch (type) {
    case DDSBKR_RESTORE_OPEN_SET:
      if (f->full.empty()) return -5993;
      f->current_ = f->full;
      f->pos_ = 0;
      return 0;
    case DDSBKR_RESTORE_OPEN_INC: {
      f->incAsked.push_back(r->parameter);
      // Each open uses up one copy. With {damaged, whole} offered for an ID, the first open serves
      // the damaged one, the second the whole one, and a third finds no more files.
      auto& offers = f->incs[r->parameter];
      if (offers.empty()) return DDSBKR_NO_MORE_FILES;
      f->current_ = offers.front();
      offers.erase(offers.begin());
      f->pos_ = 0;
      return 0;
    }
    case DDSBKR_RESTORE_OPEN_RFL: {
      f->logsAsked.push_back(r->parameter);
      char name[32];
      // Log names are eight hexadecimal digits: 1 gives 00000001.log, 10 gives 0000000a.log.
      std::snprintf(name, sizeof name, "/%08llx.log", (unsigned long long)r->parameter);
      if (f->logDir.empty() || !fs::exists(f->logDir + name)) return DDSBKR_NO_MORE_FILES;
      f->current_ = ReadAll(f->logDir + name);
      f->pos_ = 0;
      return 0;
    }
    case DDSBKR_RESTORE_READ: {
      // Reads are counted from 0 across streams, since no open resets the count: failAt 1 refuses
      // the second read. The hook runs first and sees the number of the read about to happen.
      if (f->onRead) f->onRead(f->reads_);
      if (f->reads_++ == f->failAt) return f->failCode;
      // A short read still succeeds; only an empty one reports the end. Ten bytes read four at a
      // time come as 4, 4, 2 and then end of data.
      size_t n = std::min<size_t>(r->parameter, f->current_.size() - f->pos_);
      std::memcpy(r->data, f->current_.data() + f->pos_, n);
      f->pos_ += n;
      *r->resultLength = n;
      return n ? 0 : DDSBKR_END_OF_DATA;
    }
    case DDSBKR_RESTORE_CLOSE:
      f->current_.clear();
      return 0;
    case DDSBKR_RESTORE_STATUS:
      if (r->parameter == DDSBKR_STATUS_PROGRESS) {
        ++f->progress;
        f->lastProgress = *static_cast<DDSBkrProgress*>(r->data);
      }
      // The answer goes back through resultLength. With 2, the restore opens the incremental again
      // and gets the next copy on offer.
      if (r->parameter == DDSBKR_STATUS_ERROR) {
        ++f->errors;
        *r->resultLength = f->errorAnswer;
      }
      return 0;
  }
  return 0;
}

void BkrTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "treebkr-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs the string's own writable buffer.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  data_ = root_ + "/data";
  MakeStore(data_);
  Use(data_);
}

void BkrTest::TearDown() {
  TreeParamReset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Both settings must move together: the edit helpers follow current_, the calls under test follow
// the parameter. MakeStore does not switch, so a test with its own directory calls both.
void BkrTest::Use(const std::string& dataDir) {
  current_ = dataDir;
  ASSERT_EQ(TreeParamSet("q7r.agent.datadir", dataDir.c_str()), 0);
}

// The IDs kept here (org_, first_, stream_, description_) are those of the store made last, and
// AddEntry relies on them for whichever store is in use.
void BkrTest::MakeStore(const std::string& dataDir, size_t blob) {
  Open o(dataDir, true);
  Store& s = *o.store;
  AttributeDef desc;
  desc.name = u"Description";
  desc.syntax = kSynCIString;
  ASSERT_EQ(Schema(s).createAttribute(&desc), kOk);
  description_ = desc.id;
  // The partition and its root name each other: the partition goes in without a root, the entry is
  // made in it, and the root is filled in once the entry's ID is known.
  PartitionRecord p;
  p.id = 4;
  ASSERT_EQ(Partitions(s).insert(&p), kOk);
  EntryRecord org;
  org.rdn = u"O=org";
  org.classId = kClassSchemaContainer;
  org.partition = 4;
  ASSERT_EQ(Entries(s).insertChild(s.topId(), &org), kOk);
  org_ = org.id;
  p.root = org_;
  ASSERT_EQ(Partitions(s).update(p), kOk);
  o.stamp();
  first_ = 0;
  for (const char* name : {"CN=a", "CN=b", "CN=c"}) {
    EntryRecord e;
    e.rdn = U(name);
    e.classId = kClassSchemaContainer;
    ASSERT_EQ(Entries(s).insertChild(org_, &e), kOk);
    if (!first_) first_ = e.id;
    ValueRecord v;
    v.entry = e.id;
    v.attr = description_;
    v.data = EncodeString(U(name));
    ASSERT_EQ(Values(s).insert(&v), kOk);
  }
  ValueRecord stream;
  stream.entry = org_;
  stream.attr = description_;
  stream.data = EncodeString(u"stream holder");
  ASSERT_EQ(Values(s).insert(&stream), kOk);
  stream_ = stream.id;
  ASSERT_EQ(Values(s).createStream(stream_), kOk);
  const char text[] = "stream file bytes";
  // sizeof counts the closing zero too, so the stream holds 18 bytes.
  ASSERT_EQ(Values(s).writeStream(stream_, 0, text, sizeof text), kOk);
  if (blob) {
    std::vector<uint8_t> filler(blob);
    // A repeatable pattern of varying bytes. The size makes a backup long enough to be interrupted
    // in the middle of its stream.
    for (size_t i = 0; i < blob; ++i) filler[i] = uint8_t(i * 2654435761u >> 13);
    ValueRecord v;
    v.entry = org_;
    v.attr = description_;
    v.data = std::move(filler);
    ASSERT_EQ(Values(s).insert(&v), kOk);
  }
}

// The store is open only during the call. The entry lands under org_ in the current store, and the
// stamp comes after the data is in.
uint32_t BkrTest::AddEntry(const char* rdn, const char* description) {
  Open o(current_);
  EntryRecord e;
  e.rdn = U(rdn);
  e.classId = kClassSchemaContainer;
  EXPECT_EQ(Entries(*o.store).insertChild(org_, &e), kOk);
  ValueRecord v;
  v.entry = e.id;
  v.attr = description_;
  v.data = EncodeString(U(description));
  EXPECT_EQ(Values(*o.store).insert(&v), kOk);
  o.stamp();
  return e.id;
}

void BkrTest::ChangeDescription(uint32_t entry, const char* description) {
  Open o(current_);
  ValueRecord v;
  ASSERT_EQ(Values(*o.store).firstOf(entry, description_, &v), kOk);
  auto data = EncodeString(U(description));
  ASSERT_EQ(Values(*o.store).setData(v.id, data.data(), data.size()), kOk);
  o.stamp();
}

void BkrTest::RemoveEntry(uint32_t entry) {
  Open o(current_);
  // Values go before the entry that owns them. Description is the only attribute these helpers
  // give an entry, so purging it leaves none behind.
  ASSERT_EQ(Values(*o.store).purgeAttribute(entry, description_), kOk);
  ASSERT_EQ(Entries(*o.store).purge(entry), kOk);
  o.stamp();
}

// Asking uses up no ID; the number moves on when an incremental backup succeeds, and a cancelled
// one leaves it as it was.
uint64_t BkrTest::NextIncrementalId() {
  DDSBkrRflInfo info{};
  EXPECT_EQ(DDSBkrGetInfo(1, &info), 0);
  return info.incrementalId;
}

}  // namespace bkrtest
