// The six methods as one table, in the order of registration and dispatch.
#include <cstring>
#include <string>

#include "schemaengine/engine.h"
#include "schemaimport/containment.h"
#include "schemaimport/driver.h"
#include "tool.h"
#include "tvregistration/table.h"

namespace schemakit {

namespace {

int RequestSchema(const THLSData& block) { return PerformRequestSchemaFromTree(block); }
int DeclareEpoch(const THLSData& block) { return orqDeclareSchemaEpoch(block); }
int ResetSchema(const THLSData& block) { return mnlResetSchema(block); }
int GlobalUpdate(const THLSData&) { return GlobalSchemaUpdate(); }
int CircularContainment(const THLSData&) { return SchemaCircularContainment(); }

// The driver may rewrite the name in place (a split QTX text, the local
// tree's name for its alias); the worker's block stays as the client sent it.
int ImportSchema(const THLSData& block) {
  char target[sizeof block.targetTreeName];
  std::memcpy(target, block.targetTreeName, sizeof target);
  target[sizeof target - 1] = 0;
  return PerformMergeSchema(block.context, target, sizeof target);
}

// The global update comes from the schema engine library, the import and the
// containment check from the import library.
constexpr Method kMethods[] = {
    {"requestSchemaFromTree", "rst requestSchemaFromTree", 1, 114, false, RequestSchema},
    {"importRemoteSchema", "irs importRemoteSchema", 2, 98, true, ImportSchema},
    {"declareSchemaEpoch", "dse declareSchemaEpoch", 4, 30, false, DeclareEpoch},
    {"resetLocalSchema", "rls resetLocalSchema", 8, 33, false, ResetSchema},
    {"prepGlobalSchemaUpdate", "gsu globalSchemaUpdate", 16, 41, false, GlobalUpdate},
    {"schemaCircularContainment", "scc schemaCircularContainment", 32, 47, false,
     CircularContainment},
};

constexpr const char* kProgress[] = {
    "kastrin.tulvane.orthane.requestSchemaFromTreeProgress",
    "kastrin.tulvane.orthane.importRemoteSchemaProgress",
    "kastrin.tulvane.orthane.declareSchemaEpochProgress",
    "kastrin.tulvane.orthane.resetLocalSchemaProgress",
    "kastrin.tulvane.orthane.prepGlobalSchemaUpdateProgress",
    "kastrin.tulvane.orthane.schemaCircularContainmentProgress",
};

}  // namespace

std::span<const Method> Methods() { return kMethods; }

const Method* MethodByAction(const char* action) {
  return tvreg::RowByAction(Methods(), kMethodPrefix, action);
}

const Method* MethodByBit(uint32_t bit) {
  for (const Method& m : kMethods) {
    if (m.bit == bit) return &m;
  }
  return nullptr;
}

const char* kelGetReply(const THLSData* block) {
  if (block == nullptr) return nullptr;
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    if (kMethods[i].bit == block->operationBit) return kProgress[i];
  }
  return nullptr;
}

}  // namespace schemakit
