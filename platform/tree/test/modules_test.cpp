/*
 * Runs the module loader on real shared libraries, treetestmod and treetestdep, and checks which
 * starts and exits happen and in what order. Words in the command line tell treetestmod what to
 * do, and both libraries report through TreeTestRecord into one event list. A test takes that list
 * and compares it whole, so an extra or missing event fails as well. The first fixture points the
 * loader at the built libraries; the second puts a temporary directory with its own catalogue and
 * flags file in front of them.
 */
#include "tree/codes.h"
#include "tree/modules.h"
#include "tree/paramstore.h"
#include "tree/threadpool.h"
#include "../core/module_catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {
// Guards the events, which are recorded from pool workers as well as from the test's thread.
std::mutex eventsLock;
std::vector<std::string> events;

// Hands over the events so far and leaves the list empty, so each check sees just what happened
// since the one before.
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

// Gives each test a loader with nothing loaded, fresh parameters and an empty event list. The
// loader, the pool and the parameters belong to the process, so what one test leaves behind would
// reach the next.
class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AXD_MODULES_DIR");
    TreeParamReset();
    // The missing directory in front shows that the search goes on to the next entry of the list.
    ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", "/nonexistent:" TREE_TEST_LIBDIR));
    takeEvents();
  }
  void TearDown() override {
    // Modules go first, while the parameters still hold. Stopping the pool next finishes work that
    // an unload has queued, before the parameters are reset.
    LMUnloadAll();
    TPStop();
    TreeParamReset();
  }

  // Looks a module up by name, loaded or not; a handle of 0 in the answer means it is on disk but
  // not loaded. The zeroed record and the copy of one byte less than the field keep the name
  // terminated.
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
  // A load without a command line of a running module just adds a use, now 2, and returns the same
  // handle without calling its start again.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ((std::vector<std::string>{"init treetestmod hello"}), takeEvents());  // started once

  ModuleInfoRecord r = query("treetestmod");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a), r.handle);
  EXPECT_NE(nullptr, std::strstr(r.description, "/axd-modules/libtreetestmod.so"));

  // The first release takes the uses from 2 to 1, so no exit may be recorded yet.
  EXPECT_EQ(0, LMUnloadModule(nullptr, 0, a));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(0, LMUnloadModule(nullptr, 0, a));
  EXPECT_EQ((std::vector<std::string>{"exit"}), takeEvents());
  EXPECT_EQ(0u, query("treetestmod").handle);  // still found on disk, not loaded
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMUnloadModule(nullptr, 0, a));
}

TEST_F(ModuleLoaderTest, RefusesBadNamesAndMissingModules) {
  LMHandle h = nullptr;
  // The names cover an empty one, a leading dot, path separators and a blank. The last has just
  // letters and digits but is 33 characters long.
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
  // With an empty name the record is looked up by its handle. An unknown number has to be answered
  // with a code, not followed as a pointer.
  r.handle = 12345;  // a number the loader never issued
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMQueryModuleInfo(&r));
}

TEST_F(ModuleLoaderTest, ModulesDirectoryFromEnvironmentReplacesLibdirModules) {
  ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", "/nonexistent"));
  LMHandle h = nullptr;
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &h));
  ::setenv("AXD_MODULES_DIR", TREE_TEST_LIBDIR "/axd-modules", 1);
  // The variable names the directory that holds the libraries, while an entry of libdir names its
  // parent, to which "axd-modules" is added.
  EXPECT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &h));
  ::unsetenv("AXD_MODULES_DIR");
}

TEST_F(ModuleLoaderTest, DependenciesFollowWhatAModuleLoaded) {
  LMHandle mod = nullptr, dep = nullptr;
  // The word "dep" makes the module's start load treetestdep under its own handle, and this is how
  // the loader learns who depends on whom.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod dep", &mod));
  dep = reinterpret_cast<LMHandle>(static_cast<uintptr_t>(query("treetestdep").handle));
  ASSERT_NE(nullptr, dep);

  LMHandle handles[4] = {};
  // The count goes in as the array's capacity and comes out as the number of dependencies, so it
  // has to be set again before each query.
  uint64_t count = 4;
  ASSERT_EQ(0, LMQueryModuleDependencies(mod, &count, handles));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(dep, handles[0]);
  // With no room the call fails but still tells the number, so a caller can size its array and ask
  // again.
  count = 0;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, LMQueryModuleDependencies(mod, &count, handles));
  EXPECT_EQ(1u, count);
  count = 4;
  ASSERT_EQ(0, LMQueryModuleDependencies(dep, &count, handles));
  EXPECT_EQ(0u, count);

  // The dependent's exit releases its dependency: both go.
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, mod));
  // The start of treetestmod reports itself before it loads the other, hence "dep init" in second
  // place. On the way out its exit releases treetestdep, whose last use that was.
  EXPECT_EQ((std::vector<std::string>{"init treetestmod dep", "dep init", "exit", "dep exit"}),
            takeEvents());
  EXPECT_EQ(0u, query("treetestdep").handle);
}

TEST_F(ModuleLoaderTest, FailedStartUnloadsTheModuleAndWhatItLoaded) {
  LMHandle h = nullptr;
  // The module loads treetestdep first and then returns -42, which the loader hands on unchanged.
  EXPECT_EQ(-42, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod dep fail", &h));
  EXPECT_EQ(nullptr, h);
  // The module's exit, which would have released treetestdep, is not run here, so the loader
  // itself has to give that use back for "dep exit" to appear.
  EXPECT_EQ((std::vector<std::string>{"init treetestmod dep fail", "dep init", "dep exit"}),
            takeEvents());  // no exit for a module that did not start
  EXPECT_EQ(0u, query("treetestmod").handle);
  EXPECT_EQ(0u, query("treetestdep").handle);
}

TEST_F(ModuleLoaderTest, EnumeratesLoadedThenAvailableModulesWithFlags) {
  LMHandle dep = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestdep", nullptr, &dep));
  // The third argument sets bits and the fourth clears them. The two calls set autoload and 0x10,
  // then take 0x10 away, so autoload alone is left for the check below.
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
  // treetestdep is both loaded and present on disk, yet it is listed once, ahead of the module
  // that is just available.
  EXPECT_EQ((std::vector<std::string>{"treetestdep", "treetestmod"}), seen.names);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dep), seen.handles[0]);
  EXPECT_EQ(0u, seen.handles[1]);
  EXPECT_EQ(static_cast<uint32_t>(LM_FLAG_AUTOLOAD), seen.flags[1]);

  // A callback result other than 0 ends the listing and becomes its result, here 7 after one
  // module.
  auto stopAtFirst = [](ModuleInfoRecord*, void*) { return 7; };
  EXPECT_EQ(7, LMEnumModules(stopAtFirst, 0, nullptr));
}

TEST_F(ModuleLoaderTest, ModuleUnloadsItselfFromPoolWorkAfterLeavingItsCode) {
  LMHandle h = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod selfunload", &h));
  // The work item runs code of the library it asks to unload, so the unload has to wait until that
  // code has returned. Stopping the pool gives the test a point at which both are over.
  EXPECT_EQ(0, TPStop());  // returns once the work and what it left to run are done
  EXPECT_EQ(0u, query("treetestmod").handle);
  EXPECT_EQ((std::vector<std::string>{"init treetestmod selfunload", "work", "exit"}), takeEvents());
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, LMUnloadModuleByHandle(h, 0));

  // Its exit, run on that worker, asks once more: nothing waits for it.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod selfunload exitasks", &h));
  EXPECT_EQ(0, TPStop());
  // The request made inside the exit is answered with 0 and causes no second "exit".
  EXPECT_EQ((std::vector<std::string>{"init treetestmod selfunload exitasks", "work", "exit",
                                      "exit asked 0"}),
            takeEvents());
  EXPECT_EQ(0u, query("treetestmod").handle);
}

TEST_F(ModuleLoaderTest, EveryLoadWithACommandLineReachesTheModule) {
  LMHandle a = nullptr, b = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod one", &a));
  // A command line given for a running module calls its start again with the new text, and the
  // load also counts as a use.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod two", &b));
  EXPECT_EQ(a, b);
  // A command the running module refuses takes its use back.
  EXPECT_EQ(-42, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod fail", &b));
  EXPECT_EQ((std::vector<std::string>{"init treetestmod one", "init treetestmod two",
                                      "init treetestmod fail"}),
            takeEvents());
  // The refused third load left the count at 2, so it takes exactly two releases to reach the
  // exit.
  EXPECT_EQ(0, LMUnloadModule(nullptr, 0, a));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(0, LMUnloadModule(nullptr, 0, a));
  EXPECT_EQ((std::vector<std::string>{"exit"}), takeEvents());
  EXPECT_EQ(0u, query("treetestmod").handle);
}

TEST_F(ModuleLoaderTest, UnloadRequestFromTheExitIsHarmless) {
  LMHandle h = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod exitasks", &h));
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, h));
  EXPECT_EQ(0, TPStop());  // runs whatever the request queued
  EXPECT_EQ((std::vector<std::string>{"init treetestmod exitasks", "exit", "exit asked 0"}),
            takeEvents());
  EXPECT_EQ(0u, query("treetestmod").handle);
  // A new load is a load of its own, untouched by the old request.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &h));
  EXPECT_EQ(0, TPStop());
  // Had the earlier request outlived its module, stopping the pool could have carried it out on
  // this load, and the handle would be 0.
  EXPECT_NE(0u, query("treetestmod").handle);
}

// The exit of a module waits for its running work, and that work asks for
// the module's unload: the request must not wait for the loader, which is
// busy running the exit, and the library must stay mapped until the work
// item has returned.
TEST_F(ModuleLoaderTest, SelfUnloadDuringTheExitNeitherWaitsNorUnmapsRunningCode) {
  LMHandle h = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod hold", &h));
  // The exit runs inside this call and waits for the work item to make its request, so a request
  // that waited for the loader would block both. The events are read before the pool is stopped,
  // so the call may not return until the item has recorded "work done".
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, h));
  EXPECT_EQ((std::vector<std::string>{"init treetestmod hold", "exit", "work asked 0", "work done"}),
            takeEvents());
  EXPECT_EQ(0, TPStop());
  // The request made during the exit must not lead to a second exit once the pool has finished.
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(0u, query("treetestmod").handle);
}

TEST_F(ModuleLoaderTest, UnloadAllStopsDependentsBeforeTheirDependencies) {
  LMHandle mod = nullptr, extra = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod dep", &mod));
  // treetestdep now has two uses, one from treetestmod and one from the test. The exit of
  // treetestmod gives back just the first, so LMUnloadAll has to stop treetestdep despite the use
  // that remains.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestdep", nullptr, &extra));  // a second user
  takeEvents();
  LMUnloadAll();
  EXPECT_EQ((std::vector<std::string>{"exit", "dep exit"}), takeEvents());
}

// With a catalogue and a data directory of the test's own, in front of the
// test modules' directory.
class ModuleCatalogueTest : public ModuleLoaderTest {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "treecat-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string itself, so the pattern is the real
    // path only after this call.
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "axd-modules");
    std::filesystem::create_directories(dir_ / "var");
    ModuleLoaderTest::SetUp();
    // The base SetUp resets the parameters and sets a libdir of its own, so these two must come
    // after it. The temporary directory stands first, which makes its catalogue the one in force,
    // while the libraries are still found in the second.
    ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", (dir_.string() + ":" TREE_TEST_LIBDIR).c_str()));
    ASSERT_EQ(0, TreeParamSet("q7r.server.vardir", (dir_ / "var").c_str()));
  }
  void TearDown() override {
    // Modules may be mapped from the temporary directory, so they are unloaded before it is
    // deleted. The error code keeps a failed deletion from throwing.
    ModuleLoaderTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void writeCatalogue(const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the loader reads it. An earlier catalogue is overwritten.
    std::ofstream(dir_ / "axd-modules" / "modules.cat") << text;
  }
  // Gives null for a module that is known but not loaded.
  static LMHandle handleOf(const char* name) {
    return reinterpret_cast<LMHandle>(static_cast<uintptr_t>(query(name).handle));
  }

  std::filesystem::path dir_;
};

TEST_F(ModuleCatalogueTest, DependenciesLoadFirstAndStayWhileNeeded) {
  // A line holds name, description, dependencies and flags, separated by bars; the dependencies
  // may be empty.
  writeCatalogue("# test catalogue\n"
                 "treetestmod | Module under test | treetestdep | 0\n"
                 "treetestdep | What it needs | | 0x0\n");
  LMHandle mod = nullptr;
  // This command line lacks the word "dep", so the module loads nothing itself and the dependency
  // comes from the catalogue alone. It therefore starts first, the reverse of the order when the
  // module's own start loads it.
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod", &mod));
  EXPECT_EQ((std::vector<std::string>{"dep init", "init treetestmod"}), takeEvents());
  LMHandle dep = handleOf("treetestdep");
  ASSERT_NE(nullptr, dep);
  LMHandle handles[4] = {};
  uint64_t count = 4;
  ASSERT_EQ(0, LMQueryModuleDependencies(mod, &count, handles));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(dep, handles[0]);
  EXPECT_STREQ("Module under test", query("treetestmod").description);

  // Needed: refused, and no use taken away.
  EXPECT_EQ(DS_ERR_BUSY, LMUnloadModule(nullptr, 0, dep));
  EXPECT_EQ(DS_ERR_BUSY, LMUnloadModule(nullptr, 0, dep));
  EXPECT_TRUE(takeEvents().empty());
  // Going, the module takes what it needed along.
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, mod));
  EXPECT_EQ((std::vector<std::string>{"exit", "dep exit"}), takeEvents());
  EXPECT_EQ(nullptr, handleOf("treetestdep"));
}

TEST_F(ModuleCatalogueTest, DependencyListNeverWritesPastTheGivenCount) {
  // A second dependency: a copy of the test dependency under its own name.
  std::filesystem::copy_file(std::filesystem::path(TREE_TEST_LIBDIR) / "axd-modules" / "libtreetestdep.so",
                             dir_ / "axd-modules" / "libtreetestdep2.so");
  writeCatalogue("treetestmod | | treetestdep treetestdep2 | 0\n");
  LMHandle mod = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &mod));
  // A value put in the slots beforehand, so that one the call did not write can be told from one
  // it did.
  const LMHandle sentinel = reinterpret_cast<LMHandle>(static_cast<uintptr_t>(0x5eed));
  // A capacity of 1 is too small for two dependencies, yet the first slot is filled; with 4, the
  // last two slots stay untouched.
  struct Case {
    uint64_t capacity;
    int result;
    size_t written;
  } cases[] = {{0, DS_ERR_BUFFER_TOO_SMALL, 0}, {1, DS_ERR_BUFFER_TOO_SMALL, 1}, {2, 0, 2}, {4, 0, 2}};
  for (const Case& c : cases) {
    LMHandle handles[4] = {sentinel, sentinel, sentinel, sentinel};
    uint64_t count = c.capacity;
    EXPECT_EQ(c.result, LMQueryModuleDependencies(mod, &count, handles)) << c.capacity;
    EXPECT_EQ(2u, count) << c.capacity;  // the true number, whatever the room
    for (size_t i = 0; i < 4; ++i) {
      // Checks both directions: slots below the written number must have changed, and those from
      // it on must not.
      EXPECT_EQ(i < c.written, handles[i] != sentinel) << c.capacity << " slot " << i;
    }
    if (c.written == 2) {
      // The handles come in the order in which the catalogue line names the modules.
      EXPECT_EQ(handleOf("treetestdep"), handles[0]);
      EXPECT_EQ(handleOf("treetestdep2"), handles[1]);
    }
  }
  // Without an array only the number is told.
  uint64_t count = 4;
  // The count offers room for 4, but a null array is still answered as too small.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, LMQueryModuleDependencies(mod, &count, nullptr));
  EXPECT_EQ(2u, count);
}

TEST_F(ModuleCatalogueTest, ADependencyLoadedBeforeKeepsItsOwnUse) {
  writeCatalogue("treetestmod | | treetestdep | 0\n");
  LMHandle dep = nullptr, mod = nullptr;
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestdep", nullptr, &dep));
  ASSERT_EQ(0, LMLoadModule(nullptr, 0, "treetestmod", nullptr, &mod));
  // There are two uses now, the test's and the dependent's. The refusal must not use up the test's
  // own, which is released successfully further down.
  EXPECT_EQ(DS_ERR_BUSY, LMUnloadModule(nullptr, 0, dep));
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, mod));
  EXPECT_EQ(handleOf("treetestdep"), dep);  // its first use is still there
  ASSERT_EQ(0, LMUnloadModule(nullptr, 0, dep));
  // The load passed no command line, which the module reports as the empty text after "init ".
  EXPECT_EQ((std::vector<std::string>{"dep init", "init ", "exit", "dep exit"}), takeEvents());
}

// The missing module and the circle are both found before any start runs, so there is no exit to
// undo. The second round also shows that a rewritten catalogue is read again.
TEST_F(ModuleCatalogueTest, BadDependenciesLeaveNothingLoaded) {
  struct Case {
    const char* what;
    const char* catalogue;
    int rc;
  } cases[] = {
      {"missing module", "treetestmod | | nosuchmodule | 0\n", DS_ERR_NO_SUCH_ENTRY},
      {"circle", "treetestmod | | treetestdep | 0\ntreetestdep | | treetestmod | 0\n", DS_ERR_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeCatalogue(c.catalogue);
    LMHandle h = nullptr;
    EXPECT_EQ(c.rc, LMLoadModule(nullptr, 0, "treetestmod", "treetestmod", &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(nullptr, handleOf("treetestmod"));
    EXPECT_EQ(nullptr, handleOf("treetestdep"));
    EXPECT_TRUE(takeEvents().empty());  // nobody was started
  }
}

TEST_F(ModuleCatalogueTest, BadLinesCostOnlyTheirOwnModule) {
  struct Case {
    const char* line;
    bool kept;
  } cases[] = {
      {"good | A module | dep1, dep2 dep3 | 0x11", true},
      {"  spaced  |  text  |  | 7  ", true},
      {"# comment | x | | 0", false},
      {"three | fields | only", false},
      {"five | fields | | 0 | extra", false},
      {"../up | x | | 0", false},
      {"baddep | x | ../up | 0", false},
      {"selfish | x | selfish | 0", false},
      {"negative | x | | -1", false},
      {"huge | x | | 0x100000000", false},
      {"word | x | | one", false},
      {"good | the second line of a name | | 0", false},
  };
  std::string text;
  // All lines go into one text, so a bad line that upset the parser would also harm its
  // neighbours. Of the twelve, the first two remain; the last one is well formed but repeats a
  // name, and the first line of a name wins.
  for (const Case& c : cases) text += std::string(c.line) + "\n";
  std::vector<treecore::CatalogueEntry> entries = treecore::ParseCatalogue(text);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"good", "spaced"}), names);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("A module", entries[0].description);
  // Commas and blanks both separate dependencies, alone or together.
  EXPECT_EQ((std::vector<std::string>{"dep1", "dep2", "dep3"}), entries[0].dependencies);
  // Flags may be hexadecimal or decimal and have to fit 32 bits: 0x11 and 7 are taken, while
  // 0x100000000 is one too many.
  EXPECT_EQ(0x11u, entries[0].flags);
  EXPECT_EQ("text", entries[1].description);
  EXPECT_TRUE(entries[1].dependencies.empty());
  EXPECT_EQ(7u, entries[1].flags);
}

TEST_F(ModuleCatalogueTest, FlagsAreKeptPrivatelyAndAutoloadFollowsTheCatalogue) {
  writeCatalogue("treetestdep | | | 0\ntreetestmod | | | 0x1\n");
  EXPECT_EQ(static_cast<uint32_t>(LM_FLAG_AUTOLOAD), query("treetestmod").flags);  // the default
  // With no umask, the permissions checked below are those the loader asked for, not ones the
  // process's mask happened to narrow.
  mode_t old = ::umask(0);
  ASSERT_EQ(0, LMSetModuleFlags(nullptr, "treetestdep", LM_FLAG_AUTOLOAD | 0x20, 0));
  // The catalogue gives this module 0x1, the autoload bit. Setting 0x40 and clearing that bit
  // leaves 0x40, which must survive being read back from the file.
  ASSERT_EQ(0, LMSetModuleFlags(nullptr, "treetestmod", 0x40, LM_FLAG_AUTOLOAD));
  ::umask(old);
  const std::filesystem::path file = dir_ / "var" / "modules.flags";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::status(file).permissions());

  // Another data directory has flags of its own; coming back reads the file.
  ASSERT_EQ(0, TreeParamSet("q7r.server.vardir", (dir_ / "other").c_str()));
  // The flags file of the first directory no longer applies here, so the catalogue's default shows
  // again.
  EXPECT_EQ(static_cast<uint32_t>(LM_FLAG_AUTOLOAD), query("treetestmod").flags);
  ASSERT_EQ(0, TreeParamSet("q7r.server.vardir", (dir_ / "var").c_str()));
  EXPECT_EQ(static_cast<uint32_t>(LM_FLAG_AUTOLOAD | 0x20), query("treetestdep").flags);
  // The stored value replaces the catalogue's default and is not merged with it, or the cleared
  // autoload bit would be back.
  EXPECT_EQ(0x40u, query("treetestmod").flags);

  // A flags file that cannot be written changes nothing.
  ASSERT_EQ(0, TreeParamSet("q7r.server.vardir", (dir_ / "no" / "such").c_str()));
  // The parent directory "no" does not exist, so the file cannot be created. The flags in memory
  // must then stay at the catalogue's 0 and not show 0x80.
  EXPECT_EQ(DS_ERR_IO, LMSetModuleFlags(nullptr, "treetestdep", 0x80, 0));
  EXPECT_EQ(0u, query("treetestdep").flags);
  ASSERT_EQ(0, TreeParamSet("q7r.server.vardir", (dir_ / "var").c_str()));

  // Gives back the bit cleared above, so that both modules are now marked for autoload.
  ASSERT_EQ(0, LMSetModuleFlags(nullptr, "treetestmod", LM_FLAG_AUTOLOAD, 0));
  std::vector<std::string> heard;
  // Notes each module reported together with its load result, so "treetestdep 0" stands for a load
  // that succeeded.
  auto report = [](const char* name, int rc, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) + " " +
                                                                std::to_string(rc));
  };
  LMAutoloadModules(report, &heard);
  EXPECT_EQ((std::vector<std::string>{"treetestdep 0", "treetestmod 0"}), heard);
  // Autoloading passes no command text, hence the bare "init ".
  EXPECT_EQ((std::vector<std::string>{"dep init", "init "}), takeEvents());
  heard.clear();
  LMAutoloadModules(report, &heard);  // loaded already: left alone
  EXPECT_TRUE(heard.empty());
}

}  // namespace
