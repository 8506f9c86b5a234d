// Request schema and epoch against the local directory, whose one server
// holds the master replica of the root (the reset's refusal is a worker
// outcome).
#include <gtest/gtest.h>

#include "fixture.h"
#include "tree/tkc.h"

namespace schematest {
namespace {

const std::string kUser = "CN=admin.O=org.T=SCHEMATEST";
const std::string kServer = "CN=SERVER.O=org.T=SCHEMATEST";

class Operations : public ToolTest {};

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
