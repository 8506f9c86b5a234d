// What a check needs to know besides the registry: who made the event, whether
// the directory is open, and who is logged in on the caller's connection.
#include <array>
#include <iterator>

#include "guard.h"
#include "tree/agent.h"
#include "tree/conntbl.h"

namespace tvguard {
namespace {

// The modules whose events pass unchecked, in the order they are tested: the
// host module, the message library, the language manager, the logging tool,
// the toolbox manager and the HTTP-to-SOAP gateway.
constexpr const char* kExemptOwners[] = {"tulvane", "tulvanemsg", "glossar",
                                         "logger",  "TulvaneMgr", "soapgate"};

}  // namespace

bool IsExemptOwner(int ownerTag) {
  static const std::array<int, std::size(kExemptOwners)> tags = [] {
    std::array<int, std::size(kExemptOwners)> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = KelNameToTag(kExemptOwners[i]);
    return t;
  }();
  if (ownerTag == OwnTag()) return true;
  for (int tag : tags) {
    if (ownerTag == tag) return true;
  }
  return false;
}

bool isOwnerLocal(int ownerTag) { return ownerTag != RemoteTag(); }

bool isDSOnline() {
  uint32_t state = 0;
  char tree[DDS_TREE_NAME_MAX + 12] = {};
  return DDSGetLocalAgentInfo(&state, tree) == 0 && state == DDS_AGENT_STATE_OPEN;
}

int GetConnectionID(KelDOMElement parameters) {
  if (parameters == nullptr) return -1;
  KelDOMElement child = parameters.get(KelString("Connection"));
  if (child == nullptr) return -1;
  int32_t connection;
  if (!ParseInt32(Utf8(child.getString()), &connection)) return -1;
  return connection;
}

std::string CallerText(int connection) {
  char text[CONNTBL_NAME_MAX + 128];
  ConnTblDescribeConn(connection, text, sizeof text);
  return text;
}

bool LookUpIdentity(int connection, uint64_t* identity) {
  *identity = 0;
  if (connection < 0) return false;
  uint64_t found = 0;
  if (ConnTblGetConnIdentity(connection, &found, nullptr, 0, nullptr) != 0) return false;
  *identity = found;
  return found != 0;
}

}  // namespace tvguard
