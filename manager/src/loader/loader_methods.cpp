// The loader's methods: load or unload one plug-in by name, all of them.
#include <optional>
#include <string>

#include "core/kelutil.h"
#include "core/methods.h"
#include "loader/loader.h"
#include "tulvanemgr/codes.h"

namespace {

// A request that came from a client (through the SOAP service, or naming a
// client connection) may load or unload code only for an authenticated user.
bool RemoteWithoutUser(MgrRequest& req) {
  static const int envelix = KelNameToTag("Envelix");
  bool remote = req.event.getOwner() == envelix || req.connection != -1;
  return remote && CM_connectionUserCheck(req.connection) != 0;
}

std::optional<std::string> ToolParam(MgrRequest& req) {
  std::optional<std::string> v = ChildText(req.params, "TVR:tvTool");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

uint32_t TM_loadtvtool(MgrRequest& req) {
  if (RemoteWithoutUser(req)) return tvmgr::kNoUser;
  std::optional<std::string> name = ToolParam(req);
  if (!name) return tvmgr::kBadDocument;
  return loadtvTool(*name);
}

uint32_t TM_unloadtvtool(MgrRequest& req) {
  if (RemoteWithoutUser(req)) return tvmgr::kNoUser;
  std::optional<std::string> name = ToolParam(req);
  if (!name) return tvmgr::kBadDocument;
  if (name->find('/') != std::string::npos || name->find("..") != std::string::npos)
    return tvmgr::kNoToolName;  // no loaded plug-in has such a name
  return unloadtvTool(*name);
}

uint32_t TM_loadalltvtools(MgrRequest&) { return loadAlltvTools(); }

uint32_t TM_unloadalltvtools(MgrRequest&) { return unloadAlltvTools(); }
