// The plug-in's init and destroy: the version rule, a refused registration,
// what the dispatcher ignores, and the cache file a killed run left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dispatcher.h"
#include "fixture.h"
#include "mendkit/mendkit.h"
#include "refcache.h"
#include "tool_init.h"
#include "tree/paramstore.h"
#include "tvpaths.h"
#include "unit_world.h"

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

// A reference cache file that a killed run left in the data directory (an
// empty one, or a link planted at its path) is gone once the tool starts
// again; what a link names keeps its bytes.
TEST(MendkitInit, ALeftOverCacheFileIsRemovedAtStart) {
  namespace fs = std::filesystem;
  char old[1024] = {0};
  GetTulvaneDIBPath(old);
  const fs::path dir = fs::path(toolharness::UnitRoot()) / "leftover";
  fs::create_directories(dir);
  TreeParamSet("q7r.server.vardir", dir.c_str());
  const fs::path cache = dir / mendkit::mnlcache;
  const fs::path kept = dir / "kept";
  { std::ofstream(kept) << "kept bytes"; }
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "an empty file");
    fs::remove(cache);
    if (link) {
      fs::create_symlink(kept, cache);
    } else {
      std::ofstream{cache};
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(cache)));
    uint64_t handle = 0;
    ASSERT_EQ(mendkitInit(Module(), "1.0", nullptr, &handle), MENDKIT_INIT_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    mendkitDestroy();
  }
  std::string bytes;
  std::getline(std::ifstream(kept), bytes);
  EXPECT_EQ(bytes, "kept bytes");
  TreeParamSet("q7r.server.vardir", old[0] == '\0' ? nullptr : old);
  fs::remove_all(dir);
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
