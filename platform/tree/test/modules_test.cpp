#include "tree/codes.h"
#include "tree/modules.h"
#include "tree/paramstore.h"
#include "tree/threadpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
std::mutex eventsLock;
std::vector<std::string> events;

std::vector<std::string> takeEvents() {
  std::lock_guard<std::mutex> guard(eventsLock);
  std::vector<std::string> out;
  out.swap(events);
  return out;
}
}  // namespace

// Called by the test modules.
extern "C" __attribute__((visibility("default"))) void TreeTestRecord(const char* event) {
  std::lock_guard<std::mutex> guard(eventsLock);
  events.push_back(event);
}

namespace {

class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AXD_MODULES_DIR");
    TreeParamReset();
    ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", "/nonexistent:" TREE_TEST_LIBDIR));
    takeEvents();
  }
  void TearDown() override {
    LMUnloadAll();
    TPStop();
    TreeParamReset();
  }

  static ModuleInfoRecord query(const char* name) {
    ModuleInfoRecord r{};
    std::strncpy(r.name, name, sizeof r.name - 1);
    EXPECT_EQ(0, LMQueryModuleInfo(&r));
    return r;
  }
};

TEST_F(ModuleLoaderTest, LoadsByNameCountsUsersAndUnloadsAtLastRelease) {
  LMHandle a = nullptr, b = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod hello", &a));
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ((std::vector<std::string>{"init treetestmod hello"}), takeEvents());  // started once

  ModuleInfoRecord r = query("treetestmod");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a), r.handle);
  EXPECT_NE(nullptr, std::strstr(r.description, "/axd-modules/libtreetestmod.so"));

  EXPECT_EQ(0, LMUnloadModule(nullptr, 0, a));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(0, LMUnloadModule(nullptr, 0, a));
  EXPECT_EQ((std::vector<std::string>{"exit"}), takeEvents());
  EXPECT_EQ(0u, query("treetestmod").handle);  // still found on disk, not loaded
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMUnloadModule(nullptr, 0, a));
}

TEST_F(ModuleLoaderTest, RefusesBadNamesAndMissingModules) {
  LMHandle h = nullptr;
  for (const char* bad : {"", ".hidden", "../axd-modules/treetestmod", "a/b", "name with blank",
                          "a23456789012345678901234567890123"})
    EXPECT_EQ(DS_ERR_BAD_ARGUMENT, LMLoadModule(nullptr, 0, bad, nullptr, &h)) << bad;
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, LMLoadModule(nullptr, 0, nullptr, nullptr, &h));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMLoadModule(nullptr, 0, "nosuchmodule", nullptr, &h));
  EXPECT_EQ(nullptr, h);

  ModuleInfoRecord r{};
  std::strcpy(r.name, "nosuchmodule");
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMQueryModuleInfo(&r));
  std::memset(r.name, 'x', sizeof r.name);  // no NUL in the field
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, LMQueryModuleInfo(&r));
  r = ModuleInfoRecord{};
  r.handle = 12345;  // a number the loader never issued
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMQueryModuleInfo(&r));
}

TEST_F(ModuleLoaderTest, ModulesDirectoryFromEnvironmentReplacesLibdirModules) {
  ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", "/nonexistent"));
  LMHandle h = nullptr;
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &h));
  ::setenv("AXD_MODULES_DIR", TREE_TEST_LIBDIR "/axd-modules", 1);
  EXPECT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &h));
  ::unsetenv("AXD_MODULES_DIR");
}

TEST_F(ModuleLoaderTest, DependenciesFollowWhatAModuleLoaded) {
  LMHandle mod = nullptr, dep = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod dep", &mod));
  dep = reinterpret_cast<LMHandle>(static_cast<uintptr_t>(query("treetestdep").handle));
  ASSERT_NE(nullptr, dep);

  LMHandle handles[4] = {};
  uint64_t count = 4;
  ASSERT_EQ(0, LMQueryModuleDependencies(mod, &count, handles));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(dep, handles[0]);
  count = 0;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, LMQueryModuleDependencies(mod, &count, handles));
  EXPECT_EQ(1u, count);
  count = 4;
  ASSERT_EQ(0, LMQueryModuleDependencies(dep, &count, handles));
  EXPECT_EQ(0u, count);

  // The dependent's exit releases its dependency: both go.
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, mod));
  EXPECT_EQ((std::vector<std::string>{"init treetestmod dep", "dep init", "exit", "dep exit"}),
            takeEvents());
  EXPECT_EQ(0u, query("treetestdep").handle);
}

TEST_F(ModuleLoaderTest, FailedStartUnloadsTheModuleAndWhatItLoaded) {
  LMHandle h = nullptr;
  EXPECT_EQ(-42, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod dep fail", &h));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ((std::vector<std::string>{"init treetestmod dep fail", "dep init", "dep exit"}),
            takeEvents());  // no exit for a module that did not start
  EXPECT_EQ(0u, query("treetestmod").handle);
  EXPECT_EQ(0u, query("treetestdep").handle);
}

TEST_F(ModuleLoaderTest, EnumeratesLoadedThenAvailableModulesWithFlags) {
  LMHandle dep = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestdep", nullptr, &dep));
  ASSERT_EQ(0, LMSetModuleFlags(nullptr, "treetestmod", LM_FLAG_AUTOLOAD | 0x10, 0));
  ASSERT_EQ(0, LMSetModuleFlags(nullptr, "treetestmod", 0, 0x10));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMSetModuleFlags(nullptr, "nosuchmodule", 1, 0));

  struct Seen {
    std::vector<std::string> names;
    std::vector<uint64_t> handles;
    std::vector<uint32_t> flags;
  } seen;
  auto callback = [](ModuleInfoRecord* r, void* context) {
    auto* s = static_cast<Seen*>(context);
    s->names.push_back(r->name);
    s->handles.push_back(r->handle);
    s->flags.push_back(r->flags);
    return 0;
  };
  ASSERT_EQ(0, LMEnumModules(callback, 0, &seen));
  EXPECT_EQ((std::vector<std::string>{"treetestdep", "treetestmod"}), seen.names);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dep), seen.handles[0]);
  EXPECT_EQ(0u, seen.handles[1]);
  EXPECT_EQ(static_cast<uint32_t>(LM_FLAG_AUTOLOAD), seen.flags[1]);

  auto stopAtFirst = [](ModuleInfoRecord*, void*) { return 7; };
  EXPECT_EQ(7, LMEnumModules(stopAtFirst, 0, nullptr));
}

TEST_F(ModuleLoaderTest, ModuleUnloadsItselfFromPoolWorkAfterLeavingItsCode) {
  LMHandle h = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod selfunload", &h));
  for (int i = 0; i < 500 && query("treetestmod").handle != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0u, query("treetestmod").handle);
  EXPECT_EQ((std::vector<std::string>{"init treetestmod selfunload", "work", "exit"}), takeEvents());
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMUnloadModuleByHandle(h, 0));
}

TEST_F(ModuleLoaderTest, UnloadAllStopsDependentsBeforeTheirDependencies) {
  LMHandle mod = nullptr, extra = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod dep", &mod));
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestdep", nullptr, &extra));  // a second user
  takeEvents();
  LMUnloadAll();
  EXPECT_EQ((std::vector<std::string>{"exit", "dep exit"}), takeEvents());
}

}  // namespace
