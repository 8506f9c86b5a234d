#include "tool_start.h"

#include "kel/kel.h"
#include "mendkit/mendkit.h"
#include "pmx/pmx.h"
#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"

extern "C" void* GlossarInit(void);

namespace benchtool {

bool StartRepairTool() {
  if (GlossarInit() == nullptr) return false;
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("mendkit")));
  event.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  params.set(KelString("GLSMGR:ModuleName"), KelString("mendkit"));
  params.set(KelString("GLSMGR:BuiltInMsgTable"),
             reinterpret_cast<long>(mendkitGetBuiltInMsgTable()));
  event.setParameters(params);
  event.publish();
  Pmx_ModHandle_t* module = nullptr;
  return Pmx_ModGetHandle("treecore", &module) == 0 && mendkit::mendkitStart(module) == 0;
}

bool StartRepairToolWithBlock(mendkit::THLSData* block, int connection, const char* request,
                              const char* progress, uint32_t advancedOptions) {
  if (!StartRepairTool()) return false;
  block->clientContext = -1;
  block->connection = connection;
  block->progressMethod = progress;
  block->requestMethod = request;
  block->requestFlags = mendkit::kFlagNoQuestions;
  block->advancedOptions = advancedOptions;
  return openSessionWithLangID("en", "UTF-8", "mendkit", &block->toolSession) == 0;
}

ReplySink::ReplySink(const char* method)
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  KelEvent filter(KelGetObject(0x400e4, 0));
  filter.set(KelString(method));
  KelProcess::getDispatcher().subscribe(*this, filter);
}

ReplySink::~ReplySink() { KelProcess::getDispatcher().unsubscribe(*this); }

void ReplySink::eventHandler(KelEvent& event) {
  if (event.getParameters() != nullptr) count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace benchtool
