// Schema calls of the agent interface table.
#include <cstdint>

#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "forward.h"

namespace {
using access_detail::Cia;
using access_detail::Fwd;
}  // namespace
using C = CIAStructure;

// Offers the agent's schema functions as plain calls, nearly all of them handed unchanged to the
// interface table through Fwd. The three that return a count test CIA themselves and answer 0
// without an agent, so a loop over that count does nothing. Two functions do work of their own:
// one translates attribute flags from wire to store form, the other picks the timestamp call by
// agent version.
unsigned int NNID(int nickname) { return Fwd(Cia(), &C::nickNameToID, nickname); }
unsigned int NNSyntax(int nickname) { return Fwd(Cia(), &C::nickNameSyntax, nickname); }
int MaxNickNames() { return CIA ? CIA->maxNickName() : 0; }
int InitSchemaCache(int restricted) { return Fwd(Cia(), &C::initSchemaCache, restricted); }

namespace {
// Wire flag bit i becomes store bit kAttrFlagMap[i].
constexpr uint32_t kAttrFlagMap[] = {0x40, 0x80, 0x1, 0x200, 0x400, 0x100,
                                     0x800, 0x1000, 0x2000, 0x8000, 0x4000};
}  // namespace

uint32_t WireToLocalAttrFlags(uint32_t wire) {
  uint32_t local = 0;
  // The table's length sets the limit: its 11 entries cover wire bits 0 to 10, and higher bits are
  // dropped. Wire 0x5 has bits 0 and 2 set, giving 0x40 | 0x1 = 0x41. The mapping is not a plain
  // shift: bit 9 becomes 0x8000 but bit 10 becomes 0x4000, so the order of the entries matters.
  for (unsigned i = 0; i < sizeof kAttrFlagMap / sizeof kAttrFlagMap[0]; ++i)
    if (wire & (1u << i)) local |= kAttrFlagMap[i];
  return local;
}

int CreateAttributeDefinition(const unsigned short* name, int mode, unsigned int flags,
                              unsigned int syntax, unsigned int lower, unsigned int upper,
                              const unsigned char* oid, int nickname, const TIMESTAMP* ts,
                              unsigned int* id) {
  return Fwd(Cia(), &C::createAttributeDefinition, name, mode, flags, syntax, lower, upper, oid,
             nickname, ts, id);
}
int CreateClassDefinition(const unsigned short* name, int mode, unsigned int flags,
                          unsigned int** rules, const DSACL* templates, const unsigned char* oid,
                          int nickname, const TIMESTAMP* ts, unsigned int* id) {
  return Fwd(Cia(), &C::createClassDefinition, name, mode, flags, rules, templates, oid, nickname,
             ts, id);
}
int RemoveSchemaDefinition(unsigned int id, unsigned int* out, const TIMESTAMP* ts) {
  return Fwd(Cia(), &C::removeSchemaDefinition, id, out, ts);
}
int CheckSchemaDefinitionInUse(unsigned int id) {
  return Fwd(Cia(), &C::checkDefinitionInUse, id);
}
int GetClassRule(RULE_TYPE rule, const void* value, unsigned long size, unsigned int* count,
                 const unsigned int** ids) {
  return Fwd(Cia(), &C::getClassRule, rule, value, size, count, ids);
}
int CheckLegalDefinition(unsigned int selector, unsigned int** rules, const void* value,
                         unsigned long size) {
  return Fwd(Cia(), &C::checkLegalDefinition, selector, rules, value, size);
}
int GetStaticClassDef(int set, int index, const CLASSDEF** out) {
  return Fwd(Cia(), &C::staticClassDef, set, index, out);
}
// Takes the previous index where GetStaticClassDef takes the wanted one, so a walk passes back the
// index it last had.
int GetNextStaticClassDef(int set, int previous, const CLASSDEF** out) {
  return Fwd(Cia(), &C::nextStaticClassDef, set, previous, out);
}
// A count cannot carry an error code, since a caller would take it for a number of definitions;
// hence the explicit 0.
int GetStaticClassDefCount(int set) { return CIA ? CIA->staticClassDefCount(set) : 0; }
int GetStaticAttrDef(int set, int index, const ATTRDEF** out) {
  return Fwd(Cia(), &C::staticAttrDef, set, index, out);
}
int GetNextStaticAttrDef(int set, int previous, const ATTRDEF** out) {
  return Fwd(Cia(), &C::nextStaticAttrDef, set, previous, out);
}
int GetStaticAttrDefCount(int set) { return CIA ? CIA->staticAttrDefCount(set) : 0; }

int mnlGetSchemaSyncTimeStamps(int count, TIMESTAMP* out) {
  // Version 98 and later take only the count and the output array; 97 and earlier also need a
  // partition ID.
  if (RegisteredCIAVersion > 97) return Fwd(Cia(), &C::newSchemaTimeStamps, count, out);
  // The lookup runs on each call and yields 0 when the root cannot be found; that 0 is passed on
  // as the partition ID.
  return Fwd(Cia(), &C::newTimeStampsOld, count, GetRootPartitionID(), out);
}
