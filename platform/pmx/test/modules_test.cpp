#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "pmx/pmx.h"

namespace {

const std::string kFixture = std::string(PMX_FIXTURE_DIR) + "/libpmxfixture.so";

TEST(PmxModules, LoadResolveCallAndFindByNameAndPath) {
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModLoad(kFixture.c_str(), &module), PMX_OK);

  Pmx_ModHandle_t* byName = nullptr;
  Pmx_ModHandle_t* byPath = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle("pmxfixture", &byName), PMX_OK);
  ASSERT_EQ(Pmx_ModGetHandle(kFixture.c_str(), &byPath), PMX_OK);
  EXPECT_EQ(byName, module);
  EXPECT_EQ(byPath, module);
  char name[32];
  ASSERT_EQ(Pmx_ModGetName(module, name, sizeof name), PMX_OK);
  EXPECT_STREQ(name, "pmxfixture");
  EXPECT_EQ(Pmx_ModGetName(module, name, 5), PMX_ERR_BAD_PARAM);  // no truncation

  // Its constructor found it by path while it was being loaded (the table's
  // lock is re-entered, not deadlocked), and that did not make a second entry.
  void* symbol = nullptr;
  ASSERT_EQ(Pmx_ModResolveSym(module, "pmxFixtureLoadTimeCode", &symbol), PMX_OK);
  EXPECT_EQ(*static_cast<int*>(symbol), PMX_OK);
  ASSERT_EQ(Pmx_ModResolveSym(module, "pmxFixtureAdd", &symbol), PMX_OK);
  auto add = reinterpret_cast<int (*)(int, int)>(symbol);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(Pmx_ModResolveSym(module, "noSuchSymbol", &symbol), PMX_ERR_NO_SYMBOL);
  EXPECT_EQ(symbol, nullptr);

  // Resolutions are counted: each release needs a resolution.
  EXPECT_EQ(Pmx_ModUnResolveSym(module, "pmxFixtureAdd"), PMX_OK);
  EXPECT_EQ(Pmx_ModUnResolveSym(module, "pmxFixtureAdd"), PMX_ERR_NOT_FOUND);

  // A second load shares the module; only the last unload retires it.
  Pmx_ModHandle_t* again = nullptr;
  ASSERT_EQ(Pmx_ModLoad(kFixture.c_str(), &again), PMX_OK);
  EXPECT_EQ(again, module);
  EXPECT_EQ(Pmx_ModUnload(module), PMX_OK);
  EXPECT_EQ(Pmx_ModGetHandle("pmxfixture", &byName), PMX_OK);
  EXPECT_EQ(Pmx_ModUnload(module), PMX_OK);
  EXPECT_EQ(Pmx_ModUnload(module), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_ModResolveSym(module, "pmxFixtureAdd", &symbol), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_ModGetHandle("pmxfixture", &byName), PMX_ERR_NOT_FOUND);
}

TEST(PmxModules, BareNameIsFoundInTheModulesFolder) {
  ASSERT_EQ(setenv("AXD_MODULES_DIR", PMX_FIXTURE_DIR, 1), 0);
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModLoad("pmxfixture", &module), PMX_OK);
  Pmx_ModHandle_t* byPath = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle(kFixture.c_str(), &byPath), PMX_OK);
  EXPECT_EQ(byPath, module);
  EXPECT_EQ(Pmx_ModUnload(module), PMX_OK);
  EXPECT_EQ(Pmx_ModLoad("nosuchmodule", &module), PMX_ERR_NOT_FOUND);
  EXPECT_EQ(module, nullptr);
  unsetenv("AXD_MODULES_DIR");
}

TEST(PmxModules, LoadFailures) {
  Pmx_ModHandle_t* module = nullptr;
  EXPECT_EQ(Pmx_ModLoad("/no/such/libthing.so", &module), PMX_ERR_NOT_FOUND);
  EXPECT_EQ(Pmx_ModLoad(PMX_FIXTURE_DIR, &module), PMX_ERR_LOAD_FAILED);  // a folder
  // A file that is not a library, named by an absolute path whatever the
  // build made of __FILE__.
  char text[] = "/tmp/pmx_not_a_library_XXXXXX";
  int fd = mkstemp(text);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "plain text\n", 11), 11);
  close(fd);
  EXPECT_EQ(Pmx_ModLoad(text, &module), PMX_ERR_LOAD_FAILED);
  unlink(text);
  EXPECT_EQ(Pmx_ModLoad("", &module), PMX_ERR_BAD_PARAM);
  EXPECT_EQ(module, nullptr);
}

TEST(PmxModules, LibraryLinkedByOtherMeansIsAdoptedWithoutALoad) {
  // This test program links libpmx itself.
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle("pmx", &module), PMX_OK);
  void* symbol = nullptr;
  ASSERT_EQ(Pmx_ModResolveSym(module, "Pmx_Sleep", &symbol), PMX_OK);
  EXPECT_EQ(symbol, reinterpret_cast<void*>(&Pmx_Sleep));
  EXPECT_EQ(Pmx_ModUnload(module), PMX_ERR_NOT_STARTED);  // never loaded here
}

TEST(PmxStartup, CountedPerModule) {
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModLoad(kFixture.c_str(), &module), PMX_OK);
  unsigned count = 99;
  EXPECT_EQ(Pmx_Cleanup(module), PMX_ERR_NOT_STARTED);
  ASSERT_EQ(Pmx_Startup(module, 0), PMX_OK);
  ASSERT_EQ(Pmx_Startup(module, 0), PMX_OK);
  ASSERT_EQ(Pmx_StartupCount(module, &count), PMX_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Pmx_Cleanup(module), PMX_OK);
  EXPECT_EQ(Pmx_Cleanup(module), PMX_OK);
  EXPECT_EQ(Pmx_Cleanup(module), PMX_ERR_NOT_STARTED);
  EXPECT_EQ(Pmx_Startup(module, 1), PMX_ERR_BAD_PARAM);

  // A memory tag remembers its module; an unknown module gets none.
  Pmx_MemTag_t* tag = nullptr;
  ASSERT_EQ(Pmx_AllocMemTag(module, &tag), PMX_OK);
  EXPECT_EQ(Pmx_FreeMemTag(&tag), PMX_OK);
  ASSERT_EQ(Pmx_ModUnload(module), PMX_OK);
  EXPECT_EQ(Pmx_Startup(module, 0), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_AllocMemTag(module, &tag), PMX_ERR_BAD_HANDLE);

  // Modules without a handle share one count.
  ASSERT_EQ(Pmx_StartupCount(nullptr, &count), PMX_OK);
  ASSERT_EQ(Pmx_Startup(nullptr, 0), PMX_OK);
  unsigned after = 0;
  ASSERT_EQ(Pmx_StartupCount(nullptr, &after), PMX_OK);
  EXPECT_EQ(after, count + 1);
  EXPECT_EQ(Pmx_Cleanup(nullptr), PMX_OK);
}

}  // namespace
