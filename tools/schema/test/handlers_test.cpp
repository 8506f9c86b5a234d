// The request handlers: immediate refusals, the target tree name, the one
// operation slot and a thread that cannot start.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"
#include "agentaccess/attach.h"
#include "kelobj/utf8.h"

namespace schematest {
namespace {

// What the replaced thread start saw; it either refuses or keeps the block
// without running it, so the slot stays claimed.
struct StartRecord {
  std::mutex mu;
  std::string target;
  schemakit::THLSData* kept = nullptr;
  int result = 0;
};
StartRecord g_start;

int RecordingStart(schemakit::THLSData* block, size_t stack) {
  EXPECT_EQ(stack, 0x80000u);
  std::lock_guard<std::mutex> lock(g_start.mu);
  g_start.target = block->targetTreeName;
  if (g_start.result == 0) g_start.kept = block;
  return g_start.result;
}

class Handlers : public ToolTest {
 protected:
  void TearDown() override {
    schemakit::SetThreadStart(nullptr);
    ToolTest::TearDown();
  }
};

TEST_F(Handlers, RequestsWithoutParametersOrConnectionAreRefused) {
  for (const schemakit::Method& method : schemakit::Methods()) {
    KelEvent bare(KelGetObject(0x400e4, KelNameToTag("tester")));
    bare.setAction(KelString((std::string(schemakit::kMethodPrefix) + method.name).c_str()));
    EXPECT_EQ(schemakit::HandleRequest(method, bare), schemakit::kErrBadRequest) << method.name;
    EXPECT_EQ(Code(bare.getParameters()), static_cast<int32_t>(0xEB4ED006)) << method.name;
    EXPECT_EQ(Code(Request(method.name, {}, -1)), -347156474) << method.name;
  }
  // Nothing was claimed: a proper request still runs (one that changes
  // nothing: the containment check's own test sees the schema as planted).
  Lines lines = Run("resetLocalSchema");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kEnd);
}

TEST_F(Handlers, TargetTreeNameIsCutOnACharacterBoundary) {
  schemakit::SetThreadStart(RecordingStart);
  g_start.result = PMX_ERR_THREAD;
  const std::string a387(387, 'a');
  struct Case {
    Children children;
    std::string expected;
  } cases[] = {
      {{{"ORTHANE:TargetTreeName", "SRCTREE"}}, "SRCTREE"},
      {{{"ORTHANE:TargetTreeName", a387}}, a387},
      {{{"ORTHANE:TargetTreeName", a387 + "bcd"}}, a387},
      // A two-byte character across the limit is left out whole.
      {{{"ORTHANE:TargetTreeName", std::string(386, 'a') + "\xc3\xa9"}}, std::string(386, 'a')},
      {{{"ORTHANE:TargetTreeName", std::string(385, 'a') + "\xc3\xa9"}},
       std::string(385, 'a') + "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    // A refused start answers its status and frees the slot each time.
    EXPECT_EQ(Code(Request("importRemoteSchema", c.children)), PMX_ERR_THREAD);
    EXPECT_EQ(g_start.target, c.expected);
    EXPECT_EQ(*schemakit::SchemaInUse(), 0);
  }
  EXPECT_TRUE(mail().Take(kClient).empty());
}

// The import without the tree to import from is refused at once, naming the
// item: run, it would end on a code that names nothing.
TEST_F(Handlers, ImportWithoutItsTargetIsRefusedNamingIt) {
  schemakit::SetThreadStart(RecordingStart);
  g_start.result = PMX_ERR_THREAD;
  for (const Children& children : {Children{}, Children{{"ORTHANE:TargetTreeName", ""}}}) {
    KelDOMElement reply = Request("importRemoteSchema", children);
    EXPECT_EQ(Code(reply), -702);
    KelDOMElement error = reply.get(KelString("TVX:XError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))),
              "Missing parameter ORTHANE:TargetTreeName");
    EXPECT_EQ(*schemakit::SchemaInUse(), 0);
  }
  EXPECT_TRUE(mail().Take(kClient).empty());
}

TEST_F(Handlers, OneOperationAtATimeAcrossAllMethods) {
  schemakit::SetThreadStart(RecordingStart);
  g_start.result = 0;
  g_start.kept = nullptr;
  ASSERT_EQ(Code(Request("resetLocalSchema", {})), INT64_MAX);
  ASSERT_NE(g_start.kept, nullptr);
  for (const schemakit::Method& method : schemakit::Methods()) {
    KelDOMElement reply = Request(method.name, {{"ORTHANE:TargetTreeName", "SRCTREE"}}, kOther);
    EXPECT_EQ(Code(reply), -347156448) << method.name;
    KelDOMElement error = reply.get(KelString("TVX:XError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))),
              "The schema tool is busy")
        << method.name;
  }
  // The claimed operation runs to its end untouched, then frees the slot.
  schemakit::SetThreadStart(nullptr);
  schemakit::THLSData* kept = g_start.kept;
  std::thread worker([kept] { schemakit::RunWorker(kept, *schemakit::MethodByBit(8)); });
  Lines first = mail().WaitForEnd(kClient);
  worker.join();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), M(33));
  EXPECT_EQ(first.back(), kEnd);
  EXPECT_TRUE(mail().Take(kOther).empty());
  EXPECT_EQ(*schemakit::SchemaInUse(), 0);
  Lines next = Run("prepGlobalSchemaUpdate", {}, kOther);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), M(41));
}

}  // namespace
}  // namespace schematest
