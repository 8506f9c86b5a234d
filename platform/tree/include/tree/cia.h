// The local directory agent's internal function table ("CIA") and the tables
// it leads to.
//
// A module logs in with DDSLoginCIA and gets the agent's interface table: an
// array of 8-byte entries indexed by slot number. Most slots are functions;
// slot 68 holds the name-base table set (NBStructure) and slot 86 the store
// table set (SMIStructure). Every slot is a real function: a slot whose
// service this agent does not offer answers CIA_ERR_NOT_SUPPORTED (and logs
// the slot), it is never null.
//
// Handles: the store and name-base handle functions get the address of the
// caller's handle record (CIAHandle: a kind word, then the agent's 64-bit
// handle, 0 for none). The agent looks handle values up in its own table and
// never turns them into pointers; a handle is a cursor that re-seeks its
// record by key on every call, so it survives deletes, commits and rollbacks
// (a vanished record gives DS_ERR_NO_SUCH_ENTRY or -602/-603).
//
// Thread-safety: the tables are constant while the login lasts and may be
// called from any thread. The agent lock (slot 9 / 37) serialises the data:
// readers hold it shared, writers exclusive with a transaction (slot 10/38);
// handle and schema calls refuse with CIA_ERR_LOCK_NOT_HELD unless the
// calling thread holds a lock (reads) or the exclusive lock (writes). Holds
// are counted per thread and released in reverse order; the holder's own
// thread may take the lock again in the other mode (upgrade, downgrade)
// without waiting for itself. Ending the last exclusive hold with a
// transaction still open rolls the transaction back. The schema savepoint
// (schema slots 27..29) nests inside the agent transaction; aborting the
// agent transaction (slot 1) undoes both. Handles live until freed or until
// the login ends.
#pragma once
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the agent interface (besides those of tree/codes.h). */
enum {
  CIA_VERSION_MISMATCH = 1,       /* DDSLoginCIA: the caller needs a newer interface */
  CIA_ERR_NOT_SUPPORTED = -797,   /* this agent does not offer the slot's service */
  CIA_ERR_LOCK_NOT_HELD = -798,   /* the call needs a lock mode the thread does not hold */
  CIA_ERR_LOGIN_HELD = -799,      /* another module holds the login */
  CIA_ERR_NO_MORE_VALUES = -602,  /* no further value */
  CIA_ERR_NO_SUCH_VALUE = -603,   /* no such attribute value */
  CIA_ERR_NO_MORE_PARTITIONS = -605,
  CIA_ERR_NO_MORE_ENTRIES = -765, /* iterator past its last hit */
  CIA_ERR_DAMAGED = -618,         /* a stored record is inconsistent (too short, bad count) */
  CIA_ERR_INVALID_API_VERSION = -683, /* the call's interface version is not the agent's */
  CIA_ERR_NOT_LOGGED_IN = -796    /* slot 9 or 30 called while no module holds the login */
};

/* Resolve modes of slot 80 (the bits of the directory client's resolve
   flags): a replica type serves a mode when it meets every bit set. No bit
   set: any replica type (0 to 5) serves. */
enum {
  CIA_SERVE_READ = 0x2,   /* master, read/write or read-only */
  CIA_SERVE_WRITE = 0x4,  /* master, read/write or sparse write */
  CIA_SERVE_HOLDS = 0x8,  /* holds the entries: anything but a subordinate reference */
  CIA_SERVE_MASTER = 0x40 /* the master */
};

/* Units of the relative-name buffer that slot 12 fills (256 and the 0). */
enum { CIA_RDN_UNITS = 257 };

/* Lock modes of slot 9 and of the store's assertLock. */
enum { CIA_LOCK_ANY = 0, CIA_LOCK_EXCLUSIVE = 1, CIA_LOCK_SHARED = 2 };

/* Iterator filter tokens (SMOpTypes): a filter is an infix expression of
   attribute operands (addAttrID: an attribute ID, or the store ID of an
   entry field from getSystemID: 1 partition, 2 parent, 3 entry ID, 4 entry
   flags, 5 subordinate count, 6 class), value operands (addValue: syntax,
   bytes; 4 bytes little endian against entry fields) and these operators.
   An attribute alone tests that the entry holds a value of it. AND binds
   tighter than OR. */
enum {
  CIA_OP_AND = 1,
  CIA_OP_OR = 2,
  CIA_OP_NOT = 3,
  CIA_OP_EQUAL = 4,
  CIA_OP_NOT_EQUAL = 9,
  CIA_OP_LESS = 10,
  CIA_OP_LESS_OR_EQUAL = 11,
  CIA_OP_GREATER = 12,
  CIA_OP_GREATER_OR_EQUAL = 13,
  CIA_OP_BIT_AND = 14, /* field 14 value: the field's bits under the mask */
  CIA_OP_OPEN = 23,
  CIA_OP_CLOSE = 24
};

/* Iterator scopes (setScope): the whole store, one partition (a), the
   children of entry a, the subtree below entry a. */
enum { CIA_SCOPE_STORE = 0, CIA_SCOPE_PARTITION = 1, CIA_SCOPE_CHILDREN = 2, CIA_SCOPE_SUBTREE = 3 };

/* Kind word of a handle record. */
enum { CIA_KIND_STORE = 1, CIA_KIND_NAMEBASE = 2 };

/* Agent states answered by slot 33. */
enum { CIA_STATE_OPEN = 1, CIA_STATE_CLOSED = 2, CIA_STATE_OPEN_LOW = 5 };

/* Directory time stamp: seconds, replica number, event number. */
typedef struct TIMESTAMP {
  uint32_t seconds;
  uint16_t replicaNum;
  uint16_t eventID;
} TIMESTAMP;

/* A default ACL template: trustee entry ID, attribute ID, privileges. Lists
   end with an entry whose trustee is 0xFFFFFFFF. */
typedef struct DSACL {
  uint32_t trustee;
  uint32_t attrID;
  uint32_t privileges;
} DSACL;

/* Index of a class rule list. */
typedef enum RULE_TYPE {
  RULE_SUPER_CLASSES = 0,
  RULE_CONTAINMENT = 1,
  RULE_NAMING = 2,
  RULE_MANDATORY = 3,
  RULE_OPTIONAL = 4
} RULE_TYPE;
enum { CIA_RULE_COUNT = 5 };

/* Packed class definition value (32-bit words): word 8 class flags, word 9
   number of ACL templates, words 10..14 number of IDs per rule, from word 15
   the templates (3 words each), then the five rule ID arrays. */
enum {
  CDV_FLAGS = 8,
  CDV_TEMPLATE_COUNT = 9,
  CDV_RULE_COUNTS = 10,
  CDV_TEMPLATES = 15
};
/* Packed attribute definition value: 32 bytes encoded OID, then flags,
   syntax, lower, upper (48 bytes). */
enum { ADV_OID_BYTES = 32, ADV_MIN_SIZE = 48 };

/* The agent's built-in definitions (read-only agent memory, never freed). */
typedef struct ATTRDEF {
  uint32_t nickname;           /* 0 */
  uint16_t name[130];          /* 4: UTF-16, zero-terminated */
  uint32_t flags;              /* 264 */
  uint32_t syntax;             /* 268 */
  uint32_t lower;              /* 272 */
  uint32_t upper;              /* 276 */
  uint32_t reserved[2];        /* 280 */
  const char* oid;             /* 288: dotted text */
} ATTRDEF;

typedef struct CLASSDEF {
  uint32_t nickname;           /* 0 */
  uint16_t name[130];          /* 4 */
  uint32_t flags;              /* 264 */
  uint32_t reserved[3];        /* 268 */
  const uint32_t* const* rules; /* 280: five nickname lists, each ended by 0xFFFFFFFF */
  const DSACL* templates;      /* 288: nicknames or reserved IDs, ended by 0xFFFFFFFF */
  const char* oid;             /* 296: dotted text */
} CLASSDEF;

/* Handle record passed by address to every store and name-base handle
   function. */
typedef struct CIAHandle {
  uint32_t kind;    /* CIA_KIND_* */
  uint64_t handle;  /* agent-side handle, 0 for none */
} CIAHandle;

/* A stream handle's record: the handle record and four state words. */
typedef struct CIAStreamHandle {
  uint32_t kind;
  uint64_t handle;
  uint32_t state[4];
} CIAStreamHandle;

/* Attribute value record of slots 2, 66 and 95 (88 bytes, zero-filled apart
   from the fields named). */
typedef struct CIAValueRecord {
  uint32_t attrID;     /* 0 */
  TIMESTAMP ts;        /* 4 */
  uint32_t flags;      /* 12: value flags; 0x800: data was allocated by the agent (free with slot 28) */
  uint64_t size;       /* 16 */
  void* data;          /* 24 */
  uint8_t reserved[56];
} CIAValueRecord;

/* Pass-through argument types of the store interface. */
typedef uint32_t SMLanguageTag;
typedef int32_t LOCKPRIORITY;
typedef uint32_t SYS_IDS;
typedef uint32_t SMEncryptionScheme;
/* 1 record check (integrity check, row sums, types, values without entry);
   2 structure check (1, then every index and derived column rebuilt in
   memory and compared); 3 rebuild of `source` into `target` record by
   record; 4 the operational indexes made again. */
typedef int32_t SMCheckRepairOption;
typedef int32_t SMOpTypes;
typedef int32_t SmiQueryScope;
typedef int32_t SMPredResultTypes;
typedef uint32_t SMStatusCallBackTypeTag;
typedef struct IX_ELEMENT {
  uint32_t attrID;
  uint32_t flags;
} IX_ELEMENT;
typedef struct QdbCacheInfoTag {
  uint64_t bytesUsed;
  uint64_t bytesLimit;
  uint64_t hits;
  uint64_t misses;
} QdbCacheInfoTag;
typedef struct SMSetCBSortInfo {
  void* context;
  uint64_t items;
} SMSetCBSortInfo;

/* Status callback: (phase or item tag, context, two data pointers); a
   non-zero answer stops the pass with that status.

   The store's check and repair passes (store slots 41, 43, 44) call it as
   (status, word, data, user):
   - slot 41: word is the caller's `context`, user is null. Statuses:
       7     a problem; data is an SMChkProblemInfoTag
       201   a rebuild phase begins; data points to its number (uint32_t):
             1 records copied by row ID, 2 derived data, 3 indexes
       1200  operational indexes begin; data points to their count (uint32_t)
       1201  one operational index made again; data is its name (char*)
       1202  all made; data points to how many had been missing (uint32_t)
     An answer of 1 stops the pass: it returns -618 when a problem was
     reported, else -750. A negative answer stops it and is returned.
   - slot 43: word points to an int32_t of the store's, 0 before each call,
     user is the caller's `context`. Status 1000 (data null) begins the
     pass; 1001 names one stream file that no value owns (data: its file
     name, char*), which is purged when the callback set *word to 1. A
     non-zero answer stops the pass (-750).
   - slot 44: word is the caller's `context`; status 2 (data null) before
     and after the compaction. */
typedef int (*CIAStatusCallback)(SMStatusCallBackTypeTag tag, void* context, void* a, void* b);

/* A problem found by a check pass (status 7 of store slot 41), in the
   order of its fields:
   errorCode            what was found:
                          1  the file's integrity check reported a damaged page or b-tree
                          2  a row's CRC-32 differs from the row
                          3  a column holds a value of the wrong type (undecodable)
                          4  a value row whose entry does not exist
                          5  an index the store's lookups need is missing
                          6  an index's entries differ from its table's rows
                          7  a folded name differs from the name
                          8  two children of one parent share a sibling number
                          9  a stored subordinate count differs from the children
                          10 a back reference missing, extra or unlike its value
                          11 an operational index (entry_class, entry_cts,
                             value_attr) is missing: kind 2 reports it only
                             while the agent is open and still answers 0
                          12 rebuild: rows that could not be read were lost
                          13 rebuild: a row of an entry that was left out
   locale               0
   logicalFile          the store table: 1 meta, 2 partition, 3 entry,
                        4 aux_class, 5 attr_dts, 6 value, 7 reference,
                        9 change_cache; 0 the file as a whole
   logicalFileType      1 table, 2 index
   bTreeLevel           0
   blockAddress         the database page named by the integrity check, else 0
   physicalBlockAddress the same page
   elementOffset        0
   dataRecordNumber     the row ID (low 32 bits)
   elementRecordOffset  0
   fieldNumber          the column at fault (1 first), else 0 */
/* The code a caller tells apart: a missing operational index alone needs
   no rebuild (kind 4 makes the indexes again). */
enum { CIA_PROBLEM_OPERATIONAL_INDEX = 11 };
typedef struct SMChkProblemInfoTag {
  int32_t errorCode;
  uint8_t locale;
  uint16_t logicalFile;
  uint8_t logicalFileType;
  uint8_t bTreeLevel;
  uint32_t blockAddress;
  uint32_t physicalBlockAddress;
  uint32_t elementOffset;
  uint32_t dataRecordNumber;
  uint16_t elementRecordOffset;
  uint16_t fieldNumber;
} SMChkProblemInfoTag;
/* Iterator predicate: (entry handle record of the candidate, context, out). */
typedef int (*CIAPredicateCallback)(CIAHandle* entry, void* context, SMPredResultTypes* out);
/* Iterator validation: (entry handle record, context, out accept). */
typedef int (*CIAValidationCallback)(CIAHandle* entry, void* context, bool* out);
/* Value comparison: (value data, size, context, out order). */
typedef int (*CIAValueCompareCallback)(const void* data, unsigned long size, void* context, int* out);
/* Result-set items: (item, size, item, size, context, out order). */
typedef int (*CIAItemCompareCallback)(const void* a, unsigned long aSize, const void* b,
                                      unsigned long bSize, void* context, int* out);
typedef void (*CIASortCallback)(SMSetCBSortInfo* info);

/* Tree walk of the store table's checkRepairTrees (slot 42).

   Arguments: roots, entries that anchor the tree besides the top entry
   (ended by 0xFFFFFFFF, may be null): never orphans; partitions, partitions
   (ended by 0xFFFFFFFF, may be null) whose orphans are grafted without a
   question; mode, the passes: CIA_TREE_ENTRIES, CIA_TREE_PARENTS,
   CIA_TREE_VALUES (7: all). *b (may be null) gets the number of problems the
   walk found itself (orphans, cycles, link problems).

   The walk calls cb(code, context, item, answer) on the calling thread and
   holds no agent lock while it does: the callback takes the locks its own
   reads and writes need. A nonzero result of the callback ends the walk with
   that result. Items and answers by code ("number": the value itself passed
   as the pointer, (void*)(uintptr_t)n):

     400  entry scan begins
     401  item: number of entries scanned so far
     402  item: the entries as the scan read them, CIATreeEntryItem[n] in
          ID order (valid during the call); answer: n, the number of entries
          in the set
     403  the entries are being sorted (parents before children)
     404  progress tick of the entry check (every CIA_TREE_TICK entries)
     405  entry scan ended
     406  entry check begins
     407  item: entry ID; answer: unsigned int* action, 0 on the call: the
          callback sets 1 to remove the entry (its subordinates become
          orphans, the parent's subordinate count is the callback's) or 2 to
          orphan its subordinates
     408  parent pass, item: entry ID
     409  entry check ended
     410  parent pass begins
     411  orphan, item: entry ID; answer: unsigned int*, 0 on the call: 1 purges
          the entry (its subordinates are orphans in turn), else it is
          grafted below the top entry and 1207 follows
     414  entry link problem, item: entry ID; answer: problem code (number)
     415  attribute link problem, item: CIATreeValueItem*; answer: problem code
     416  value scan begins
     417  item: number of values scanned so far
     418  value check ended
     419  value check begins
     420  parent pass ended
     421  the values are being sorted
     422  value without entry, item: CIATreeValueItem*; answer: long long*, 0 on
          the call: 1 purges the value
     423  throttle point (nothing to answer)
     424  the walk ended; answer: number of problems found by the walk
     1207 orphan grafted below the top entry, item: entry ID

   Problem codes of 414: CIA_TREE_PARENT_MISSING, CIA_TREE_PARENT_CYCLE,
   CIA_TREE_NO_PARTITION; of 415: CIA_TREE_ATTRIBUTE_UNDEFINED,
   CIA_TREE_REFERENCE_MISSING (the value names an entry that does not
   exist). */
enum {
  CIA_TREE_ENTRIES = 1,
  CIA_TREE_PARENTS = 2,
  CIA_TREE_VALUES = 4,
  CIA_TREE_TICK = 4096,
  CIA_TREE_PARENT_MISSING = 1,
  CIA_TREE_PARENT_CYCLE = 2,
  CIA_TREE_NO_PARTITION = 3,
  CIA_TREE_ATTRIBUTE_UNDEFINED = 1,
  CIA_TREE_REFERENCE_MISSING = 2
};

/* An entry as the tree walk's scan read it (402), so that the caller can
   check every entry from memory and reach into the store only for the
   entries with a finding. */
typedef struct CIATreeEntryItem {
  uint32_t entryID;
  uint32_t parentID;         /* 0xFFFFFFFF for a top entry */
  uint32_t partitionID;
  uint32_t classID;
  uint32_t flags;
  uint32_t subordinateCount; /* as stored */
  uint32_t children;         /* child entries, present or not */
  uint32_t presentChildren;  /* child entries with the present flag (0x1) */
  uint16_t replicaNum;       /* of the creation stamp */
  const unsigned short* rdn; /* typed relative name, ended by 0 */
} CIATreeEntryItem;

/* A value as the tree walk reports it (415, 422). */
typedef struct CIATreeValueItem {
  uint32_t attrID;   /* 0 */
  TIMESTAMP ts;      /* 4: creation stamp */
  uint32_t entryID;  /* 12: the entry the value belongs to */
  uint32_t flags;    /* 16: value flags */
} CIATreeValueItem;

/* Every slot that is not (yet) assigned: answers CIA_ERR_NOT_SUPPORTED. */
typedef int (*CIAReservedFn)(void);

/* ---- store table set (slot 86): seven tables ---------------------------- */

typedef struct CIAStreamTable {
  int (*free)(CIAStreamHandle* s);                                   /* 0 */
  int (*duplicate)(CIAStreamHandle* s, const CIAStreamHandle* src);  /* 1 */
  int (*destroy)(CIAStreamHandle* s);                                /* 2: close and free */
  int (*assign)(CIAStreamHandle* s, const CIAStreamHandle* src);     /* 3 */
  int (*setNumber)(CIAStreamHandle* s, unsigned int number);         /* 4 */
  unsigned int (*number)(CIAStreamHandle* s);                        /* 5 */
  int (*validate)(CIAStreamHandle* s, int a, int b);                 /* 6 */
  int (*close)(CIAStreamHandle* s);                                  /* 7 */
  int (*getSize)(CIAStreamHandle* s, unsigned long long* size);      /* 8 */
  /* 9: read up to `size` bytes at `offset`; *done = bytes read */
  int (*read)(CIAStreamHandle* s, unsigned long long offset, unsigned long size, void* buffer,
              unsigned long* done);
  /* 10: write at offset (exclusive lock) */
  int (*write)(CIAStreamHandle* s, unsigned long long offset, unsigned long size,
               const void* data);
  int (*isOpen)(CIAStreamHandle* s);                                 /* 11 */
} CIAStreamTable;

typedef struct CIAStoreTable {
  int (*close)(void);                         /* 0: close the database (0 when closed) */
  int (*create)(SMLanguageTag language);      /* 1: create a new, empty current set */
  int (*remove)(void);                        /* 2: delete the current set (closed) */
  int (*open)(void);                          /* 3: open the current set */
  int (*init)(void);                          /* 4 */
  int (*attach)(void);                        /* 5 */
  int (*getFormat)(unsigned int* format);     /* 6 */
  int (*setFormat)(unsigned int format);      /* 7 */
  int (*exit)(void);                          /* 8 */
  unsigned int (*partitionCount)(void);       /* 9 */
  /* 10: new partition record: root ID, type, state, flags(16), ... -> handle */
  int (*insertPartition)(unsigned int root, unsigned int type, unsigned int state,
                         unsigned short flags, unsigned int extra, CIAHandle* partition);
  int (*firstPartition)(CIAHandle* partition); /* 11: -605 when none */
  int (*nextPartition)(CIAHandle* partition);  /* 12: -605 after the last */
  /* 13: 0 when the calling thread holds `mode` (0 any, 1 exclusive, 2 at
     least shared), else CIA_ERR_LOCK_NOT_HELD; the out words (may be null)
     get the thread's shared and exclusive depth. */
  int (*assertLock)(int mode, unsigned int* shared, unsigned int* exclusive);
  int (*beginTransaction)(unsigned int* depth); /* 14 */
  int (*abortTransaction)(void);                /* 15 */
  int (*endTransaction)(void);                  /* 16 */
  int (*getDiskUsage)(unsigned int* bytes);     /* 17: bytes of the current set's file */
  /* 18: raw request (verb, in size, in data, out size, out data) */
  int (*request)(unsigned long verb, char* in, unsigned long outSize, unsigned long* outUsed,
                 char* out);
  int (*firstEntry)(CIAHandle* entry);          /* 19: entries in store order */
  int (*nextEntry)(CIAHandle* entry);           /* 20: -601 after the last */
  int (*swapEntries)(unsigned int a, unsigned int b); /* 21 */
  /* 22: the store's record (the packed definition value) of the class
     definition entry `id` just inserted (class 0xFF00001F, its nickname in
     the subordinate-count field), made from the agent's built-in definition
     of that nickname: flags as a loader writes them, the object identifier,
     the ACL templates and the five rule lists with every nickname mapped to
     the ID of the definition that holds it (reserved IDs as they are; a
     nickname no definition holds yet is left out). *flags (may be null)
     gets the class flags written, *unresolved (may be null) the number of
     rule and template members left out. Needs the exclusive lock
     (CIA_ERR_LOCK_NOT_HELD) and an open transaction or schema transaction
     (-770). -601 no such entry; -641 `id` is no class definition entry;
     -604 no built-in class of that nickname (a user definition, 0xFFFFFFFF,
     included); -606 the entry has a record already, or another class
     definition holds the nickname. */
  int (*createClassDef)(unsigned int id, unsigned int* flags, unsigned int* unresolved);
  int (*modifyClassDef)(unsigned int id, unsigned int* a, unsigned int* b); /* 23 */
  int (*deleteClassDef)(unsigned int id);                                   /* 24 */
  /* 25: as 22 for the attribute definition entry `id` (class 0xFF00001E):
     flags, syntax, bounds and identifier of the built-in attribute, as a
     loader writes them. *attr (may be null) gets the attribute ID the
     attribute's values are stored under: `id`, or the reserved ID its
     nickname stands for (232, 238). -603 no built-in attribute of that
     nickname; the other codes as 22. */
  int (*createAttribDef)(unsigned int id, unsigned int* attr);
  int (*modifyAttribDef)(unsigned int id, unsigned int* a);                 /* 26 */
  int (*deleteAttribDef)(unsigned int id);                                  /* 27 */
  unsigned int (*getSystemID)(SYS_IDS item);    /* 28: store ID of a system item */
  SMLanguageTag (*language)(void);              /* 29 */
  int (*addIndex)(unsigned short* name, int count, IX_ELEMENT* elements, unsigned int* id,
                  int* state);                  /* 30 */
  int (*deleteIndex)(unsigned int id);          /* 31 */
  int (*firstIndex)(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                    bool* online);              /* 32 */
  int (*nextIndex)(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                   bool* online);               /* 33 */
  /* 34: copy set `source` to `target` ("AXD", "AXT", "AXO"); refused while either is open */
  int (*copyDIB)(char* source, char* target, bool withStreams, CIAStatusCallback cb,
                 void* context, const char* a, const char* b);
  /* 35: rename a set; refused while either is open */
  int (*renameDIB)(char* source, char* target, bool replace, bool withStreams,
                   CIAStatusCallback cb, void* context);
  /* 36: make `name` current; refused while it or the current set is open */
  int (*selectDIB)(char* name, char* a, char* b);
  int (*currentDIB)(char* name, char* a, char* b); /* 37: name of the current set (9 bytes: 8 and NUL) */
  int (*getDIBInfo)(char* name, unsigned int* info); /* 38: set time of `name` (seconds) */
  int (*deleteDIB)(char* name, const char* a, const char* b); /* 39: refused for the open set */
  int (*state)(void);                           /* 40: 0 closed, 1 open */
  int (*checkRepair)(SMCheckRepairOption option, char* source, char* target,
                     SMLanguageTag language, CIAStatusCallback cb, void* context,
                     long long* a, long long* b); /* 41 */
  /* 42: the tree walk of the local repair over the entry and value records
     (see "Tree walk" below); runs with the agent open or closed (the current
     set is then opened at store level for the walk and closed after it). */
  int (*checkRepairTrees)(unsigned int* roots, unsigned int* a, unsigned int* partitions,
                          unsigned int mode, CIAStatusCallback cb, void* context, long long* b,
                          long long* c);          /* 42 */
  int (*checkOrphanedStreams)(CIAStatusCallback cb, void* context); /* 43 */
  int (*reclaimSpace)(CIAStatusCallback cb, void* context);         /* 44 */
  int (*registerWatchDog)(CIAStatusCallback cb, void* context);     /* 45 */
  int (*isReadOnly)(void);                      /* 46 */
  int (*search)(void);                          /* 47 */
  int (*setMaxMemoryUsage)(unsigned long bytes, int flags); /* 48 */
  unsigned long (*maxMemoryUsage)(void);                    /* 49 */
  int (*qdbConfigCacheAdjustor)(unsigned int a, unsigned int b, unsigned int c, unsigned int d,
                                bool e);                    /* 50 */
  int (*qdbConfigHardCacheLimit)(unsigned int a, bool b, unsigned int c, unsigned int d,
                                 unsigned int e, bool f);   /* 51 */
  int (*qdbSetCacheAdjustInterval)(unsigned int seconds, bool a);  /* 52 */
  int (*qdbSetCacheCleanupInterval)(unsigned int seconds, bool a); /* 53 */
  unsigned int (*qdbGetCacheAdjustInterval)(void);                 /* 54 */
  unsigned int (*qdbGetCacheCleanupInterval)(void);                /* 55 */
  void (*qdbGetCacheInfo)(QdbCacheInfoTag* info);                  /* 56 */
  /* 57: like 10, with the partition ID given */
  int (*insertPartitionAtID)(unsigned int root, unsigned int type, unsigned int state,
                             unsigned short flags, unsigned int extra, unsigned int id,
                             CIAHandle* partition);
  int (*setProductVersion)(char* name, unsigned long major, unsigned long minor);   /* 58 */
  int (*getProductVersion)(char* name, unsigned long* major, unsigned long* minor); /* 59 */
  CIAReservedFn reserved60;                                        /* 60 */
  /* 61: bytes of the current set's file, its journal, its stream files, and 0 */
  int (*qdbGetDiskUsage)(unsigned long long* a, unsigned long long* b, unsigned long long* c,
                         unsigned long long* d);                   /* 61 */
  /* 62: open the current set; `restricted` also when only a restricted open
     is allowed (slot 3 then answers -6061) */
  int (*openRestricted)(bool restricted);                          /* 62 */
  int (*openPath)(const char* path, bool a, bool b);               /* 63 */
  int (*changeEncryptionScheme)(unsigned int id, SMEncryptionScheme scheme);         /* 64 */
  int (*getEncryptionInfo)(unsigned int id, SMEncryptionScheme* scheme, bool* a,
                           unsigned int* b);                       /* 65 */
  int (*startAttrMovement)(unsigned int attrID);                   /* 66 */
  int (*qdbGetReclaimRebuildSpace)(unsigned long long* a, unsigned long long* b,
                                   unsigned long long* c);         /* 67 */
} CIAStoreTable;

typedef struct CIAPartitionTable {
  int (*free)(CIAHandle* p);                        /* 0 */
  int (*duplicate)(CIAHandle* p, const CIAHandle* src); /* 1: same position */
  int (*assign)(CIAHandle* p, const CIAHandle* src);    /* 2 */
  unsigned int (*id)(CIAHandle* p);                 /* 3 */
  unsigned int (*rootID)(CIAHandle* p);             /* 4 */
  int (*setRootID)(CIAHandle* p, unsigned int id);  /* 5 */
  unsigned int (*flags)(CIAHandle* p);              /* 6 */
  int (*setFlags)(CIAHandle* p, unsigned int flags); /* 7 */
  unsigned int (*type)(CIAHandle* p);               /* 8 */
  int (*setType)(CIAHandle* p, unsigned int type);  /* 9 */
  unsigned int (*state)(CIAHandle* p);              /* 10 */
  int (*setState)(CIAHandle* p, unsigned int state); /* 11 */
  TIMESTAMP (*lastTimeStampIssued)(CIAHandle* p);   /* 12 */
  int (*setLastTimeStampIssued)(CIAHandle* p, TIMESTAMP* ts); /* 13 */
  int (*use)(CIAHandle* p, unsigned int id);        /* 14 */
  int (*unuse)(CIAHandle* p);                       /* 15 */
  int (*purge)(CIAHandle* p);                       /* 16 */
  int (*entryCount)(CIAHandle* p, unsigned int* count); /* 17 */
  unsigned long long (*partitionSize)(CIAHandle* p);    /* 18: bytes of its values */
  int (*addToChangeCache)(CIAHandle* p, unsigned int entryID);      /* 19 */
  int (*removeFromChangeCache)(CIAHandle* p, unsigned int entryID); /* 20 */
  int (*isInChangeCache)(CIAHandle* p, unsigned int entryID);       /* 21: 1 yes, 0 no */
  int (*firstInChangeCache)(CIAHandle* p, unsigned int* entryID);   /* 22: -601 when empty */
  int (*nextInChangeCache)(CIAHandle* p, unsigned int* entryID);    /* 23: after *entryID */
  int (*clearChangeCache)(CIAHandle* p);                            /* 24 */
  int (*search)(CIAHandle* p);                                      /* 25 */
  int (*addToChangeCacheEx)(CIAHandle* p, unsigned int entryID, unsigned long size, char* data,
                            TIMESTAMP* ts);                         /* 26 */
  int (*firstInChangeCacheEx)(CIAHandle* p, unsigned long size, char* data,
                              unsigned long* used, unsigned int* entryID, TIMESTAMP* ts); /* 27 */
  int (*nextInChangeCacheEx)(CIAHandle* p, unsigned long size, char* data,
                             unsigned long* used, unsigned int* entryID, TIMESTAMP* ts);  /* 28 */
  int (*positionInChangeCache)(CIAHandle* p, unsigned long size, char* data,
                               unsigned long* used, unsigned int* entryID, TIMESTAMP* ts); /* 29 */
} CIAPartitionTable;

typedef struct CIAEntryTable {
  int (*free)(CIAHandle* e);                            /* 0 */
  int (*duplicate)(CIAHandle* e, const CIAHandle* src); /* 1 */
  int (*assign)(CIAHandle* e, const CIAHandle* src);    /* 2 */
  int (*use)(CIAHandle* e, unsigned int id);            /* 3: -601 when none */
  /* 4: the child of `parent` named `rdn` (typed UTF-16), delimiters, flags */
  int (*useChild)(CIAHandle* e, unsigned int parent, const unsigned short* rdn,
                  const unsigned short* delims, unsigned int flags);
  int (*useByCTS)(CIAHandle* e, unsigned int id, const TIMESTAMP* cts); /* 5 */
  int (*unuse)(CIAHandle* e);                           /* 6 */
  int (*purge)(CIAHandle* e);                           /* 7: the entry and its values */
  unsigned int (*id)(CIAHandle* e);                     /* 8 */
  unsigned int (*partitionID)(CIAHandle* e);            /* 9 */
  int (*setPartitionID)(CIAHandle* e, unsigned int id); /* 10 */
  TIMESTAMP (*cts)(CIAHandle* e);                       /* 11 */
  int (*setCts)(CIAHandle* e, const TIMESTAMP* ts);     /* 12 */
  TIMESTAMP (*mts)(CIAHandle* e);                       /* 13 */
  int (*setMts)(CIAHandle* e, const TIMESTAMP* ts);     /* 14 */
  unsigned int (*flags)(CIAHandle* e);                  /* 15 */
  int (*setFlags)(CIAHandle* e, unsigned int flags);    /* 16 */
  unsigned int (*parentID)(CIAHandle* e);               /* 17 */
  int (*setParentID)(CIAHandle* e, unsigned int id);    /* 18 */
  unsigned int (*classID)(CIAHandle* e);                /* 19 */
  int (*setClassID)(CIAHandle* e, unsigned int id);     /* 20 */
  /* 21: typed relative name into `buffer` of `units` 16-bit units, NUL
     included; DS_ERR_BUFFER_TOO_SMALL when it does not fit */
  int (*rdn)(CIAHandle* e, unsigned short* buffer, unsigned int units);
  int (*setRDN)(CIAHandle* e, const unsigned short* rdn, const unsigned short* delims); /* 22 */
  int (*addAuxiliaryClass)(CIAHandle* e, unsigned int classID);    /* 23 */
  int (*removeAuxiliaryClass)(CIAHandle* e, unsigned int classID); /* 24 */
  unsigned int (*subordinateCount)(CIAHandle* e);                  /* 25 */
  int (*setSubordinateCount)(CIAHandle* e, unsigned int count);    /* 26 */
  int (*sibling)(CIAHandle* e);        /* 27: next sibling; -601 past the last */
  int (*child)(CIAHandle* e);          /* 28: first child; -601 when none */
  /* 29: new child (rdn, delims, class, flags, creation stamp) -> `child` */
  int (*insertChild)(CIAHandle* e, const unsigned short* rdn, const unsigned short* delims,
                     unsigned int classID, unsigned int flags, const TIMESTAMP* cts,
                     CIAHandle* child);
  int (*getAttribute)(CIAHandle* e, CIAHandle* value);                     /* 30: first value */
  int (*getAttributeOf)(CIAHandle* e, CIAHandle* value, unsigned int attr); /* 31 */
  int (*getAttributeByCTS)(CIAHandle* e, CIAHandle* value, unsigned int attr,
                           const TIMESTAMP* cts);                           /* 32 */
  int (*getAttributeByData)(CIAHandle* e, CIAHandle* value, unsigned int attr,
                            unsigned long size, const void* data);          /* 33 */
  int (*nextAttribute)(CIAHandle* e, CIAHandle* value);  /* 34: first value of the next attribute */
  /* 35: new value (attr, value flags, creation stamp, size, data) -> value (may be null) */
  int (*insertAttributeValue)(CIAHandle* e, unsigned int attr, unsigned int flags,
                              const TIMESTAMP* cts, unsigned long size, const void* data,
                              CIAHandle* value);
  int (*setAttributeDTS)(CIAHandle* e, unsigned int attr, TIMESTAMP* ts);   /* 36 */
  TIMESTAMP (*getAttributeDTS)(CIAHandle* e, unsigned int attr);            /* 37 */
  /* 38/39: the attribute time stamps, latest first (equal stamps by
     attribute ID); 39 continues after the attribute in *attr; -603 at the
     end */
  int (*firstAttributeDTS)(CIAHandle* e, unsigned int* attr, TIMESTAMP* ts);
  int (*nextAttributeDTS)(CIAHandle* e, unsigned int* attr, TIMESTAMP* ts);
  int (*search)(CIAHandle* e);                                               /* 40 */
  int (*insertChildExt)(CIAHandle* e, const unsigned short* rdn, const unsigned short* delims,
                        unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                        CIAHandle* child, int a, int b);                      /* 41 */
  int (*getAttributeByDataSel)(CIAHandle* e, CIAHandle* value, unsigned int attr,
                               unsigned long size, const void* data, unsigned int sel); /* 42 */
  unsigned int (*internalFlags)(CIAHandle* e);                   /* 43 */
  int (*setInternalFlags)(CIAHandle* e, unsigned int flags);     /* 44 */
  int (*insertChildExt2)(CIAHandle* e, const unsigned short* rdn, const unsigned short* delims,
                         unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                         CIAHandle* child, int a, int b, SMEncryptionScheme scheme); /* 45 */
  /* 46: IDs from the parent up to the top; *count in: room, out: number */
  int (*getAncestorIDs)(CIAHandle* e, unsigned long* count, unsigned int* ids);
  int (*setAncestorIDs)(CIAHandle* e, unsigned long count, unsigned int* ids); /* 47 */
  /* 48/49: entries holding a reference to this one; -601 at the end */
  int (*firstReferenceToMe)(CIAHandle* e, unsigned int* id, bool distinct, CIAHandle* value);
  int (*nextReferenceToMe)(CIAHandle* e, unsigned int* id, bool distinct, CIAHandle* value);
  int (*firstValueReferencingMeFromEntry)(CIAHandle* e, unsigned int from, CIAHandle* value); /* 50 */
  int (*nextValueReferencingMeFromEntry)(CIAHandle* e, unsigned int from, CIAHandle* value);  /* 51 */
  int (*getPrevSibling)(CIAHandle* e);   /* 52 */
  int (*getNextSibling)(CIAHandle* e);   /* 53 */
} CIAEntryTable;

typedef struct CIAValueTable {
  int (*free)(CIAHandle* v);                            /* 0 */
  int (*duplicate)(CIAHandle* v, const CIAHandle* src); /* 1 */
  int (*assign)(CIAHandle* v, const CIAHandle* src);    /* 2 */
  int (*unuse)(CIAHandle* v);                           /* 3 */
  unsigned int (*flags)(CIAHandle* v);                  /* 4 */
  int (*setFlags)(CIAHandle* v, unsigned int flags);    /* 5 */
  unsigned long (*size)(CIAHandle* v);                  /* 6 */
  TIMESTAMP (*cts)(CIAHandle* v);                       /* 7 */
  CIAReservedFn reserved8;                              /* 8 */
  TIMESTAMP (*mts)(CIAHandle* v);                       /* 9 */
  int (*setMts)(CIAHandle* v, const TIMESTAMP* ts);     /* 10 */
  unsigned int (*attrID)(CIAHandle* v);                 /* 11 */
  unsigned int (*entryID)(CIAHandle* v);                /* 12 */
  /* 13: copy up to `size` bytes into buffer; *done (may be null) = bytes copied */
  int (*getData)(CIAHandle* v, unsigned long size, unsigned long* done, void* buffer);
  int (*setData)(CIAHandle* v, unsigned long size, const void* data); /* 14 */
  int (*purge)(CIAHandle* v);                           /* 15 */
  int (*next)(CIAHandle* v);                            /* 16: -602 after the last of the attribute */
  int (*openStream)(CIAHandle* v, int mode, int a, int b, CIAStreamHandle* s);   /* 17 */
  int (*createStream)(CIAHandle* v, int mode, int a, int b, CIAStreamHandle* s); /* 18 */
  int (*extractEntryID)(CIAHandle* v, unsigned int* id);  /* 19: 1 when the value holds none */
  int (*compare)(CIAHandle* v, unsigned int size, unsigned int a, void* data); /* 20: <0, 0, >0 */
  int (*compareWith)(CIAHandle* v, CIAValueCompareCallback cb, unsigned int a, unsigned int b,
                     void* context);                      /* 21 */
  int (*getStreamName)(CIAHandle* v, char* buffer, unsigned int size); /* 22 */
  TIMESTAMP (*greatestVTS)(CIAHandle* v);                 /* 23 */
  int (*greatestVTSOut)(CIAHandle* v, TIMESTAMP* ts);     /* 24 */
} CIAValueTable;

typedef struct CIAIteratorTable {
  int (*free)(CIAHandle* it);                             /* 0 */
  int (*duplicate)(CIAHandle* it, const CIAHandle* src);  /* 1: copies the query */
  int (*assign)(CIAHandle* it, const CIAHandle* src);     /* 2 */
  int (*addAttrID)(CIAHandle* it, unsigned int attr, SYS_IDS sys, unsigned int a); /* 3 */
  int (*addOperator)(CIAHandle* it, SMOpTypes op);         /* 4 */
  /* 5: a value operand (syntax, data, size): bound as a parameter */
  int (*addValue)(CIAHandle* it, unsigned int syntax, void* data, int size);
  int (*setDuplicatesMode)(CIAHandle* it, bool on);        /* 6 */
  int (*clear)(CIAHandle* it);                             /* 7 */
  int (*setValidationCallback)(CIAHandle* it, CIAValidationCallback cb, void* context); /* 8 */
  int (*getState)(CIAHandle* it, int* state);              /* 9 */
  int (*setIndex)(CIAHandle* it, unsigned int index);      /* 10 */
  int (*setOrderIndex)(CIAHandle* it, unsigned int* a, unsigned int* b); /* 11 */
  int (*getIndex)(CIAHandle* it, unsigned int* a, unsigned int* b);      /* 12 */
  int (*first)(CIAHandle* it, CIAHandle* entry, int a);    /* 13 */
  int (*last)(CIAHandle* it, CIAHandle* entry, int a);     /* 14 */
  int (*next)(CIAHandle* it, CIAHandle* entry, int a, unsigned int* b); /* 15: -765 after the last */
  int (*prev)(CIAHandle* it, CIAHandle* entry, int a, unsigned int* b); /* 16 */
  int (*current)(CIAHandle* it, CIAHandle* entry);         /* 17 */
  int (*getCount)(CIAHandle* it, int a, int b, int* count); /* 18 */
  int (*setQuery)(CIAHandle* it, CIAHandle* other);        /* 19 */
  int (*positionTo)(CIAHandle* it, int a, int b);          /* 20 */
  int (*positionToIterator)(CIAHandle* it, CIAHandle* other); /* 21 */
  int (*positionToEntry)(CIAHandle* it, CIAHandle* entry); /* 22 */
  int (*getPosition)(CIAHandle* it, int* position);        /* 23 */
  int (*atPosition)(CIAHandle* it, int a, bool* out);      /* 24 */
  int (*isPositionable)(CIAHandle* it, bool* out);         /* 25 */
  int (*compareEntries)(CIAHandle* it, CIAHandle* a, CIAHandle* b, int c, int* order, bool* d,
                        unsigned int* e);                  /* 26 */
  int (*setProgressCallBack)(CIAHandle* it, CIAStatusCallback cb, void* context); /* 27 */
  int (*setSubtreeRoot)(CIAHandle* it, unsigned int id);   /* 28 */
  int (*positionToAbs)(CIAHandle* it, unsigned long position, bool a, int b,
                       unsigned long* c);                  /* 29 */
  int (*getAbsPosition)(CIAHandle* it, unsigned long* position); /* 30 */
  int (*isAbsPositionable)(CIAHandle* it, bool* out);      /* 31 */
  int (*getAbsCount)(CIAHandle* it, unsigned long* count); /* 32 */
  int (*addPredicate)(CIAHandle* it, CIAPredicateCallback cb, void* context); /* 33 */
  int (*addAttrIDEx)(CIAHandle* it, unsigned int attr, SYS_IDS sys, unsigned int a,
                     unsigned int b);                      /* 34 */
  int (*setScope)(CIAHandle* it, SmiQueryScope scope, unsigned int a, unsigned int b); /* 35 */
} CIAIteratorTable;

typedef struct CIAResultSetTable {
  int (*free)(CIAHandle* rs);                             /* 0 */
  int (*duplicate)(CIAHandle* rs, const CIAHandle* src);  /* 1 */
  int (*assign)(CIAHandle* rs, const CIAHandle* src);     /* 2 */
  int (*setup)(CIAHandle* rs, char* name, CIAItemCompareCallback cb, void* context,
               unsigned long itemSize, bool a, bool b);   /* 3 */
  int (*setSortCallback)(CIAHandle* rs, CIASortCallback cb, void* context); /* 4 */
  unsigned long (*getTotalItems)(CIAHandle* rs);          /* 5 */
  int (*addItem)(CIAHandle* rs, void* item, unsigned long size);  /* 6 */
  int (*sortItems)(CIAHandle* rs, unsigned long* count);  /* 7 */
  /* 8..12: copy the item into buffer (size), *used = its size */
  int (*currentItem)(CIAHandle* rs, void* buffer, unsigned long size, unsigned long* used);
  int (*nextItem)(CIAHandle* rs, void* buffer, unsigned long size, unsigned long* used);
  int (*prevItem)(CIAHandle* rs, void* buffer, unsigned long size, unsigned long* used);
  int (*firstItem)(CIAHandle* rs, void* buffer, unsigned long size, unsigned long* used);
  int (*lastItem)(CIAHandle* rs, void* buffer, unsigned long size, unsigned long* used);
  int (*findItem)(CIAHandle* rs, void* key, void* a, CIAItemCompareCallback cb, void* context); /* 13 */
  int (*findItemEx)(CIAHandle* rs, void* key, unsigned long size, void* buffer,
                    unsigned long* used, CIAItemCompareCallback cb, void* context);           /* 14 */
} CIAResultSetTable;

typedef struct SMIStructure {
  const CIAStreamTable* stream;        /* 0 */
  const CIAStoreTable* store;          /* 1 */
  const CIAPartitionTable* partition;  /* 2 */
  const CIAEntryTable* entry;          /* 3 */
  const CIAValueTable* value;          /* 4 */
  const CIAIteratorTable* iterator;    /* 5 */
  const CIAResultSetTable* resultSet;  /* 6 */
} SMIStructure;

/* ---- name-base table set (slot 68) --------------------------------------- */

/* Schema definitions: `rec` is the address of the caller's 64-bit handle
   word, `h` its value (0: no definition). */
typedef struct CIASchemaTable {
  int (*duplicate)(uint64_t* rec, uint64_t src);           /* 0 */
  int (*assign)(uint64_t* rec, uint64_t src);              /* 1 */
  int (*use)(uint64_t* rec, unsigned int id);              /* 2 */
  int (*useName)(uint64_t* rec, bool isClass, const unsigned short* name); /* 3 */
  int (*useNN)(uint64_t* rec, int nickname);               /* 4 */
  void (*unuse)(uint64_t* rec);                            /* 5 */
  unsigned int (*id)(uint64_t h);                          /* 6 */
  int (*nickName)(uint64_t h);                             /* 7: -1 for none */
  unsigned int (*flags)(uint64_t h);                       /* 8 */
  unsigned int (*syntax)(uint64_t h);                      /* 9 */
  unsigned int (*lower)(uint64_t h);                       /* 10 */
  unsigned int (*upper)(uint64_t h);                       /* 11 */
  /* 12: UTF-16 name into `units` 16-bit units, NUL included */
  int (*getName)(uint64_t h, unsigned short* buffer, unsigned int units);
  /* 13: encoded OID into `size` bytes; *used its length */
  int (*getOID)(uint64_t h, unsigned char* buffer, unsigned int size, unsigned int* used);
  int (*wPutName)(uint64_t h, char** cursor, char* limit); /* 14: wire string */
  unsigned int (*ruleBaseCount)(uint64_t h, RULE_TYPE rule);   /* 15 */
  unsigned int (*ruleTotalCount)(uint64_t h, RULE_TYPE rule);  /* 16: with inherited */
  unsigned int (*templateBaseCount)(uint64_t h);               /* 17 */
  unsigned int (*templateTotalCount)(uint64_t h);              /* 18 */
  unsigned int (*ruleID)(uint64_t h, RULE_TYPE rule, unsigned int n); /* 19: of the total list */
  int (*isIDInRule)(uint64_t h, RULE_TYPE rule, unsigned int id, bool base); /* 20: 1/0 */
  CIAReservedFn reserved21;                                    /* 21 */
  DSACL (*aclTemplate)(uint64_t h, unsigned int n);            /* 22: of the total list */
  void (*flushAll)(void);                                      /* 23: drop cached definitions */
  void (*flush)(unsigned int id);                              /* 24 */
  int (*beginLock)(void);                                      /* 25 */
  void (*endLock)(void);                                       /* 26 */
  int (*beginTransaction)(void);   /* 27: a savepoint inside the open agent transaction */
  int (*endTransaction)(void);     /* 28: releases it */
  void (*abortTransaction)(void);  /* 29: rolls back to it */
} CIASchemaTable;

typedef struct CIANBValueTable {
  int (*purge)(CIAHandle* v);      /* 0 */
} CIANBValueTable;

typedef struct CIANBEntryTable {
  int (*purge)(CIAHandle* e);      /* 0 */
} CIANBEntryTable;

typedef struct NBStructure {
  const CIASchemaTable* schema;    /* 0 */
  const CIANBValueTable* values;   /* 1 */
  const CIANBEntryTable* entries;  /* 2 */
} NBStructure;

/* ---- the interface table -------------------------------------------------- */

typedef struct CIAStructure {
  int (*logout)(const void* module);                                 /* 0 */
  int (*abortTransaction)(int zero);                                 /* 1 */
  /* 2: add a value (code 16, entry ID, 0, value record) */
  int (*addValue)(int code, unsigned int id, int zero, CIAValueRecord* value);
  /* 3: the entry's naming values from its relative name (entry, class,
     "type=value+..." with '\\' escapes; a bare value names the class's
     first naming attribute): each part must name a naming attribute of the
     class or a superclass, of a syntax that can name (slot 90); a value
     the entry holds gets value flag 0x1, a missing one is added with flags
     0x9. All or nothing: -610 bad name, -646 attribute not naming, -623
     syntax cannot name, -604 no such class, -601 no such entry. Exclusive
     lock. */
  int (*addNamingValues)(unsigned int entry, unsigned int classID, const unsigned short* rdn);
  /* 4: the partition rooted at the entry is busy (DS_ERR_BUSY to its
     operations) until its operation is aborted; DS_ERR_BUSY when one is
     under way already, -647 for an entry that roots no partition */
  int (*addPartitionToBusyList)(unsigned int rootID);
  /* 5: ask a server through a context to synchronise a replica with another:
     (context connected to that server and standing on the partition's
     entry there, 1, 1, that server's replica number in the ring, 0, the
     other server's entry ID here); the sync runs at once and is logged
     (dirclient/servers.h, TreeNetworkSyncReplicaWith) */
  int (*syncReplicaWith)(int32_t context, int a, int b, unsigned int replicaNumber, int c,
                         unsigned int serverID);
  /* Contexts (6, 20, 22, 47, 59, 63) are directory-client contexts
     (tree/tkc.h) that belong to the caller (TKCFreeContext). */
  /* 6: gives the context this server's identity and authenticates it on
     the server it is connected to, which must be the server entry
     `serverID` (-641 otherwise): the tree's credential of this server's
     name, taken by every server of the tree that holds its object */
  int (*authenticateContext)(int32_t context, unsigned int serverID);
  CIAReservedFn reserved7;                                           /* 7 */
  int (*endRingRead)(void);          /* 8: a remote ring read ended (nothing held: 0) */
  int (*beginLock)(int mode, int a, int b);     /* 9: mode 2 shared, 1 exclusive */
  int (*beginTransaction)(void);                /* 10: needs the exclusive lock */
  /* 11: name of an entry (form 2..5, ID, buffer bytes, UTF-16 buffer, 0) */
  int (*entryName)(int form, unsigned int id, unsigned int size, unsigned short* buffer, int zero);
  /* 12: with `rdn` (CIA_RDN_UNITS units): the relative name an object of
     the class gets for `text`, a bare value or "type=value+..." parts, each
     typed with the naming attribute its type names or, bare, with the
     class's next naming attribute, values escaped; -649 when it does not
     fit. Without: 0 when the naming text "Name=value+..." (attribute
     definition names) names an object of the class correctly (every part
     typed, a naming attribute of the class, no part twice), else -646,
     -610 or -604. */
  int (*checkNamingText)(const unsigned short* text, unsigned int classID, unsigned short* rdn);
  /* 13: 0 when an object of the class may be contained by one of the
     parent class (the parent class or a superclass of it is in the
     containment rule of the class or of a superclass), -611 when not, -604
     for an unknown class. */
  int (*checkContainment)(unsigned int classID, unsigned int parentClassID);
  /* 14: check a class definition (selector, five rule ID lists, class definition value, its size) */
  int (*checkLegalDefinition)(unsigned int selector, unsigned int** rules, const void* value,
                              unsigned long size);
  int (*checkDefinitionInUse)(unsigned int id);                      /* 15 */
  CIAReservedFn reserved16;                                          /* 16 */
  CIAReservedFn reserved17;                                          /* 17 */
  CIAReservedFn reserved18;                                          /* 18 */
  int (*compareTimeStamps)(const TIMESTAMP* a, const TIMESTAMP* b);  /* 19: <0, 0, >0 */
  /* 20: connects the context to the server through `referral` (null: the
     one slot 58 gives) */
  int (*pointContextAtServer)(int32_t context, unsigned int serverID, void* referral);
  /* 21 (entry, 0): the entry becomes an external reference (partition 2,
     no partition of its own): it keeps its name, its naming values and its
     values of "Reference", "Obituary", "Status", "DS Revision", "Public
     Key", "GUID" and "Replica", and its class with the back-linked entry
     flag 0x20 when it can (a present entry, with a naming value or a class
     that is not effective, a server with its "Public Key"; else class
     0xFFFFFFFF without the flag); -641 for a schema or system entry.
     Exclusive lock. */
  int (*makeExternalReference)(unsigned int entry, int zero);
  int (*createLocalContext)(int32_t* context); /* 22: on this server, as this server */
  /* 23: create an attribute definition (name, mode, flags, syntax, lower,
     upper, encoded OID of DS_OID_SIZE bytes or null, nickname or -1, stamp
     or null, ID out). Mode 0 creates; another mode re-creates (rewrites) a
     definition of that name. Mode 5 also writes the value of a definition
     entry of that name that has none (made by an insert of its entry), with
     the stamp as the value's creation stamp and the nickname, when given,
     in the entry. */
  int (*createAttributeDefinition)(const unsigned short* name, int mode, unsigned int flags,
                                   unsigned int syntax, unsigned int lower, unsigned int upper,
                                   const unsigned char* oid, int nickname, const TIMESTAMP* ts,
                                   unsigned int* id);
  CIAReservedFn reserved24;                                          /* 24 */
  /* 25: create or re-create a class definition (name, mode, flags, five rule
     ID lists each ended by 0xFFFFFFFF (a null list is empty), ACL templates
     ended by 0xFFFFFFFF or null, encoded OID of DS_OID_SIZE bytes or null,
     nickname or -1, stamp or null, ID out) */
  int (*createClassDefinition)(const unsigned short* name, int mode, unsigned int flags,
                               unsigned int** rules, const DSACL* templates,
                               const unsigned char* oid, int nickname, const TIMESTAMP* ts,
                               unsigned int* id);
  unsigned int (*serverID)(void);                                    /* 26 */
  CIAReservedFn reserved27;                                          /* 27 */
  int (*freeAgentMemory)(void* memory);                              /* 28 */
  /* 29: end a client registration (status, -1, -1, client data) */
  int (*endClientRegistration)(int status, int a, int b, uint64_t clientData);
  /* 30: begin one (0, connection, task, -1, client data out) */
  int (*beginClientRegistration)(int zero, int connection, int task, int a, uint64_t* clientData);
  /* 31, 32: the database reopen, called in this order on the open agent
     (else -663). 31 waits for the other threads' lock holds and closes the
     store (DS_ERR_BUSY while the caller has a transaction open); until 32 the
     directory answers -663, to the tables and through the local server,
     whose logins stay. 32 opens the same data directory's current set
     again and has the local server read its identity (tree, root, name)
     from it; a failing open answers its code and the directory stays
     closed. Logins to the agent stay. */
  int (*closeDatabase)(void);                                        /* 31 */
  int (*reopenDatabase)(void);                                       /* 32 */
  int (*agentState)(void);                                           /* 33: 1 or 5 open */
  unsigned int (*agentVersion)(void);                                /* 34 */
  CIAReservedFn reserved35;                                          /* 35 */
  /* 36: a partition whose root lies below a replica being released: a
     subordinate reference goes (its root keeps its name only), a replica
     holding data stays (0 both). Exclusive lock. */
  int (*releasePartitionRoot)(unsigned int partitionID);
  int (*endLock)(void);                                              /* 37 */
  int (*endTransaction)(void);                                       /* 38: commits */
  CIAReservedFn reserved39;                                          /* 39 */
  /* 40: join another tree (this server's root-most partition root, A,
     the joined tree's name, its root's ID on the target server, the target
     server's typed full name, the target server's key value (flags, size,
     data), B, C, T1, T2, the target server's referral, 0), with A, B, C, T1
     and T2 as verb 89's join reply gives them (tree/protocol.h): the tree
     root is renamed to the joined tree and becomes an empty replica of its
     root partition (state new; it turns on with the next synchronisation
     round), the agent's tree name follows. Takes the exclusive lock and its
     own transaction: all of it or nothing. */
  int (*joinTree)(unsigned int serverRootMost, unsigned int a, const unsigned short* treeName,
                  unsigned int targetRootID, const unsigned short* targetServer,
                  unsigned int avaFlags, unsigned long avaSize, const void* avaData,
                  unsigned short b, unsigned short c, const TIMESTAMP* t1, const TIMESTAMP* t2,
                  const void* referral, int zero);
  CIAReservedFn reserved41;                                          /* 41 */
  CIAReservedFn reserved42;                                          /* 42 */
  int (*forceBackLinks)(void);                                       /* 43 */
  int (*forceFlatCleaner)(void);                                     /* 44 */
  CIAReservedFn reserved45;                                          /* 45 */
  /* 46: one rule of a class definition value (rule, value, its size, count
     out, pointer into the value out); CIA_ERR_DAMAGED when the value is too
     short for its counts */
  int (*getClassRule)(RULE_TYPE rule, const void* value, unsigned long size, unsigned int* count,
                      const unsigned int** ids);
  /* 47: a context connected to the server (this server: as slot 22) */
  int (*contextForServer)(unsigned int serverID, int32_t* context);
  /* 48: entry IDs a value refers to (attr, size, data, count out, IDs out,
     freed with slot 28; none: 0 and null), as the store's back references
     are kept (treestore/syntax.h ValueIds; agent/value_syntax.h gives the
     stored forms): distinguished name, typed name, hold, path (the volume),
     object ACL (the trustee), replica pointer and back link (the server),
     "Obituary" (nickname 147) by its type; an attribute of nickname 14
     holds a plain list of IDs. Never a schema ID (a class name, an ACL's
     protected attribute). -731 for a value too short, -603 for an unknown
     attribute. */
  int (*listValueIDs)(unsigned int attr, unsigned long size, const void* data,
                      unsigned int* count, unsigned int** ids);
  int (*nextStaticAttrDef)(int set, int previous, const ATTRDEF** out);   /* 49: -1 first */
  int (*nextStaticClassDef)(int set, int previous, const CLASSDEF** out); /* 50 */
  /* 51 (6, partition record, -1, lowest version): 0 when the partition may
     take a tree operation now; DS_ERR_BUSY while an operation of it is under
     way, -673 while a replica of its ring is not on, -666 when a server of
     its ring runs a version below the lowest. Other codes: not supported. */
  int (*partitionOperation)(int code, unsigned int partition, int a, int b);
  CIAReservedFn reserved52;                                          /* 52 */
  int (*staticAttrDef)(int set, int index, const ATTRDEF** out);     /* 53 */
  int (*staticAttrDefCount)(int set);                                /* 54 */
  int (*staticClassDef)(int set, int index, const CLASSDEF** out);   /* 55 */
  int (*staticClassDefCount)(int set);                               /* 56 */
  /* 57: count new time stamps of a partition */
  int (*newTimeStampsOld)(int count, unsigned int partition, TIMESTAMP* out);
  /* 58: the server's referral (tree/referral.h layout) in agent memory,
     freed with 28: this server's own, else the server entry's Network
     Address values, else the referral of a Replica value naming it; -634
     when the agent knows none, -601 for no such entry */
  int (*serverReferral)(unsigned int serverID, void** referral);
  /* 59: a context as slot 22, resolved to the named entry (a full name
     without the leading '.') with the resolve mode (tree/tkc.h flags) */
  int (*contextForEntry)(int mode, const unsigned short* name, int32_t* context);
  int (*schemaChanged)(void);                                        /* 60 */
  CIAReservedFn reserved61;                                          /* 61 */
  /* 62 (server, state, action): action 0 prepares a connection (0 when
     the agent knows the server's referral, else slot 58's code); action 1
     records state 1 (down) or 2 (up) as the server entry's Status value
     (nickname 104), taking the exclusive lock when the caller holds no
     lock. Other actions or states: -702. */
  int (*prepareConnect)(unsigned int serverID, int a, int b);
  /* 63 (context, 1, entry): positions the context on the entry's
     counterpart on its server, by the entry's full name */
  int (*contextOperation)(int32_t context, int a, unsigned int entry);
  int (*maxNickName)(void);                                          /* 64 */
  CIAReservedFn reserved65;                                          /* 65 */
  /* 66: value-record operations: 48 replace a partition's replica values
     (partition, count, records, 0): the ring becomes the present records
     (Replica values of the partition's root, each naming its server in its
     first word), servers no present record names leave it; 56 rewrite values of an entry (entry,
     count, records, 0): each record rewrites the value it means (the one
     with its creation stamp when set; a Replica value by its server, the
     first word; else the value with its data) to its data and flags (the
     record flag 0x800 is not stored; a rewritten Replica value, or a value made
     (not) present, gets a new stamp of this server, so sync carries it), or
     adds one when none is meant; all records or none */
  int (*valueRecordOperation)(int code, unsigned int id, unsigned int count,
                              CIAValueRecord* records, int zero);
  /* 67: rename the tree (the tree root's ID, the new UTF-16 name, 1) in the
     caller's transaction (exclusive lock); the agent's tree name and the
     local server's follow, and follow the store again when the transaction
     is rolled back. */
  int (*renameTree)(unsigned int rootID, const unsigned short* name, int a);
  const NBStructure* nameBase;                                       /* 68 (data) */
  int (*nickNameCount)(void);                                        /* 69 */
  unsigned int (*nickNameToID)(int nickname);                        /* 70 */
  unsigned int (*nickNameSyntax)(int nickname);                      /* 71 */
  /* 72: the local server's identity (tree, root, its own name) read
     again from the store; -786 while the setting
     q7r.test.agent.identityfail has failures left (agent/test_settings.h) */
  int (*renewIdentity)(void);
  /* 73 and 74: let the back-link processing and the flat cleaner (the
     janitor) run for the caller. Here they run whenever asked (43 and 44),
     never in the background, so both are always open: 0. */
  int (*openBackLinks)(void);                                        /* 73 */
  int (*openJanitor)(void);                                          /* 74 */
  /* 75 (restricted): starts the schema cache: opens the current set at
     store level when it is closed and reads every definition of its schema;
     0, or the error of the first definition that does not decode. With 0
     while the set opens only restricted (the setting
     "q7r.test.store.restricted" = 1): -6061, the caller asks again with 1. */
  int (*initSchemaCache)(int restricted);                            /* 75 */
  CIAReservedFn reserved76;                                          /* 76 */
  CIAReservedFn reserved77;                                          /* 77 */
  CIAReservedFn reserved78;                                          /* 78 */
  /* 79: remove a schema definition (ID, out word, stamp) */
  int (*removeSchemaDefinition)(unsigned int id, unsigned int* out, const TIMESTAMP* ts);
  /* 80: 1 when a replica of the type (low byte of the word) serves the
     mode (CIA_SERVE_* bits), else 0 */
  int (*replicaServesMode)(int mode, unsigned int replicaType);
  /* 81: depth below the tree root (0: the tree root) of the root-most
     partition root this server holds a replica of (not a subordinate
     reference); -605 when it holds none */
  int (*rootMostEntryDepth)(void);
  unsigned int (*rootMostEntryID)(void);                             /* 82: its ID, 0 for none */
  int (*scheduleSync)(unsigned int partition, int code);             /* 83 */
  CIAReservedFn reserved84;                                          /* 84 */
  CIAReservedFn reserved85;                                          /* 85 */
  const SMIStructure* store;                                         /* 86 (data) */
  /* 87: reset the agent's schema (this server's entry ID, 0), inside the
     caller's exclusive lock and transaction: the tree root's master's copy
     of every definition it holds replaces this server's at once, with the
     master's stamps, whatever this server's stamps (what only this server
     defines stays). DS_ERR_BAD_ARGUMENT for another server or a non-zero
     second argument; DS_ERR_NO_SUCH_ENTRY when this server holds no ring of
     the root naming a master; TREE_ERR_IS_MASTER on the master itself;
     TREE_ERR_UNREACHABLE when the master cannot be reached. */
  int (*resetLocalSchema)(unsigned int serverID, int a);
  /* 88: entry ID inside a value (syntax, size, data, ID pointer out); 1 when
     found (pointer into data, which may be unaligned: read it with memcpy),
     0 when none or the value is too short */
  int (*valueEntryID)(unsigned int syntax, unsigned long size, const void* data,
                      const unsigned int** id);
  /* 89: 1 when a value of the syntax is the attribute's whole content
     (boolean, stream: definitions get flag 0x40), else 0 */
  int (*syntaxTest)(unsigned int syntax);
  /* 90: 1 when values of the syntax can name an entry (the strings:
     definitions get flag 0x100), else 0 */
  int (*syntaxCanName)(unsigned int syntax);
  /* 91: validate a value (0, syntax, upper, lower, size, data): 0, -613 when
     it is not of the syntax's stored form or lies outside the bounds (upper
     0 or 0xFFFFFFFF: none), -702 for an unknown syntax or missing data */
  int (*validateValue)(int zero, unsigned int syntax, unsigned int upper, unsigned int lower,
                       unsigned long size, const void* data);
  CIAReservedFn reserved92;                                          /* 92 */
  /* 93 to 97: names and values of protocol packets (the wire forms of
     agent/value_codec.h). Each reads or writes one field at *cursor and
     moves the cursor only on success; a field that passes `end` is -635
     (read) or -649 (write). No lock hold is needed, except that mode bit
     0x1 of 93 and 95, which makes external references for names the store
     lacks, needs the exclusive lock when it has to. */
  /* 93: an entry's wire name (string) -> its local entry ID (mode, cursor,
     end, ID out); -601 when missing */
  int (*readTemplateName)(int mode, const char** cursor, const char* end, unsigned int* id);
  /* 94: an attribute's wire name -> its definition ID; -603 when missing */
  int (*readTemplateName2)(int mode, const char** cursor, const char* end, unsigned int* id);
  /* 95: one value (a data field) into its stored form for value->attrID
     (mode, cursor, end, -1, record): data in agent memory (flag 0x800,
     freed with slot 28) and size; -641 when the field has bytes left over */
  int (*readPacketValue)(int mode, const char** cursor, const char* end, int a,
                         CIAValueRecord* value);
  /* 96: an entry's wire name as a string (form 4 untyped, other forms
     typed; cursor, end, ID) */
  int (*writePacketName)(int form, char** cursor, char* end, unsigned int id);
  /* 97: one stored value of attr as a data field (mode, cursor, end, -1,
     attr, size, data); -731 for a value too short for its syntax */
  int (*writePacketValue)(int mode, char** cursor, char* end, int a, unsigned int attr,
                          unsigned long size, const void* data);
  /* 98: graft the local tree (old root partition, the grafted root's ID
     on the target server as its verb 89 reply gave it, the target server's
     local entry, its typed full name in UTF-8, the new parent's local
     entry): the tree root moves below the new parent as an entry of the
     class of nickname 200, the partition's ring gets the target server's
     subordinate reference (state new; it turns on with the next
     synchronisation round), and the agent's tree name becomes the new
     parent's tree's and its root reference (nickname 238, on the pseudo
     server) that tree's root. Takes the exclusive lock and its own transaction:
     all of it or nothing. */
  int (*graftTree)(unsigned int partition, unsigned int reference, unsigned int targetServer,
                   const char* targetServerName, unsigned int newParent);
  CIAReservedFn reserved99;                                          /* 99 */
  /* 100: count new time stamps (count, partition, entry, out) */
  int (*newTimeStamps)(int count, unsigned int partition, unsigned int entry, TIMESTAMP* out);
  /* 101: count new schema time stamps (count, out) */
  int (*newSchemaTimeStamps)(int count, TIMESTAMP* out);
} CIAStructure;

enum { CIA_SLOT_COUNT = 102 };

/* Logs a module in: `key` is the module's caller key, `version` the
   interface version it was built for. On 0 *registeredVersion is the
   agent's interface version (the setting "q7r.agent.ciaversion", 105 when
   unset) and *table
   the interface table. Returns CIA_VERSION_MISMATCH when `version` is above
   the agent's (the caller logs out through *table, which is still set),
   CIA_ERR_LOGIN_HELD while another module holds the login, DS_ERR_BAD_ARGUMENT
   for a null output. Logging out is slot 0 with the same module handle. */
int DDSLoginCIA(uint32_t key, uint32_t version, const void* module, uint32_t* registeredVersion,
                CIAStructure** table);

#ifdef __cplusplus
}

static_assert(sizeof(TIMESTAMP) == 8, "time stamps are 8 bytes");
static_assert(sizeof(DSACL) == 12, "ACL templates are three words");
static_assert(sizeof(CIAHandle) == 16 && offsetof(CIAHandle, handle) == 8,
              "kind word, then the handle aligned to 8");
static_assert(offsetof(CIAStreamHandle, state) == 16, "state words follow the record");
static_assert(sizeof(CIAValueRecord) == 88 && offsetof(CIAValueRecord, flags) == 12 &&
                  offsetof(CIAValueRecord, size) == 16 && offsetof(CIAValueRecord, data) == 24,
              "value record layout");
static_assert(offsetof(ATTRDEF, flags) == 264 && offsetof(ATTRDEF, oid) == 288, "ATTRDEF layout");
static_assert(offsetof(CLASSDEF, flags) == 264 && offsetof(CLASSDEF, rules) == 280 &&
                  offsetof(CLASSDEF, templates) == 288 && offsetof(CLASSDEF, oid) == 296,
              "CLASSDEF layout");
static_assert(offsetof(CIAStructure, beginLock) == 9 * 8, "slot 9");
static_assert(offsetof(CIAStructure, checkDefinitionInUse) == 15 * 8, "slot 15");
static_assert(offsetof(CIAStructure, createAttributeDefinition) == 23 * 8, "slot 23");
static_assert(offsetof(CIAStructure, beginClientRegistration) == 30 * 8, "slot 30");
static_assert(offsetof(CIAStructure, endTransaction) == 38 * 8, "slot 38");
static_assert(offsetof(CIAStructure, getClassRule) == 46 * 8, "slot 46");
static_assert(offsetof(CIAStructure, newTimeStampsOld) == 57 * 8, "slot 57");
static_assert(offsetof(CIAStructure, maxNickName) == 64 * 8, "slot 64");
static_assert(offsetof(CIAStructure, nameBase) == 68 * 8, "slot 68");
static_assert(offsetof(CIAStructure, removeSchemaDefinition) == 79 * 8, "slot 79");
static_assert(offsetof(CIAStructure, store) == 86 * 8, "slot 86");
static_assert(offsetof(CIAStructure, valueEntryID) == 88 * 8, "slot 88");
static_assert(offsetof(CIAStructure, writePacketValue) == 97 * 8, "slot 97");
static_assert(sizeof(CIAStructure) == CIA_SLOT_COUNT * 8, "one 8-byte entry per slot");
static_assert(sizeof(CIAStoreTable) == 68 * 8 && offsetof(CIAStoreTable, assertLock) == 13 * 8 &&
                  offsetof(CIAStoreTable, copyDIB) == 34 * 8 &&
                  offsetof(CIAStoreTable, setProductVersion) == 58 * 8,
              "store table slots");
static_assert(sizeof(CIAStreamTable) == 12 * 8, "stream table slots");
static_assert(sizeof(CIAPartitionTable) == 30 * 8 && offsetof(CIAPartitionTable, use) == 14 * 8,
              "partition table slots");
static_assert(sizeof(CIAEntryTable) == 54 * 8 && offsetof(CIAEntryTable, getAttribute) == 30 * 8 &&
                  offsetof(CIAEntryTable, search) == 40 * 8,
              "entry table slots");
static_assert(sizeof(CIAValueTable) == 25 * 8 && offsetof(CIAValueTable, getData) == 13 * 8,
              "value table slots");
static_assert(sizeof(CIAIteratorTable) == 36 * 8 && offsetof(CIAIteratorTable, first) == 13 * 8 &&
                  offsetof(CIAIteratorTable, addPredicate) == 33 * 8,
              "iterator table slots");
static_assert(sizeof(CIAResultSetTable) == 15 * 8, "result set table slots");
static_assert(sizeof(CIASchemaTable) == 30 * 8 && offsetof(CIASchemaTable, aclTemplate) == 22 * 8,
              "schema table slots");
#endif
