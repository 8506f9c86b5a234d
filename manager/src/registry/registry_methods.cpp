// The tools manager methods that change the registry or the write token.
#include <optional>
#include <string>

#include "core/kelutil.h"
#include "core/methods.h"
#include "registry/document.h"
#include "registry/registry.h"
#include "registry/token.h"
#include "tulvanemgr/codes.h"

namespace {

// An empty value counts as missing, so the callers answer both with kBadDocument.
std::optional<std::string> RequiredParam(MgrRequest& req, const char* name) {
  std::optional<std::string> v = ChildText(req.params, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Removals match whole names (ASCII case ignored): a name that only begins
// another tool's or method's name must not remove it.
uint32_t deregistertvTool(const std::string& toolName) {
  // The lock spans search and removal, since the pointer found is valid only while it is held;
  // removeTool destroys the record together with its methods.
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
  Tool* tool = registry->searchToolByName(toolName, Match::Whole);
  if (tool == nullptr) return tvmgr::kNoSuchTool;
  registry->removeTool(tool);
  return 0;
}

uint32_t deregistertvToolEvent(const std::string& toolName, const std::string& eventName) {
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
  // The tool is looked up first, so an unknown tool gives kNoSuchTool whatever the method name is.
  Tool* tool = registry->searchToolByName(toolName, Match::Whole);
  if (tool == nullptr) return tvmgr::kNoSuchTool;
  ToolEvent* event = tool->searchEventByName(eventName, Match::Whole);
  if (event == nullptr) return tvmgr::kNoSuchEvent;
  tool->removeEvent(event);
  return 0;
}

}  // namespace

uint32_t TM_registertvtool(MgrRequest& req) {
  uint64_t handle = 0;
  uint32_t rc = registertvTool(req.params, &handle);
  // The handle goes into the reply only on success; after a failure the code is returned without
  // one.
  if (rc == 0) req.params.set(KelString("TVR:ToolHandle"), static_cast<long>(handle));
  return rc;
}

uint32_t TM_deregistertvtool(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:tvToolName");
  if (!name) return tvmgr::kBadDocument;
  return deregistertvTool(*name);
}

uint32_t TM_registertvtoolevents(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:tvToolName");
  if (!name) return tvmgr::kBadDocument;
  return registertvToolEvents(*name, req.params);
}

uint32_t TM_deregistertvtoolevents(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:tvToolName");
  if (!name) return tvmgr::kBadDocument;
  KelDOMNodeList events = req.params.getElementsByTagName(KelString("TVR:tvToolEvent"));
  // Each method is removed under its own lock, and the first failure ends the loop without undoing
  // earlier removals: for A, B, C with B unknown, A is gone, C stays and the answer is
  // kNoSuchEvent. With no method elements the result is 0 and the tool is not looked up.
  for (int i = 0; i < events.getLength(); ++i) {
    KelDOMElement e(events.item(i));
    std::string method = Utf8(e.getString());
    if (method.empty()) return tvmgr::kBadDocument;
    if (uint32_t rc = deregistertvToolEvent(*name, method); rc != 0) return rc;
  }
  return 0;
}

uint32_t TM_acquireDBWriteMutex(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:ToolName");
  if (!name) return tvmgr::kBadDocument;
  DBWriteDataType request{*name, 0, nullptr};
  uint32_t rc = acquireDBWriteMutex(request);
  // acquireDBWriteMutex has replaced the request by the holder's data, so request.name now names
  // the holder and not the asking tool.
  if (rc == tvmgr::kTokenHeld) req.params.set(KelString("TVR:CurToolName"), Str(request.name));
  return rc;
}

uint32_t TM_releaseDBWriteMutex(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:ToolName");
  if (!name) return tvmgr::kBadDocument;
  // Only the name is compared, so the 0 and the null pointer have no effect on the outcome.
  return releaseDBWriteMutex(DBWriteDataType{*name, 0, nullptr});
}
