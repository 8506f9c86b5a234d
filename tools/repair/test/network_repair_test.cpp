// The local repair over every store of a fresh sample network: a healthy
// store gives it nothing to find and nothing to write but its status record,
// at either interface version of the agent. A program of its own: its world
// is the sample network, where the other tool tests run on one server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "repair_run.h"
#include "status.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "treestore/types.h"
#include "unit_world.h"

namespace mendtest {
namespace {

using treestore::kClassAttributeDef;
using treestore::kClassPseudoServer;

// Every record of a set's file as one line each (row IDs of values left
// out: a rebuild may number them anew), but the status record: the values
// of the repair status history on the pseudo-server entry, and the last
// stamp issued in its partition (record 0), which the record took.
std::set<std::string> Records(const std::string& file) {
  const std::string status = "(" + std::to_string(mendkit::kStatusAttributeOld) +
                             ",(SELECT id FROM entry WHERE class=" +
                             std::to_string(kClassAttributeDef) + " AND subcount=" +
                             std::to_string(mendkit::kStatusNickname) + "))";
  const std::string pseudo =
      "(SELECT id FROM entry WHERE class=" + std::to_string(kClassPseudoServer) + ")";
  const char* const tables[] = {
      "SELECT 'partition',id,root,type,state,flags,iif(id=0,'-',last_ts) FROM partition",
      "SELECT 'entry',id,partition,parent,class,flags,iflags,cts,mts,rdn,sib,subcount FROM entry",
      "SELECT 'aux',entry,class FROM aux_class",
      "SELECT 'dts',entry,attr,ts FROM attr_dts",
      "SELECT 'reference',target,source,attr,value FROM reference",
  };
  std::vector<std::string> queries(std::begin(tables), std::end(tables));
  queries.push_back("SELECT 'value',entry,attr,ord,flags,cts,mts,hex(data),stream FROM value "
                    "WHERE NOT (attr IN " + status + " AND entry IN " + pseudo + ")");
  std::set<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
  for (const std::string& q : queries) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        line += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "-");
      }
      out.insert(line);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The lines of one set that the other lacks, each marked with `mark`.
std::string Missing(const std::set<std::string>& from, const std::set<std::string>& in,
                    const char* mark) {
  std::string out;
  for (const std::string& line : from)
    if (!in.count(line)) out += mark + line + "\n";
  return out;
}

class FreshNetwork : public LocalRepairTest {
 protected:
  void TearDown() override {
    TreeParamSet("q7r.agent.ciaversion", nullptr);
    MakeLocal(toolharness::UnitNetwork().a);
    LocalRepairTest::TearDown();
  }

  static void MakeLocal(int32_t server) {
    if (TreeServerGetLocal() == server) return;
    EXPECT_EQ(DDSCloseLocalAgent(), 0);
    EXPECT_EQ(TreeServerSetLocal(server), 0);
    EXPECT_EQ(DDSOpenLocalAgent(), 0);
  }

  // The tool unloaded and loaded again, as a restart of the server does: the
  // words only a load clears (the print-manager mark among them) are clear.
  void Reload() {
    LocalRepairTest::TearDown();
    LocalRepairTest::SetUp();
  }
};

TEST_F(FreshNetwork, TheRepairFindsAndWritesNothingOnAnyServer) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const std::string network = toolharness::UnitRoot() + "/network";
  struct Server {
    const char* name;
    int32_t handle;
    std::string file;
  } servers[] = {{"A", n.a, toolharness::UnitDataDir() + "/AXD.db"},
                 {"B", n.b, network + "/b/AXD.db"},
                 {"C", n.c, network + "/c/AXD.db"}};
  for (const char* version : {"105", "104"}) {
    ASSERT_EQ(TreeParamSet("q7r.agent.ciaversion", version), 0);
    for (const Server& s : servers) {
      SCOPED_TRACE(std::string(s.name) + " at " + version);
      MakeLocal(s.handle);
      // The defaults, then the checks they leave out: the index checks, on
      // the locked database.
      for (const Options& options :
           {Options{{"MENDREL:Defaults", ""}},
            Options{{"MENDREL:Lock", ""}, {"MENDREL:Index", ""}, {"MENDREL:Physical", ""},
                    {"MENDREL:Chktree", ""}}}) {
        SCOPED_TRACE(options.front().first);
        const std::set<std::string> before = Records(s.file);
        ASSERT_FALSE(before.empty());
        Outcome o = Run(options);
        EXPECT_EQ(o.status, 0) << Dump(o);
        EXPECT_EQ(o.errors, 0) << Dump(o);
        EXPECT_EQ(o.Count(Prefix(419)), 0u) << Dump(o);
        const std::set<std::string> after = Records(s.file);
        EXPECT_EQ(Missing(before, after, "- ") + Missing(after, before, "+ "), "");
      }
    }
  }
}

// The operational schema rebuild, alone and with every other option, on each
// server: nothing found and nothing written on the first run of a load, on
// the run after it, and again on the first run after a reload. The schema
// check's own changes and its rebuild agree on what a class should hold.
TEST_F(FreshNetwork, EveryOptionFindsAndWritesNothingAndRunsAgree) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const std::string network = toolharness::UnitRoot() + "/network";
  const std::pair<int32_t, std::string> servers[] = {
      {n.a, toolharness::UnitDataDir() + "/AXD.db"},
      {n.b, network + "/b/AXD.db"},
      {n.c, network + "/c/AXD.db"}};
  // GetStreams and Killer3, which exclude each other, each in a set of its
  // own; Temp, which takes the place of Lock and Dibold, too. Killer2 is left
  // out: it turns every replica into external references, a change asked for.
  const std::pair<const char*, Options> sets[] = {
      {"Opschema", {{"MENDREL:Opschema", ""}}},
      {"every option",
       {{"MENDREL:Lock", ""},       {"MENDREL:Dibold", ""},    {"MENDREL:Physical", ""},
        {"MENDREL:Index", ""},      {"MENDREL:Freespace", ""}, {"MENDREL:Entiredib", ""},
        {"MENDREL:Chktree", ""},    {"MENDREL:Opschema", ""},  {"MENDREL:Allreps", ""},
        {"MENDREL:Mailstream", ""}, {"MENDREL:Valrefs", ""},   {"MENDREL:TSObits", ""},
        {"MENDREL:GetStreams", ""}, {"MENDREL:ModFlags", ""},  {"MENDREL:ModACLs", ""}}},
      {"temporary set",
       {{"MENDREL:Temp", ""}, {"MENDREL:Physical", ""}, {"MENDREL:Index", ""},
        {"MENDREL:Opschema", ""}, {"MENDREL:ModFlags", ""}, {"MENDREL:ModACLs", ""}}},
      {"Killer3",
       {{"MENDREL:Lock", ""}, {"MENDREL:Opschema", ""}, {"MENDREL:Allreps", ""},
        {"MENDREL:Killer3", ""}}},
  };
  for (const auto& [handle, file] : servers) {
    for (const auto& [name, options] : sets) {
      SCOPED_TRACE(file + " " + name);
      Reload();
      MakeLocal(handle);
      const std::set<std::string> before = Records(file);
      ASSERT_FALSE(before.empty());
      for (const char* run : {"first run of a load", "second run", "first run after a reload"}) {
        SCOPED_TRACE(run);
        if (std::string(run) == "first run after a reload") {
          Reload();
          MakeLocal(handle);
        }
        Outcome o = Run(options);
        EXPECT_EQ(o.status, 0) << Dump(o);
        EXPECT_EQ(o.errors, 0) << Dump(o);
        const std::set<std::string> after = Records(file);
        EXPECT_EQ(Missing(before, after, "- ") + Missing(after, before, "+ "), "");
      }
    }
  }
}

}  // namespace
}  // namespace mendtest
