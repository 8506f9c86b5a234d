// Small functions that the schema and repair code of every tool shares:
// UTF-16 and 32-bit array primitives, hexadecimal text, code pages, the tree
// name, lists of default ACL templates, bounded formatting, the allocation
// that stops a run when memory is out, the root and partition lookups, and
// the class rules of a class-definition entry.
//
// Packed class definition values are checked against their size before any
// array is read from them: a value too short for the counts it holds is
// reported as damaged (-618), never read past its end.
//
// Thread-safety: the text, array and list helpers are pure; GetAgentTree
// fills one process-wide buffer; the root, partition and rule lookups use
// name-base handles and expect the caller to hold the agent lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agentaccess/namebase.h"
#include "tree/cia.h"

size_t unistrlen(const unsigned short* text);
void unistrcpy(unsigned short* dst, const unsigned short* src);
int CFindD(unsigned int key, const unsigned int* values, int count);
void CMovD(const void* src, void* dst, int count);
void CMovB(const void* src, void* dst, int count);
void CSetB(int fill, void* buffer, int count);
unsigned char Toupper(unsigned char c);
// Upper-cases the digits in the caller's text; characters are not validated.
unsigned int AsciiHexToInt(unsigned char* text, unsigned char count);

int CUnicodeToLocal(int codePage, const unsigned short* src, unsigned long size, char* dst);
int CLocalToUnicode(int codePage, const char* src, unsigned long size, unsigned short* dst);
inline constexpr size_t kTreeNameUnits = 66;
const unsigned short* GetAgentTree();
unsigned int GetServerID();
unsigned int GetDSVersion();

// DSACL lists: ended by an entry whose trustee is 0xFFFFFFFF, room in blocks
// of 32 entries from DMAlloc; a null list is empty; freed with DMFree.
int AddACLToList(const DSACL* acl, int replace, DSACL** list);
int MergeAddACLToList(const DSACL* acl, int merge, DSACL** list);
int ACLListLength(const DSACL* list);
int IsACLInList(const DSACL* acl, int samePrivileges, const DSACL* list);

char* Sprintf(unsigned long size, char* buffer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// DMAlloc; on failure message 13 and QuitNow = 1.
void* FAlloc(unsigned int size);
void CalcAndLogElapsedTime(unsigned int);
void DisplayTime(char*);
void EnterDebugger();

// The entry IDs a value names, as the agent lists them: 0, -731 when the
// value's data cannot be read, or the agent's code.
int ValueNamedIDs(NBValueH& value, std::vector<uint32_t>* ids);

int GetRootEntry(NBEntryH& entry);
unsigned int GetRootID();
unsigned int SpoofRootID();
unsigned int GetRootPartitionID();
int GetSchemaRootID(unsigned int* id);
int GetPartitionByEntryID(unsigned int entry, NBPartitionH* partition);
int IsRootReplica(int* isRoot, int masterOnly);

// The ID array of one rule inside a packed class definition value of `size`
// bytes: 0, or -618 when the value is too short for its counts. A rule above
// 4 gives an empty array.
int ClassDefRule(const void* value, size_t size, unsigned int rule, const uint32_t** ids,
                 uint32_t* count);
int schIsIDInRule(NBEntryH& classEntry, RULE_TYPE rule, unsigned int id);
int schAddRuleIDsToList(NBEntryH& classEntry, RULE_TYPE rule, unsigned int*& list);

inline constexpr unsigned int kClassDefinitionClass = 0xFF00001Fu;
inline constexpr unsigned int kSchemaPartition = 1;
