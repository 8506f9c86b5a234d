// The loader's methods: load or unload one plug-in by name, all of them.
#include <optional>
#include <string>
#include <vector>

#include "core/kelutil.h"
#include "kel/kel.h"
#include "kelobj/utf8.h"
#include "tree/conntbl.h"
#include "core/methods.h"
#include "loader/loader.h"
#include "tulvanemgr/codes.h"

namespace {

// Loading and unloading server code is the server administrator's right: a
// request that came from a client (through the SOAP service, or naming a
// client connection) is refused, before anything is looked at, unless an
// authenticated user with that right sent it. Answers 0 or the refusal,
// which is logged with who asked.
uint32_t RemoteRefusal(MgrRequest& req) {
  static const int envelix = KelNameToTag("Envelix");
  bool remote = req.event.getOwner() == envelix || req.connection != -1;
  if (!remote) return tvmgr::kOk;
  uint32_t refused = CM_connectionUserCheck(req.connection) != 0
                         ? tvmgr::kNoUser
                         : CM_serverAdminCheck(req.connection);
  if (refused != tvmgr::kOk) {
    char who[CONNTBL_NAME_MAX + 128];
    ConnTblDescribeConn(req.connection, who, sizeof who);
    const std::string line = "Refused " + KelUtf8(req.event.getActionName()) + " (" +
                             std::to_string(static_cast<int32_t>(refused)) + ") for " + who;
    KelProcess::logDebugString(line.c_str());
  }
  return refused;
}

std::optional<std::string> ToolParam(MgrRequest& req) {
  std::optional<std::string> v = ChildText(req.params, "TVR:tvTool");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

uint32_t TM_loadtvtool(MgrRequest& req) {
  if (uint32_t refused = RemoteRefusal(req)) return refused;
  std::optional<std::string> name = ToolParam(req);
  if (!name) return tvmgr::kBadDocument;
  return loadtvTool(*name);
}

uint32_t TM_unloadtvtool(MgrRequest& req) {
  if (uint32_t refused = RemoteRefusal(req)) return refused;
  std::optional<std::string> name = ToolParam(req);
  if (!name) return tvmgr::kBadDocument;
  if (name->find('/') != std::string::npos || name->find("..") != std::string::npos)
    return tvmgr::kNoToolName;  // no loaded plug-in has such a name
  return unloadtvTool(*name);
}

// The answer names the plug-ins that loaded, for the start to print.
uint32_t TM_loadalltvtools(MgrRequest& req) {
  std::vector<std::string> loaded;
  const uint32_t rc = loadAlltvTools(&loaded);
  if (req.params != nullptr) {
    int index = 0;
    for (const std::string& stem : loaded) req.params.set(KelString("TVR:tvTool"), Str(stem), index++);
  }
  return rc;
}

uint32_t TM_unloadalltvtools(MgrRequest&) { return unloadAlltvTools(); }
