// The schema change engine: two tables of changes to attribute and class
// definitions (flags, syntaxes, limits, object identifiers, rule members and
// whole definitions to add) and the functions that apply them to the local
// agent's schema, one row at a time, each write in a transaction of its own.
// Every row is idempotent: a row whose effect is present answers 1 and
// changes nothing, so the tables may be applied any number of times.
//
// The schema tool and the repair tool build the same engine in; the repair
// tool sets its own hooks (EngineHooks) for cancellation, quiet running, the
// placement of the name-base transaction, the test for definitions the agent
// lacks and the re-pointing after a rule removal.
//
// Thread-safety: one engine run at a time per tool (the tool's operation
// gate); the hooks are set at the tool's start. Each row takes and releases
// the agent lock itself (discipline.h).
#pragma once
#include <cstdint>

#include "tree/cia.h"

// Attribute table operations and fields.
enum ATTROP : int32_t {
  kAttrEnd = 0,
  kAttrSetFlags = 1,
  kAttrClearFlags = 2,
  kAttrSyntax = 3,
  kAttrAdd = 6,
  kAttrLimit = 9,
  kAttrLimit2 = 10,
  kAttrOID = 11
};
enum ATTRFIELD : int32_t {
  kFieldNone = 0,
  kFieldFlags = 1,
  kFieldSyntax = 2,
  kFieldUpper = 3,
  kFieldLower = 4,
  kFieldOID = 5
};
// Class table operations.
enum SCHOP : int32_t {
  kClassEnd = 0,
  kClassAddMember = 1,
  kClassRemoveMember = 2,
  kClassSetFlags = 3,
  kClassClearFlags = 4,
  kClassAdd = 5,
  kClassOID = 10
};

inline constexpr int32_t kRowChange = 1;  // kind of a row on an existing definition
inline constexpr int32_t kRowAdd = 2;     // kind of a row that adds one
inline constexpr int32_t kNoRule = 5;
inline constexpr unsigned int kNoNick = 0xFFFFFFFFu;  // find by name
inline constexpr int kBuiltInNicknames = 248;

struct ATTRCHANGE {
  ATTROP operation;
  int32_t kind;
  const char16_t* name;
  int32_t nickname;
  ATTRFIELD field;
  uint32_t value;
  char oid[36];
};

struct CLASSCHANGE {
  int32_t nickname;
  const char16_t* name;
  int32_t kind;
  int32_t rule;
  const char16_t* member;  // null: none
  uint32_t memberValue;    // member nickname (1, 2) or flag bits (3, 4)
  SCHOP operation;
  char oid[32];
};

struct ATTRADD {
  int32_t nickname;
  char16_t name[130];
  uint32_t flags, syntax, lower, upper;
  const char* oid;
};

struct CLASSADD {
  int32_t nickname;
  char16_t name[130];
  uint32_t flags;
  const int32_t* rules;  // five sublists of nicknames, each ended by -1
  const DSACL* acl;      // ended by an entry whose first word is -1
  const char* oid;
};

// Flag bits named by the tables.
enum : uint32_t {
  SF_CLASS = 0x2,
  SF_CONTAINER = 0x4,
  SF_EFFECTIVE = 0x8,
  SF_AMBIGUOUS_NAMING = 0x10,
  SF_AMBIGUOUS_CONTAINMENT = 0x20,
  SF_SINGLE_VALUED = 0x40,
  SF_SIZED = 0x80,
  SF_STRING = 0x100,
  SF_READ_ONLY = 0x200,
  SF_HIDDEN = 0x400,
  SF_SYNC_IMMEDIATE = 0x800,
  SF_PUBLIC_READ = 0x1000,
  SF_AUXILIARY = 0x200000,
  SF_SPARSE_REQUIRED = 0x800000,
  SF_SPARSE_OPERATIONAL = 0x2000000
};

extern const ATTRCHANGE attrTable[];
extern const ATTRADD aAddTable[];
extern const CLASSCHANGE cTable[];
extern const CLASSADD cAddTable[];
extern const int32_t NC_AXD_CONT_LOGIN_PROP_RULES[];
extern const int32_t NC_FEDERATION_BOUNDARY_RULES[];
extern const int32_t NC_AXD_EMPTY_RECORD_RULES[];
extern const DSACL noACL[];
extern const int32_t cList[];

// What differs between the tools that run the engine.
struct EngineHooks {
  // Nonzero stops the table loops after the current row.
  int (*quit)();
  // The result of a table loop or add that stopped on quit (0: the rows done
  // stand as success).
  int quitStatus;
  // Progress lines (messages 10, 21, 22, 35, 36 and the debug line).
  bool progress;
  // Begin the name-base schema transaction only just before each write,
  // instead of with the exclusive lock.
  bool nameBaseAtWrite;
  // Nonzero when definition adds go on (the agent lacks some built-in
  // nicknames); null: the agent's count (slot 69) below 248.
  int (*addsAllowed)();
  // RemoveIDFromRule points the entry at the ID the write returned after
  // the transactions are closed, and only when the write succeeded.
  bool repointAfterWrite;
};
// The schema tool's hooks (the defaults).
EngineHooks SchemaToolHooks();
void SetEngineHooks(const EngineHooks& hooks);
const EngineHooks& CurrentEngineHooks();

// 1 suppresses the failure lines of the table loops.
extern int32_t INSMode;
// Turns on the debug line of rule additions.
extern int32_t DebugSchema;

// The whole update: 0 or the error, with its progress lines.
extern "C" int GlobalSchemaUpdate();

int ModifyAttributeDefs(const ATTRCHANGE* table, int* changed);
int ModifyClassDefinitions(const CLASSCHANGE* table, int* changed);
unsigned int GetAttributeID(const unsigned short* name, unsigned int nickname);
unsigned int GetClassID(const unsigned short* name, unsigned int nickname);
unsigned int GetRuleID(const unsigned short* name, RULE_TYPE rule, unsigned int nickname);
int ChangeAttrFlags(unsigned int id, ATTRFIELD field, unsigned int value, ATTROP op);
int ChangeAttrSyntax(unsigned int id, ATTRFIELD field, unsigned int value, ATTROP op);
int ChangeAttrLimits(ATTRFIELD field, unsigned int value, unsigned int id);
int CheckAndUpdateOID(int kind, const char* oid, unsigned int id);
int AddAttributeDefinition(ATTRCHANGE row, unsigned short* rdnOut, unsigned int* idOut);
int AddClassDefinition(CLASSCHANGE row, unsigned int memberID, unsigned int* idOut);
int AddIDToRule(unsigned int classID, RULE_TYPE rule, unsigned int memberID);
int RemoveIDFromRule(unsigned int classID, RULE_TYPE rule, unsigned int memberID);
int ChangeClassFlags(unsigned int classID, unsigned int value, SCHOP op);
int RetrieveIDsFromRuleTable(const int32_t* ruleList, unsigned int** lists);
int RetrieveACLFromACLTable(const DSACL* templates, DSACL** list);
unsigned int GetClassSize(const void* value);

// The agent's schema-changed call (slot 60) in its own transaction.
int NotifySchemaChanged();
