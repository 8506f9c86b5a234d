// The schema in the agent's name base: SchemaH, a handle on one attribute or
// class definition (found by ID, name or schema nickname), and the schema
// calls of the agent's interface table (nicknames, creating, removing and
// checking definitions, the agent's built-in definitions, schema time
// stamps).
//
// SchemaH holds one agent-side definition handle (0: none) and forwards to
// the name-base schema table. Names and object identifiers are copied into
// the caller's buffer within its size. Schema writes are bracketed by
// SetLockExclusive (discipline.h) and the class-wide name-base transaction
// (beginTransaction/endTransaction/abortTransaction), whose results the
// writer checks.
//
// Thread-safety: a handle belongs to its thread; the caller holds the agent
// lock.
#pragma once
#include <cstdint>

#include "tree/cia.h"

inline constexpr unsigned int kSchemaNameUnits = 130;  // UTF-16 units, NUL included
inline constexpr unsigned int kOIDBytes = 32;          // an encoded object identifier

class SchemaH {
 public:
  SchemaH() = default;
  SchemaH(const SchemaH& src);
  SchemaH& operator=(const SchemaH& src);
  virtual ~SchemaH();

  int use(unsigned int id);
  int use(bool isClass, const unsigned short* name);
  int useNN(int nickname);
  void unuse();
  unsigned int id();
  int nickName();
  unsigned int flags();
  unsigned int syntax();
  unsigned int lower();
  unsigned int upper();
  // Bounded by the buffer (-649 when the name does not fit).
  int getName(unsigned short* buffer, unsigned int units = kSchemaNameUnits);
  // *used (may be null) gets the encoded length.
  int getOID(unsigned char* buffer, unsigned int size = kOIDBytes, unsigned int* used = nullptr);
  int wPutName(char*& cursor, char* limit);
  unsigned int ruleBaseCount(RULE_TYPE rule);
  unsigned int ruleTotalCount(RULE_TYPE rule);
  unsigned int templateBaseCount();
  unsigned int templateTotalCount();
  unsigned int ruleID(RULE_TYPE rule, unsigned int n);
  int isIDInRule(RULE_TYPE rule, unsigned int id, bool base);
  // Appends the rule's IDs (own only when base) with AddIDToList.
  int addRuleIDsToList(RULE_TYPE rule, unsigned int*& list, bool base);
  DSACL aclTemplate(unsigned int n);

  static void flushAll();
  static void flush(unsigned int id);
  static int beginLock();
  static void endLock();
  static int beginTransaction();
  static int endTransaction();
  static void abortTransaction();

  uint64_t handle() const { return h_; }

 private:
  uint64_t h_ = 0;
};

// Schema calls of the interface table; arguments pass unchanged.
unsigned int NNID(int nickname);
unsigned int NNSyntax(int nickname);
int MaxNickNames();
// Starts the agent's schema cache (opens the current set at store level when
// it is closed); -6061 while the set opens only restricted without `restricted`.
int InitSchemaCache(int restricted);
// An attribute's flag word as the directory protocol carries it (verb 12)
// in the store's bits, as CreateAttributeDefinition takes them; wire bits
// the store has no bit for go.
uint32_t WireToLocalAttrFlags(uint32_t wire);
int CreateAttributeDefinition(const unsigned short* name, int mode, unsigned int flags,
                              unsigned int syntax, unsigned int lower, unsigned int upper,
                              const unsigned char* oid, int nickname, const TIMESTAMP* ts,
                              unsigned int* id);
int CreateClassDefinition(const unsigned short* name, int mode, unsigned int flags,
                          unsigned int** rules, const DSACL* templates, const unsigned char* oid,
                          int nickname, const TIMESTAMP* ts, unsigned int* id);
int RemoveSchemaDefinition(unsigned int id, unsigned int* out, const TIMESTAMP* ts);
int CheckSchemaDefinitionInUse(unsigned int id);
// One rule of a packed class definition value of `size` bytes; -618 when the
// value is too short for the counts it holds.
int GetClassRule(RULE_TYPE rule, const void* value, unsigned long size, unsigned int* count,
                 const unsigned int** ids);
int CheckLegalDefinition(unsigned int selector, unsigned int** rules, const void* value,
                         unsigned long size);
int GetStaticClassDef(int set, int index, const CLASSDEF** out);
int GetNextStaticClassDef(int set, int previous, const CLASSDEF** out);
int GetStaticClassDefCount(int set);
int GetStaticAttrDef(int set, int index, const ATTRDEF** out);
int GetNextStaticAttrDef(int set, int previous, const ATTRDEF** out);
int GetStaticAttrDefCount(int set);
// count new time stamps for schema changes (slot 101 above version 97, else
// slot 57 with the root partition).
int mnlGetSchemaSyncTimeStamps(int count, TIMESTAMP* out);
