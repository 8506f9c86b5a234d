#include "tool_start.h"

#include "kel/kel.h"
#include "mendkit/mendkit.h"
#include "pmx/pmx.h"
#include "tool.h"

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

}  // namespace benchtool
