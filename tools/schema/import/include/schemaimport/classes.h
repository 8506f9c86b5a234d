// Import of a remote server's class definitions (and their default ACL
// templates) into the local schema: new classes are created, existing ones
// rewritten to hold the union of both sides, superclasses first.
//
// Replies are checked as in attributes.h (-635, -641). A superclass that
// exists only in the local schema counts as already written in the sweeps.
//
// The writes go in transactions of many definitions, each definition in a
// savepoint of its own: a failed write or a cancel ends the import with
// what was written before it committed.
//
// Thread-safety: the schema tool's single worker; takes and releases the
// agent lock inside.
#pragma once
#include <cstdint>

#include "schemaimport/attributes.h"
#include "tree/cia.h"

inline constexpr int kImportSuperclassMissing = -10000;
inline constexpr int kImportSuperclassConflict = -628;
// Sweeps in which a class may still wait for a superclass.
inline constexpr int kImportWaitSweeps = 10;

struct CLASSCOMP {
  CLASSCOMP* next;
  int32_t nickName;
  uint32_t localID;
  uint32_t sameInfo;  // change bits below
  uint32_t flags;
  unsigned char oid[32];
  DSACL* aclTemplates;
  struct Rule {
    uint32_t total;
    unsigned short (*names)[kRemoteNameBytes / 2];  // `total` names, one block
  } rules[5];
  unsigned int* idLists[5];
  unsigned short name[kRemoteNameBytes / 2];
};
enum : uint32_t {
  kClassFlags = 0x8,
  kClassOID = 0x40,
  kClassNew = 0x80,
  kClassRebuilt = 0x400,
  kClassLocalTemplates = 0x20000,
  kClassTemplateCount = 0x40000,
  kClassHandled = 0x1000000
};
inline constexpr uint32_t fixLocal[5] = {0x400000, 0x100000, 0x800, 0x1000, 0x2000};
inline constexpr uint32_t fixRemote[5] = {0x800000, 0x200000, 0x4000, 0x8000, 0x10000};

uint32_t WireToLocalClassFlags(uint32_t wire, bool auxiliaryBit);

int MergeClassDefinitions(int32_t context);
int BuildRemoteClassList(int32_t context, int allNames, int count, const CLASSCOMP* names,
                         CLASSCOMP** list);
// One reply page of the class read (information type 1).
int ParseClassReplyPage(const char* reply, uint32_t length, bool auxiliaryBit, uint32_t* handle,
                        CLASSCOMP** list);
int AddRemoteACLTemplates(int32_t context, CLASSCOMP* list);
void FreeClassList(CLASSCOMP* list);
