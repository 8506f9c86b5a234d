// The record store service as its callers see it: loaded from a committed
// configuration, answering actions published on the process dispatcher, with
// its stores as SQLite files on disk.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kelbase/kelbase.h"

namespace {
namespace fs = std::filesystem;

// Has no checks for failure, so it is meant for well-formed text only. The root is taken out of
// its document so that callers can append it elsewhere.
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

std::string Text(KelDOMElement e) {
  std::string out;
  KelString s = e.getString();
  // Keeps one byte per character, which is enough for the plain ASCII texts used in these tests.
  for (int i = 0; i < s.length(); ++i) out.push_back(static_cast<char>(s.charAt(i)));
  return out;
}

// Subscribes to more actions than the service answers. "Delete" is among them, so a test can
// publish it and see it refused.
const char kConfig[] =
    "<Kel dt=\"Configuration\"><Services dt=\"Services\"><Kelbase dt=\"Service\"><Preload/>"
    "<Name>Kelbase</Name><Library>libKelbase10.so</Library>"
    "<InitializeFunctionName>KelbaseInit</InitializeFunctionName>"
    "<DestroyFunctionName>KelbaseDestroy</DestroyFunctionName><Subscribe><Action><Add/>"
    "<AddIndex/><Close/><Create/><CreateCursor/><Delete/><Find/><Modify/><Open/><Read/><Update/>"
    "</Action></Subscribe></Kelbase></Services></Kel>";

// What one publication left: the event (for its object and parameters) and
// the error on the thread, cleared again.
struct Outcome {
  KelEvent event;
  int error = 0;
};

// Every test starts the library anew with the configuration above and works in a directory of its
// own, so handles and files do not carry over. The helpers are static and speak to the service
// only through published events, as any other caller would.
class KelbaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
    KelDOMElement root = Parse(kConfig);
    KelConfiguration config = KelProcess::getConfiguration();
    ASSERT_EQ(config.commitUserSettings(KelXPointer(), root), 0);
    // mkdtemp writes the final name over the X's, hence an array that can be changed and not a
    // literal.
    char pattern[] = "/tmp/kelbase_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Comes before the files are removed, since several tests end with a store still open.
    Kel::destroy();
    fs::remove_all(dir_);
  }

  std::string PathOf(const char* name) const { return (dir_ / name).string(); }

  static KelDOMElement Element(const char* name) {
    KelDOMElement e(KelGetObject(0x40010, 0));
    e.setNodeName(KelString(name));
    return e;
  }

  // Publishes one action and collects what it left. The service works on the publishing thread, so
  // its error can be read as soon as publish returns. An empty `params` or `object` is not set on
  // the event at all.
  static Outcome Publish(const char* action, KelDOMElement params, KelDOMElement object) {
    Outcome o;
    o.event = KelEvent(KelGetObject(0x400E4, 0));
    o.event.setAction(KelString(action));
    if (params != nullptr) o.event.setParameters(params);
    if (object != nullptr) o.event.setEventObject(object);
    o.event.publish();
    KelThread* t = KelProcess::getCurrThread();
    if (!t->errorOK()) {
      o.error = t->getErrorID();
      // An error left standing would be read again after the next publication and blamed on the
      // wrong action.
      t->clearErrors();
    }
    return o;
  }

  // "Create" or "Open" on a path: the handle, or an empty element.
  static Outcome StoreAction(const char* action, const std::string& path) {
    KelDOMElement params = Element("parameters");
    params.setString(KelString(path.c_str()));
    return Publish(action, params, KelDOMElement());
  }

  // Gives the error code, 0 when the record was stored.
  static int Add(KelDOMElement handle, const std::string& xml) {
    KelDOMElement params = Element("parameters");
    params.appendChild(Parse(xml));
    return Publish("Add", params, handle).error;
  }

  // The "KelbaseRecord" elements that a "Find" answered (pattern may be empty:
  // every record).
  static std::vector<KelDOMElement> Find(KelDOMElement handle, const std::string& pattern,
                                         int* error = nullptr) {
    KelDOMElement params = Element("parameters");
    // Called with a name alone, set gives back the child of that name, and the pattern goes below
    // it.
    if (!pattern.empty()) params.set(KelString("match")).appendChild(Parse(pattern));
    Outcome o = Publish("Find", params, handle);
    if (error != nullptr) *error = o.error;
    std::vector<KelDOMElement> found;
    KelDOMElement results = o.event.getParameters().get(KelString("results"));
    // A refused "Find" has no "results" and gives an empty list, so a test that must tell this
    // from "nothing matched" passes `error`.
    if (results == nullptr) return found;
    // "results" holds nothing but "KelbaseRecord" elements, so the walk needs no filter.
    for (KelDOMElement r = results.get(KelString("KelbaseRecord")); r != nullptr; r = r.getNext()) {
      found.push_back(r);
    }
    return found;
  }

  // Goes from the found record through "data" to the stored element; the store name is what tells
  // the sample records apart.
  static std::string StoredName(KelDOMElement record) {
    return Text(record.get(KelString("data"))
                    .get(KelString("DATAMGR:backupInfo"))
                    .get(KelString("DATAMGR:storeName")));
  }

  fs::path dir_;
};

// The two samples differ in more than the store name: this one has an interval and no "kind", the
// next a "kind" and no interval. A pattern can therefore single out either of them by structure
// alone.
const char kInfoA[] =
    "<DATAMGR:backupInfo xmlns:DATAMGR=\"dataman.dtd\"><DATAMGR:storeName>/d/A.db"
    "</DATAMGR:storeName><DATAMGR:backupInterval><weeks>1</weeks></DATAMGR:backupInterval>"
    "</DATAMGR:backupInfo>";
const char kInfoB[] =
    "<DATAMGR:backupInfo xmlns:DATAMGR=\"dataman.dtd\" kind=\"spare\"><DATAMGR:storeName>/d/B.db"
    "</DATAMGR:storeName></DATAMGR:backupInfo>";
// Leaves out the interval that the first sample has; it still matches, because a pattern need not
// mention everything in the record.
const char kPatternA[] =
    "<DATAMGR:backupInfo xmlns:DATAMGR=\"dataman.dtd\"><DATAMGR:storeName>/d/A.db"
    "</DATAMGR:storeName></DATAMGR:backupInfo>";

// Follows a store through its life: made, filled, closed, copied, and opened again from both
// files. It also pins down that a handle is dead after "Close".
TEST_F(KelbaseTest, StoreOutlivesCloseAndACopyOfItsFileIsAStore) {
  std::string path = PathOf("TVX.db");
  Outcome created = StoreAction("Create", path);
  ASSERT_EQ(created.error, 0);
  KelDOMElement handle = created.event.getEventObject();
  ASSERT_TRUE(handle != nullptr);
  EXPECT_EQ(Add(handle, kInfoA), 0);
  EXPECT_EQ(Add(handle, kInfoB), 0);
  EXPECT_EQ(Publish("Close", KelDOMElement(), handle).error, 0);
  // A closed handle is unknown from then on, also to a second "Close".
  int error = 0;
  Find(handle, "", &error);
  EXPECT_EQ(error, kKelbaseNoSuchStore);
  EXPECT_EQ(Publish("Close", KelDOMElement(), handle).error, kKelbaseNoSuchStore);

  // The closed store is its one file: no journal is left beside it.
  EXPECT_FALSE(fs::exists(path + "-journal"));
  // Copied only after "Close", when all content is in the one file.
  fs::copy_file(path, PathOf("TVXBAK.db"));
  for (const char* name : {"TVX.db", "TVXBAK.db"}) {
    Outcome opened = StoreAction("Open", PathOf(name));
    ASSERT_EQ(opened.error, 0) << name;
    std::vector<KelDOMElement> all = Find(opened.event.getEventObject(), "");
    ASSERT_EQ(all.size(), 2u) << name;
    // The first record added comes first, which checks the order of the answer along with its
    // content.
    EXPECT_EQ(StoredName(all[0]), "/d/A.db");
    EXPECT_EQ(StoredName(all[1]), "/d/B.db");
    Publish("Close", KelDOMElement(), opened.event.getEventObject());
  }
}

// Each bad file is built to fail at a different point of the soundness check, and all but the
// missing file and the empty path must answer kKelbaseDamaged.
TEST_F(KelbaseTest, OpenRefusesMissingAndDamagedFiles) {
  std::string good = PathOf("good.db");
  Outcome created = StoreAction("Create", good);
  ASSERT_EQ(created.error, 0);
  // Enough to spread over many pages: 200 records of more than 150 bytes make over 30000 bytes, so
  // halving the file later really cuts pages off.
  for (int i = 0; i < 200; ++i) Add(created.event.getEventObject(), kInfoA);
  Publish("Close", KelDOMElement(), created.event.getEventObject());
  auto size = fs::file_size(good);

  // A SQLite file that is not one of our stores.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(PathOf("foreign.db").c_str(), &db), SQLITE_OK);
  // Passes SQLite's own check and is refused because it lacks the mark.
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::ofstream(PathOf("garbage.db")) << "this is not a database, just some text";
  // SQLite takes a file of zero bytes for an empty database, so this one also gets as far as the
  // mark, which reads as 0.
  std::ofstream(PathOf("empty.db"));
  fs::copy_file(good, PathOf("truncated.db"));
  // The first half keeps the header, so the file still looks like SQLite, but pages that the
  // header counts are gone.
  fs::resize_file(PathOf("truncated.db"), size / 2);

  struct Case {
    const char* name;
    int error;
  } cases[] = {
      {"missing.db", kKelbaseMissing},   {"garbage.db", kKelbaseDamaged},
      {"empty.db", kKelbaseDamaged},     {"foreign.db", kKelbaseDamaged},
      {"truncated.db", kKelbaseDamaged}, {"", kKelbaseBadRequest},
  };
  for (const Case& c : cases) {
    // An empty name stands for an empty path. Joined to the directory it would name the directory
    // itself and test something else.
    Outcome o = StoreAction("Open", *c.name ? PathOf(c.name) : std::string());
    EXPECT_EQ(o.error, c.error) << c.name;
    // No handle may be left on the event after a refusal.
    EXPECT_TRUE(o.event.getEventObject() == nullptr) << c.name;
  }
  EXPECT_FALSE(fs::exists(PathOf("missing.db")));  // "Open" never makes a file
}

// Walks through the three answers of "Create" for a path in use: open here, sound but closed, and
// damaged.
TEST_F(KelbaseTest, CreateKeepsASoundStoreAndMovesADamagedOneAside) {
  std::string path = PathOf("TVX.db");
  Outcome first = StoreAction("Create", path);
  ASSERT_EQ(first.error, 0);
  Add(first.event.getEventObject(), kInfoA);
  // Refused while open here, and refused as a sound store once closed.
  EXPECT_EQ(StoreAction("Create", path).error, kKelbaseInUse);
  Publish("Close", KelDOMElement(), first.event.getEventObject());
  EXPECT_EQ(StoreAction("Create", path).error, kKelbaseExists);
  Outcome reopened = StoreAction("Open", path);
  // The one record is still there, so neither refused "Create" touched the file.
  EXPECT_EQ(Find(reopened.event.getEventObject(), "").size(), 1u);
  Publish("Close", KelDOMElement(), reopened.event.getEventObject());

  // Seven bytes of text in place of the store, written while it is closed, together with a journal
  // that must move along with it.
  std::ofstream(path, std::ios::trunc) << "damaged";
  std::ofstream(path + "-journal") << "a journal of the damaged file";
  Outcome fresh = StoreAction("Create", path);
  ASSERT_EQ(fresh.error, 0);
  // The new store starts empty, and the old content has to turn up under the new name below.
  EXPECT_TRUE(Find(fresh.event.getEventObject(), "").empty());
  std::ifstream kept(path + ".damaged");
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "damaged");
  EXPECT_TRUE(fs::exists(path + ".damaged-journal"));
}

// Runs patterns against three records and compares the store names found, in order.
TEST_F(KelbaseTest, FindMatchesNameAttributesAndText) {
  Outcome created = StoreAction("Create", PathOf("TVX.db"));
  KelDOMElement handle = created.event.getEventObject();
  Add(handle, kInfoA);
  Add(handle, kInfoB);
  // Holds the same store name under another root, so it would show up in the results if root names
  // were not compared.
  Add(handle, "<other><DATAMGR:storeName>/d/A.db</DATAMGR:storeName></other>");
  // The cases go from the full pattern to a name alone, a right and a wrong attribute value, a
  // partial text, a nested match and an absent child. The text "/d/A" finds nothing, although
  // "/d/A.db" begins with it, since texts must be equal.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {kPatternA, {"/d/A.db"}},
      {"<DATAMGR:backupInfo/>", {"/d/A.db", "/d/B.db"}},
      {"<DATAMGR:backupInfo kind=\"spare\"/>", {"/d/B.db"}},
      {"<DATAMGR:backupInfo kind=\"main\"/>", {}},
      {"<DATAMGR:backupInfo><DATAMGR:storeName>/d/A</DATAMGR:storeName></DATAMGR:backupInfo>", {}},
      {"<DATAMGR:backupInfo><DATAMGR:backupInterval><weeks>1</weeks></DATAMGR:backupInterval>"
       "</DATAMGR:backupInfo>",
       {"/d/A.db"}},
      {"<DATAMGR:backupInfo><missing/></DATAMGR:backupInfo>", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (KelDOMElement r : Find(handle, c.pattern)) names.push_back(StoredName(r));
    EXPECT_EQ(names, c.names) << c.pattern;
  }
  // Without a pattern the third record counts as well.
  EXPECT_EQ(Find(handle, "").size(), 3u);
}

// The replacement has a new "kind" and a new interval but no store name, so one call shows an
// attribute added, a child replaced and another child kept.
TEST_F(KelbaseTest, UpdateMergesIntoTheFoundRecord) {
  Outcome created = StoreAction("Create", PathOf("TVX.db"));
  KelDOMElement handle = created.event.getEventObject();
  Add(handle, kInfoA);
  Add(handle, kInfoB);
  std::vector<KelDOMElement> found = Find(handle, kPatternA);
  ASSERT_EQ(found.size(), 1u);

  KelDOMElement params = Element("parameters");
  params.appendChild(Parse(
      "<DATAMGR:backupInfo xmlns:DATAMGR=\"dataman.dtd\" kind=\"main\"><DATAMGR:backupInterval>"
      "<days>2</days></DATAMGR:backupInterval></DATAMGR:backupInfo>"));
  // The found record itself is the event object: it carries both the store's "Handle" and its own
  // "ID".
  ASSERT_EQ(Publish("Update", params, found[0]).error, 0);

  // Still found by its store name; the interval is replaced whole, the
  // attribute added; the other record is untouched.
  found = Find(handle, kPatternA);
  ASSERT_EQ(found.size(), 1u);
  KelDOMElement info = found[0].get(KelString("data")).get(KelString("DATAMGR:backupInfo"));
  KelDOMElement interval = info.get(KelString("DATAMGR:backupInterval"));
  EXPECT_EQ(Text(interval.get(KelString("days"))), "2");
  // Had the interval been merged child by child, "weeks" would still stand beside "days".
  EXPECT_TRUE(interval.get(KelString("weeks")) == nullptr);
  EXPECT_EQ(StoredName(found[0]), "/d/A.db");
  EXPECT_TRUE(info.getAttribute(KelString("kind")).equals(KelString("main")));
  // The second sample keeps its "spare", so the update went to one record only.
  EXPECT_EQ(Find(handle, "<DATAMGR:backupInfo kind=\"spare\"/>").size(), 1u);

  // A replacement of another kind is refused and changes nothing.
  KelDOMElement wrong = Element("parameters");
  wrong.appendChild(Parse("<other><DATAMGR:storeName>x</DATAMGR:storeName></other>"));
  // The root "other" fails the comparison of names in Merge, and the transaction is rolled back.
  EXPECT_EQ(Publish("Update", wrong, found[0]).error, kKelbaseBadRequest);
  EXPECT_EQ(Find(handle, kPatternA).size(), 1u);
}

// Offers handles and ids that the service never gave out, and then real ones after "Close"; each
// must end in an error code.
TEST_F(KelbaseTest, HandlesAreLookedUpAndOtherActionsRefused) {
  Outcome created = StoreAction("Create", PathOf("TVX.db"));
  KelDOMElement handle = created.event.getEventObject();
  Add(handle, kInfoA);
  KelDOMElement record = Find(handle, "")[0];

  // "999" is a proper number that is not in the table. The others do not yield a number above 0
  // and are refused before any lookup.
  const char* forged[] = {"999", "abc", "-1", "0", ""};
  for (const char* number : forged) {
    KelDOMElement fake = Element("KelbaseStore");
    fake.set(KelString("Handle"), KelString(number));
    int error = 0;
    Find(fake, "", &error);
    EXPECT_EQ(error, kKelbaseNoSuchStore) << number;
    EXPECT_EQ(Add(fake, kInfoB), kKelbaseNoSuchStore) << number;
  }
  KelDOMElement params = Element("parameters");
  params.appendChild(Parse("<DATAMGR:backupInfo/>"));
  KelDOMElement gone = Element("KelbaseRecord");
  // A real handle with an unknown id: the only record added has id 1, so the store is found and
  // the record is not.
  gone.set(KelString("Handle"), record.get(KelString("Handle")).getInteger());
  gone.set(KelString("ID"), 77L);
  EXPECT_EQ(Publish("Update", params, gone).error, kKelbaseNoSuchRecord);
  // The parameters have no child element, hence there is no record to add.
  EXPECT_EQ(Publish("Add", Element("parameters"), handle).error, kKelbaseBadRequest);
  EXPECT_EQ(Publish("Delete", Element("parameters"), handle).error, kKelbaseUnsupported);

  Publish("Close", KelDOMElement(), handle);
  // The record was found before the store closed, and its handle no longer leads anywhere. The
  // store is looked up first, so neither the id nor the replacement matters.
  EXPECT_EQ(Publish("Update", params, record).error, kKelbaseNoSuchStore);
}

}  // namespace
