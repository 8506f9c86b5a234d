/*
 * Starts and stops the tool around each case and gives tests two ways into it. Request builds an
 * event and hands it straight to the handlers, and RunToEnd adds the wait for the end mark and for
 * the workers. OpenBlock instead makes the test thread stand in for a worker, so that tool
 * functions can be called directly until CloseBlock. Both ways rely on the module's global state,
 * part of which SetUp resets, and on one shared mailbox. The rest builds expected message lines
 * and changes directory entries through a client context.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "kelobj/utf8.h"
#include "mendkit/mendkit.h"
#include "handlers.h"
#include "localrepair.h"
#include "nicknames.h"
#include "operations.h"
#include "realid.h"
#include "replicacheck.h"
#include "schemachanges.h"
#include "tree/agent.h"
#include "tree/dslogin.h"
#include "tree/paramstore.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tree/tkc.h"
#include "dirclient/servers.h"
#include "xml_dump.h"

namespace mendtest {


std::vector<std::string> ProgressMethods() {
  std::vector<std::string> out;
  for (const mendkit::Operation& op : mendkit::Operations()) out.push_back(op.progress);
  return out;
}

tvmsgtest::FakeLangMgr& LangMgr() { return toolharness::UnitLangMgr(); }
ManagerStandIn& Manager() { return toolharness::UnitManager(); }

std::string Text(int number) { return mendkitGetBuiltInMsgTable()->messages[number]; }

// A text without a placeholder comes back whole, since find then gives npos.
std::string Prefix(int number) {
  const std::string text = Text(number);
  return "M:" + text.substr(0, text.find('%'));
}

std::string MessageLine(int number) { return "M:" + Text(number); }

// The placeholder runs from the first '%' to the next ']', and both must be in the text: a text
// "Found %d[C1] items" with "7" gives "M:Found 7 items".
std::string MessageLine(int number, const std::string& arg) {
  std::string text = Text(number);
  size_t at = text.find('%');
  size_t close = text.find(']', at);
  return "M:" + text.substr(0, at) + arg + text.substr(close + 1);
}

namespace {

// Moves "Database Volume Name" of "QELP Manager" from one rule to the other.
void MovePrintManagerVolume(RULE_TYPE from, RULE_TYPE to) {
  const uint32_t manager = mendkit::KnownNickID(kPrintManager);
  const uint32_t volume = mendkit::KnownNickID(kVolumeName);
  // Without both IDs nothing is moved and no failure is raised.
  if (manager == mendkit::kNoID || volume == mendkit::kNoID) return;
  EXPECT_GE(RemoveIDFromRule(manager, from, volume), 0);
  EXPECT_GE(AddIDToRule(manager, to, volume), 0);
}

}  // namespace

void RestoreBuiltInPrintManagerClass() { MovePrintManagerVolume(RULE_OPTIONAL, RULE_MANDATORY); }

void UpdatePrintManagerClass() { MovePrintManagerVolume(RULE_MANDATORY, RULE_OPTIONAL); }

void ToolTest::SetUp() {
  // Each case starts as a new load of the tool would: the module words that
  // only a load clears are clear.
  mendkit::Repaired = 0;
  mendkit::PrintManagerFlag = 0;
  mendkit::FixedStampsExamined = 0;
  mendkit::ClearRealIDTable();
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  ASSERT_EQ(mendkit::mendkitStart(module), 0);
  toolharness::UnitMail().AnswerYes();
  toolharness::UnitMail().Take(-1);
}

void ToolTest::TearDown() {
  // Workers must be gone before mendkitClean, which would otherwise shut the tool down under them.
  WaitForWorkers();
  mendkit::mendkitClean();
}

void ToolTest::WaitForWorkers() { ASSERT_EQ(mendkit::mnlWaitForChildThreads(20000), 0); }

std::vector<std::string> ToolTest::RunToEnd(
    const std::string& method, const std::vector<std::pair<std::string, std::string>>& children) {
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(Code(Request(mendkit::kMethodPrefix + method, children)), 0) << method;
  std::vector<std::string> lines = mail().WaitForEnd(kClient);
  // The end mark goes out before the gate opens again.
  WaitForWorkers();
  return lines;
}

size_t CountStarting(const std::vector<std::string>& lines, const std::string& head) {
  size_t n = 0;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const std::string& line : lines) n += line.rfind(head, 0) == 0 ? 1 : 0;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

toolharness::Mailbox& ToolTest::mail() { return toolharness::UnitMail(); }

KelDOMElement ToolTest::Request(const std::string& method,
                                const std::vector<std::pair<std::string, std::string>>& children,
                                int connection) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  event.setAction(KelString(method.c_str()));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  if (connection >= 0) params.set(KelString("Connection"), connection);
  for (const auto& [name, value] : children) {
    params.set(KelString(name.c_str()), KelFromUtf8(value));
  }
  event.setParameters(params);
  // Straight to the handlers, as the dispatcher calls them.
  const mendkit::Operation* op = mendkit::OperationByMethod(method.c_str());
  // Cancel has a handler of its own that takes no row. A method with no row reaches no handler,
  // and its parameters come back as they were sent.
  if (op != nullptr && op->bit == mendkit::kBitCancel) {
    mendkit::HandleCancel(event);
  } else if (op != nullptr) {
    mendkit::HandleRequest(*op, event);
  }
  return event.getParameters();
}

void WorkerBlockTest::OpenBlock() {
  block_ = mendkit::THLSData{};
  block_.connection = kClient;
  block_.operationBit = 0x400;
  // kelGetReply is given the block, so the connection and operation bit are filled in before it.
  block_.progressMethod = mendkit::kelGetReply(&block_);
  ASSERT_EQ(openSession(kClient, "mendkit", &block_.toolSession), 0);
  ASSERT_EQ(openSession(kClient, "common", &block_.commonSession), 0);
  ASSERT_EQ(mendkit::SetWorkerBlock(&block_), 0);
}

void WorkerBlockTest::StartRun(uint32_t advanced) {
  // Clears a cancel left by an earlier case, such as the one ~HeldLock sets.
  mendkit::mnlSetAbortOperation(0);
  mendkit::StartLocalRun(advanced);
  ASSERT_EQ(mendkit::CreateRealIDTable(), 0);
  mendkit::MarkRealIDTableBuilt();
  mendkit::ResetTotalErrors();
}

int OverwriteDescription(const std::u16string& entry, const std::u16string& text,
                         const std::u16string& server) {
  return ChangeDescription(TKC_MODIFY_OVERWRITE, entry, text, server);
}

int ChangeDescription(uint32_t operation, const std::u16string& entry, const std::u16string& text,
                      const std::u16string& server) {
  auto u = [](const std::u16string& t) { return reinterpret_cast<const uint16_t*>(t.c_str()); };
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  // No context exists yet, so there is nothing to free. From here on rc keeps the first error: the
  // later steps are skipped and control still reaches TKCFreeContext.
  if (rc) return rc;
  rc = TKCSetContextBaseDN(c, nullptr, nullptr);
  if (!rc) rc = TKCConnectToReferral(c, 0, nullptr);
  if (!rc) rc = DDSLoginAsServer(c);
  const std::u16string dottedServer = u"." + server;
  if (!rc && !server.empty()) rc = TKCConnectToServerByName(c, 0, u(dottedServer));
  if (!rc && !server.empty()) rc = TKCAuthenticateConnection(c);
  const std::u16string dotted = u"." + entry;
  if (!rc) rc = TKCResolveName(c, 0, u(dotted));
  // The change record keeps a pointer into this string, so it has to outlive the TKCModifyEntry
  // call.
  static const std::u16string kDescription = u"Description";
  TKCValueRecord change{};
  change.operation = operation;
  change.syntax = TKC_SYNTAX_STRING;
  change.attribute = u(kDescription);
  if (operation != TKC_MODIFY_CLEAR_ATTRIBUTE) {
    // Bytes, not characters, with the terminator counted: "ab" gives (2 + 1) * 2 = 6. For a clear,
    // length and value stay zero.
    change.length = static_cast<uint32_t>((text.size() + 1) * 2);
    change.value = text.c_str();
  }
  if (!rc) rc = TKCModifyEntry(c, 1, &change);
  TKCFreeContext(c);
  return rc;
}

void WorkerBlockTest::CloseBlock() {
  // The thread lets go of the block before its sessions close, so nothing looks up a closed
  // session through it.
  mendkit::SetWorkerBlock(nullptr);
  if (block_.toolSession != nullptr) closeSession(block_.toolSession);
  if (block_.commonSession != nullptr) closeSession(block_.commonSession);
}

}  // namespace mendtest
