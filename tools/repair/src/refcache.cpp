// The reference cache file and its index: records written back to back,
// found through a bucket array whose overflow nodes come from large blocks.
#include "refcache.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "localrepair.h"
#include "tool.h"
#include "treecheck.h"
#include "tvpaths.h"

namespace mendkit {

// The values must stay in ascending order, because HashTableSizeFor stops at the first one above
// its target.
const uint32_t primeNumberArray[kPrimeCount] = {
    23,        47,        97,        197,        397,        797,        1597,
    3203,      6421,      12853,     25717,      51437,      102877,     205759,
    411527,    823117,    1646237,   3292489,    6584983,    13169977,   26339969,
    52679969,  105359939, 210719881, 421439783,  842879579,  1685759167, 3371518343u};

hashNode* hashTable = nullptr;
uint32_t hashTableSize = 0;
hashNode* collisionList[kCollisionBlocks] = {};
uint64_t maxIDListSize = 0;
Pmx_FileHandle_t* fhp = nullptr;
unsigned long long pos = 0;

namespace {

constexpr unsigned kMsgIndexInsertFailed = 1562;
constexpr unsigned kMsgCacheWriteFailed = 1564;
constexpr uint32_t kObjectsPerBucketStep = 50;
constexpr uint32_t kSmallTable = 47;
constexpr unsigned kPrimesBeyond = 2;
constexpr unsigned kDataDirUnits = 1024;
constexpr size_t kWordBytes = sizeof(uint32_t);

// Node slots of block `index`.
uint64_t BlockNodes(unsigned index) {
  // Block 0 is measured anew on each add, so TotalAXDObjects must not grow between the allocation
  // of that block and the last insert of the run.
  return index == 0 ? uint64_t(TotalAXDObjects) + 1 : kOverflowBlockNodes;
}

// Slots taken in the current block.
uint64_t usedSlots = 0;

}  // namespace

int DataDirPath(const char* name, std::string* path) {
  char dir[kDataDirUnits] = {0};
  // An empty directory counts as missing; otherwise the path would become "/" plus the name, at
  // the root of the file system.
  if (GetTulvaneDIBPath(dir) != 0 || dir[0] == '\0') return PMX_ERR_NOT_FOUND;
  *path = std::string(dir) + "/" + name;
  // The path is filled in even when it is too long, so callers must test the result before they
  // use it.
  return path->size() > kCachePathLimit ? PMX_ERR_BAD_PARAM : 0;
}

int mnlCreateRefCacheFile(const char* name, unsigned long long* position,
                          Pmx_FileHandle_t** file) {
  if (xcheckQuit()) return kErrCancelled;
  std::string path;
  if (int st = DataDirPath(name, &path)) return st;
  // A left-over file, or anything planted at the path, goes first: the new
  // file is only ever created, never opened through a link.
  const int removed = Pmx_FileDelete(path.c_str());
  if (removed != 0 && removed != PMX_ERR_NOT_FOUND) return removed;
  if (int st = Pmx_FileOpen(path.c_str(), PMX_FILE_READ | PMX_FILE_WRITE | PMX_FILE_CREATE_NEW, 0,
                            0600, file)) {
    return st;
  }
  uint64_t at = 0;
  *position = 0;
  return Pmx_FileSeek(*file, 0, 0, &at);
}

void RemoveLeftOverCacheFile() {
  // Its records belong to a run that no longer exists; the path itself is
  // unlinked, never what a link there names.
  std::string path;
  if (DataDirPath(mnlcache, &path) == 0) Pmx_FileDelete(path.c_str());
}

int mnlCloseRefCacheFile(Pmx_FileHandle_t** file, const char* name) {
  // A failed close skips the delete and leaves the file on disk, where RemoveLeftOverCacheFile can
  // unlink it at a later start.
  int st = Pmx_FileClose(file);
  if (st == 0) {
    std::string path;
    st = DataDirPath(name, &path);
    if (st == 0) st = Pmx_FileDelete(path.c_str());
  }
  return st;
}

int mnlWriteIDsToCacheFile(const unsigned int* list, unsigned long long* position,
                           Pmx_FileHandle_t* file, bool withTerminator) {
  if (list == nullptr || file == nullptr) return DS_ERR_BAD_ARGUMENT;
  // The scan has no other bound than the mark, so the list must end in kRefTerminator even when
  // the mark itself is not to be written.
  size_t words = 0;
  while (list[words] != kRefTerminator) ++words;
  if (withTerminator) ++words;
  uint32_t written = 0;
  const int st = Pmx_FileWrite(file, *position, list, uint32_t(words * kWordBytes), &written);
  *position += written;
  return st;
}

uint32_t HashTableSizeFor(unsigned int objectCount) {
  // For 5000 objects n is 100; 23, 47 and 97 are passed, i stops at 3 (197) and the result is
  // index 5, 797. Fewer than 1150 objects give n below 23 and the small table.
  const uint32_t n = objectCount / kObjectsPerBucketStep;
  if (n < primeNumberArray[0]) return kSmallTable;
  unsigned i = 0;
  while (i < kPrimeCount && primeNumberArray[i] <= n) ++i;
  if (i + kPrimesBeyond < kPrimeCount) return primeNumberArray[i + kPrimesBeyond];
  return primeNumberArray[i < kPrimeCount ? i : kPrimeCount - 1];
}

int mnlCreateHashTable(unsigned int objectCount, hashNode** table) {
  // An existing table is kept whatever the new count, and hashTableSize stays as it was;
  // FreeReferenceIndex has to run first for a new size to take effect.
  if (*table != nullptr) return 0;
  const uint32_t size = HashTableSizeFor(objectCount);
  *table = static_cast<hashNode*>(std::calloc(size, sizeof(hashNode)));
  if (*table == nullptr) return DS_ERR_NO_MEMORY;
  hashTableSize = size;
  return 0;
}

unsigned int mnlHashFunction(unsigned int id) {
  // The product may wrap at 32 bits, which does no harm as insert and lookup compute it alike.
  // With 47 buckets, ID 100 gives 300 % 47 = 18. The result depends on the current hashTableSize,
  // so table and size must change together.
  return hashTableSize == 0 ? 0 : (id * 3u) % hashTableSize;
}

// Blocks are added and never resized, so a slot's address stays valid for the chains that point to
// it until FreeReferenceIndex runs.
hashNode* mnlAddNodeToBlock(hashNode* node, hashNode** block) {
  // Offset 0 alone is valid, since the first record of the file starts there; only together with a
  // zero length does it mark an unfilled node.
  if (node == nullptr || node->id == 0 || (node->offset == 0 && node->words == 0)) return nullptr;
  if (block[listNumber] == nullptr) {
    block[listNumber] = static_cast<hashNode*>(std::calloc(BlockNodes(listNumber), sizeof(hashNode)));
    if (block[listNumber] == nullptr) return nullptr;
    usedSlots = 0;
  }
  // A block's last slot stays free: reaching it opens the next block.
  if (usedSlots + 1 >= BlockNodes(listNumber)) {
    if (listNumber + 1 >= kCollisionBlocks) return nullptr;
    hashNode* next = static_cast<hashNode*>(std::calloc(kOverflowBlockNodes, sizeof(hashNode)));
    if (next == nullptr) return nullptr;
    // listNumber moves on only once the new block exists, so a failed allocation leaves the
    // current block and its count unchanged.
    block[++listNumber] = next;
    usedSlots = 0;
  }
  hashNode* slot = &block[listNumber][usedSlots++];
  *slot = *node;
  return slot;
}

int mnlInsertNode(unsigned int bucket, hashNode node, hashNode* table) {
  if (table == nullptr) return DS_ERR_BAD_ARGUMENT;
  hashNode& head = table[bucket];
  if (head.id == 0) {
    head = node;
    head.next = nullptr;
    return 0;
  }
  // The link is set before the node is copied into its slot, and the head changes only after the
  // copy succeeded, so a failure leaves the chain intact. New nodes go right behind the head: A,
  // B, C in one bucket are walked as A, C, B. Duplicate IDs are not detected.
  node.next = head.next;
  hashNode* stored = mnlAddNodeToBlock(&node, collisionList);
  if (stored == nullptr) return DS_ERR_NO_MEMORY;
  head.next = stored;
  return 0;
}

int mnlGetKeyList(Pmx_FileHandle_t* file, unsigned int id, hashNode* table, unsigned int* buffer,
                  unsigned int* count) {
  *count = 0;
  if (table == nullptr || hashTableSize == 0) return 0;
  const hashNode* node = &table[mnlHashFunction(id)];
  while (node != nullptr && node->id != id) node = node->next;
  if (node == nullptr) return 0;
  uint32_t read = 0;
  const int st = Pmx_FileRead(file, node->offset, buffer, uint32_t(node->words * kWordBytes), &read);
  *count = read / kWordBytes;
  // End of file is not an error here: the count, in whole words, shows how much was read, and
  // mnlDoReferenceChecking compares it with the node's length.
  return st == PMX_ERR_EOF ? 0 : st;
}

void ClearCollisionList() {
  // This drops the pointers without freeing them, so blocks still in use must go through
  // FreeReferenceIndex instead.
  for (hashNode*& block : collisionList) block = nullptr;
  listNumber = 0;
  usedSlots = 0;
}

void FreeReferenceIndex() {
  std::free(hashTable);
  hashTable = nullptr;
  hashTableSize = 0;
  for (hashNode*& block : collisionList) {
    std::free(block);
    block = nullptr;
  }
  listNumber = 0;
  usedSlots = 0;
  maxIDListSize = 0;
}

bool ReferenceRecordsOn() { return CheckReferences != 0 && fhp != nullptr && hashTable != nullptr; }

int WriteReferenceRecord(uint32_t entryID, const std::vector<uint32_t>& referenced,
                         const std::vector<uint32_t>& backReferencing) {
  // The start is saved first because both writes advance pos, while the node needs the offset of
  // the whole record.
  const unsigned long long start = pos;
  uint64_t words = 0;
  int st = 0;
  if (!referenced.empty()) {
    std::vector<uint32_t> part(referenced);
    part.push_back(kRefSeparator);
    // Counted before the terminator is added: here that mark only tells the writer where to stop
    // and does not reach the file. Referenced {5, 9} and back-referencing {7} give 3 + 2 = 5
    // words, so pos advances by 20 bytes.
    words += part.size();
    part.push_back(kRefTerminator);
    st = mnlWriteIDsToCacheFile(part.data(), &pos, fhp, false);
  }
  if (st == 0 && !backReferencing.empty()) {
    std::vector<uint32_t> part(backReferencing);
    part.push_back(kRefTerminator);
    words += part.size();
    st = mnlWriteIDsToCacheFile(part.data(), &pos, fhp, true);
  }
  if (st != 0) {
    kelPublish(kMsgCacheWriteFailed, "d", st);
    // Clearing the flag makes ReferenceRecordsOn false. No node is added for the failed record,
    // though pos may already have moved past a part of it.
    CheckReferences = 0;
    return st;
  }
  if (words == 0) return 0;
  if (words > maxIDListSize) maxIDListSize = words;
  st = mnlInsertNode(mnlHashFunction(entryID), hashNode{entryID, start, words, nullptr}, hashTable);
  if (st != 0) {
    kelPublish(kMsgIndexInsertFailed, "d", st);
    CheckReferences = 0;
  }
  return st;
}

unsigned int mnlIDListLength(unsigned int id, const unsigned int* list, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    if (list[i] == id) return i;
  }
  // 0 means either absent or found at index 0, so the caller must look at list[0] to tell them
  // apart, as Split does for the separator.
  return 0;
}

int mnlIsInIDList(unsigned int id, const unsigned int* list, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    if (list[i] == id) return 1;
  }
  return 0;
}

int mnlBinarySearch(unsigned int id, const unsigned int* list, unsigned int count) {
  unsigned int low = 0;
  unsigned int high = count;
  // The ID, if present, lies in [low, high). For 7 in {3, 7, 9, 12}, middle 2 holds 9, high
  // becomes 2, and middle 1 matches. An empty list skips the loop and gives -1.
  while (low < high) {
    const unsigned int middle = low + (high - low) / 2;
    if (list[middle] == id) return int(middle);
    if (list[middle] < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return -1;
}

}  // namespace mendkit
