// The schema tool's registration document as one table, in the order of
// the method table.
#include "registration.h"

#include "tool.h"
#include "tvregistration/table.h"

namespace schemakit {

namespace {

using tvreg::EventRow;
using tvreg::OptionRow;

// Used by importRemoteSchema alone. HandleRequest reads this item as ORTHANE:TargetTreeName, so
// the spelling must stay the same here, in kDtdTarget and there.
constexpr OptionRow kOptTarget[] = {{'n', "Mandatory", 158, "TargetTreeName"}};
constexpr const char* kDtdTarget[] = {"TargetTreeName"};

// Each name must equal one in kMethods: Subscribe and Route work from that table, so a row found
// only here would have no handler. The last column is the matching kProgress entry without
// kMethodPrefix.
constexpr EventRow kEvents[] = {
    {"requestSchemaFromTree", "ONLINE", "Schema Maintenance", "rst", 0, 114, false, {}, {}, {},
     "requestSchemaFromTreeProgress"},
    {"importRemoteSchema", "ONLINE", "Schema Maintenance", "irs", 157, 98, false, kOptTarget,
     kDtdTarget, {}, "importRemoteSchemaProgress"},
    {"declareSchemaEpoch", "ONLINE", "Schema Maintenance", "dse", 0, 27, true, {}, {}, {},
     "declareSchemaEpochProgress"},
    {"resetLocalSchema", "ONLINE", "Schema Maintenance", "rls", 0, 32, false, {}, {}, {},
     "resetLocalSchemaProgress"},
    {"prepGlobalSchemaUpdate", "ONLINE", "Schema Maintenance", "gsu", 0, 41, false, {}, {}, {},
     "prepGlobalSchemaUpdateProgress"},
    {"schemaCircularContainment", "ONLINE", "Schema Maintenance", "scc", 0, 47, false, {}, {}, {},
     "schemaCircularContainmentProgress"},
};

constexpr tvreg::ToolTable kTool{kOwnerName,    "orthane",   "1.1",           155,
                                 kMethodPrefix, "ORTHANE:",  kMessageTag,     kEvents};

}  // namespace

// The table is a static constant, so the pointer that schemakitRDispatcher passes to its base
// stays valid while the library is loaded.
const tvreg::ToolTable& RegistrationTable() { return kTool; }

tvreg::Tool BuildRegistration() { return tvreg::BuildTool(kTool); }

uint64_t schemakitRegisterTool() {
  tvreg::Tool tool = BuildRegistration();
  return tool.registerMe();
}

}  // namespace schemakit
