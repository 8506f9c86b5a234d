// The request handlers and the worker frame: refusals, what reaches the
// block, the one running operation, the source login and the cancel.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"
#include "resources.h"
#include "unit_world.h"
#include "kel/debug.h"
#include "kelobj/utf8.h"
#include "tree/conntbl.h"
#include "xml_dump.h"

namespace grafttest {
namespace {

// What the replaced thread start saw; it refuses, so nothing runs.
struct StartRecord {
  // Held by RecordingStart while it copies and by a test while it reads block.
  std::mutex mu;
  graftkit::THLSData block{};
};
// Keeps the block of the latest start only. Each call of RecordingStart overwrites it, so a test
// has to read it before it sends its next request.
StartRecord g_start;

// Copies the whole block by bytes, as the handler filled it, and returns PMX_ERR_THREAD, which the
// handler then gives the client as the answer's code.
int RecordingStart(graftkit::THLSData* block, const graftkit::Method&) {
  std::lock_guard<std::mutex> lock(g_start.mu);
  std::memcpy(&g_start.block, block, sizeof *block);
  return PMX_ERR_THREAD;
}

using Handlers = ToolTest;

// Picked by index in the tests below: 0 is the tree name, 1 the user, 2 the password. A new item
// belongs at the end, or those picks change their meaning.
const Children kTarget = {{"GRAFTOR:targetTreeName", "OTHER"},
                          {"GRAFTOR:targetTreeUser", "admin.org"},
                          {"GRAFTOR:targetTreeUserPassword", "secret"}};

// The two cases with connection -1 are refused for the connection, not for an item, so the loop
// expects no item's name in their answer. The others each lack at least one item their method
// needs.
TEST_F(Handlers, MissingMandatoryParametersAreRefused) {
  const Children container = {{"GRAFTOR:targetTreeContainer", "ou.org"}};
  struct Case {
    const char* method;
    Children children;
    int connection;
  } cases[] = {
      {"PrepareForRenameTree", {}, kClient},
      {"RenameTree", {{"GRAFTOR:newTreeName", "NEW"}}, -1},
      {"PrepareForMergeTree", {{"GRAFTOR:targetTreeName", "OTHER"}}, kClient},
      {"MergeTree", {kTarget[0], kTarget[1]}, kClient},
      {"PrepareForGraftTree", kTarget, kClient},
      {"GraftTree", {kTarget[0], kTarget[1], kTarget[2], container[0]}, -1},
  };
  for (const Case& c : cases) {
    KelDOMElement answer = Request(c.method, c.children, c.connection);
    EXPECT_EQ(Code(answer), -702) << c.method;
    // The refusal names the item, as every tool's does.
    if (c.connection != -1) {
      KelDOMElement error = answer.get(KelString("TVX:XError"));
      ASSERT_NE(error, nullptr) << c.method;
      // rfind from position 0 can match only at the very start, so a result of 0 means the
      // description begins with this text, whatever item name follows.
      EXPECT_EQ(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))).rfind(
                    "Merge error: Missing parameter GRAFTOR:", 0),
                0u)
          << c.method;
    }
  }
  for (const graftkit::Method& method : graftkit::Methods()) {
    // An event built without a request's parameters has no item to name, so every method in the
    // table answers with the general text. The error element is still put into the event's
    // parameters.
    KelEvent bare(KelGetObject(0x400e4, KelNameToTag("tester")));
    EXPECT_EQ(graftkit::HandleOperation(method, bare), -702) << method.name;
    KelDOMElement error = bare.getParameters().get(KelString("TVX:XError"));
    EXPECT_EQ(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))),
              "Merge error: cannot process request");
  }
  // The refusals come before a worker is started, so there is no thread to wait for and connection
  // -1 has no lines.
  EXPECT_EQ(graftkit::grfWaitForChildThreads(0), 0);
  EXPECT_TRUE(Mail().Take(-1).empty());
}

TEST_F(Handlers, ParametersReachTheBlockCutToTheirFields) {
  // Set before the first request, so that the handler fills the block but no worker goes on to use
  // it.
  graftkit::SetThreadStart(RecordingStart);
  const std::string password200(200, 'p');
  const std::string password300(300, 'q');
  Request("RenameTree",
          {{"GRAFTOR:user", "admin.org"},
           {"GRAFTOR:userPassword", password200},
           {"GRAFTOR:newTreeName", "NEWTREE"},
           {"GRAFTOR:Xclude", ""}});
  {
    // The inner scope gives the mutex back before the next request, whose RecordingStart takes the
    // same lock; held on, it would block there.
    std::lock_guard<std::mutex> lock(g_start.mu);
    EXPECT_EQ(g_start.block.connID, static_cast<uint32_t>(kClient));
    EXPECT_STREQ(g_start.block.sourceUserDN, "admin.org");
    EXPECT_EQ(std::string(g_start.block.sourceUserPW), password200);
    EXPECT_STREQ(g_start.block.newTreeName, "NEWTREE");
    // The item's presence in the request gives 1; the GraftTree request below leaves it out and
    // gets 0.
    EXPECT_EQ(g_start.block.xcludeFlag, 1u);
    EXPECT_EQ(g_start.block.sourceContext, -1);
    // The method's name with "Progress" put after it: RenameTree gives RenameTreeProgress.
    EXPECT_STREQ(g_start.block.progressName, "kastrin.tulvane.graftor.RenameTreeProgress");
  }
  KelDOMElement reply = Request("GraftTree", {kTarget[0], kTarget[1],
                                              {"GRAFTOR:targetTreeUserPassword", password300},
                                              {"GRAFTOR:targetTreeContainer", "ou.org"}});
  EXPECT_EQ(Code(reply), PMX_ERR_THREAD);
  std::lock_guard<std::mutex> lock(g_start.mu);
  // Of 300 characters the first 258 stay, with a terminator right after them, or the strings would
  // differ. The handler cuts and does not refuse; a limit such as the source password's 128 is
  // applied later, by the worker.
  EXPECT_EQ(std::string(g_start.block.targetUserPW), password300.substr(0, 258));
  EXPECT_EQ(g_start.block.xcludeFlag, 0u);
  EXPECT_STREQ(g_start.block.targetContainerName, "ou.org");
}

// The answer is written into the request's parameters: no password the
// client sent is there, whether the worker could not start or the request
// was refused; the other items stay.
TEST_F(Handlers, TheAnswerHoldsNoPassword) {
  // Part of both the source and the target password, so one search of the dumped answer finds
  // either, and the suffix in the failure text tells which one it was.
  const std::string secret = "pw-in-the-answer";
  const Children source = {{"GRAFTOR:sourceTreeUser", "admin.org"},
                           {"GRAFTOR:sourceTreeUserPassword", secret + "-source"}};
  const Children target = {kTarget[0], kTarget[1],
                           {"GRAFTOR:targetTreeUserPassword", secret + "-target"}};
  const Children container = {{"GRAFTOR:targetTreeContainer", "ou.org"}};
  struct Case {
    const char* what;
    const char* method;
    Children children;
    int64_t code;
  } cases[] = {
      {"no thread", "PrepareForRenameTree",
       {{"GRAFTOR:user", "admin.org"}, {"GRAFTOR:userPassword", secret}, {"GRAFTOR:newTreeName", "N"}},
       PMX_ERR_THREAD},
      {"refused: no new name", "RenameTree",
       {{"GRAFTOR:user", "admin.org"}, {"GRAFTOR:userPassword", secret}}, -702},
      {"no thread", "MergeTree", {source[0], source[1], target[0], target[1], target[2]},
       PMX_ERR_THREAD},
      {"refused: no target user", "PrepareForMergeTree", {source[1], target[0], target[2]}, -702},
      {"refused: no container", "GraftTree", {source[1], target[0], target[1], target[2]}, -702},
      {"no thread", "PrepareForGraftTree",
       {source[0], source[1], target[0], target[1], target[2], container[0]},
       PMX_ERR_THREAD},
  };
  graftkit::SetThreadStart(RecordingStart);
  for (const Case& c : cases) {
    KelDOMElement reply = Request(c.method, c.children);
    EXPECT_EQ(Code(reply), c.code) << c.method << ", " << c.what;
    const std::string xml = tvmsgtest::DumpXml(reply);
    EXPECT_EQ(xml.find(secret), std::string::npos) << c.method << ": " << xml;
    // The element has to go as well as its value: a password item left in place but emptied would
    // fail here.
    EXPECT_EQ(xml.find("Password"), std::string::npos) << c.method << ": " << xml;
    for (const auto& [name, value] : c.children) {
      if (name.find("Password") == std::string::npos)
        EXPECT_NE(reply.get(KelString(name.c_str())), nullptr) << c.method << ": " << name;
    }
  }
}

// The request names no user, so message 757 carries kAdmin, the login of the client's connection.
// The answer has code 0 as soon as the worker is started; the result comes in the worker's lines.
TEST_F(Handlers, WorkerReportsTheClientsLoginAndOneEnd) {
  KelDOMElement reply = Request("PrepareForRenameTree", {{"GRAFTOR:newTreeName", "NEWTREE"}});
  EXPECT_EQ(Code(reply), 0);
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  EXPECT_EQ(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))),
            "Merge operation executed successfully");
  Lines lines = Mail().WaitForEnd(kClient);
  // The worker itself sends the end line, so it can still be running when that line is seen.
  // Waiting keeps it from reaching into the next test.
  WaitForWorkers();
  // A check that succeeds carries the end mark on message 747 itself; a failing one sends 747
  // plain and a status line after it, as the wrong password below does.
  EXPECT_EQ(lines, (Lines{M(757, {kAdmin}), M(734), M(256), M(737), M(747) + " END"}));
}

// A user the request names: the worker logs in to the local tree as him,
// and the login goes with the operation.
TEST_F(Handlers, TheNamedUsersLoginRunsTheOperation) {
  const Children named = {{"GRAFTOR:user", "admin.Org"},
                          {"GRAFTOR:userPassword", toolharness::UnitPassword()},
                          {"GRAFTOR:newTreeName", "NEWTREE"}};
  EXPECT_EQ(Run("PrepareForRenameTree", named),
            (Lines{M(757, {"admin.Org"}), M(734), M(256), M(737), M(747) + " END"}));
  const Children wrong = {named[0], {"GRAFTOR:userPassword", "wrong"}, named[2]};
  // The user is reported (757) even though his login then fails, and -669 stands both in message
  // 736 and in the final status.
  EXPECT_EQ(Run("PrepareForRenameTree", wrong),
            (Lines{M(757, {"admin.Org"}), M(253), M(736, {"-669"}), M(747), Final(-669)}));
  // Asked after both runs, so that the refused login is covered as well as the good one.
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
}

// No answer from the manager ends -347156478; a login the manager says is
// gone ends with its code, -347156399: the client must log in again.
TEST_F(Handlers, NoLoginAtTheManagerIsReported) {
  const struct Case {
    int connection;
    const char* code;
  } cases[] = {{kNoLogin, "-347156478"}, {kLoginGone, "-347156399"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Lines lines = Run("MergeTree", kTarget, c.connection);
    // One code goes through unchanged to three places: message 758, message 736 and the final
    // status.
    EXPECT_EQ(lines, (Lines{M(758, {c.code}), M(736, {c.code}), M(747), Final(std::stoi(c.code))}));
  }
}

TEST_F(Handlers, PasswordOverItsLimitIsRefusedBeforeAnyLogin) {
  // 129 is one past the limit of 128 that message 250 names. The user has been reported by then,
  // but no login message follows, and the status is -1.
  Lines lines = Run("PrepareForMergeTree", {{"GRAFTOR:sourceTreeUser", "admin.org"},
                                           {"GRAFTOR:sourceTreeUserPassword", std::string(129, 'p')},
                                           kTarget[0], kTarget[1], kTarget[2]});
  EXPECT_EQ(lines, (Lines{M(757, {"admin.org"}), M(250, {"128"}), M(747), "S:-1: END"}));
}

TEST_F(Handlers, SourceUserNameOverItsLimitEndsOnce) {
  // 257 is one past the limit of 256. The name is refused before it is reported, so there is no
  // message 757 here, unlike with the password above.
  Lines lines = Run("MergeTree", {{"GRAFTOR:sourceTreeUser", std::string(257, 'u')}, kTarget[0],
                                 kTarget[1], kTarget[2]});
  // Refused for what it holds: -1, as every refused check ends.
  EXPECT_EQ(lines, (Lines{M(249, {"256"}), M(747), "S:-1: END"}));
}

TEST_F(Handlers, SecondOperationIsRefusedAndLeavesTheFirstOneAdmitted) {
  // Takes the single place for kOther by hand, as a running operation would, without a worker.
  ASSERT_TRUE(graftkit::setExcludeOperation(kOther));
  // The second round is the real test: if the refused operation gave the place back as it ended,
  // this round would be admitted and show other lines than 743.
  for (int i = 0; i < 2; ++i) {
    // Ends as every failure does: the end message, then the status as the end.
    EXPECT_EQ(Run("MergeTree", kTarget), (Lines{M(743), M(747), Final(-1)})) << i;
  }
  graftkit::setOffExcludeOperation();
  // Free again: the next one is admitted.
  Lines lines = Run("PrepareForRenameTree", {{"GRAFTOR:newTreeName", "NEWTREE"}});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), M(757, {kAdmin}));
}

TEST_F(Handlers, OnlyTheStartingConnectionCancels) {
  // The constant is above the int32_t maximum, so the cast gives the negative code -347156450, the
  // form in which the log line below prints it.
  const int32_t notStarter = static_cast<int32_t>(0xEB4ED01E);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);  // as an admission leaves it
  EXPECT_EQ(Code(Request("cancelOperation", {})), notStarter);  // nothing runs
  // Makes kClient the starter, so the same request that was refused with nothing running is now
  // judged by who sends it.
  ASSERT_TRUE(graftkit::setExcludeOperation(kClient));
  // The refusal is logged with who asked (no HTTP stack here: no address).
  const uint16_t name[] = {'u', 's', 'e', 'r', '.', 'o', 'r', 'g', 0};
  // Gives kOther a name for the log line to show; it is cleared right after the request so that it
  // does not stay on the connection.
  ASSERT_EQ(ConnTblSetConnIdentity(kOther, 77, name), 0);
  KelDOMElement refused = Request("cancelOperation", {}, kOther);
  ConnTblClearConnIdentity(kOther);
  EXPECT_EQ(Code(refused), notStarter);
  // back() is the last line logged, so nothing that logs may come between the refused request and
  // this read.
  const std::vector<std::string> log = KelDebugRecentLog();
  EXPECT_EQ(log.back(), "Graftor cancelOperation refused (" + std::to_string(notStarter) +
                            ") for user \"user.org\" from an unknown address");
  EXPECT_EQ(refused.get(KelString("GRAFTOR:Message")), nullptr);
  EXPECT_EQ(graftkit::AbortOperation(), 0);
  EXPECT_EQ(Code(Request("cancelOperation", {}, -1)), 0);  // no connection: nothing set
  // Code 0 alone does not prove a cancel; the abort flag has to be looked at too.
  EXPECT_EQ(graftkit::AbortOperation(), 0);

  const std::string action = std::string(graftkit::kMethodPrefix) + "cancelOperation";
  // Calls the handler directly to keep hold of the event, since the message and the namespace
  // attribute are written onto it.
  KelEvent event = toolharness::ClientRequest(action, {}, kClient);
  EXPECT_EQ(graftkit::kelCallCancel(event), 0);
  EXPECT_EQ(graftkit::AbortOperation(), 1);
  EXPECT_EQ(toolharness::ElementBytes(event.get(KelString("GRAFTOR:Message"))),
            "Cancelling running process");
  EXPECT_EQ(KelUtf8(event.getAttribute(KelString("xmlns:GRAFTOR"))), "graftor.dtd");
  // The place taken by hand has to be given back by hand; while it is held, further operations end
  // with message 743.
  graftkit::setOffExcludeOperation();
}

}  // namespace
}  // namespace grafttest
