// The reference check: the reference cache file with its in-memory index,
// and the checks that compare the two directions of every reference.
//
// Cache file "mnlcache.dat" in the server's data directory: no header; u32
// words in host (little-endian) order; one record per entry that refers to
// others or is referred to, written back to back and found only through the
// index: [referenced IDs..., 0xDDEEDDEE] when there are any, then
// [back-referencing IDs..., 0xFFFFFFFF] when there are any. A record's
// length in words counts both parts with their marks. The file is unlinked
// before it is made (never through a link) and again when it is closed.
//
// Index: a bucket array sized from the object count (the prime two places
// beyond the first prime above a fiftieth of it); a bucket holds the first
// node of its IDs, later nodes are chained behind it and live in overflow
// blocks (the first of TotalAXDObjects + 1 nodes, then 500 each, at most 50
// blocks, the last slot of a block never used).
//
// Order of one run: mnlCreateRefCacheFile, ClearCollisionList,
// mnlCreateHashTable, WriteReferenceRecord per entry, mnlDoReferenceChecking,
// FreeReferenceIndex, mnlCloseRefCacheFile.
//
// Thread-safety: the repair worker only; the state below is process-wide and
// unlocked (one repair operation at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pmx/pmx.h"

class NBValueH;

namespace mendkit {

inline constexpr const char* mnlcache = "mnlcache.dat";
inline constexpr size_t kCachePathLimit = 256;
inline constexpr uint32_t kRefSeparator = 0xDDEEDDEEu;
inline constexpr uint32_t kRefTerminator = 0xFFFFFFFFu;
inline constexpr unsigned kPrimeCount = 28;
inline constexpr unsigned kCollisionBlocks = 50;
inline constexpr unsigned kOverflowBlockNodes = 500;
inline constexpr uint32_t kSupervisorEntry = 0x01000000u;
inline constexpr uint32_t kFirstReservedID = 0xFF000000u;

struct hashNode {
  uint32_t id;  // 0: an empty bucket
  uint64_t offset;
  uint64_t words;
  hashNode* next;
};

extern const uint32_t primeNumberArray[kPrimeCount];
extern hashNode* hashTable;
extern uint32_t hashTableSize;
extern hashNode* collisionList[kCollisionBlocks];
extern uint64_t maxIDListSize;
extern Pmx_FileHandle_t* fhp;
extern unsigned long long pos;

// The path of `name` in the server's data directory: 0, PMX_ERR_NOT_FOUND
// without a data directory, PMX_ERR_BAD_PARAM beyond kCachePathLimit.
int DataDirPath(const char* name, std::string* path);
// Unlinks what is at the cache path, then creates the file anew (0600).
// -750 when cancelled (nothing touched); PMX_ERR_NOT_FOUND without a data
// directory; PMX_ERR_BAD_PARAM when the path exceeds kCachePathLimit; else 0
// or the file layer's error. `*pos` is 0 after.
int mnlCreateRefCacheFile(const char* name, unsigned long long* pos, Pmx_FileHandle_t** file);
// Closes the file and, when that succeeded, deletes it: the first error.
int mnlCloseRefCacheFile(Pmx_FileHandle_t** file, const char* name);
// Unlinks a cache file that a killed run left at the cache path (at the
// tool's start, when no run can hold one).
void RemoveLeftOverCacheFile();
// Writes the IDs of a 0xFFFFFFFF-terminated list (with the terminator when
// asked) at *pos and advances it. -702 without a list or a file.
int mnlWriteIDsToCacheFile(const unsigned int* list, unsigned long long* pos,
                           Pmx_FileHandle_t* file, bool withTerminator);

// Buckets for an object count.
uint32_t HashTableSizeFor(unsigned int objectCount);
// The zero-filled bucket array; 0 at once when it exists; -150 without memory.
int mnlCreateHashTable(unsigned int objectCount, hashNode** table);
unsigned int mnlHashFunction(unsigned int id);
// 0, or -150 when no overflow slot can be had.
int mnlInsertNode(unsigned int bucket, hashNode node, hashNode* table);
// The stored copy, or null (a node without ID, or without offset and length;
// no block left).
hashNode* mnlAddNodeToBlock(hashNode* node, hashNode** block);
// Reads the record of `id` into `buffer` (room for maxIDListSize words);
// `*count` the words read (0 for an ID without a node).
int mnlGetKeyList(Pmx_FileHandle_t* file, unsigned int id, hashNode* table, unsigned int* buffer,
                  unsigned int* count);
// Nulls the block table (before a run).
void ClearCollisionList();
// Frees the bucket array and every block (all 50 slots); listNumber back to 0.
void FreeReferenceIndex();

// Writes one entry's record (nothing when both lists are empty) and indexes
// it. A failed write publishes 1564, a failed insert 1562; either clears
// CheckReferences and is returned.
int WriteReferenceRecord(uint32_t entryID, const std::vector<uint32_t>& referenced,
                         const std::vector<uint32_t>& backReferencing);

// Adds a value's IDs to an entry's referenced list: never the entry itself,
// the tree root, IDs above 0xFF000000 or 0x01000000.
void AddReferencedIDs(const std::vector<uint32_t>& ids, uint32_t entryID, uint32_t root,
                      std::vector<uint32_t>* referenced);
// Whether the run writes reference records: the check is asked for and its
// cache file and index are there.
bool ReferenceRecordsOn();

// The lists of one entry's record, under a lock: the IDs its values refer
// to (present values, and every "Obituary" and "Back Link" value; never the
// entry itself, the root, IDs above 0xFF000000 or 0x01000000), then the
// entries that refer to it (the first ID of each present "Reference" value
// at interface version 104 and below, else the store's list). 0, -750 when
// cancelled, or the store's error.
int EntryReferenceLists(uint32_t entryID, std::vector<uint32_t>* referenced,
                        std::vector<uint32_t>* backReferencing);

// ID-list helpers over the first `count` words.
unsigned int mnlIDListLength(unsigned int id, const unsigned int* list, unsigned int count);
int mnlIsInIDList(unsigned int id, const unsigned int* list, unsigned int count);
// Index of `id` in an ascending list of `count` IDs, -1 when absent.
int mnlBinarySearch(unsigned int id, const unsigned int* list, unsigned int count);

// The check and the routines below it are called with no lock held; each
// takes and gives back the lock it needs.
//
// The check over every indexed entry, or (single) over the nodes of `id`
// only. 0, -750 when cancelled, -150 without memory, -702 for a single ID of
// 0xFFFFFFFF, or the first error of a read or a check. A record shorter than
// its node skips the rest of its bucket's chain; the check goes on.
int mnlDoReferenceChecking(bool single, unsigned int id);
// N's record names X, X's does not list N.
int mnlForwardReferenceCheck(unsigned int referrer, unsigned int referenced, unsigned int,
                             bool lookFirst);
// B is listed as referring to N, B's record does not confirm it.
int mnlBackwardsReferenceCheck(unsigned int referrer, unsigned int referenced);
// Mode 0x8: every "Reference" value of `entry`; 0x1: every flagged value of
// its other attributes whose first word is `target`; else the first flagged
// "Reference" value naming `target`. Each through ErrorPurgeAttr(reason).
int mnlFindAndPurgeReferencedID(unsigned int entry, unsigned int target, unsigned int mode,
                                int reason);
// The attribute of the first value of `entry` that refers to `target` (0
// when none); `*found` unchanged when the entry cannot be used.
unsigned int mnlFindIDInGeneralAttributes(unsigned int entry, unsigned int target, bool* found);

}  // namespace mendkit
