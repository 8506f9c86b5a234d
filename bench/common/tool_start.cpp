/*
 * Brings up what a benchmark needs to run the repair tool in its own process: the tool itself, a
 * sample tree served by the local agent, a worker block and a counter of replies. The tree is
 * created and closed before it is grown, then reopened and made local ahead of opening the agent.
 */
#include "tool_start.h"

#include <filesystem>

#include "dirclient/servers.h"
#include "kel/kel.h"
#include "measure.h"
#include "mendkit/mendkit.h"
#include "sample_network.h"
#include "pmx/pmx.h"
#include "tool.h"
#include "tool_texts.h"
#include "tree/agent.h"
#include "tulvanemsg/tulvanemsg.h"

namespace benchtool {

bool StartRepairTool() {
  // The texts are registered first; if that fails, the tool is not started.
  if (!RegisterToolTexts("mendkit", mendkitGetBuiltInMsgTable())) return false;
  Pmx_ModHandle_t* module = nullptr;
  return Pmx_ModGetHandle("treecore", &module) == 0 && mendkit::mendkitStart(module) == 0;
}

bool OpenSampleTree(const char* prefix, const std::function<bool(const std::string&)>& grow,
                    SampleTree* tree) {
  tree->root = benchrun::MakeScratchFolder(prefix);
  if (tree->root.empty()) return false;
  tree->data = tree->root + "/data";
  const std::string password = benchrun::RunPassword();
  TreeServerConfig config{};
  config.dataDir = tree->data.c_str();
  config.create = 1;
  config.seedAdminPassword = password.c_str();
  config.treeName = "BENCH";
  config.passwordIterations = 1000;
  // The server is closed before grow runs, so grow can open the data directory itself.
  if (TreeServerOpen(&config, &tree->server, nullptr) || TreeServerClose(tree->server) ||
      !grow(tree->data))
    return false;
  // The administrator is seeded only at creation; the second open gets no password.
  config.seedAdminPassword = nullptr;
  return TreeServerOpen(&config, &tree->server, nullptr) == 0 &&
         TreeServerSetLocal(tree->server) == 0 && DDSOpenLocalAgent() == 0;
}

void CloseSampleTree(SampleTree* tree) {
  // Undoes the opening in reverse, so the folder goes only after the agent and server are closed.
  DDSCloseLocalAgent();
  TreeServerClose(tree->server);
  std::error_code ec;
  std::filesystem::remove_all(tree->root, ec);
}

bool OpenToolBlock(mendkit::THLSData* block, int connection, const char* progressMethod,
                   const char* requestMethod) {
  block->clientContext = -1;
  block->connection = connection;
  block->progressMethod = progressMethod;
  block->requestMethod = requestMethod;
  block->requestFlags = mendkit::kFlagNoQuestions;
  return openSessionWithLangID("en", "UTF-8", "mendkit", &block->toolSession) == 0;
}

ReplySink::ReplySink(const char* method)
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  KelEvent filter(KelGetObject(0x400e4, 0));
  filter.set(KelString(method));
  KelProcess::getDispatcher().subscribe(*this, filter);
}

// Unsubscribes before the counter and the base object are destroyed.
ReplySink::~ReplySink() { KelProcess::getDispatcher().unsubscribe(*this); }

void ReplySink::eventHandler(KelEvent& event) {
  // Relaxed order suffices for a bare tally; seeing the count promises nothing about other memory.
  if (event.getParameters() != nullptr) count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace benchtool
