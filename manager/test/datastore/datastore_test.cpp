// The data store started directly over the real record store service, in a
// data directory of its own: start and stop, the three methods' answers, the
// periodic backup and the restore, with faults planted on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/methods.h"
#include "datastore/datastore.h"
#include "datastore/interval.h"
#include "datastore/shared_store.h"
#include "datastore/store_requests.h"
#include "kel/kel.h"
#include "pmx/pmx.h"
#include "tree/paramstore.h"
#include "tulvanemgr/codes.h"

namespace {
namespace fs = std::filesystem;

constexpr uint32_t kStopped = 0xEB4ED05C;
constexpr uint32_t kLockBusy = 0xEB4ED05A;
constexpr uint32_t kReleaseFailed = 0xEB4ED05B;
constexpr uint32_t kCopyFailed = 0xEB4ED05E;

KelDOMElement Parse(const std::string& text) {
  KelBinary b(KelGetObject(0x40001, 0));
  b.write(reinterpret_cast<signed char*>(const_cast<char*>(text.data())), 0,
          static_cast<int>(text.size()));
  b.close();
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelDOMDocument doc = parser.buildObjects(b);
  KelDOMElement root = doc.getDocumentElement();
  doc.removeChild(root);
  return root;
}

KelDOMElement Element(const char* name) {
  KelDOMElement e(KelGetObject(0x40010, 0));
  e.setNodeName(KelString(name));
  return e;
}

std::string Text(KelDOMElement e) {
  std::string out;
  KelString s = e == nullptr ? KelString() : e.getString();
  for (int i = 0; s != nullptr && i < s.length(); ++i) {
    out.push_back(static_cast<char>(s.charAt(i)));
  }
  return out;
}

const char kConfig[] =
    "<Kel dt=\"Configuration\"><Services dt=\"Services\"><Kelbase dt=\"Service\"><Preload/>"
    "<Name>Kelbase</Name><Library>libKelbase10.so</Library>"
    "<InitializeFunctionName>KelbaseInit</InitializeFunctionName>"
    "<DestroyFunctionName>KelbaseDestroy</DestroyFunctionName><Subscribe><Action><Add/>"
    "<AddIndex/><Close/><Create/><CreateCursor/><Delete/><Find/><Modify/><Open/><Read/><Update/>"
    "</Action></Subscribe></Kelbase></Services></Kel>";

using Method = uint32_t (*)(MgrRequest&);

// One call of a data manager method, as the dispatcher makes it.
struct Call {
  explicit Call(Method method, KelDOMElement params = Element("params")) : params(params) {
    event = KelEvent(KelGetObject(0x400E4, 0));
    event.setParameters(params);
    MgrRequest req{event, this->params, -1};
    code = method(req);
  }
  KelEvent event;
  KelDOMElement params;
  uint32_t code;
};

KelDOMElement IntervalParams(const std::string& units) {
  KelDOMElement params = Element("params");
  params.appendChild(Parse("<DATAMGR:backupInterval>" + units + "</DATAMGR:backupInterval>"));
  return params;
}

int64_t Now() {
  int64_t s = 0;
  Pmx_HiResTime(&s, nullptr);
  return s;
}

class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
    KelConfiguration config = KelProcess::getConfiguration();
    KelDOMElement root = Parse(kConfig);
    ASSERT_EQ(config.commitUserSettings(KelXPointer(), root), 0);
    char pattern[] = "/tmp/datastore_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(TreeParamSet("q7r.server.vardir", dir_.c_str()), 0);
  }
  void TearDown() override {
    DataMgrClean();
    Kel::destroy();
    TreeParamReset();
    fs::remove_all(dir_);
  }

  std::string PathOf(const char* name) const { return (dir_ / name).string(); }

  static KelThread* Thread() { return KelProcess::getCurrThread(); }

  static int Publish(const char* action, KelDOMElement params, KelDOMElement object,
                     KelEvent* out = nullptr) {
    KelEvent ev(KelGetObject(0x400E4, 0));
    ev.setAction(KelString(action));
    if (params != nullptr) ev.setParameters(params);
    if (object != nullptr) ev.setEventObject(object);
    ev.publish();
    if (out != nullptr) *out = ev;
    int error = Thread()->errorOK() ? 0 : Thread()->getErrorID();
    Thread()->clearErrors();
    return error;
  }

  // A user's record, added through a begin/end pair like any holder would.
  void AddUserRecord(const std::string& name) {
    Call begin(DM_begin);
    ASSERT_EQ(begin.code, tvmgr::kOk);
    KelDOMElement params = Element("parameters");
    params.appendChild(Parse("<item><name>" + name + "</name></item>"));
    EXPECT_EQ(Publish("Add", params, begin.event.getEventObject()), 0);
    EXPECT_EQ(Call(DM_end).code, tvmgr::kOk);
  }

  // The records of a closed store file, opened on its own.
  std::vector<std::string> RecordsIn(const char* file) {
    KelDOMElement params = Element("parameters");
    params.setString(KelString(PathOf(file).c_str()));
    KelEvent opened;
    if (Publish("Open", params, KelDOMElement(), &opened) != 0) return {"<cannot open>"};
    KelDOMElement handle = opened.getEventObject();
    KelDOMElement find = Element("parameters");
    Publish("Find", find, handle);
    std::vector<std::string> out;
    KelDOMElement results = find.get(KelString("results"));
    if (results == nullptr) return {"<no results>"};
    for (KelDOMElement r = results.get(KelString("KelbaseRecord")); r != nullptr; r = r.getNext()) {
      KelDOMElement data = r.get(KelString("data"));
      KelDOMElement item = data.get(KelString("item"));
      out.push_back(item != nullptr ? Text(item.get(KelString("name")))
                                    : Text(data.get(KelString("DATAMGR:backupInfo"))
                                               .get(KelString("DATAMGR:storeName"))));
    }
    Publish("Close", KelDOMElement(), handle);
    return out;
  }

  // The next end runs the backup.
  static void BackupDue() { DataMgrSharedStore()->setNextBackupTime(0); }

  fs::path dir_;
};

TEST_F(DataStoreTest, StoppedMethodsAnswerInvalidStoreObject) {
  EXPECT_EQ(Call(DM_begin).code, kStopped);
  EXPECT_EQ(Call(DM_end).code, kStopped);
  EXPECT_EQ(Call(DM_setBackupInterval, IntervalParams("<days>1</days>")).code, kStopped);
  DataMgrClean();  // nothing to close
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DataStoreTest, StartNeedsADataDirectory) {
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    TreeParamSet("q7r.server.vardir", value);
    EXPECT_EQ(DataMgrInit(), 0);
    EXPECT_EQ(Call(DM_begin).code, kStopped);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DataStoreTest, BeginHandsOutTheStoreAndEndGivesTheHoldBack) {
  ASSERT_EQ(DataMgrInit(), 1);
  EXPECT_EQ(DataMgrInit(), 1);  // a second start changes nothing
  EXPECT_TRUE(fs::exists(PathOf("TVX.db")));
  Call begin(DM_begin);
  ASSERT_EQ(begin.code, tvmgr::kOk);
  KelDOMElement handle = begin.event.getEventObject();
  ASSERT_TRUE(handle != nullptr);
  KelDOMElement find = Element("parameters");
  EXPECT_EQ(Publish("Find", find, handle), 0);  // a live handle of the service
  // The first backup is a week away: this end copies nothing.
  EXPECT_EQ(DataMgrSharedStore()->getBackupInterval(), datastore::kDefaultIntervalSeconds);
  EXPECT_EQ(Call(DM_end).code, tvmgr::kOk);
  EXPECT_FALSE(fs::exists(PathOf("TVXBAK.db")));
  // An end without its begin has no hold to give back.
  EXPECT_EQ(Call(DM_end).code, kReleaseFailed);
  DataMgrClean();
  EXPECT_EQ(Call(DM_begin).code, kStopped);
}

TEST_F(DataStoreTest, AnEarlierFailureOnTheThreadIsNotARequestsOwn) {
  KelDOMElement handle;
  ASSERT_EQ(datastore::OpenStore("Create", PathOf("own.db"), &handle), tvmgr::kOk);
  ASSERT_TRUE(handle != nullptr);
  // A failed publication of someone else's, whose error nobody cleared.
  auto failElsewhere = [] {
    KelEvent(KelGetObject(0x400E4, 0)).publish();
    ASSERT_FALSE(Thread()->errorOK());
  };
  failElsewhere();
  KelDOMElement record = Parse("<item><name>first</name></item>");
  bool stored = false;
  EXPECT_EQ(datastore::AddRecord(handle, record, &stored), tvmgr::kOk);
  EXPECT_TRUE(stored);
  failElsewhere();
  KelDOMElement results;
  EXPECT_EQ(datastore::FindRecords(handle, nullptr, &results), tvmgr::kOk);
  ASSERT_TRUE(results != nullptr);
  KelDOMElement found = results.get(KelString("KelbaseRecord"));
  ASSERT_TRUE(found != nullptr);
  failElsewhere();
  KelDOMElement replacement = Parse("<item><name>second</name></item>");
  EXPECT_EQ(datastore::UpdateRecord(found, replacement, &stored), tvmgr::kOk);
  EXPECT_TRUE(stored);
  failElsewhere();
  EXPECT_EQ(datastore::CloseStore(handle), tvmgr::kOk);
  Thread()->clearErrors();
  EXPECT_EQ(RecordsIn("own.db"), std::vector<std::string>{"second"});
}

TEST_F(DataStoreTest, IntervalUnitsAddUpAndBadOnesAreRefused) {
  struct Case {
    const char* units;
    uint32_t code;
    int64_t seconds;
  } cases[] = {
      {"<weeks>2</weeks><days>1</days>", tvmgr::kOk, 1296000},
      {"<years>1</years><months>1</months><hours>1</hours><minutes>1</minutes><seconds>1</seconds>",
       tvmgr::kOk, 31536000 + 2592000 + 3600 + 60 + 1},
      {"<hours>0</hours>", tvmgr::kOk, 0},
      {"<days> 3 </days><hours/>", tvmgr::kOk, 3 * 86400},
      {"", tvmgr::kOk, 0},
      // 32-bit sums would wrap here; 64 bits hold it.
      {"<years>80</years>", tvmgr::kOk, 80LL * 31536000},
      {"<years>101</years>", tvmgr::kBadDocument, 0},
      {"<seconds>99999999999999999999</seconds>", tvmgr::kBadDocument, 0},
      {"<days>-1</days>", tvmgr::kBadDocument, 0},
      {"<days>2x</days>", tvmgr::kBadDocument, 0},
  };
  for (const Case& c : cases) {
    KelDOMElement interval = Parse("<i>" + std::string(c.units) + "</i>");
    int64_t seconds = -7;
    EXPECT_EQ(datastore::toSeconds(interval, &seconds), c.code) << c.units;
    if (c.code == tvmgr::kOk) EXPECT_EQ(seconds, c.seconds) << c.units;
  }
  KelDOMElement empty;
  int64_t seconds = 0;
  EXPECT_EQ(datastore::toSeconds(empty, &seconds), tvmgr::kBadDocument);
}

TEST_F(DataStoreTest, SetBackupIntervalStoresOneRecordThatTheNextStartLoads) {
  ASSERT_EQ(DataMgrInit(), 1);
  auto store = DataMgrSharedStore();
  EXPECT_EQ(Call(DM_setBackupInterval, Element("params")).code, tvmgr::kBadDocument);
  EXPECT_EQ(Call(DM_setBackupInterval, IntervalParams("<days>soon</days>")).code,
            tvmgr::kBadDocument);
  EXPECT_EQ(store->getBackupInterval(), datastore::kDefaultIntervalSeconds);

  ASSERT_EQ(Call(DM_setBackupInterval, IntervalParams("<weeks>2</weeks><days>1</days>")).code,
            tvmgr::kOk);
  EXPECT_EQ(store->getBackupInterval(), 1296000);
  EXPECT_NEAR(static_cast<double>(store->getNextBackupTime()), static_cast<double>(Now() + 1296000),
              5);
  ASSERT_EQ(Call(DM_setBackupInterval, IntervalParams("<hours>3</hours>")).code, tvmgr::kOk);
  // "hours" 0 means the default again, applied at once.
  ASSERT_EQ(Call(DM_setBackupInterval, IntervalParams("<hours>0</hours>")).code, tvmgr::kOk);
  EXPECT_EQ(store->getBackupInterval(), datastore::kDefaultIntervalSeconds);
  ASSERT_EQ(Call(DM_setBackupInterval, IntervalParams("<hours>3</hours>")).code, tvmgr::kOk);

  DataMgrClean();
  // One record, found by its store name, holding the last interval only.
  EXPECT_EQ(RecordsIn("TVX.db"), std::vector<std::string>{PathOf("TVX.db")});
  ASSERT_EQ(DataMgrInit(), 1);
  EXPECT_EQ(DataMgrSharedStore()->getBackupInterval(), 3 * 3600);
}

TEST_F(DataStoreTest, EndAtTheBackupTimeCopiesTheStoreOnlyOnceNobodyHoldsIt) {
  ASSERT_EQ(DataMgrInit(), 1);
  AddUserRecord("first");
  // Two holds: the first end cannot take the store and copies nothing.
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  BackupDue();
  EXPECT_EQ(Call(DM_end).code, kLockBusy);
  EXPECT_FALSE(fs::exists(PathOf("TVXBAK.db")));
  // The last end does, reopens the store and moves the backup time on.
  EXPECT_EQ(Call(DM_end).code, tvmgr::kOk);
  EXPECT_EQ(RecordsIn("TVXBAK.db"), std::vector<std::string>{"first"});
  EXPECT_GE(DataMgrSharedStore()->getNextBackupTime(),
            Now() + datastore::kDefaultIntervalSeconds - 5);
  Call begin(DM_begin);
  EXPECT_EQ(begin.code, tvmgr::kOk);
  EXPECT_EQ(Publish("Find", Element("parameters"), begin.event.getEventObject()), 0);
  EXPECT_EQ(Call(DM_end).code, tvmgr::kOk);
}

TEST_F(DataStoreTest, AFailedBackupKeepsTheOldBackup) {
  ASSERT_EQ(DataMgrInit(), 1);
  AddUserRecord("first");
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_end).code, tvmgr::kOk);
  AddUserRecord("second");

  // An unwritable target: a directory stands where the copy must go.
  fs::create_directory(PathOf("TVXBAK.db.~copy"));
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  EXPECT_EQ(Call(DM_end).code, kCopyFailed);
  EXPECT_EQ(RecordsIn("TVXBAK.db"), std::vector<std::string>{"first"});
  fs::remove(PathOf("TVXBAK.db.~copy"));

  // The store stays closed after the failed copy; the next begin opens it
  // again with everything in it.
  AddUserRecord("third");
  DataMgrClean();
  EXPECT_EQ(RecordsIn("TVX.db"), (std::vector<std::string>{"first", "second", "third"}));

  // A damaged store is not copied over the backup either.
  ASSERT_EQ(DataMgrInit(), 1);
  std::ofstream(PathOf("TVX.db"), std::ios::trunc) << "damaged while open";
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  EXPECT_EQ(Call(DM_end).code, kCopyFailed);
  EXPECT_EQ(RecordsIn("TVXBAK.db"), std::vector<std::string>{"first"});
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find("~copy"), std::string::npos) << e.path();
  }
}

TEST_F(DataStoreTest, StartRestoresADamagedStoreFromTheBackup) {
  ASSERT_EQ(DataMgrInit(), 1);
  AddUserRecord("kept");
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_end).code, tvmgr::kOk);
  DataMgrClean();

  std::ofstream(PathOf("TVX.db"), std::ios::trunc) << "damaged";
  ASSERT_EQ(DataMgrInit(), 1);
  DataMgrClean();
  EXPECT_EQ(RecordsIn("TVX.db"), std::vector<std::string>{"kept"});

  // Without a usable backup a new, empty store is made; the damaged file is
  // kept aside.
  std::ofstream(PathOf("TVX.db"), std::ios::trunc) << "damaged again";
  std::ofstream(PathOf("TVXBAK.db"), std::ios::trunc) << "damaged backup";
  ASSERT_EQ(DataMgrInit(), 1);
  DataMgrClean();
  EXPECT_TRUE(RecordsIn("TVX.db").empty());
  EXPECT_TRUE(fs::exists(PathOf("TVX.db.damaged")));
}

TEST_F(DataStoreTest, AStoreMadeAnewUnderAHoldNeverOverwritesTheBackup) {
  ASSERT_EQ(DataMgrInit(), 1);
  AddUserRecord("precious");
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_end).code, tvmgr::kOk);

  // Leave the store closed (a failed copy), then damage it: the next begin
  // cannot restore under its own hold and makes a new, empty store.
  fs::create_directory(PathOf("TVXBAK.db.~copy"));
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_end).code, kCopyFailed);
  fs::remove(PathOf("TVXBAK.db.~copy"));
  std::ofstream(PathOf("TVX.db"), std::ios::trunc) << "damaged";
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_setBackupInterval, IntervalParams("<days>1</days>")).code, tvmgr::kOk);
  BackupDue();
  EXPECT_EQ(Call(DM_end).code, tvmgr::kOk);
  EXPECT_EQ(RecordsIn("TVXBAK.db"), std::vector<std::string>{"precious"});

  // Once users have written to the new store, it is backed up as usual.
  AddUserRecord("new");
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  EXPECT_EQ(Call(DM_end).code, tvmgr::kOk);
  EXPECT_EQ(RecordsIn("TVXBAK.db"), (std::vector<std::string>{PathOf("TVX.db"), "new"}));
}

TEST_F(DataStoreTest, AFailedBeginGivesItsHoldBack) {
  ASSERT_EQ(DataMgrInit(), 1);
  // Close the store through a failed copy, then take the service away so the
  // store cannot be opened, restored or made again.
  fs::create_directory(PathOf("TVXBAK.db.~copy"));
  AddUserRecord("x");
  BackupDue();
  ASSERT_EQ(Call(DM_begin).code, tvmgr::kOk);
  ASSERT_EQ(Call(DM_end).code, kCopyFailed);
  Kel::destroy();  // unloads the record store service
  ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
  EXPECT_EQ(Call(DM_begin).code, 0xEB4ED055u);
  // No hold is left behind: a backup can take the store exclusively.
  EXPECT_EQ(DataMgrSharedStore()->acquireWriterLock(), tvmgr::kOk);
  EXPECT_EQ(DataMgrSharedStore()->releaseWriterLock(), tvmgr::kOk);
}

}  // namespace
