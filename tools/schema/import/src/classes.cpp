/*
 * Brings the class definitions of a remote tree into the local schema. MergeClassDefinitions reads
 * the remote classes and then their access templates into one list of records, writes a
 * placeholder for a class the local schema lacks, and replaces the names in the records by local
 * IDs. The records are then merged with the local definitions, with the differences noted in
 * sameInfo, and written so that superclasses go before the classes under them. DefinitionBatch
 * handles the change between shared and exclusive lock for these writes. Attributes named by the
 * classes must already be in the local schema, or the conversion to IDs fails.
 */
#include "schemaimport/classes.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "pseudo_names.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"

namespace {
using schemaimport_detail::kAnything;
using schemaimport_detail::kNoSuchAttribute;
using schemaimport_detail::kNothing;

// Sent as the first handle to open an iteration, and received back when the last page has come.
constexpr uint32_t kNoIteration = 0xFFFFFFFFu;
constexpr int kNoSuchClass = -604;
constexpr int kTopNickname = 143;
constexpr uint32_t kForwardReference = 0x20000;
constexpr uint32_t kAuxiliary = 0x200000;
constexpr uint32_t kClassBit = 0x2;
constexpr int kAgentBusy = -683;

const unsigned short kTop[] = {'T', 'o', 'p', 0};
const unsigned short kPartition[] = {'P', 'a', 'r', 't', 'i', 't', 'i', 'o', 'n', 0};
const unsigned short kAuxiliaryFlag[] = {'A', 'u', 'x', 'i', 'l', 'i', 'a', 'r', 'y', ' ', 'C',
                                         'l', 'a', 's', 's', ' ', 'F', 'l', 'a', 'g', 0};
const unsigned short kEntryRights[] = {'[', 'E', 'n', 't', 'r', 'y', ' ', 'R', 'i', 'g',
                                       'h', 't', 's', ']', 0};
const unsigned short kAllAttributesRights[] = {'[', 'A', 'l', 'l', ' ', 'A', 't', 't', 'r',
                                               'i', 'b', 'u', 't', 'e', 's', ' ', 'R', 'i',
                                               'g', 'h', 't', 's', ']', 0};
// Paired by position with specialSchemaIDs, and SchemaIDByName loops over four entries; an
// addition has to change all three places.
const unsigned short* const specialSchemaNames[] = {kEntryRights, kAllAttributesRights,
                                                    anythingName, nothingName};
const unsigned int specialSchemaIDs[] = {0xff000005u, 0xff000007u, 0xff000014u, 0xff000015u};

// Smallest encodings: a name (count and terminator), a class entry (name,
// flags, identifier count, five rule counts), a template.
constexpr uint32_t kMinName = 4 + 2;
constexpr uint32_t kMinClassEntry = kMinName + 4 + 4 + 5 * 4;
constexpr uint32_t kMinTemplate = kMinName + kMinName + 4;

bool Same(const unsigned short* a, const unsigned short* b) {
  return SameCIString(a, DSunilen(a), b, DSunilen(b)) != 0;
}

bool IsPseudo(const CLASSCOMP* r) {
  return SameRDN(DotDelims, r->name, kNothing) || SameRDN(DotDelims, r->name, kAnything);
}

bool NotFound(int st) {
  return st == kNoSuchClass || st == kNoSuchAttribute || st == DS_ERR_NO_SUCH_ENTRY;
}

int GetName(const char** cursor, const char* limit, unsigned short* name) {
  uint32_t size = 0;
  if (int st = WGetStringSize(cursor, limit, &size)) return st;
  if (size > kRemoteNameBytes) return kImportBadReply;
  return WGetString(cursor, limit, kRemoteNameBytes / 2, name);
}

// count items of at least `each` bytes must fit in what is left.
bool Fits(const char* cursor, const char* limit, uint32_t count, uint32_t each) {
  // The product is taken in 64 bits: 0x10000000 templates of 16 bytes would come to 0 in 32 bits
  // and pass.
  return uint64_t(count) * each <= uint64_t(limit - cursor);
}

// The name arrays come from new[] and the ID and template lists from the list helpers, so each
// kind has its own release call. A half-parsed record can be passed too, as ParseClassEntries does
// after an error.
void FreeRecord(CLASSCOMP* r) {
  for (auto& rule : r->rules) delete[] rule.names;
  for (auto* ids : r->idLists) DMFree(ids);
  DMFree(r->aclTemplates);
  delete r;
}

// Fills one record from the reply: name, flags, identifier, then five rule lists in fixed order.
// On an error the record may be partly filled and stays with the caller.
int ParseClassEntry(const char** cursor, const char* limit, const char* base, bool auxiliaryBit,
                    CLASSCOMP* r) {
  uint32_t wireFlags = 0, oidLength = 0;
  const char* oid = nullptr;
  int st = WGetAlign32(cursor, limit, base);
  if (!st) st = GetName(cursor, limit, r->name);
  if (!st) st = WGetAlign32(cursor, limit, base);
  if (!st) st = WGetInt32(cursor, limit, &wireFlags);
  if (!st) st = WGetData(cursor, limit, &oidLength, &oid);
  if (!st && oidLength > sizeof r->oid) st = kImportOIDTooLong;
  if (st) return st;
  std::memcpy(r->oid, oid, oidLength);
  r->flags = WireToLocalClassFlags(wireFlags, auxiliaryBit);
  for (auto& rule : r->rules) {
    uint32_t total = 0;
    if ((st = WGetAlign32(cursor, limit, base))) return st;
    if ((st = WGetInt32(cursor, limit, &total))) return st;
    if (!Fits(*cursor, limit, total, kMinName)) return kImportBadReply;
    if (total == 0) continue;
    rule.names = new (std::nothrow) unsigned short[total][kRemoteNameBytes / 2];
    if (!rule.names) {
      QuitNow = 1;
      return ACCESS_ERR_NO_MEMORY;
    }
    // Set after the allocation has succeeded, so a nonzero total has an array behind it; an empty
    // rule keeps a null pointer.
    rule.total = total;
    for (uint32_t i = 0; i < total; ++i) {
      if ((st = WGetAlign32(cursor, limit, base))) return st;
      if ((st = GetName(cursor, limit, rule.names[i]))) return st;
    }
  }
  return 0;
}

int ParseClassEntries(const char** get, const char* limit, const char* base, uint32_t n,
                      bool auxiliaryBit, CLASSCOMP** list) {
  if (!Fits(*get, limit, n, kMinClassEntry)) return kImportBadReply;
  for (uint32_t i = 0; i < n; ++i) {
    auto* r = new (std::nothrow) CLASSCOMP{};
    if (!r) {
      QuitNow = 1;
      return ACCESS_ERR_NO_MEMORY;
    }
    r->nickName = -1;
    if (int st = ParseClassEntry(get, limit, base, auxiliaryBit, r)) {
      FreeRecord(r);
      return st;
    }
    r->next = *list;
    *list = r;
  }
  return 0;
}

// Sends requests of verb 15 until the iteration ends; `page` parses each
// reply page. The iteration is closed when an error leaves it open.
template <typename PageFn>
int ReadClasses(int32_t context, uint32_t api, uint32_t infoType, int allNames, int count,
                const CLASSCOMP* names, uint32_t size, PageFn page) {
  char* buffer = static_cast<char*>(FAlloc(size));
  if (!buffer) return ACCESS_ERR_NO_MEMORY;
  const char* end = buffer + size;
  uint32_t handle = kNoIteration;
  int st = 0;
  do {
    // The reply overwrites the request in the same buffer, so the request is written anew for each
    // page, and `page` must copy what it wants to keep.
    char* put = buffer;
    st = WPutInt32(&put, end, api);
    if (!st) st = WPutInt32(&put, end, handle);
    if (!st) st = WPutInt32(&put, end, infoType);
    if (!st) st = WPutBoolean(&put, end, allNames ? 1 : 0);
    if (!st) st = WPutAlign32(&put, end, buffer);
    if (!st) st = WPutInt32(&put, end, uint32_t(count));
    const CLASSCOMP* n = names;
    for (int i = 0; !st && i < count && n; ++i, n = n->next) {
      st = WPutAlign32(&put, end, buffer);
      if (!st) st = WPutString(&put, end, n->name);
    }
    uint32_t replyLength = 0;
    if (!st)
      st = TKCRequest(context, TREE_VERB_READ_CLASS_DEFS, uint32_t(put - buffer), buffer, size,
                      &replyLength, buffer);
    if (!st && replyLength > size) st = kImportBadReply;
    if (st) break;
    const char* get = buffer;
    const char* limit = buffer + replyLength;
    uint32_t type = 0, entries = 0;
    st = WGetInt32(&get, limit, &handle);
    if (!st) st = WGetInt32(&get, limit, &type);
    if (!st && type != infoType) st = kImportBadReply;
    if (!st) st = WGetInt32(&get, limit, &entries);
    if (!st) st = page(&get, limit, buffer, entries);
  } while (!st && handle != kNoIteration);
  if (st && handle != kNoIteration) TKCCloseIteration(context, handle, TREE_VERB_READ_CLASS_DEFS);
  DMFree(buffer);
  return st;
}

}  // namespace

// The two sides number the bits differently, so each is moved on its own: wire 0x6 becomes 0x8 |
// 0x1 = 0x9. Bits without a line here are dropped, and wire 0x20 is dropped as well unless
// auxiliaryBit is set.
uint32_t WireToLocalClassFlags(uint32_t wire, bool auxiliaryBit) {
  uint32_t local = 0;
  if (wire & 0x1) local |= 0x4;
  if (wire & 0x2) local |= 0x8;
  if (wire & 0x4) local |= 0x1;
  if (wire & 0x8) local |= 0x10;
  if (wire & 0x10) local |= 0x20;
  if (auxiliaryBit && (wire & 0x20)) local |= kAuxiliary;
  return local;
}

void FreeClassList(CLASSCOMP* list) {
  while (list) {
    CLASSCOMP* next = list->next;
    FreeRecord(list);
    list = next;
  }
}

int ParseClassReplyPage(const char* reply, uint32_t length, bool auxiliaryBit, uint32_t* handle,
                        CLASSCOMP** list) {
  const char* get = reply;
  const char* limit = reply + length;
  uint32_t type = 0, entries = 0;
  int st = WGetInt32(&get, limit, handle);
  if (!st) st = WGetInt32(&get, limit, &type);
  if (!st && type != TREE_SCHEMA_NAMES) st = kImportBadReply;
  if (!st) st = WGetInt32(&get, limit, &entries);
  if (!st) st = ParseClassEntries(&get, limit, reply, entries, auxiliaryBit, list);
  return st;
}

int BuildRemoteClassList(int32_t context, int allNames, int count, const CLASSCOMP* names,
                         CLASSCOMP** list) {
  *list = nullptr;
  uint32_t version = 0;
  if (int st = TKCPing(context, &version, nullptr, 0, 0, nullptr)) return st;
  if (count < 0 || count > 1024) return ACCESS_ERR_BAD_ARGUMENT;
  // The remote version decides both the level asked for in the request and whether wire flag 0x20
  // is read as the auxiliary bit.
  const bool level2 = version >= TREE_API_LEVEL_2_VERSION;
  // Each name asked for adds room to the request; at the limit of 1024 names this is 16384 + 67584
  // = 83968 bytes.
  const uint32_t size = 16384 + kRemoteNameBytes * uint32_t(count);
  int st = ReadClasses(context, level2 ? 2 : 0, TREE_SCHEMA_NAMES, allNames, count, names, size,
                       [&](const char** get, const char* limit, const char* base, uint32_t n) {
                         return ParseClassEntries(get, limit, base, n, level2, list);
                       });
  if (st) {
    FreeClassList(*list);
    *list = nullptr;
  }
  return st;
}

namespace {

// Case-folded name: two names compare equal under DSuniicmp exactly when
// their keys are equal.
std::u16string FoldedKey(const unsigned short* name) {
  std::u16string key;
  for (const unsigned short* u = name; *u; ++u) key.push_back(char16_t(DSuniFold(*u)));
  return key;
}

// The first record of each name, as a walk of the list would find it.
using RecordsByName = std::unordered_map<std::u16string, CLASSCOMP*>;

RecordsByName IndexByName(CLASSCOMP* list) {
  RecordsByName index;
  for (CLASSCOMP* r = list; r; r = r->next) index.emplace(FoldedKey(r->name), r);
  return index;
}

// The templates of one class entry; attached to the record of that class
// when the list has one, else read past.
int UpdateACLTemplates(const char** cursor, const char* end, const char* base,
                       const unsigned short* className, uint32_t count,
                       const RecordsByName& byName) {
  auto found = byName.find(FoldedKey(className));
  CLASSCOMP* target = found == byName.end() ? nullptr : found->second;
  if (!Fits(*cursor, end, count, kMinTemplate)) return kImportBadReply;
  // Reads through a copy, so the caller's cursor moves when the full set has been parsed and stays
  // put on an error.
  const char* get = *cursor;
  DSACL* built = nullptr;
  int st = 0;
  for (uint32_t i = 0; !st && i < count; ++i) {
    DSACL acl{};
    st = WGetAlign32(&get, end, base);
    // The null check covers the second name call below as well, since that one is reached with st
    // still 0.
    if (!st) st = CIA ? CIA->readTemplateName(8, &get, end, &acl.trustee) : ACCESS_ERR_DB_CLOSED;
    if (!st) st = WGetAlign32(&get, end, base);
    if (!st) st = CIA->readTemplateName2(8, &get, end, &acl.attrID);
    if (!st) st = WGetAlign32(&get, end, base);
    if (!st) st = WGetInt32(&get, end, &acl.privileges);
    if (!st && target) st = AddACLToList(&acl, 1, &built);
  }
  if (st) {
    DMFree(built);
    return st;
  }
  if (target) {
    // The record takes over the built list; templates it had from an earlier entry of the same
    // name are freed, not merged.
    DMFree(target->aclTemplates);
    target->aclTemplates = built;
  }
  *cursor = get;
  return 0;
}

}  // namespace

int AddRemoteACLTemplates(int32_t context, CLASSCOMP* list) {
  uint32_t version = 0;
  if (int st = TKCPing(context, &version, nullptr, 0, 0, nullptr)) return st;
  // From this version on, each class entry carries two time stamps; they have to be read past, or
  // the rule counts would be taken from the wrong bytes.
  const bool stamps = version >= TREE_CLASS_STAMPS_VERSION;
  const uint32_t type = stamps ? TREE_CLASS_TEMPLATES_STAMPS : TREE_CLASS_TEMPLATES;
  const RecordsByName byName = IndexByName(list);
  return ReadClasses(
      context, 0, type, 1, 0, nullptr, 32768,
      [&](const char** get, const char* limit, const char* base, uint32_t n) {
        if (!Fits(*get, limit, n, kMinClassEntry)) return kImportBadReply;
        for (uint32_t i = 0; i < n; ++i) {
          unsigned short name[kRemoteNameBytes / 2] = {0};
          unsigned short skipped[kRemoteNameBytes / 2];
          uint32_t word = 0, length = 0, templates = 0;
          const char* data = nullptr;
          WTimeStamp stamp;
          int st = WGetAlign32(get, limit, base);
          if (!st) st = GetName(get, limit, name);
          if (!st) st = WGetAlign32(get, limit, base);
          if (!st) st = WGetInt32(get, limit, &word);
          if (!st) st = WGetData(get, limit, &length, &data);
          if (!st && stamps) st = WGetAlign32(get, limit, base);
          if (!st && stamps) st = WGetTimeStamp(get, limit, &stamp);
          if (!st && stamps) st = WGetTimeStamp(get, limit, &stamp);
          // The rules were kept in the first pass. They are read again here because their length
          // varies and the template count stands behind them.
          for (int r = 0; !st && r < 5; ++r) {
            uint32_t total = 0;
            st = WGetAlign32(get, limit, base);
            if (!st) st = WGetInt32(get, limit, &total);
            if (!st && !Fits(*get, limit, total, kMinName)) st = kImportBadReply;
            for (uint32_t k = 0; !st && k < total; ++k) {
              st = WGetAlign32(get, limit, base);
              if (!st) st = GetName(get, limit, skipped);
            }
          }
          if (!st) st = WGetAlign32(get, limit, base);
          if (!st) st = WGetInt32(get, limit, &templates);
          if (!st && templates) st = UpdateACLTemplates(get, limit, base, name, templates, byName);
          if (st) return st;
        }
        return 0;
      });
}

namespace {

// Looks in the local schema first and then among the four special names, which have fixed IDs. An
// unknown attribute also comes back as the missing class code; other lookup errors pass through
// unchanged.
int SchemaIDByName(bool isClass, const unsigned short* name, unsigned int* id) {
  SchemaH h;
  int st = h.use(isClass, name);
  if (st == 0) {
    *id = h.id();
    return 0;
  }
  if (!NotFound(st)) return st;
  for (int i = 0; i < 4; ++i)
    if (Same(name, specialSchemaNames[i])) {
      *id = specialSchemaIDs[i];
      return 0;
    }
  return kNoSuchClass;
}

// Replaces the names of a record by local IDs. The loop runs from type 4 down to 0 because the
// marker name in list 4 decides how containment and superclasses are treated, so it must be seen
// first. The new lists are stored when all five are complete; on an error the record's old ID
// lists are kept.
int ConvertToLocalFormat(CLASSCOMP* r) {
  unsigned int* lists[5] = {};
  bool auxiliary = false;
  int st = 0;
  for (int type = 4; type >= 0 && !st; --type) {
    auto& rule = r->rules[type];
    if (type == 4)
      for (uint32_t i = 0; i < rule.total && !auxiliary; ++i)
        auxiliary = Same(rule.names[i], kAuxiliaryFlag);
    const bool drop = auxiliary && type == RULE_CONTAINMENT;
    for (uint32_t i = 0; i < rule.total && !st && !drop; ++i) {
      if (auxiliary && type == 4 && Same(rule.names[i], kAuxiliaryFlag)) continue;
      // For an auxiliary class Top is left out of the superclasses, and the marker of list 4 and
      // the whole containment list are dropped; the flag set at the end takes the marker's place.
      if (auxiliary && type == 0 && Same(rule.names[i], kTop)) continue;
      unsigned int id = 0;
      st = SchemaIDByName(type <= RULE_CONTAINMENT, rule.names[i], &id);
      if (!st) st = AddIDToList(id, &lists[type]);
    }
    delete[] rule.names;
    // Cleared so that FreeRecord does not free the array again; after an error the lists not yet
    // reached keep their names, and FreeRecord frees those.
    rule.names = nullptr;
    rule.total = 0;
  }
  if (st) {
    for (auto* l : lists) DMFree(l);
    return st;
  }
  for (int t = 0; t < 5; ++t) {
    DMFree(r->idLists[t]);
    r->idLists[t] = lists[t];
  }
  if (auxiliary) r->flags |= kAuxiliary;
  return 0;
}

// Asks the agent to take up the schema as now committed (once more when it
// is busy).
int SchemaChanged() {
  if (!CIA) return ACCESS_ERR_DB_CLOSED;
  int st = CIA->schemaChanged();
  if (st == kAgentBusy) st = CIA->schemaChanged();
  return st;
}

// Schema writes in transactions of many definitions: a commit each would
// bind the import to the disk's syncs. A batch holds the exclusive lock and
// one transaction; each definition goes in a savepoint of its own, so a
// failed one is undone alone and what was written before it is committed.
// Between batches, and after finish(), the caller holds the shared lock
// again, as before the first write.
class DefinitionBatch {
 public:
  DefinitionBatch() = default;
  DefinitionBatch(const DefinitionBatch&) = delete;
  DefinitionBatch& operator=(const DefinitionBatch&) = delete;

  template <typename WriteFn>
  int write(WriteFn definition) {
    // The first write of a batch changes the lock. If the exclusive one cannot be had, the shared
    // one is taken again, as the caller expects to hold it.
    if (!open_) {
      ClrLock();
      if (int st = SetLockExclusive()) {
        SetLock();
        return st;
      }
      open_ = true;
    }
    int st = SchemaH::beginTransaction();
    const bool began = !st;
    if (!st) st = definition();
    if (!st) st = SchemaH::endTransaction();
    // finish() commits the definitions before this one, and the error returned is that of the
    // failed definition.
    if (st) {
      if (began) SchemaH::abortTransaction();
      finish();
      return st;
    }
    // 600 definitions are committed as 256, 256 and 88, the last group by the caller's finish(). A
    // full batch also tells the agent; a plain finish() does not.
    if (++written_ < kBatchDefinitions) return 0;
    st = finish();
    return st ? st : SchemaChanged();
  }

  // Commits the open batch, if any.
  int finish() {
    // Without an open batch this does nothing, so callers may call it after a phase and again
    // after an error.
    if (!open_) return 0;
    open_ = false;
    written_ = 0;
    // Releasing the exclusive lock is what commits, so its result is returned ahead of that of the
    // new shared lock.
    int st = ClrLock();
    int again = SetLock();
    return st ? st : again;
  }

 private:
  static constexpr int kBatchDefinitions = 256;
  bool open_ = false;
  int written_ = 0;
};

// Top by its schema nickname, else by its name (a schema whose Top carries
// no nickname).
unsigned int TopID() {
  // When neither way finds Top the result is DS_ID_LIST_END, which a list reads as its end, so a
  // placeholder then gets no superclass.
  unsigned int id = NNID(kTopNickname);
  if (id != 0 && id != DS_ID_LIST_END) return id;
  SchemaH top;
  return top.use(true, kTop) == 0 ? top.id() : DS_ID_LIST_END;
}

// Writes the placeholder that gives a class its local ID before any rules are resolved, since
// classes may name each other in any order. It has Top as superclass, no other rules, and the
// forward-reference flag, by which a later run knows it as incomplete.
int TempNewClassDefinition(DefinitionBatch* batch, CLASSCOMP* r) {
  unsigned int superList[2] = {TopID(), DS_ID_LIST_END};
  unsigned int* lists[5] = {superList, nullptr, nullptr, nullptr, nullptr};
  return batch->write([&] {
    unsigned int id = 0;
    return CreateClassDefinition(r->name, 9, kForwardReference, lists, r->aclTemplates, r->oid,
                                 r->nickName, nullptr, &id);
  });
}

int CreateNewClassDefinition(DefinitionBatch* batch, CLASSCOMP* r) {
  // A new class is written as a class too (existing ones get the bit in the
  // comparison), so that a rerun finds both sides equal.
  const uint32_t flags = (r->sameInfo & kClassNew) ? r->flags | kClassBit : r->flags;
  return batch->write([&] {
    unsigned int id = 0;
    // Bits 0x10 and 0x20 are kept out of the stored flags: 0x3B goes in as 0xB.
    return CreateClassDefinition(r->name, 9, flags & ~0x30u, r->idLists, r->aclTemplates,
                                 r->oid, r->nickName, nullptr, &id);
  });
}

// The records of the import by local class ID (the first one of each ID, as
// a walk of the list finds it), and which records name a pseudo class; built
// once the local IDs are known, so that the passes below look up instead of
// walking the whole list for every superclass.
class ClassIndex {
 public:
  // Pseudo classes get no entry in byID_, so recordOf does not return them and the walks pass over
  // them.
  explicit ClassIndex(CLASSCOMP* list) {
    for (CLASSCOMP* r = list; r; r = r->next) {
      if (IsPseudo(r))
        pseudo_.insert(r);
      else
        byID_.emplace(r->localID, r);
    }
  }
  CLASSCOMP* recordOf(unsigned int localID) const {
    auto it = byID_.find(localID);
    return it == byID_.end() ? nullptr : it->second;
  }
  bool isPseudo(const CLASSCOMP* r) const { return pseudo_.count(r) != 0; }

 private:
  std::unordered_map<unsigned int, CLASSCOMP*> byID_;
  std::unordered_set<const CLASSCOMP*> pseudo_;
};

// The local class-definition value of a class: 0, -601 when absent, -731
// without data.
int ReadLocalValue(unsigned int id, std::vector<unsigned char>* out) {
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(id);
  if (!st) st = entry.getAttribute(&value);
  if (st) return st;
  const void* data = value.data(static_cast<unsigned long>(-1));
  if (!data) return ACCESS_ERR_VALUE_NO_DATA;
  const auto* b = static_cast<const unsigned char*>(data);
  out->assign(b, b + value.size());
  return 0;
}

// Walks the local ancestors of C; -628 when the remote schema places C
// above one of them.
int ExpandSuperClassList(unsigned int c, const ClassIndex& index) {
  std::vector<unsigned int> walk{c};
  std::unordered_set<unsigned int> seen{c};
  // Indexed because walk grows inside the loop; seen keeps a circle of superclasses from making it
  // endless.
  for (size_t i = 0; i < walk.size(); ++i) {
    std::vector<unsigned char> value;
    int st = ReadLocalValue(walk[i], &value);
    // An absent definition ends the whole walk and counts as no conflict.
    if (st == DS_ERR_NO_SUCH_ENTRY || st == CIA_ERR_NO_MORE_VALUES) return 0;
    if (st) return st;
    unsigned int count = 0;
    const unsigned int* ids = nullptr;
    if ((st = GetClassRule(RULE_SUPER_CLASSES, value.data(), value.size(), &count, &ids))) return st;
    SchemaH v;
    if ((st = v.use(walk[i]))) return st;
    for (unsigned int k = 0; k < count; ++k) {
      unsigned int s;
      // The IDs are read from a byte buffer that need not be aligned for them, hence the copy.
      std::memcpy(&s, ids + k, sizeof s);
      CLASSCOMP* r = index.recordOf(s);
      if (!r) continue;
      // Example: locally C is under B, and the remote record of B lists C as a superclass. Merging
      // both would make a circle, so C has to be rebuilt.
      if (IsInIDList(c, r->idLists[RULE_SUPER_CLASSES])) return kImportSuperclassConflict;
      if (seen.insert(s).second) walk.push_back(s);
    }
  }
  return 0;
}

// Folds into `lists` and `templates` the rules of C and of its remote
// ancestors, walked up from C's own record; the ancestors' superclasses, up
// to Top, go to list 0. What was added stays with the caller on an error.
int ExpandRemoteDefinition(CLASSCOMP* c, const ClassIndex& index, unsigned int* lists[5],
                           DSACL** templates, unsigned int topID) {
  int st = 0;
  std::vector<unsigned int> walk{c->localID};
  std::unordered_set<unsigned int> seen{c->localID};
  for (size_t i = 0; i < walk.size() && !st; ++i) {
    CLASSCOMP* r = walk[i] == c->localID ? c : index.recordOf(walk[i]);
    if (!r) continue;
    for (const unsigned int* s = r->idLists[0]; s && *s != DS_ID_LIST_END && !st; ++s) {
      // Top ends the reading of this superclass list; IDs after it are not looked at.
      if (*s == topID) break;
      if (seen.insert(*s).second) walk.push_back(*s);
      if (!IsInIDList(*s, lists[0])) st = AddIDToList(*s, &lists[0]);
    }
    for (int t = 1; t < 5 && !st; ++t)
      for (const unsigned int* x = r->idLists[t]; x && *x != DS_ID_LIST_END && !st; ++x)
        st = AddIDToList(*x, &lists[t]);
    for (const DSACL* a = r->aclTemplates; a && a->trustee != 0xFFFFFFFFu && !st; ++a)
      st = MergeAddACLToList(a, 1, templates);
  }
  return st;
}

// Rebuilds C from its own local rules and its remote ancestors' rules, with
// Top as its only local superclass.
int RebuildFromRemote(CLASSCOMP* c, const ClassIndex& index) {
  // The rules are collected in these locals and moved into the record at the end, so a failure
  // frees them and leaves C as it was.
  unsigned int* lists[5] = {};
  DSACL* templates = nullptr;
  auto fail = [&](int st) {
    for (auto* l : lists) DMFree(l);
    DMFree(templates);
    return st;
  };
  SchemaH local, top;
  int st = local.use(true, c->name);
  for (int t = 1; t < 5 && !st; ++t) st = local.addRuleIDsToList(RULE_TYPE(t), lists[t], true);
  const unsigned int topID = TopID();
  if (!st) st = AddIDToList(topID, &lists[0]);
  std::vector<unsigned char> value;
  if (!st) st = ReadLocalValue(c->localID, &value);
  // The value is read as 4-byte words. It must reach as far as the templates before the count is
  // read, and the count is then checked in 64 bits against the size, at 12 bytes a template: 3
  // templates need 36 bytes more.
  if (!st && value.size() < CDV_TEMPLATES * 4u) st = ACCESS_ERR_VALUE_NO_DATA;
  if (!st) {
    uint32_t n;
    std::memcpy(&n, value.data() + 4 * CDV_TEMPLATE_COUNT, 4);
    if (uint64_t(CDV_TEMPLATES) * 4 + uint64_t(n) * 12 > value.size()) st = ACCESS_ERR_DAMAGED;
    for (uint32_t i = 0; i < n && !st; ++i) {
      DSACL acl;
      std::memcpy(&acl, value.data() + 4 * CDV_TEMPLATES + 12 * size_t(i), 12);
      st = AddACLToList(&acl, 0, &templates);
    }
  }
  if (!st) st = ExpandRemoteDefinition(c, index, lists, &templates, topID);
  if (!st) st = top.use(true, kTop);
  // Rules that Top carries itself are taken out again, since C gets them from Top.
  for (int t = 1; t < 5 && !st; ++t)
    for (unsigned int k = 0; k < top.ruleBaseCount(RULE_TYPE(t)); ++k)
      RemoveIDFromList(top.ruleID(RULE_TYPE(t), k), lists[t]);
  if (st) return fail(st);
  for (int t = 0; t < 5; ++t) {
    DMFree(c->idLists[t]);
    c->idLists[t] = lists[t];
  }
  DMFree(c->aclTemplates);
  c->aclTemplates = templates;
  return 0;
}

int FixSuperClassConflicts(CLASSCOMP* list, const ClassIndex& index) {
  for (CLASSCOMP* r = list; r; r = r->next) {
    if (index.isPseudo(r) || (r->sameInfo & kClassNew)) continue;
    int st = ExpandSuperClassList(r->localID, index);
    if (st == 0) continue;
    if (st != kImportSuperclassConflict) return st;
    // Marks the record for writing and keeps NoteClassDiffs from merging the old local
    // superclasses back in. Later records are checked against the rebuilt lists.
    r->sameInfo |= kClassRebuilt;
    if ((st = RebuildFromRemote(r, index))) return st;
  }
  return 0;
}

int CompareAndMergeRules(CLASSCOMP* r, SchemaH& local) {
  // Type 3 is left out here; mandatory attributes go through SpecialCaseForMandatory.
  for (int t : {0, 1, 2, 4}) {
    if (t == 0 && Same(r->name, kPartition)) {
      // Partition is written with no superclass list, whatever either side has.
      DMFree(r->idLists[0]);
      r->idLists[0] = nullptr;
      continue;
    }
    const unsigned int own = local.ruleBaseCount(RULE_TYPE(t));
    for (unsigned int k = 0; k < own; ++k) {
      unsigned int id = local.ruleID(RULE_TYPE(t), k);
      if (IsInIDList(id, r->idLists[t])) continue;
      if (int st = AddIDToList(id, &r->idLists[t])) return st;
      r->sameInfo |= fixLocal[t];
    }
    // After the merge the record holds the local IDs as well, so a longer list means that the
    // remote side had more. Local {1, 2} and remote {2, 3} merge to three IDs against two, which
    // sets the bit.
    if (own != unsigned(IDListLength(r->idLists[t]))) r->sameInfo |= fixRemote[t];
  }
  return 0;
}

// An attribute that is mandatory on one side alone ends up optional. The first loop adds the local
// mandatories missing from the record to its optional list, the second adds the remote ones that
// are not mandatory locally. Those are still in the mandatory list afterwards, until
// DemoteAnyMandatories takes them out.
int SpecialCaseForMandatory(CLASSCOMP* r, SchemaH& local) {
  unsigned int** optional = &r->idLists[RULE_OPTIONAL];
  for (unsigned int k = 0; k < local.ruleBaseCount(RULE_MANDATORY); ++k) {
    unsigned int id = local.ruleID(RULE_MANDATORY, k);
    if (IsInIDList(id, r->idLists[RULE_MANDATORY]) || IsInIDList(id, *optional)) continue;
    if (int st = AddIDToList(id, optional)) return st;
    r->sameInfo |= 0x2000;
  }
  for (const unsigned int* m = r->idLists[RULE_MANDATORY]; m && *m != DS_ID_LIST_END; ++m) {
    if (local.isIDInRule(RULE_MANDATORY, *m, true) == 1 || IsInIDList(*m, *optional)) continue;
    // The list may move; keep reading from the mandatory list only.
    if (int st = AddIDToList(*m, optional)) return st;
    r->sameInfo |= 0x10000;
  }
  return 0;
}

// A template of the list with all three words equal to `t`.
bool IsInACLList(const DSACL& t, const DSACL* list) {
  for (const DSACL* a = list; a && a->trustee != 0xFFFFFFFFu; ++a)
    if (a->trustee == t.trustee && a->attrID == t.attrID && a->privileges == t.privileges)
      return true;
  return false;
}

// Same method as CompareAndMergeRules: local templates missing from the record are added, then a
// count that differs from the local one shows that the remote side brought more. Templates with
// the same trustee and attribute but other privileges count as different.
int CompareAndMergeACLTemplates(CLASSCOMP* r, SchemaH& local) {
  const unsigned int own = local.templateBaseCount();
  for (unsigned int i = 0; i < own; ++i) {
    DSACL t = local.aclTemplate(i);
    if (IsInACLList(t, r->aclTemplates)) continue;
    if (int st = AddACLToList(&t, 0, &r->aclTemplates)) return st;
    r->sameInfo |= kClassLocalTemplates;
  }
  if (own != unsigned(ACLListLength(r->aclTemplates))) r->sameInfo |= kClassTemplateCount;
  return 0;
}

int NoteClassDiffs(CLASSCOMP* list, const ClassIndex& index) {
  for (CLASSCOMP* r = list; r; r = r->next) {
    if (index.isPseudo(r) || (r->sameInfo & (kClassNew | kClassRebuilt))) continue;
    SchemaH local;
    int st = local.use(true, r->name);
    if (st) return st;
    // Set before the comparison, so a local class that lacks the bit is marked as changed and
    // written with it.
    r->flags |= kClassBit;
    const uint32_t localFlags = local.flags();
    if (r->flags != localFlags) {
      // Flags the local class lacks call for a write; extra local ones are just carried into the
      // record.
      if (r->flags & ~localFlags) r->sameInfo |= kClassFlags;
      r->flags |= localFlags;
    }
    unsigned char oid[kOIDBytes] = {0};
    if ((st = local.getOID(oid, sizeof oid))) return st;
    if (std::memcmp(oid, r->oid, sizeof oid) != 0) r->sameInfo |= kClassOID;
    if ((st = CompareAndMergeRules(r, local))) return st;
    if ((st = SpecialCaseForMandatory(r, local))) return st;
    if ((st = CompareAndMergeACLTemplates(r, local))) return st;
  }
  return 0;
}

// Second half of the mandatory rule, to be run after NoteClassDiffs has filled the optional lists.
// New classes are left as the remote side has them, and records without differences are not
// written, so they need no change.
void DemoteAnyMandatories(CLASSCOMP* list, const ClassIndex& index) {
  for (CLASSCOMP* r = list; r; r = r->next) {
    if (index.isPseudo(r) || !r->sameInfo || (r->sameInfo & kClassNew)) continue;
    unsigned int* mandatory = r->idLists[RULE_MANDATORY];
    // k stays put after a removal because the next ID moves into that place: {5, 6, 7} with 6
    // optional is read as 5, 6, 7 at places 0, 1, 1.
    for (size_t k = 0; mandatory && mandatory[k] != DS_ID_LIST_END;) {
      if (IsInIDList(mandatory[k], r->idLists[RULE_OPTIONAL]))
        RemoveIDFromList(mandatory[k], mandatory);
      else
        ++k;
    }
  }
}

// Every superclass is written already, or is not part of the import.
bool CheckSuperClassList(const CLASSCOMP* r, const std::unordered_set<unsigned int>& created,
                         const ClassIndex& index) {
  for (const unsigned int* s = r->idLists[0]; s && *s != DS_ID_LIST_END; ++s)
    if (!created.count(*s) && index.recordOf(*s)) return false;
  return true;
}

// Walks the table in its own order and sends a heading with the class name for each set bit,
// followed by the detail. With 0x48 set that is two headings, one with the flags and one with the
// identifier.
void ShowChanges(const CLASSCOMP* r) {
  struct Row {
    uint32_t bit;
    bool modifying;
    int message;  // 0: the flags line, -1: the identifier line
  };
  static const Row rows[] = {
      {0x8, true, 0},        {0x40, true, -1},      {0x400000, false, 154},
      {0x100000, false, 153}, {0x800, false, 152},   {0x1000, false, 106},
      {0x2000, false, 108},  {0x20000, false, 102}, {0x4000, true, 104},
      {0x800000, true, 110}, {0x200000, true, 105}, {0x8000, true, 107},
      {0x10000, true, 109},  {0x40000, true, 103}};
  for (const Row& row : rows) {
    if (!(r->sameInfo & row.bit)) continue;
    AccessXmit()(row.modifying ? 101 : 148, "U", r->name);
    if (row.message == 0)
      DisplayFlags(r->flags, schemaFlagDefs);
    else if (row.message == -1)
      DisplayInHex(32, r->oid);
    else
      AccessXmit()(row.message, "");
  }
}

// Writes the records in superclass order without sorting: a sweep writes what is ready and leaves
// the rest for the next. With C under B and C earlier in the list, the first sweep puts off C and
// writes B, and the second writes C. `created` holds the IDs of finished classes, which
// CheckSuperClassList looks up.
int Sweeps(CLASSCOMP* list, const ClassIndex& index, DefinitionBatch* batch,
           std::unordered_set<unsigned int>* created) {
  bool waited = true;
  for (int sweep = 1; waited && !QuitNow; ++sweep) {
    waited = false;
    for (CLASSCOMP* r = list; r && !QuitNow; r = r->next) {
      if (index.isPseudo(r)) continue;
      // Unchanged classes count as written at once, since others may be waiting for them.
      if (!(r->sameInfo & ~kClassHandled) || (r->sameInfo & kClassHandled)) {
        r->sameInfo |= kClassHandled;
        created->insert(r->localID);
        continue;
      }
      if (!CheckSuperClassList(r, *created, index)) {
        // Classes in a circle of superclasses would wait forever, so after kImportWaitSweeps
        // sweeps the wait becomes an error.
        if (sweep <= kImportWaitSweeps) {
          waited = true;
          continue;
        }
        AccessXmit()(40, "U", r->name);
        return kImportSuperclassMissing;
      }
      int st;
      if (r->sameInfo & kClassNew) {
        AccessXmit()(43, "U", r->name);
        if ((st = CreateNewClassDefinition(batch, r))) {
          AccessXmit()(87, "dU", st, r->name);
          return st;
        }
      } else {
        ShowChanges(r);
        if ((st = CreateNewClassDefinition(batch, r))) {
          AccessXmit()(90, "dU", st, r->name);
          return st;
        }
      }
      r->sameInfo |= kClassHandled;
      created->insert(r->localID);
    }
  }
  // Also reached after a cancel, so the classes written up to then are committed and the agent is
  // told of them.
  int st = batch->finish();
  return st ? st : SchemaChanged();
}

// The first of these is kTopNickname. MergeClassDefinitions excuses classes with these nicknames
// from its check on flags 0x8 and 0x30.
bool MayBeAmbiguous(int nickname) {
  return nickname == 143 || nickname == 121 || nickname == 144 || nickname == 186;
}

}  // namespace

int MergeClassDefinitions(int32_t context) {
  CLASSCOMP* list = nullptr;
  int st = BuildRemoteClassList(context, 1, 0, nullptr, &list);
  if (!st) st = AddRemoteACLTemplates(context, list);
  if (!st) {
    st = SetLock();
    DefinitionBatch batch;
    for (CLASSCOMP* r = list; !st && r && !QuitNow; r = r->next) {
      if (IsPseudo(r)) continue;
      SchemaH local;
      st = local.use(true, r->name);
      if (NotFound(st)) {
        st = TempNewClassDefinition(&batch, r);
        // Looked up again to get the ID that the placeholder was given.
        if (!st) st = local.use(true, r->name);
        r->sameInfo |= kClassNew;
      } else if (!st && (local.flags() & kForwardReference)) {
        // A placeholder an earlier run left (it ended before the class was
        // written whole): completed as a new class, as a clean run writes it.
        r->sameInfo |= kClassNew;
      }
      if (!st) {
        r->nickName = local.nickName();
        r->localID = local.id();
      }
    }
    // The placeholders are committed (a cancel keeps those written) before
    // the comparison reads the local schema under the shared lock.
    const int placed = batch.finish();
    if (!st) st = placed;
    // Runs after the placeholder pass, so that a rule may name a class that stands later in the
    // list.
    for (CLASSCOMP* r = list; !st && r; r = r->next) {
      st = ConvertToLocalFormat(r);
      // Flag 0x8 together with 0x10 or 0x20 is refused as a bad reply: 0x18 fails, while 0x8 or
      // 0x30 alone passes.
      if (!st && !MayBeAmbiguous(r->nickName) && !IsPseudo(r) && (r->flags & 0x8) &&
          (r->flags & 0x30)) {
        st = kImportBadReply;
        AccessXmit()(90, "dU", st, r->name);
      }
    }
    if (!st) {
      const ClassIndex index(list);
      std::unordered_set<unsigned int> created;
      // The order matters: conflicts are rebuilt first so that the merge skips them, the merge
      // fills the optional lists, the demotion reads them, and the sweeps write the result.
      st = FixSuperClassConflicts(list, index);
      if (!st) st = NoteClassDiffs(list, index);
      if (!st) DemoteAnyMandatories(list, index);
      if (!st) st = Sweeps(list, index, &batch, &created);
    }
    // What the sweeps wrote before they stopped stays written.
    const int written = batch.finish();
    if (!st) st = written;
    ClrLock();
  }
  FreeClassList(list);
  return st;
}
