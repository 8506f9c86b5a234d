// The service tool's registration document as one table. The replies name
// no progress method: every answer is in the request's own parameters.
#include "registration.h"

#include "tool.h"
#include "tvregistration/table.h"

namespace svckit {

namespace {

using tvreg::EventRow;
using tvreg::OptionRow;

constexpr const char* kTask = "ServiceManager";
constexpr OptionRow kOptModule[] = {{'n', "Mandatory", 6, "moduleName"}};
constexpr const char* kDtdModule[] = {"moduleName"};
// There is no module name among these options because handleSetStartup takes it from the request's
// event object. A flag left out counts as 0 there.
constexpr OptionRow kOptFlags[] = {{'s', "Optional", 20, "setFlags"},
                                   {'c', "Optional", 21, "clearFlags"}};
constexpr const char* kDtdFlags[] = {"setFlags", "clearFlags"};

// The names must match those of the method table exactly, since MethodByAction finds the handler
// by an exact comparison.
constexpr EventRow kEvents[] = {
    {"getServiceList", "OFFLINE", kTask, "serviceList", 2, 3, false, {}, {}, {}, nullptr},
    {"startService", "OFFLINE", kTask, "serviceStart", 4, 5, false, kOptModule, kDtdModule, {},
     nullptr},
    {"stopService", "OFFLINE", kTask, "serviceStop", 4, 7, false, kOptModule, kDtdModule, {},
     nullptr},
    {"getModuleInfo", "OFFLINE", kTask, "serviceInfo", 4, 8, false, kOptModule, kDtdModule, {},
     nullptr},
    {"setStartup", "OFFLINE", kTask, "serviceStartup", 18, 19, false, kOptFlags, kDtdFlags, {},
     nullptr},
};

// The handlers look up "DSService:moduleName", "DSService:setFlags" and "DSService:clearFlags" as
// literals, so a change to this prefix or to an option name has to be made there too.
constexpr tvreg::ToolTable kTool{kOwnerName,    "service",    "1.1",       1,
                                 kMethodPrefix, "DSService:", kMessageTag, kEvents};

}  // namespace

// The table has static storage, so the pointer that Subscribe hands to the dispatcher stays valid.
const tvreg::ToolTable& RegistrationTable() { return kTool; }

tvreg::Tool BuildRegistration() { return tvreg::BuildTool(kTool); }

uint64_t svckitRegisterTool() { return BuildRegistration().registerMe(); }

}  // namespace svckit
