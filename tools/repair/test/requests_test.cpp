// Requests and their immediate answers: which ones start a worker, and what
// a handler reads into the block.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "fixture.h"
#include "handlers.h"
#include "kelobj/utf8.h"
#include "operations.h"
#include "tree/tkc.h"

namespace mendtest {
namespace {

using Children = std::vector<std::pair<std::string, std::string>>;

class Requests : public ToolTest {};

const char* const kReceive = "kastrin.tulvane.mendrel.receiveAllObjectsFromMaster";

TEST_F(Requests, ImmediateCodeByRequest) {
  // Pads the name to exactly 769 characters, 5 of its own and 764 of filling, so that one row sits
  // on the length limit and the next, with one more "x", goes past it.
  std::string name769 = "O=org";
  name769 += std::string(769 - name769.size(), 'x');
  struct Case {
    const char* what;
    const char* method;
    Children children;
    int connection;
    // Codes are compared as signed 64-bit numbers. The row without a login therefore casts
    // 0xEB4ED002 to int32_t first, which makes it -347156478; uncast it would be a large positive
    // number and never match.
    int64_t code;
  } cases[] = {
      {"ID and name: the ID is used", kReceive,
       {{"MENDREL:partitionID", "4"}, {"MENDREL:partitionDN", "no.such.name"},
        {"MENDREL:serverID", "1"}}, kClient, 0},
      {"eight digits", kReceive,
       {{"MENDREL:partitionID", "00000004"}, {"MENDREL:serverID", "1"}}, kClient, 0},
      {"nine digits", kReceive,
       {{"MENDREL:partitionID", "000000004"}, {"MENDREL:serverID", "1"}}, kClient, -702},
      {"not hexadecimal", kReceive,
       {{"MENDREL:partitionID", "4g"}, {"MENDREL:serverID", "1"}}, kClient, -702},
      {"empty ID", kReceive, {{"MENDREL:partitionID", ""}, {"MENDREL:serverID", "1"}}, kClient,
       -702},
      {"name resolved", kReceive,
       {{"MENDREL:partitionDN", ".O=org"}, {"MENDREL:serverID", "1"}}, kClient, 0},
      {"769 characters: looked up, not found", kReceive,
       {{"MENDREL:partitionDN", name769}, {"MENDREL:serverID", "1"}}, kClient, -702},
      {"770 characters", kReceive,
       {{"MENDREL:partitionDN", name769 + "x"}, {"MENDREL:serverID", "1"}}, kClient, -702},
      {"a name beyond ASCII, not found", kReceive,
       {{"MENDREL:partitionDN", "O=\xc3\xb6rg.MENDTEST"}, {"MENDREL:serverID", "1"}}, kClient,
       -702},
      {"missing server pair", kReceive, {{"MENDREL:partitionID", "4"}}, kClient, -702},
      {"missing Connection", kReceive, {{"MENDREL:partitionID", "4"}}, -1, -702},
      {"no login", kReceive, {{"MENDREL:partitionID", "4"}, {"MENDREL:serverID", "1"}}, 99,
       static_cast<int32_t>(0xEB4ED002)},
      {"class name over 97", "cloneGS",
       {{"rangenum", "4"}, {"embryonum", "1"}, {"clonefactor", std::string(98, 'c')}}, kClient,
       -702},
      {"unknown class", "cloneGS",
       {{"rangenum", "4"}, {"embryonum", "1"}, {"clonefactor", "No Such Class"}}, kClient, -702},
      {"no factor", "cloneGS", {{"rangenum", "4"}, {"embryonum", "1"}}, kClient, -702},
  };
  for (const Case& c : cases) {
    // An accepted row starts a real run, so the answer to its questions is set before the request
    // goes out, and again for every row.
    mail().AnswerNo();
    EXPECT_EQ(Code(Request(c.method, c.children, c.connection)), c.code) << c.what;
    // An accepted run ends before the connection sends its next request: one
    // still running would refuse it (-166).
    if (c.code == 0) mail().WaitForEnd(c.connection);
    // Refused rows wait as well, so no worker of one row can reach into the next.
    WaitForWorkers();
  }
}

// A refusal of a missing or malformed item names it, as every tool's does.
TEST_F(Requests, RefusalsNameTheItem) {
  // Each row has a single defect. A missing pair is reported by both of its element names, because
  // either would have done, while a malformed value is reported by the one element that held it.
  const struct Case {
    Children children;
    const char* description;
  } cases[] = {
      {{{"MENDREL:partitionID", "4"}},
       "Repair error: Missing parameter MENDREL:serverID or MENDREL:serverDN"},
      {{{"MENDREL:serverID", "1"}},
       "Repair error: Missing parameter MENDREL:partitionID or MENDREL:partitionDN"},
      {{{"MENDREL:partitionID", "4g"}, {"MENDREL:serverID", "1"}},
       "Repair error: Refused parameter MENDREL:partitionID"},
  };
  for (const Case& c : cases) {
    KelDOMElement answer = Request(kReceive, c.children);
    EXPECT_EQ(Code(answer), -702) << c.description;
    KelDOMElement error = answer.get(KelString("TVX:XError"));
    // The error element must exist before its description is read, so a plain code without an
    // explanation stops the test here.
    ASSERT_NE(error, nullptr) << c.description;
    EXPECT_EQ(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))), c.description);
  }
  WaitForWorkers();
}

// Builds the event by hand and gives it an action but no parameters, then calls the handler
// directly. The answer is read from the same event, so the handler has to supply the parameters
// that carry the refusal.
TEST_F(Requests, RequestWithoutParametersGetsItsAnswer) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  event.setAction(KelString("kastrin.tulvane.mendrel.repairEveryReplica"));
  mendkit::HandleRequest(*mendkit::OperationByMethod("kastrin.tulvane.mendrel.repairEveryReplica"),
                         event);
  EXPECT_EQ(Code(event.getParameters()), -702);
}

// What the reading puts into the block.
TEST_F(Requests, BlockFields) {
  struct Case {
    const char* what;
    const char* method;
    Children children;
    // IDs are read as hexadecimal, so "1A" is expected as 0x1A, and "ffffffff" must fill all 32
    // bits. Options become bits: the six children of the "flags and options" row set six bits over
    // three words, 0x3, 0x4004 and 0x6. In the group rows only one member takes effect: Killer3
    // with Killer2 leaves 0x100 alone, and adding GetStreams leaves 0x8 alone.
    uint32_t target, second, flags, local, advanced;
  } cases[] = {
      {"ID beats name", kReceive,
       {{"MENDREL:partitionID", "1A"}, {"MENDREL:partitionDN", "x"}, {"MENDREL:serverID", "7"}},
       0x1A, 7, 0, 0, 0},
      {"server as target", "kastrin.tulvane.mendrel.repairSingleServerNetAddresses",
       {{"MENDREL:serverID", "ffffffff"}}, 0xFFFFFFFF, 0, 0, 0, 0},
      {"no options", "kastrin.tulvane.mendrel.repairLocalDatabase", {}, 0, 0, 0, 0, 0},
      {"Killer2 and Killer3", "kastrin.tulvane.mendrel.repairLocalDatabase",
       {{"MENDREL:Killer3", ""}, {"MENDREL:Killer2", ""}}, 0, 0, 0, 0, 0x100},
      {"all three of the group", "kastrin.tulvane.mendrel.repairLocalDatabase",
       {{"MENDREL:Killer3", ""}, {"MENDREL:Killer2", ""}, {"MENDREL:GetStreams", ""}}, 0, 0, 0, 0,
       0x8},
      {"flags and options", "kastrin.tulvane.mendrel.repairLocalDatabase",
       {{"MENDREL:Xclude", ""}, {"MENDREL:Defaults", ""}, {"MENDREL:Lock", ""},
        {"MENDREL:Valrefs", ""}, {"MENDREL:TSObits", ""}, {"MENDREL:SkipDisk", ""}},
       0, 0, 0x3, 0x4004, 0x6},
      {"epoch", "kastrin.tulvane.mendrel.declareNewEpoch",
       {{"MENDREL:partitionID", "5"}, {"MENDREL:AllValues", ""}, {"MENDREL:Xclude", ""}}, 5, 0,
       1, 0, 1},
  };
  for (const Case& c : cases) {
    KelEvent event(KelGetObject(0x400e4, 0));
    KelDOMElement params(event.getObject(0x40010));
    for (const auto& [name, value] : c.children) {
      params.set(KelString(name.c_str()), KelString(value.c_str()));
    }
    // The block starts zeroed because the reader is expected to leave unnamed fields alone; the
    // zeros in the table rely on that.
    mendkit::THLSData block{};
    // Only the reading step is called here, so no worker starts and there is nothing to wait for.
    ASSERT_EQ(mendkit::ReadRequest(*mendkit::OperationByMethod(c.method), params, block), 0)
        << c.what;
    EXPECT_EQ(block.targetID, c.target) << c.what;
    EXPECT_EQ(block.secondID, c.second) << c.what;
    EXPECT_EQ(block.requestFlags, c.flags) << c.what;
    EXPECT_EQ(block.localOptions, c.local) << c.what;
    EXPECT_EQ(block.advancedOptions, c.advanced) << c.what;
  }
}

TEST_F(Requests, OperatorNameAndLookups) {
  uint32_t full = 0, relative = 0, organisation = 0, id = 0;
  // A typed name with a leading dot and a typeless one without must lead to the same entry.
  EXPECT_EQ(mendkit::mnlGetIDFromDN(".CN=admin.O=org", &full), 0);
  EXPECT_EQ(mendkit::mnlGetIDFromDN("admin.org", &relative), 0);
  EXPECT_EQ(full, relative);
  EXPECT_EQ(mendkit::mnlGetIDFromDN("O=org", &organisation), 0);
  EXPECT_NE(organisation, full);
  EXPECT_NE(mendkit::mnlGetIDFromDN("CN=nobody.O=org", &id), 0);
  // A failed lookup must put kNoID into the output as well as return an error, so a caller that
  // looks only at the ID still notices.
  EXPECT_EQ(id, mendkit::kNoID);
  // The partition lookup accepts the name of any entry, not just of a partition root: admin lies
  // in partition 4, so 4 comes back.
  EXPECT_EQ(mendkit::mnlGetPartitionIDFromDN("CN=admin.O=org", &id), 0);
  EXPECT_EQ(id, 4u);
  int32_t context = -1;
  uint16_t name[mendkit::kOperatorUnits];
  // On success the caller owns the context that comes back and has to free it, as the end of this
  // test does. The name arrives in UTF-16 units, fully typed and ending in the tree's name.
  ASSERT_EQ(mendkit::getLoginInfo(&context, name, kClient), 0);
  EXPECT_NE(context, -1);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name)), u"CN=admin.O=org.T=MENDTEST");
  TKCFreeContext(context);
}

// A request resolving a name while a worker holds the shared lock takes and
// gives back its own lock and registration only: the worker's stay, and the
// worker's release and its exclusive lock that follows go through at once.
TEST_F(Requests, LookupsLeaveAWorkersHoldAlone) {
  struct Case {
    const char* what;
    int (*lookup)(const char*, uint32_t*);
    const char* name;
  } cases[] = {
      {"partition", mendkit::mnlGetPartitionIDFromDN, "CN=admin.O=org"},
      {"schema", mendkit::mnlGetSchemaIDFromName, "Organization"},
  };
  for (const Case& c : cases) {
    // The starting values are ones that a good run cannot leave behind, so a worker that never got
    // as far as recording fails the checks.
    struct Seen {
      int level = -1;
      int32_t registrations = -1;
      uint64_t registration = 0;
      int exclusive = -1;
    } seen;
    uint64_t registration = 0;
    // Two promises fix the order of events: the worker takes its hold and signals, the request
    // thread does its lookup and signals back, and only then does the worker look at what is left
    // of its hold.
    std::promise<void> holding, looked;
    std::future<void> lookedUp = looked.get_future();
    std::thread worker([&] {
      // The checks in the worker do not stop it, since it must reach holding.set_value() in every
      // case or the main thread would wait for ever.
      EXPECT_EQ(mendkit::mnlAcquireCIALock(), 0);
      SetBusy();
      registration = dsaClientData;
      const int shared = SetLock();
      holding.set_value();
      lookedUp.wait();
      // Recorded before the worker releases anything; the exclusive result stays -1 until that
      // lock has been tried.
      seen = {GetLock(), DSAClientCount, dsaClientData, -1};
      // When the request took the worker's hold from it, the hold is given
      // back straight to the agent so the failure does not hang the test.
      if (shared == 0 && GetLock() == 0) CIA->endLock();
      ClrLock();
      // A shared hold left behind by the lookup would stand in the way of this exclusive lock, so
      // a 0 here shows that the lookup gave back its own.
      seen.exclusive = SetLockExclusive();
      ClrLock();
      ClrBusy();
      mendkit::mnlReleaseCIALock();
    });
    holding.get_future().wait();
    uint32_t id = mendkit::kNoID;
    // These must stay EXPECT. An ASSERT would return before looked is set, leaving the worker
    // waiting and destroying a thread that was never joined, which ends the whole program.
    EXPECT_EQ(c.lookup(c.name, &id), 0) << c.what;
    EXPECT_NE(id, mendkit::kNoID) << c.what;
    looked.set_value();
    worker.join();
    // These values are read only after the join, so they need no lock of their own. Level 1 and
    // one registration mean that the worker's hold was neither dropped nor doubled.
    EXPECT_EQ(seen.level, 1) << c.what;
    EXPECT_EQ(seen.registrations, 1) << c.what;
    EXPECT_EQ(seen.registration, registration) << c.what;
    EXPECT_EQ(seen.exclusive, 0) << c.what;
  }
}

}  // namespace
}  // namespace mendtest
