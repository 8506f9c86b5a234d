// The online configuration against a real directory store: the server
// object's "tulvaneConfig" is rewritten only when its first value differs
// from the file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "layout.h"
#include "online_config.h"
#include "server_config.h"
#include "tree/codes.h"
#include "tree/agent.h"
#include "tree/dslogin.h"
#include "tree/paramstore.h"
#include "treestore/datadir.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/values.h"

namespace {

using Value = ConfigValue;

// Drops the time stamp and event, for checks where only the contents can be known beforehand.
std::vector<std::string> Bytes(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(v.bytes);
  return out;
}

// Gives each test a new directory store under the layout's root, served by a local server, and
// checks that the count of untagged libpmx blocks ends where it began.
class OnlineConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the server opens and compared after it closes, so blocks held only while it
    // runs do not show up as a difference.
    ASSERT_EQ(Pmx_MemTagStats(nullptr, &untaggedBefore_, &bytes_), PMX_OK);
    dib_ = layout_.root() + "/dib";
    TreeServerConfig config{};
    config.dataDir = dib_.c_str();
    config.create = 1;
    config.seedAdminPassword = "online-test-Admin1";
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &server_, nullptr), DS_OK);
    ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed, so the server may never have
    // been opened and server_ may still be -1.
    if (server_ >= 0) TreeServerClose(server_);
    // The module is not started here, so it has no memory tag and its
    // buffers are libpmx's untagged ones: every run gives back what it took.
    uint64_t blocks = 0;
    ASSERT_EQ(Pmx_MemTagStats(nullptr, &blocks, &bytes_), PMX_OK);
    EXPECT_EQ(blocks, untaggedBefore_);
  }

  // Replaces the attribute's values, in order, straight in the store.
  void SetValues(const std::vector<std::string>& values) {
    uint32_t entry = 0;
    ASSERT_EQ(TreeServerGetEntryID(server_, &entry), DS_OK);
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(dib_, false, &dir), 0);
    // Declared after dir, so it is destroyed first: the store goes before the directory it was
    // opened on.
    std::unique_ptr<treestore::Store> store;
    ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions{}, &store), 0);
    uint32_t attr = 0;
    ASSERT_EQ(treestore::Schema(*store).findByName(false, u"tulvaneConfig", &attr), 0);
    treestore::Values table(*store);
    // Without the purge the new values would join the old ones. With an empty list this leaves no
    // value at all, which is the "absent" case.
    table.purgeAttribute(entry, attr);
    for (const std::string& v : values) {
      treestore::ValueRecord rec;
      rec.entry = entry;
      rec.attr = attr;
      rec.data.assign(v.begin(), v.end());
      ASSERT_EQ(table.insert(&rec), 0);
    }
  }

  // The attribute's values as the directory client reads them.
  std::vector<Value> Values() { return ReadServerConfig(); }

  InstallLayout layout_;
  std::string dib_;
  int32_t server_ = -1;
  uint64_t untaggedBefore_ = 0;
  uint64_t bytes_ = 0;
};

TEST_F(OnlineConfigTest, AttributeFollowsTheFile) {
  const std::string file = "<cfg a=\"1\"/>";
  struct Case {
    const char* name;
    std::vector<std::string> before;
    // Only the first value decides: {file, "<other/>"} keeps both values, while {"<other/>", file}
    // is replaced by the single value file.
    bool rewritten;
  } cases[] = {
      {"equal", {file}, false},
      {"absent", {}, true},
      {"longer, starting with the file", {file + "<more/>"}, true},
      {"shorter", {file.substr(0, 5)}, true},
      {"several values, first equal", {file, "<other/>"}, false},
      {"several values, first differs", {"<other/>", file}, true},
  };
  layout_.WriteConfig(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetValues(c.before);
    std::vector<Value> before = Values();
    EXPECT_EQ(tulvaneConfigure(), 0);
    std::vector<Value> after = Values();
    if (c.rewritten) {
      EXPECT_EQ(Bytes(after), std::vector<std::string>{file});
    } else {
      // Compares time stamps and events as well as bytes, so a rewrite of the same bytes under a
      // new stamp would also fail here.
      EXPECT_EQ(after, before) << "nothing is sent to the directory";
    }
  }
}

TEST_F(OnlineConfigTest, EmptyFileIsAnEmptyValue) {
  layout_.WriteConfig("");
  SetValues({"<old/>"});
  EXPECT_EQ(tulvaneConfigure(), 0);
  std::vector<Value> written = Values();
  // Expects one value of length zero; a missing attribute would give an empty list instead.
  EXPECT_EQ(Bytes(written), std::vector<std::string>{""});
  EXPECT_EQ(tulvaneConfigure(), 0);
  EXPECT_EQ(Values(), written) << "an empty value equals an empty file";
}

TEST_F(OnlineConfigTest, NoFileLeavesTheAttribute) {
  SetValues({"<kept/>"});
  std::vector<Value> before = Values();
  // The layout creates the config folder but no file in it, and this test writes none.
  EXPECT_EQ(tulvaneConfigure(), PMX_ERR_NOT_FOUND);
  EXPECT_EQ(Values(), before);
}

TEST_F(OnlineConfigTest, OpenEventRunsOnlyWhenTheAgentOpened) {
  layout_.WriteConfig("<fresh/>");
  SetValues({"<stale/>"});
  DDSAgentEventData data{};
  data.size = sizeof data;
  data.phase = DDS_AGENT_PHASE_CLOSING;
  EXPECT_EQ(_DSLoadHandler(DDS_EVENT_AGENT_OPEN, 1, &data, sizeof data), 0);
  // The handler returns 0 for both phases, so only the stored value shows whether it synchronised.
  EXPECT_EQ(Bytes(Values()), std::vector<std::string>{"<stale/>"});
  data.phase = DDS_AGENT_PHASE_OPENED;
  EXPECT_EQ(_DSLoadHandler(DDS_EVENT_AGENT_OPEN, 2, &data, sizeof data), 0);
  EXPECT_EQ(Bytes(Values()), std::vector<std::string>{"<fresh/>"});
}

TEST_F(OnlineConfigTest, FailuresOfTheDirectoryAreReturned) {
  layout_.WriteConfig("<cfg/>");
  // The file exists here, so the error comes from the directory and not from reading the
  // configuration.
  ASSERT_EQ(TreeServerSetOnline(server_, 0), DS_OK);
  EXPECT_EQ(tulvaneConfigure(), TREE_ERR_UNREACHABLE);
  // Back online, so that the next call does not fail for the earlier reason.
  ASSERT_EQ(TreeServerSetOnline(server_, 1), DS_OK);
  // Without a library directory there is no configuration path to read.
  TreeParamSet("q7r.server.libdir", nullptr);
  EXPECT_EQ(tulvaneConfigure(), static_cast<int>(0xEB4ED006u));
}

}  // namespace
