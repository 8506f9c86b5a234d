// Request schema and epoch against the local directory, whose one server
// holds the master replica of the root (the reset's refusal is a worker
// outcome).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/paramstore.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/status.h"

namespace schematest {
namespace {

constexpr int kSchemaVectorNickname = 39;

class Operations : public ToolTest {};

// One value of the schema vector on the schema root, as stored.
struct VectorValue {
  uint32_t flags = 0;
  TIMESTAMP cts{0, 0, 0};
  std::vector<unsigned char> data;
  bool operator==(const VectorValue& o) const {
    return flags == o.flags && std::memcmp(&cts, &o.cts, sizeof cts) == 0 && data == o.data;
  }
};

// Runs `f` on the schema root, attached to the agent as the tool is, under
// the exclusive lock (`write`) or the shared one; a failed write is undone.
template <typename F>
int OnSchemaRoot(bool write, F f) {
  if (int st = orqAcquireLock()) return st;
  int st = write ? SetLockExclusive() : SetLock();
  if (st == 0) {
    uint32_t id = 0;
    NBEntryH root;
    st = GetSchemaRootID(&id);
    if (st == 0) st = root.use(id);
    if (st == 0) st = f(root);
    if (st != 0 && write) AbortTransaction();
    const int cleared = ClrLock();
    if (st == 0) st = cleared;
  }
  orqReleaseLock();
  return st;
}

std::vector<VectorValue> SchemaVector() {
  std::vector<VectorValue> out;
  EXPECT_EQ(OnSchemaRoot(false, [&](NBEntryH& root) {
              NBValueH v;
              int st = root.getAttribute(&v, NNID(kSchemaVectorNickname));
              for (; st == 0; st = v.next()) {
                VectorValue value;
                value.flags = v.flags();
                value.cts = v.cts();
                value.data.resize(v.size());
                unsigned long done = 0;
                if (!value.data.empty() && (st = v.getData(value.data.size(), &done, value.data.data())))
                  return st;
                out.push_back(std::move(value));
              }
              return st == -602 || st == -603 ? 0 : st;
            }),
            0);
  return out;
}

// Makes the schema vector hold exactly `values`.
void SetSchemaVector(const std::vector<VectorValue>& values) {
  ASSERT_EQ(OnSchemaRoot(true, [&](NBEntryH& root) {
              NBValueH v;
              while (root.getAttribute(&v, NNID(kSchemaVectorNickname)) == 0)
                if (int st = v.purge()) return st;
              for (const VectorValue& value : values) {
                NBValueH added;
                if (int st = root.insertAttributeValue(NNID(kSchemaVectorNickname), value.flags,
                                                       &value.cts, value.data.size(),
                                                       value.data.data(), &added))
                  return st;
              }
              return 0;
            }),
            0);
}

// The agent opened again with the test settings (name, value; a null value
// unsets), which it reads at its open.
void ReopenAgentWith(const std::vector<std::pair<const char*, const char*>>& settings) {
  for (const auto& [name, value] : settings) ASSERT_EQ(TreeParamSet(name, value), 0);
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

// The root's partition reads as a read/write replica, so the request goes
// on to remove the schema vector (three values); the second purge fails.
// The run ends with that failure and every value is where it was.
TEST_F(Operations, RemovalFailingPartWayLeavesTheSchemaVectorAsItWas) {
  const std::vector<VectorValue> original = SchemaVector();
  std::vector<VectorValue> planted;
  for (unsigned char i = 1; i <= 3; ++i) {
    VectorValue v;
    v.flags = 8;
    v.cts = TIMESTAMP{1700000000u + i, 1, i};
    v.data.assign(8, i);
    planted.push_back(v);
  }
  ASSERT_NO_FATAL_FAILURE(SetSchemaVector(planted));
  ASSERT_NO_FATAL_FAILURE(ReopenAgentWith(
      {{"q7r.test.agent.roottype", "1"}, {"q7r.test.agent.valuewritefail", "2"}}));
  Lines lines = Run("requestSchemaFromTree");
  ASSERT_NO_FATAL_FAILURE(ReopenAgentWith(
      {{"q7r.test.agent.roottype", nullptr}, {"q7r.test.agent.valuewritefail", nullptr}}));
  EXPECT_EQ(SchemaVector(), planted);
  const std::string failed = std::to_string(treestore::kDibIoFailure);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (Lines{M(36, {failed}), Status(treestore::kDibIoFailure), kEnd}));
  ASSERT_NO_FATAL_FAILURE(SetSchemaVector(original));
}

// The vector is removed, then the request cannot be sent (the server
// answers busy): the values are written back, and the run ends with the
// request's failure.
TEST_F(Operations, ARequestThatCannotBeSentPutsTheSchemaVectorBack) {
  const std::vector<VectorValue> original = SchemaVector();
  std::vector<VectorValue> planted(2);
  for (unsigned char i = 0; i < 2; ++i) {
    planted[i].flags = 8;
    planted[i].cts = TIMESTAMP{1700000100u + i, 1, i};
    planted[i].data.assign(8, static_cast<unsigned char>(0x40 + i));
  }
  ASSERT_NO_FATAL_FAILURE(SetSchemaVector(planted));
  ASSERT_NO_FATAL_FAILURE(ReopenAgentWith({{"q7r.test.agent.roottype", "1"}}));
  ASSERT_EQ(TreeServerAnswerNext(TreeServerGetLocal(), TREE_VERB_REQUEST_SCHEMA, DS_ERR_BUSY, 1),
            0);
  Lines lines = Run("requestSchemaFromTree");
  ASSERT_NO_FATAL_FAILURE(ReopenAgentWith({{"q7r.test.agent.roottype", nullptr}}));
  EXPECT_EQ(SchemaVector(), planted);
  const std::string busy = std::to_string(DS_ERR_BUSY);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (Lines{M(36, {busy}), Status(DS_ERR_BUSY), kEnd}));
  ASSERT_NO_FATAL_FAILURE(SetSchemaVector(original));
}

TEST_F(Operations, RequestOnTheMasterOfRootIsRefusedAfterReachingIt) {
  Lines lines = Run("requestSchemaFromTree");
  // The local server's name shows untyped, without its leading delimiter.
  EXPECT_EQ(lines, (Lines{M(114), M(162, {kUser}), M(54, {"SCHEMATEST"}), M(117, {kServer}),
                          M(164, {"SERVER.org.SCHEMATEST"}), M(99), M(36, {"-667"}),
                          Status(-667), kEnd}));
}

TEST_F(Operations, EpochAuthenticatesAsTheServerAndEnds) {
  // The tool's own context holds no login: made in the server's process, it
  // acts as the server on the master it reached.
  Lines lines = Run("declareSchemaEpoch");
  EXPECT_EQ(lines, (Lines{M(30), M(162, {kUser}), M(26, {kServer}), M(29), kEnd}));
  // Its context was freed and the slot is free: the next one runs the same.
  EXPECT_EQ(Run("declareSchemaEpoch"), lines);
}

}  // namespace
}  // namespace schematest

namespace schematest {
namespace {

TEST_F(Operations, ControlAndScheduleRequestsAsTheServerDecodesThem) {
  int32_t context = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCDuplicateContext(AdministratorLogin(), &context), 0);
  ASSERT_EQ(TKCNameToID(context, TKC_NAMETOID_FULL,
                        reinterpret_cast<const uint16_t*>(u"CN=SERVER.O=org.T=SCHEMATEST")),
            0);
  uint32_t server = 0;
  ASSERT_EQ(TKCContextEntryID(context, &server), 0);
  struct Case {
    const char* what;
    int (*send)(int32_t context, uint32_t id);
    uint32_t id;
    int status;
  } cases[] = {
      {"sync list", [](int32_t c, uint32_t id) { return schemakit::TKCCntlAddSchemaSyncList(c, id, 0, 4); },
       server, 0},
      {"sync list, unknown server",
       [](int32_t c, uint32_t id) { return schemakit::TKCCntlAddSchemaSyncList(c, id, 0, 4); },
       0x7FFFFF01u, DS_ERR_NO_SUCH_ENTRY},
      {"authentication list", schemakit::TKCCntlAddAuthList, server, 0},
      {"service list", schemakit::TKCAddToSchemaServiceList, server, 0},
      {"service list, unknown server", schemakit::TKCAddToSchemaServiceList, 0x7FFFFF01u,
       DS_ERR_NO_SUCH_ENTRY},
      {"schema request", [](int32_t c, uint32_t) { return schemakit::orqRequestSchemaFromTree(c, 0); },
       0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.send(context, c.id), c.status) << c.what;
  TKCFreeContext(context);
}

}  // namespace
}  // namespace schematest
