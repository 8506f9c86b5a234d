// The plug-in's init and destroy: the version rule, a refused registration,
// and what the dispatcher ignores.
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "fixture.h"
#include "mendkit/mendkit.h"
#include "tool_init.h"

extern "C" int mendkitInit(Pmx_ModHandle_t*, const char*, const char* const*, uint64_t*);
extern "C" int mendkitDestroy(void);

namespace mendtest {
namespace {

Pmx_ModHandle_t* Module() {
  Pmx_ModHandle_t* module = nullptr;
  EXPECT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  return module;
}

bool Answered(const char* method) { return toolharness::PublishAnswered(method); }

TEST(MendkitInit, VersionTable) {
  const char* const none[] = {nullptr};
  const char* const with11[] = {"0.9", "1.0", "1.1", nullptr};
  const char* const without11[] = {"1.0", "2.0", nullptr};
  struct Case {
    const char* manager;
    const char* const* offered;
    int result;
  } cases[] = {
      {"1.0", nullptr, MENDKIT_INIT_OK},
      {"1.0", none, MENDKIT_INIT_OK},
      {"2.0", with11, MENDKIT_INIT_OK},
      {"2.0", without11, MENDKIT_INIT_NO_VERSION},
      {"1.1", nullptr, MENDKIT_INIT_NO_VERSION},
  };
  for (const Case& c : cases) {
    uint64_t handle = 99;
    EXPECT_EQ(mendkitInit(Module(), c.manager, c.offered, &handle), c.result) << c.manager;
    if (c.result == MENDKIT_INIT_OK) {
      EXPECT_EQ(handle, 0x4711u);
      // Subscribed: a request without parameters gets its -702.
      EXPECT_TRUE(Answered("kastrin.tulvane.mendrel.repairEveryReplica"));
      mendkitDestroy();
    } else {
      EXPECT_EQ(handle, 0u);
    }
    EXPECT_FALSE(Answered("kastrin.tulvane.mendrel.repairEveryReplica")) << c.manager;
  }
}

TEST(MendkitInit, RefusedRegistrationSubscribesNothing) {
  Manager().refuseRegistration = true;
  uint64_t handle = 99;
  EXPECT_EQ(mendkitInit(Module(), "1.0", nullptr, &handle), MENDKIT_INIT_NOT_REGISTERED);
  Manager().refuseRegistration = false;
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(Answered("kastrin.tulvane.mendrel.repairEveryReplica"));
  EXPECT_FALSE(Answered("cloneGS"));
}

TEST(MendkitInit, DispatchIgnoresTheListRequestAndTheDottedKeyCopy) {
  ASSERT_EQ(mendkitInit(Module(), "1.0", nullptr, nullptr), MENDKIT_INIT_OK);
  EXPECT_FALSE(Answered("kastrin.tulvane.mendrel.cloneGS"));
  EXPECT_TRUE(Answered("cloneGS"));
  mendkitRDispatcher real;
  toolharness::CheckListActionIgnored(real);
  mendkitDestroy();
}

}  // namespace
}  // namespace mendtest
