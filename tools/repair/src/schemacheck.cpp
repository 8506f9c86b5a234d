// The schema check's shared operations: root replica test, rule-member
// test, single-field fixes, object identifier check, value readers and the
// purged-duplicates list.
#include "schemacheck.h"

#include <cstdlib>
#include <cstring>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "nicknames.h"
#include "tool.h"
#include "tree/oid.h"
#include "tree/unitext.h"

namespace mendkit {

namespace {

constexpr int kMsgNewValue = 18;
constexpr int kMsgPurgedDuplicate = 344;
constexpr int kMsgUserWithoutValue = 347;
constexpr int kMsgPartitionChanged = 351;
constexpr int kMsgClassChanged = 352;
constexpr int kMsgFlagRemoved = 1388;
constexpr int kMsgClassFlag = 1393;
constexpr int kMsgDirtyCacheFlag = 1414;

constexpr size_t kListGrowth = 32;  // words
constexpr uint32_t kListEnd = 0xFFFFFFFFu;
constexpr unsigned kOIDTextBytes = 257;

// Null until the first duplicate is noted, then a malloc'd array of pairs closed by a pair of
// kListEnd words.
uint32_t* newSchemaList = nullptr;

// The exclusive lock of one fix, taken from whatever level the caller
// holds, and given back as that level.
class FixLock {
 public:
  // A shared lock is given up before the exclusive one is requested, so for a moment no lock is
  // held and anything read earlier must be read again inside the write. If the exclusive lock is
  // refused, the shared one is taken back before the error is returned.
  int begin() {
    level_ = GetLock();
    switch (level_) {
      case 1:
        ClrLock();
        [[fallthrough]];
      case 0: {
        int st = SetLockExclusive();
        if (st != 0) restore();
        return st;
      }
      case 2:
        return 0;
      default:
        return DS_ERR_INVALID;
    }
  }
  // Runs the write in a schema transaction; a failure aborts both
  // transactions and is reported.
  template <typename Write>
  int write(Write&& w) {
    int st = InSchemaTransaction(w);
    if (st != 0) {
      kelPublish(kMsgFailed, "d", st);
      NoteRunError(st);
    }
    return st;
  }
  // Commits and gives the lock back as the caller held it; a failed commit
  // is the fix's failure.
  int end(int st) {
    // This runs after a failed write too, because the caller's level has to be restored either
    // way. An error already in st wins over the result of ClrLock. Even a caller at level 2 has
    // its lock cleared and retaken here, so it must not rely on earlier reads staying valid across
    // a fix.
    int cleared = ClrLock();
    if (st == 0) st = cleared;
    restore();
    return st;
  }

 private:
  void restore() {
    if (level_ == 1) SetLock();
    if (level_ == 2) SetLockExclusive();
  }
  int level_ = 0;
};

// When the lock is refused, w never runs. Otherwise 0 means that the write, the schema transaction
// and the final ClrLock all succeeded, which is why the fixes below publish and count only after
// this returns.
template <typename Write>
int Fix(Write&& w) {
  FixLock lock;
  int st = lock.begin();
  if (st != 0) return st;
  st = lock.write(w);
  return lock.end(st);
}

int DefinitionValue(NBEntryH& entry, NBValueH& value) {
  return entry.getAttribute(&value, kDefinitionValueAttribute);
}

// Lock for a read when the caller holds none.
class ReadLock {
 public:
  // Takes the shared lock only at level 0 and remembers having done so, which lets the destructor
  // release it on every return path without touching a lock the caller owns.
  int begin() {
    if (GetLock() != 0) return 0;
    int st = SetLock();
    if (st == 0) taken_ = true;
    return st;
  }
  ~ReadLock() {
    if (taken_) ClrLock();
  }

 private:
  bool taken_ = false;
};

}  // namespace

int InSchemaTransaction(const std::function<int()>& write) {
  int st = SchemaH::beginTransaction();
  if (st == 0) {
    st = write();
    if (st == 0) {
      st = SchemaH::endTransaction();
    } else {
      SchemaH::abortTransaction();
    }
  }
  // Reached when the begin, the write or the end fails. The schema transaction is aborted above
  // only for a failed write, but the surrounding transaction is aborted in all three cases.
  if (st != 0) AbortTransaction();
  return st;
}

// A refused lock or a failed query also gives 0, so callers cannot tell an error from a server
// without the root replica. The :: in the call selects the global function; the plain name would
// mean this one.
int IsRootReplica() {
  ReadLock lock;
  if (lock.begin() != 0) return 0;
  int root = 0;
  if (::IsRootReplica(&root, 0) != 0) return 0;
  return root == 1 ? 1 : 0;
}

int ShouldRuleIDBeInRuleList(uint32_t id, int rule) {
  if (rule < 0 || rule > 4) return DS_ERR_BAD_ARGUMENT;
  if (id == 0 || id == kNoID) return -1;
  ReadLock lock;
  if (int st = lock.begin()) return st;
  NBEntryH entry;
  if (int st = entry.use(id)) return st;
  // For rule 1 the entry must be in partition 1, directly under the container with nickname 3, and
  // of class 0xFF00001F. For rule 2 the container has nickname 2 and the class is 0xFF00001E. A
  // container whose ID is not known also ends in -1.
  bool wantsClass = rule <= 1;
  uint32_t container = KnownNickID(wantsClass ? kClassContainerNick : kAttributeContainerNick);
  uint32_t cls = wantsClass ? kClassDefinitionClass : kAttributeDefinitionClass;
  if (entry.partitionID() != kSchemaPartitionID || container == kNoID ||
      entry.parentID() != container || entry.classID() != cls)
    return -1;
  return 0;
}

int FixEntryPartitionID(uint32_t id, uint32_t partition) {
  uint32_t old = 0;
  // The old partition is read in the same locked write that replaces it, so the published number
  // is the one actually overwritten.
  int st = Fix([&] {
    NBEntryH entry;
    int s = entry.use(id);
    if (s == 0) {
      old = entry.partitionID();
      s = entry.partitionID(partition);
    }
    return s;
  });
  if (st == 0) {
    kelPublish(kMsgPartitionChanged, "d", old);
    kelPublish(kMsgNewValue, "d", partition);
    IncrementTotalErrors(1);
  }
  return st;
}

int FixEntryClassID(uint32_t id, uint32_t classID) {
  uint32_t old = 0;
  int st = Fix([&] {
    NBEntryH entry;
    int s = entry.use(id);
    if (s == 0) {
      old = entry.classID();
      s = entry.classID(classID);
    }
    return s;
  });
  if (st == 0) {
    kelPublish(kMsgClassChanged, "d", old);
    kelPublish(kMsgNewValue, "d", classID);
    IncrementTotalErrors(1);
  }
  return st;
}

int FixEntryRDN(uint32_t id, const uint16_t* name) {
  if (name == nullptr || name[0] == 0) return DS_ERR_BAD_ARGUMENT;
  return Fix([&] {
    NBEntryH entry;
    int s = entry.use(id);
    if (s == 0) s = entry.setRDN(name, DotDelims);
    return s;
  });
}

namespace {
// The flag a value-flags fix of `mode` would clear (its message), 0 when
// none; the caller holds a lock.
int FlagToClear(uint32_t id, int mode, int* st) {
  std::vector<uint8_t> data;
  *st = ReadDefinitionValue(id, &data);
  if (*st != 0) return 0;
  // A value needs at least 36 bytes to hold the flags word at offset 32; a shorter one is an
  // error, not a value without flags.
  if (data.size() < kDefinitionFlagsOffset + 4) {
    *st = ACCESS_ERR_VALUE_NO_DATA;
    return 0;
  }
  uint32_t flags = 0;
  std::memcpy(&flags, data.data() + kDefinitionFlagsOffset, 4);
  if (flags & kDefFlagDirtyCache) return kMsgDirtyCacheFlag;
  if (mode == 0 && (flags & kDefFlagClass)) return kMsgClassFlag;
  return 0;
}
}  // namespace

int FixEntryValueFlags(uint32_t id, int mode) {
  {
    // Most values need nothing: they are read under the caller's lock and
    // left without a write.
    ReadLock lock;
    int st = lock.begin();
    // A failed read makes FlagToClear return 0 and leave its error in st, so that error is
    // returned here as well, before any transaction starts.
    if (st == 0 && FlagToClear(id, mode, &st) == 0) return st;
  }
  int removed = 0;
  int st = Fix([&] {
    NBEntryH entry;
    NBValueH value;
    // The value is read afresh because the lock may have been released since the test above. If no
    // flag is left to clear, the lambda returns 0 with removed still 0, and nothing is written or
    // counted.
    int s = entry.use(id);
    if (s == 0) s = DefinitionValue(entry, value);
    if (s != 0) return s;
    unsigned long size = value.size();
    const void* data = size >= kDefinitionFlagsOffset + 4 ? value.data(size) : nullptr;
    if (data == nullptr) return static_cast<int>(ACCESS_ERR_VALUE_NO_DATA);
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data),
                              static_cast<const uint8_t*>(data) + size);
    uint32_t flags = 0;
    std::memcpy(&flags, copy.data() + kDefinitionFlagsOffset, 4);
    // One call clears at most one flag, the dirty cache flag first. In mode 0, flags of 0x10003
    // become 0x3, and a second call makes them 0x1; mode 1 stops at 0x3.
    if (flags & kDefFlagDirtyCache) {
      flags &= ~kDefFlagDirtyCache;
      removed = kMsgDirtyCacheFlag;
    } else if (mode == 0 && (flags & kDefFlagClass)) {
      flags &= ~kDefFlagClass;
      removed = kMsgClassFlag;
    } else {
      return 0;
    }
    std::memcpy(copy.data() + kDefinitionFlagsOffset, &flags, 4);
    return value.setData(copy.size(), copy.data());
  });
  if (st == 0 && removed != 0) {
    // The flag's name is a message of its own, so it reads in the client's
    // language.
    char name[1024];
    if (kelGetString(removed, name) != 0) {
      std::strcpy(name, removed == kMsgDirtyCacheFlag ? "Dirty cache flag" : "Class flag");
    }
    kelPublish(kMsgFlagRemoved, "s", name);
    IncrementTotalErrors(1);
  }
  return st;
}

int FixMissingExtAttributeValue(uint32_t id) {
  int st = Fix([&] {
    NBEntryH entry;
    int s = entry.use(id);
    if (s == 0) s = entry.purge();
    return s;
  });
  if (st == 0) {
    kelPublish(kMsgUserWithoutValue, "d", id);
    IncrementTotalErrors(1);
  }
  return st;
}

int FixAttributeValue(uint32_t id, const void* data, size_t size, uint8_t* done) {
  if (data == nullptr || size == 0) return DS_ERR_BAD_ARGUMENT;
  int st = Fix([&] {
    NBEntryH entry;
    NBValueH value;
    int s = entry.use(id);
    if (s == 0) s = DefinitionValue(entry, value);
    // The new bytes must match the stored length exactly. A mismatch fails inside the write, so
    // the transactions are aborted and *done stays as the caller set it.
    if (s == 0 && value.size() != size) s = DS_ERR_BAD_ARGUMENT;
    if (s == 0) s = value.setData(size, data);
    return s;
  });
  if (st == 0 && done != nullptr) *done = 1;
  return st;
}

int FixDuplicateSchemaDef(uint32_t id) {
  uint32_t nickname = kUserDefinition;
  {
    ReadLock lock;
    if (int st = lock.begin()) return st;
    NBEntryH entry;
    if (int st = entry.use(id)) return st;
    // A definition entry carries its nickname in the subordinate count, which has to be read now
    // because the entry is purged below.
    nickname = entry.subordinateCount();
  }
  uint32_t kept = nickname == kUserDefinition ? kNoID : KnownNickID(nickname);
  // The pair is noted before the purge, so a list that cannot grow stops the operation while the
  // definition is still there.
  if (AddClassToList(id, kept, &newSchemaList) == kListEnd) return DS_ERR_NO_MEMORY;
  int st = Fix([&] {
    NBEntryH entry;
    NBValueH value;
    int s = entry.use(id);
    if (s != 0) return s;
    s = DefinitionValue(entry, value);
    if (s == 0) s = value.purge();
    // A definition without a value is no failure here; its entry is still purged.
    if (s == CIA_ERR_NO_MORE_VALUES || s == CIA_ERR_NO_SUCH_VALUE) s = 0;
    if (s == 0) s = entry.purge();
    return s;
  });
  if (st == 0) {
    kelPublish(kMsgPurgedDuplicate, "");
    IncrementTotalErrors(1);
  }
  return st;
}

// Edits only the caller's buffer; nothing is written to the store. For a user definition, an
// identifier that does not decode is zeroed. For a built-in one, the identifier from the static
// table is put in place when the field is all zeros or does not decode.
int CheckSchemaOID(uint32_t nickname, uint8_t* value, size_t size, const char* name, int kind) {
  (void)name;
  if (value == nullptr || size != kOIDFieldBytes || (kind != 0 && kind != 1)) return 0;
  if (IsRootReplica() != 1) return 0;
  char text[kOIDTextBytes + 1] = {};
  bool decodes = DSDecodeASN1oid(value, text, sizeof text) == 0;
  if (nickname == kUserDefinition) {
    if (decodes) return 0;
    std::memset(value, 0, kOIDFieldBytes);
    IncrementTotalErrors(1);
    return 1;
  }
  const char* builtIn = nullptr;
  if (kind == 0) {
    const ATTRDEF* def = nullptr;
    if (GetStaticAttrDef(0, static_cast<int>(nickname), &def) != 0 || def == nullptr) return 0;
    builtIn = def->oid;
  } else {
    const CLASSDEF* def = nullptr;
    if (GetStaticClassDef(0, static_cast<int>(nickname), &def) != 0 || def == nullptr) return 0;
    builtIn = def->oid;
  }
  bool allZero = true;
  for (size_t i = 0; i < kOIDFieldBytes; ++i) allZero = allZero && value[i] == 0;
  // An identifier that decodes and is not all zeros is left alone, even when it differs from the
  // built-in one.
  if (decodes && !allZero) return 0;
  uint8_t encoded[DS_OID_SIZE] = {};
  bool encodes = builtIn != nullptr && DSEncodeASN1oid(builtIn, encoded) == 0;
  if (encodes) {
    if (std::memcmp(encoded, value, kOIDFieldBytes) == 0) return 0;
    std::memcpy(value, encoded, kOIDFieldBytes);
    return 1;
  }
  if (!decodes) return 0;
  // All zeros and nothing to put there: the zeros stay, counted.
  IncrementTotalErrors(1);
  return 1;
}

int ReadDefinitionValue(uint32_t id, std::vector<uint8_t>* data) {
  if (data == nullptr) return DS_ERR_BAD_ARGUMENT;
  data->clear();
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(id);
  if (st == 0) st = DefinitionValue(entry, value);
  if (st != 0) return st;
  unsigned long size = value.size();
  // An empty value is a success with an empty vector, so callers must check the length before
  // reading any field.
  if (size == 0) return 0;
  const void* bytes = value.data(size);
  if (bytes == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  data->assign(b, b + size);
  return 0;
}

int ReadAttrDefValue(uint32_t id, AttrDefValue* out) {
  if (out == nullptr) return DS_ERR_BAD_ARGUMENT;
  std::vector<uint8_t> data;
  if (int st = ReadDefinitionValue(id, &data)) return st;
  if (data.size() < kAttrValueBytes) return ACCESS_ERR_VALUE_NO_DATA;
  std::memcpy(out, data.data(), kAttrValueBytes);
  return 0;
}

uint32_t AddClassToList(uint32_t id, uint32_t value, uint32_t** list) {
  if (list == nullptr) return kListEnd;
  // An id equal to the end word is skipped with 0, since storing it could form a pair that looks
  // like the end of the list.
  if (id == kListEnd) return 0;
  uint32_t* l = *list;
  size_t words = 0;
  if (l == nullptr) {
    l = static_cast<uint32_t*>(std::malloc(kListGrowth * sizeof(uint32_t)));
    if (l == nullptr) return kListEnd;
    l[0] = l[1] = kListEnd;
    *list = l;
  }
  while (l[words] != kListEnd || l[words + 1] != kListEnd) words += 2;
  words += 2;  // with the end pair
  // The sixteenth pair is the first to need more room: 15 pairs and the end pair fill 32 words,
  // the scan stops at 30, and words becomes 32. The block grows to 64 words, the pair goes to 30
  // and 31, and the end pair to 32 and 33.
  if (words % kListGrowth == 0) {
    void* grown = std::realloc(l, (words + kListGrowth) * sizeof(uint32_t));
    if (grown == nullptr) {
      // A failed realloc leaves the old block allocated, so it is freed here and the pairs noted
      // so far are lost.
      std::free(l);
      *list = nullptr;
      return kListEnd;
    }
    l = static_cast<uint32_t*>(grown);
    *list = l;
  }
  l[words - 2] = id;
  l[words - 1] = value;
  l[words] = kListEnd;
  l[words + 1] = kListEnd;
  return 0;
}

// The list stays owned here, and the pointer goes stale when a later addition moves the block or
// the list is freed.
uint32_t* NewSchemaList() { return newSchemaList; }

void FreeNewSchemaList() {
  std::free(newSchemaList);
  // Clearing the pointer lets the next addition start a new list.
  newSchemaList = nullptr;
}

}  // namespace mendkit
