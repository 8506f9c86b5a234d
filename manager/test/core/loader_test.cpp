// The plug-in loader with the test plug-ins: names, version negotiation,
// failed starts, the logger first, reverse unloading, remote callers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "harness.h"

namespace mgrtest {
namespace {

constexpr int32_t kNoToolName = static_cast<int32_t>(0xEB4ED00C);
constexpr int32_t kLoadFailed = static_cast<int32_t>(0xEB4ED00D);
constexpr int32_t kVersionRefused = static_cast<int32_t>(0xEB4ED00F);
constexpr int32_t kInitFailed = static_cast<int32_t>(0xEB4ED010);
constexpr int32_t kNoUser = static_cast<int32_t>(0xEB4ED018);

using Journal = std::vector<std::string>;

class Loader : public ::testing::Test {
 protected:
  // Entries left by an earlier test would break the exact journal comparisons below.
  void SetUp() override { TakeJournal(); }
  // Plug-ins and records outlive a test because the manager is shared. Unloading comes before the
  // second TakeJournal, so that the destroy entries it causes are dropped as well.
  void TearDown() override {
    Tools("unloadalltvtools");
    TakeJournal();
  }
  // With no plug-in to answer, the event comes back without "pong"; text() is then nullopt, which
  // equals no string, so the result is false and not an error.
  static bool Pings(const char* module) {
    Answer a = Call(std::string("kastrin.test.") + module + ".ping");
    return a.text("pong") == module;
  }
  static bool Registered(const char* tool) {
    return Tools("istvtoolregistered", {{"TVR:tvToolName", tool}}).text("TVR:Registered") == "true";
  }
};

TEST_F(Loader, LoadsByStemOrModuleNameInAnyCaseAndUnloads) {
  // Each round loads under another spelling but unloads as "libgoodtool", so the record has to be
  // found by a name other than the one it was loaded with. A round must end fully unloaded, or the
  // next load would be a restart with extra journal entries.
  for (const char* name : {"libGoodTool", "GOODTOOL", "goodtool"}) {
    ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", name}}).code(), 0) << name;
    EXPECT_TRUE(Pings("goodtool")) << name;
    EXPECT_TRUE(Registered("goodtool")) << name;
    EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "libgoodtool"}}).code(), 0) << name;
    EXPECT_FALSE(Pings("goodtool")) << name;
    EXPECT_FALSE(Registered("goodtool")) << name;
    // Its message table is dropped before its module goes.
    EXPECT_EQ(TakeJournal(), (Journal{"goodtool:init:none", "reg:goodtool", "goodtool:destroy",
                                      "dereg:goodtool"}))
        << name;
  }
}

TEST_F(Loader, LoadingALoadedPluginRestartsIt) {
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);
  // There is no unload in between: the second load itself must destroy the running plug-in and
  // drop its message table before the new Init.
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "libgoodtool"}}).code(), 0);
  EXPECT_TRUE(Pings("goodtool"));
  EXPECT_EQ(TakeJournal(), (Journal{"goodtool:init:none", "reg:goodtool", "goodtool:destroy",
                                    "dereg:goodtool", "goodtool:init:none", "reg:goodtool"}));
}

TEST_F(Loader, RefusedAndFailedStarts) {
  struct Row {
    const char* name;
    int32_t code;
    Journal journal;
    bool recordStays;  // the registry record the plug-in made
  };
  // The first four rows expect an empty journal, because they fail before any plug-in code runs.
  // "oldtool" and "failtool" do get as far as Init, and their message tables are deregistered
  // afterwards; for "oldtool" that happens although no "reg:" entry came before.
  const Row rows[] = {
      {"", static_cast<int32_t>(0xEB4ED009), {}, false},
      {"../goodtool", kLoadFailed, {}, false},
      {"tvtools/libgoodtool", kLoadFailed, {}, false},
      {"nosuchtool", kLoadFailed, {}, false},
      {"oldtool", kVersionRefused, {"oldtool:init", "dereg:oldtool"}, false},
      {"failtool", kInitFailed, {"failtool:init", "reg:failtool", "dereg:failtool"}, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Tools("loadtvtool", {{"TVR:tvTool", r.name}}).code(), r.code) << r.name;
    EXPECT_EQ(TakeJournal(), r.journal) << r.name;  // no Destroy after a failed Init
  }
  EXPECT_TRUE(Registered("failtool"));
  // The record of a failed start has no module: unloading it by name finds nothing.
  EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "failtool"}}).code(), kNoToolName);
  EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "nosuchtool"}}).code(), kNoToolName);
  EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "../failtool"}}).code(), kNoToolName);
}

TEST_F(Loader, ARemoteCallerNeedsAnAuthenticatedUser) {
  // Through the SOAP service (even without a session), or naming a client
  // connection that has no authenticated user.
  EXPECT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}, -1, "Envelix").code(), kNoUser);
  EXPECT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}, 7).code(), kNoUser);
  EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "goodtool"}}, 7).code(), kNoUser);
  // The refusals must come before any work: a plug-in started and then taken down again would have
  // left entries here.
  EXPECT_TRUE(TakeJournal().empty());
}

TEST_F(Loader, LoadAllStartsTheLoggerFirstAndUnloadAllGoesBackwards) {
  Answer available = Tools("listavailabletvtools");
  ASSERT_EQ(available.code(), 0);
  KelDOMElement p = available.params;
  Journal stems;
  for (int i = 0; p.get(KelString("TVR:tvTool"), i) != nullptr; ++i)
    stems.push_back(Utf8(p.get(KelString("TVR:tvTool"), i).getString()));
  // The listing is in alphabetical order, which is not the order of starting. The inits below
  // match it with "libfailtool" and "libloggertest" exchanged, so "goodtool" starts before
  // "failtool".
  EXPECT_EQ(stems, (Journal{"libfailtool", "libgoodtool", "libloggertest", "liboldtool"}));

  // The last failure is the run's result; the others are loaded.
  EXPECT_EQ(Tools("loadalltvtools").code(), kVersionRefused);
  Journal loaded = TakeJournal();
  Journal inits;
  // Only the starts are kept, since the journal also holds the message-table events in between.
  std::copy_if(loaded.begin(), loaded.end(), std::back_inserter(inits),
               [](const std::string& e) { return e.find(":init") != std::string::npos; });
  EXPECT_EQ(inits, (Journal{"loggertest:init:1.0", "goodtool:init:none", "failtool:init",
                            "oldtool:init"}));
  EXPECT_TRUE(Pings("loggertest"));
  EXPECT_TRUE(Pings("goodtool"));

  EXPECT_EQ(Tools("unloadalltvtools").code(), 0);
  // Only the two plug-ins that really started are destroyed, the later one first. "failtool" and
  // "oldtool" have no entry, as neither was left running.
  EXPECT_EQ(TakeJournal(), (Journal{"goodtool:destroy", "dereg:goodtool", "loggertest:destroy",
                                    "dereg:loggertest"}));
  Answer names = Tools("listregisteredtvtools", {{"TVR:NamesOnly", "true"}}, -1);
  EXPECT_FALSE(names.text("TVR:tvTool"));  // even the failed start's record is gone

  // And everything can be loaded again.
  EXPECT_EQ(Tools("loadalltvtools").code(), kVersionRefused);
  EXPECT_TRUE(Pings("goodtool"));
}

TEST_F(Loader, AMissingToolsDirectoryLoadsNothing) {
  // The variable belongs to the whole process, so it is put back before the results are checked
  // and later tests find their plug-ins again. No particular code is expected, only a failure that
  // both methods report alike.
  setenv("AXD_MODULES_DIR", "/nonexistent/tulvane-test", 1);
  Answer a = Tools("loadalltvtools");
  Answer list = Tools("listavailabletvtools");
  setenv("AXD_MODULES_DIR", PluginModulesDir(), 1);
  EXPECT_NE(a.code(), 0);
  EXPECT_EQ(list.code(), a.code());
  EXPECT_TRUE(TakeJournal().empty());
}

// Four threads make five loads each, 20 in all, and every load of a running plug-in is a restart.
// Counting an init as +1 and a destroy as -1 along the journal must stay between 0 and 1 and end
// at 1; if all loads succeed, that is 20 inits and 19 destroys.
TEST_F(Loader, ConcurrentLoadsNeverStartOnePluginTwice) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}});
    });
  }
  for (std::thread& t : threads) t.join();
  Journal j = TakeJournal();
  int running = 0;
  for (const std::string& e : j) {
    // Matched by its beginning, because the init entry goes on after that, as in
    // "goodtool:init:none".
    if (e.rfind("goodtool:init", 0) == 0) ++running;
    if (e == "goodtool:destroy") --running;
    ASSERT_LE(running, 1) << "a second Init before the first Destroy";
    ASSERT_GE(running, 0);
  }
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(Pings("goodtool"));
}

TEST_F(Loader, ListingAPluginsMethodsFetchesItsTexts) {
  // Messages 1 and 2 exist and 3 does not, so one listing shows both a text that was found and one
  // that was not.
  LangMgr().AddMessage("goodtool", "en", 1, "Good test tool");
  LangMgr().AddMessage("goodtool", "en", 2, "Answers ping");
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);

  Answer tools = Tools("listregisteredtvtools", {{"TVR:NamesOnly", "false"}}, 1);
  EXPECT_EQ(tools.code(), 0);  // the listing of all tools reports no text failure
  KelDOMElement tp = tools.params;
  KelDOMElement tool = tp.get(KelString("TVR:tvTool"));
  ASSERT_TRUE(tool != nullptr);
  EXPECT_EQ(Bytes(KelBinary(tool.get(KelString("TVR:tvToolDescription")))), "Good test tool");

  // The option's description (message 3) is missing: "no message", and the
  // method listing answers the language manager's code.
  Answer events = Tools("listtvtoolevents", {{"TVR:tvToolName", "goodtool"}, {"TVR:NamesOnly", "no"}}, 1);
  EXPECT_NE(events.code(), 0);
  KelDOMElement ep = events.params;
  KelDOMElement method = ep.get(KelString("TVR:tvToolEvent"));
  ASSERT_TRUE(method != nullptr);
  EXPECT_EQ(Bytes(KelBinary(method.get(KelString("TVR:Synopsis")))), "Answers ping");
  EXPECT_TRUE(method.get(KelString("TVR:CommandFormat")) == nullptr);  // ID 0
  KelDOMElement option = method.get(KelString("TVR:CommandOption"));
  ASSERT_TRUE(option != nullptr);
  EXPECT_EQ(Utf8(option.getAttribute(KelString("TVR:Type"))), "Novalue");
  EXPECT_EQ(Utf8(option.getString(KelString("TVR:Description"))), "no message");
  EXPECT_EQ(LangMgr().OpenSessions(), 0);  // every session it opened is closed
}

}  // namespace
}  // namespace mgrtest
