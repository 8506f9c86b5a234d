// The local schema check's shared operations: the layout of the schema
// partition and of an attribute definition's value, the root replica test,
// the rule-member test, the fix operations for single fields of a
// definition entry, the object identifier check, the definition value
// readers and the list of definitions purged as duplicates.
//
// Every fix runs under the exclusive agent lock with its write in a schema
// transaction, whatever lock level its caller holds (none, shared or
// exclusive), and returns to that level afterwards. A failed write aborts
// both transactions and is reported with message 1421.
//
// Thread-safety: the repair worker only (the tool runs one operation at a
// time); the purged-duplicates list is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tool.h"

namespace mendkit {

// The schema partition and its classes.
inline constexpr uint32_t kSchemaPartitionID = 1;
inline constexpr uint32_t kSchemaContainerClass = 0xFF00001Du;
inline constexpr uint32_t kAttributeDefinitionClass = 0xFF00001Eu;
inline constexpr uint32_t kClassDefinitionClass = 0xFF00001Fu;
inline constexpr uint32_t kPseudoServerClass = 0xFF00001Cu;
// The attribute that holds a definition's value.
inline constexpr uint32_t kDefinitionValueAttribute = 0xFF00000Cu;
// The nickname field of a definition that has no built-in counterpart.
inline constexpr uint32_t kUserDefinition = 0xFFFFFFFFu;
// Nicknames of the schema root and its two containers.
inline constexpr unsigned kSchemaRootNick = 1;
inline constexpr unsigned kAttributeContainerNick = 2;
inline constexpr unsigned kClassContainerNick = 3;

// An attribute definition value: the encoded object identifier, then four
// words. Longer values are accepted; shorter ones are damaged.
inline constexpr size_t kOIDFieldBytes = 32;
inline constexpr size_t kAttrValueBytes = 48;
struct AttrDefValue {
  uint8_t oid[kOIDFieldBytes];
  uint32_t flags;
  uint32_t syntax;
  uint32_t lower;
  uint32_t upper;
};
static_assert(sizeof(AttrDefValue) == kAttrValueBytes);
// Offset of the flags word in both attribute and class definition values.
inline constexpr size_t kDefinitionFlagsOffset = 32;

// Definition value flags.
enum : uint32_t {
  kDefFlagBase = 0x1,          // set on every definition
  kDefFlagClass = 0x2,         // "Class flag"
  kDefFlagWholeValue = 0x40,   // syntax test 1 accepts the syntax
  kDefFlagSized = 0x80,        // the bounds apply
  kDefFlagNaming = 0x100,      // syntax test 2 accepts the syntax
  kDefFlagDirtyCache = 0x10000 // "Dirty cache flag"
};

// Whether a read failed because the value is not there (rather than unread).
inline bool NoValue(int st) { return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE; }

// 1 when this server holds the tree root's partition as master or
// read/write replica in state on; 0 otherwise and on any error.
int IsRootReplica();

// One write in a schema transaction under the exclusive lock the caller
// holds: committed when it returns 0, otherwise both transactions are
// aborted. 0 or the error.
int InSchemaTransaction(const std::function<int()>& write);

// 0 when `id` may stand in a class rule list of kind `rule`: a class
// definition for rules 0 and 1, an attribute definition for 2 to 4. -1 for
// 0, 0xFFFFFFFF and any other entry, -702 for a rule outside 0 to 4, the
// store's error when the entry cannot be read.
int ShouldRuleIDBeInRuleList(uint32_t id, int rule);

// The fix operations: 0 or the error; each counts and reports what it
// changed.
int FixEntryPartitionID(uint32_t id, uint32_t partition);  // 351, 18
int FixEntryClassID(uint32_t id, uint32_t classID);        // 352, 18
// `name` is a zero-terminated UTF-16 relative name.
int FixEntryRDN(uint32_t id, const uint16_t* name);
// Mode 0 clears the dirty cache flag when set, else the class flag; mode 1
// only the dirty cache flag (1388). -731 when the value cannot be read.
int FixEntryValueFlags(uint32_t id, int mode);
// Purges a user definition without value (347).
int FixMissingExtAttributeValue(uint32_t id);
// Rewrites the definition value with `size` bytes of `value`; *done = 1 on
// success.
int FixAttributeValue(uint32_t id, const void* value, size_t size, uint8_t* done);
// Notes the pair (id, ID of its nickname) in the purged-duplicates list,
// then purges the value and the entry (344).
int FixDuplicateSchemaDef(uint32_t id);

// Brings the first `size` (32) bytes of a copied definition value in line
// with the built-in identifier of `nickname` (kind 0 attribute, 1 class)
// when this server holds the root replica; 1 when it changed them. `name`
// names the definition for the caller's messages.
int CheckSchemaOID(uint32_t nickname, uint8_t* value, size_t size, const char* name, int kind);

// The definition value of an entry: 0, -602/-603 when the entry has none,
// or the store's error. The caller holds the agent lock.
int ReadDefinitionValue(uint32_t id, std::vector<uint8_t>* data);
// The same, decoded as an attribute definition: -731 for a value shorter
// than 48 bytes.
int ReadAttrDefValue(uint32_t id, AttrDefValue* value);

// The purged-duplicates list: pairs (entry ID, ID of its nickname), ended
// by (0xFFFFFFFF, 0xFFFFFFFF). AddClassToList ignores an id of 0xFFFFFFFF,
// grows the list by 32 words as needed and, when that fails, frees it, sets
// it to null and returns 0xFFFFFFFF; else 0.
uint32_t AddClassToList(uint32_t id, uint32_t value, uint32_t** list);
uint32_t* NewSchemaList();
// Frees the list and clears it (after each run).
void FreeNewSchemaList();

}  // namespace mendkit
