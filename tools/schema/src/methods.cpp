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

// Each row's operation is named after its method's worker: the frame around
// it (worker.cpp) is one for all six.
int orqDoRequestSchemaFromTree(const THLSData& block) {
  return PerformRequestSchemaFromTree(block);
}
int orqDoDeclareSchemaEpoch(const THLSData& block) { return orqDeclareSchemaEpoch(block); }
int orqDoResetLocalSchema(const THLSData& block) { return mnlResetSchema(block); }
int orqDoGlobalSchemaUpdate(const THLSData&) { return GlobalSchemaUpdate(); }
int orqSchemaCircularContainment(const THLSData&) { return SchemaCircularContainment(); }

// The driver may rewrite the name in place (a split QTX text, the local
// tree's name for its alias); the worker's block stays as the client sent it.
int orqSchemaImportRemoteSchema(const THLSData& block) {
  char target[sizeof block.targetTreeName];
  std::memcpy(target, block.targetTreeName, sizeof target);
  target[sizeof target - 1] = 0;
  return PerformMergeSchema(block.context, target, sizeof target);
}

// The global update comes from the schema engine library, the import and the
// containment check from the import library.
constexpr Method kMethods[] = {
    {"requestSchemaFromTree", "rst requestSchemaFromTree", 1, 114, false,
     orqDoRequestSchemaFromTree},
    {"importRemoteSchema", "irs importRemoteSchema", 2, 98, true, orqSchemaImportRemoteSchema},
    {"declareSchemaEpoch", "dse declareSchemaEpoch", 4, 30, false, orqDoDeclareSchemaEpoch},
    {"resetLocalSchema", "rls resetLocalSchema", 8, 33, false, orqDoResetLocalSchema},
    {"prepGlobalSchemaUpdate", "gsu globalSchemaUpdate", 16, 41, false, orqDoGlobalSchemaUpdate},
    {"schemaCircularContainment", "scc schemaCircularContainment", 32, 47, false,
     orqSchemaCircularContainment},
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
