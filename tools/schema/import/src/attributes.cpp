/*
 * Brings the attribute definitions of a remote tree into the local schema. MergeAttrDefinitions
 * drives the work: BuildRemoteAttrList fetches the remote definitions page by page into a linked
 * list, MarkAttrModifications compares each record with the local definition, and the records left
 * with bits in attrsMatch are written in one transaction. The comparison also changes the records,
 * so that at the time of the write they hold the merged definition and not the remote one. It runs
 * under the shared lock, which is released before the write takes the exclusive one.
 */
#include "schemaimport/attributes.h"

#include <cstring>
#include <new>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "pseudo_names.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"

// DisplayFlags walks this table until it meets an entry with both fields zero, so the {0, 0} pair
// has to stay last. The second number is the message that names the flag; the run is broken at
// 0x20, which has message 116 instead of 60.
const FLAGDEFS schemaFlagDefs[33] = {
    {0x1, 55},        {0x2, 56},        {0x4, 57},        {0x8, 58},        {0x10, 59},
    {0x20, 116},      {0x40, 61},       {0x80, 62},       {0x100, 63},      {0x200, 64},
    {0x400, 65},      {0x800, 66},      {0x1000, 67},     {0x2000, 68},     {0x4000, 69},
    {0x8000, 70},     {0x10000, 71},    {0x20000, 72},    {0x40000, 73},    {0x80000, 74},
    {0x100000, 75},   {0x200000, 76},   {0x400000, 77},   {0x800000, 78},   {0x1000000, 79},
    {0x2000000, 80},  {0x4000000, 81},  {0x8000000, 82},  {0x10000000, 83}, {0x20000000, 84},
    {0x40000000, 85}, {0x80000000, 86}, {0, 0}};

const int syntaxNames[28] = {119, 120, 121, 122, 123, 124, 125, 126, 127, 128,
                             129, 130, 131, 132, 133, 134, 135, 136, 137, 138,
                             139, 140, 141, 142, 143, 144, 145, 146};

// Syntax numbers index the table directly, so syntax 9 gives message 128; a number of 28 or more
// falls back on 119, the message of syntax 0.
int SyntaxMessage(uint32_t syntax) {
  return syntax < sizeof syntaxNames / sizeof syntaxNames[0] ? syntaxNames[syntax] : 119;
}

namespace {
using schemaimport_detail::kAnything;
using schemaimport_detail::kNoSuchAttribute;
using schemaimport_detail::kNothing;

ImportMessageTextFn messageText = nullptr;

constexpr uint32_t kSingleValued = 0x40;
constexpr uint32_t kAttrReadBuffer = 4096;
constexpr unsigned int kSpecialVersion = 800;

const unsigned short kObjectClass[] = {'O', 'b', 'j', 'e', 'c', 't', ' ', 'C', 'l', 'a', 's', 's', 0};
const unsigned short kSurname[] = {'S', 'u', 'r', 'n', 'a', 'm', 'e', 0};
const unsigned short kTransitiveVector[] = {'T', 'r', 'a', 'n', 's', 'i', 't', 'i', 'v',
                                            'e', ' ', 'V', 'e', 'c', 't', 'o', 'r', 0};
const unsigned short* const specialAttrForFlags[] = {kObjectClass, kSurname, kTransitiveVector};
const unsigned short kMailMember[] = {'N', 'S', 'C', 'P', ':', 'm', 'g', 'r', 'p', 'R', 'F', 'C',
                                      '8', '2', '2', 'm', 'a', 'i', 'l', 'm', 'e', 'm', 'b', 'e',
                                      'r', 0};
const unsigned short* const specialAttrForSyntax[] = {kMailMember};

// Smallest encoding of one reply entry: name (count and terminator), flags,
// syntax, two limits, object identifier count.
constexpr uint32_t kMinAttrEntry = 4 + 2 + 4 * 4 + 4;

}  // namespace

void SetImportMessageText(ImportMessageTextFn fn) { messageText = fn; }

// Compares without regard to case. The caller passes the array length itself, so n must change
// together with the special name arrays above.
int isInUniArray(const unsigned short* name, const unsigned short* const* names, int n) {
  if (!name || !names) return 0;
  for (int i = 0; i < n; ++i)
    if (SameCIString(name, DSunilen(name), names[i], DSunilen(names[i]))) return 1;
  return 0;
}

void FreeAttrList(ATTRCOMP* list) {
  while (list) {
    ATTRCOMP* next = list->next;
    delete list;
    list = next;
  }
}

namespace {

// A remote name: at most 66 bytes with its terminator, else -635.
int GetRemoteName(const char** cursor, const char* limit, unsigned short* name) {
  uint32_t size = 0;
  if (int st = WGetStringSize(cursor, limit, &size)) return st;
  if (size > kRemoteNameBytes) return kImportBadReply;
  return WGetString(cursor, limit, kRemoteNameBytes / 2, name);
}

bool IsPseudoClassName(const unsigned short* name) {
  return SameRDN(DotDelims, name, kNothing) || SameRDN(DotDelims, name, kAnything);
}

int ParseAttrEntries(const char** cursor, const char* limit, const char* base, uint32_t count,
                     ATTRCOMP** list) {
  // Bounds the count by the bytes left before anything is allocated: an entry needs at least 26
  // bytes, so with 100 bytes left a count above 3 is refused.
  if (count > uint64_t(limit - *cursor) / kMinAttrEntry) return kImportBadReply;
  for (uint32_t i = 0; i < count; ++i) {
    auto* rec = new (std::nothrow) ATTRCOMP{};
    if (!rec) {
      QuitNow = 1;
      return ACCESS_ERR_NO_MEMORY;
    }
    uint32_t wireFlags = 0, oidLength = 0;
    const char* oid = nullptr;
    int st = WGetAlign32(cursor, limit, base);
    if (!st) st = GetRemoteName(cursor, limit, rec->name);
    if (!st) st = WGetAlign32(cursor, limit, base);
    if (!st) st = WGetInt32(cursor, limit, &wireFlags);
    if (!st) st = WGetInt32(cursor, limit, &rec->syntax);
    if (!st) st = WGetInt32(cursor, limit, &rec->lower);
    if (!st) st = WGetInt32(cursor, limit, &rec->upper);
    if (!st) st = WGetData(cursor, limit, &oidLength, &oid);
    // A shorter identifier is accepted: the record starts zeroed, so the rest stays zero and
    // CompareOne can compare the whole array.
    if (!st && oidLength > sizeof rec->oid) st = kImportOIDTooLong;
    if (st) {
      delete rec;
      return st;
    }
    std::memcpy(rec->oid, oid, oidLength);
    rec->flags = WireToLocalAttrFlags(wireFlags);
    // Records are put at the front, so the list runs in reverse reply order. On an error the
    // records already linked stay on it, and BuildRemoteAttrList frees them.
    rec->next = *list;
    *list = rec;
  }
  return 0;
}

}  // namespace

int ParseAttrReplyPage(const char* reply, uint32_t length, uint32_t* handle, ATTRCOMP** list) {
  const char* get = reply;
  const char* limit = reply + length;
  uint32_t type = 0, entries = 0;
  // The handle comes first and is stored before the rest is checked, so that BuildRemoteAttrList
  // can close the iteration even when this page turns out to be bad.
  int st = WGetInt32(&get, limit, handle);
  if (!st) st = WGetInt32(&get, limit, &type);
  if (!st && type != TREE_SCHEMA_NAMES) st = kImportBadReply;
  if (!st) st = WGetInt32(&get, limit, &entries);
  if (!st) st = ParseAttrEntries(&get, limit, reply, entries, list);
  return st;
}

int BuildRemoteAttrList(int32_t context, int allNames, int count, const ATTRCOMP* names,
                        ATTRCOMP** list) {
  *list = nullptr;
  if (count < 0) return ACCESS_ERR_BAD_ARGUMENT;
  // Computed in 64 bits so that a large count cannot wrap; 10 names give 4096 + 660 = 4756 bytes.
  // One buffer serves both the request and the reply, which is why the request is built anew for
  // each page.
  const uint64_t size = kAttrReadBuffer + uint64_t(kRemoteNameBytes) * uint64_t(count);
  if (size > 0x7FFFFFFF) return ACCESS_ERR_BAD_ARGUMENT;
  char* buffer = static_cast<char*>(FAlloc(static_cast<unsigned int>(size)));
  if (!buffer) return ACCESS_ERR_NO_MEMORY;
  const char* end = buffer + size;
  // The value -1 opens a new iteration and, coming back in a reply, marks its end.
  uint32_t handle = static_cast<uint32_t>(-1);
  int st = 0;
  do {
    char* put = buffer;
    st = WPutInt32(&put, end, 0);
    if (!st) st = WPutInt32(&put, end, handle);
    if (!st) st = WPutInt32(&put, end, TREE_SCHEMA_NAMES);
    if (!st) st = WPutBoolean(&put, end, allNames ? 1 : 0);
    if (!st) st = WPutAlign32(&put, end, buffer);
    if (!st) st = WPutInt32(&put, end, static_cast<uint32_t>(count));
    const ATTRCOMP* n = names;
    for (int i = 0; !st && i < count && n; ++i, n = n->next) {
      st = WPutAlign32(&put, end, buffer);
      if (!st) st = WPutString(&put, end, n->name);
    }
    uint32_t replyLength = 0;
    if (!st)
      st = TKCRequest(context, TREE_VERB_READ_ATTRIBUTE_DEFS, uint32_t(put - buffer), buffer,
                      uint32_t(size), &replyLength, buffer);
    if (st) break;
    if (replyLength > size) st = kImportBadReply;
    if (st) break;
    st = ParseAttrReplyPage(buffer, replyLength, &handle, list);
  } while (!st && handle != static_cast<uint32_t>(-1));
  // The handle is the last one received; when it is still -1, no iteration is open and nothing has
  // to be closed.
  if (st && handle != static_cast<uint32_t>(-1))
    TKCCloseIteration(context, handle, TREE_VERB_READ_ATTRIBUTE_DEFS);
  DMFree(buffer);
  if (st) {
    FreeAttrList(*list);
    *list = nullptr;
  }
  return st;
}

namespace {

// Clears single-valued on the local definition at once, in its own
// transaction; the caller holds the shared lock and gets it back.
int ClearLocalSingleValued(const unsigned short* name) {
  // The shared lock is given up before the exclusive one is asked for, so the definition may
  // change in between and is read again below under the new lock.
  ClrLock();
  int st = SetLockExclusive();
  if (!st) {
    SchemaH local;
    st = local.use(false, name);
    unsigned char oid[kOIDBytes] = {0};
    if (!st) st = local.getOID(oid, sizeof oid);
    unsigned int id = 0;
    if (!st)
      st = CreateAttributeDefinition(name, 9, local.flags() & ~kSingleValued, local.syntax(),
                                     local.lower(), local.upper(), oid, local.nickName(), nullptr,
                                     &id);
    if (st) AbortTransaction();
    int end = ClrLock();
    if (!st) st = end;
  }
  // Taken back even after a failure, because CompareOne runs under this lock and
  // MarkAttrModifications releases it at the end.
  int again = SetLock();
  return st ? st : again;
}

// Turns a remote record into the definition to be written and notes in attrsMatch what differs. A
// record left with no bit set is skipped by MergeAttrDefinitions; an error stops the import before
// its main transaction starts.
int CompareOne(unsigned int localVersion, ATTRCOMP* rec) {
  SchemaH local;
  int st = local.use(false, rec->name);
  // The agent answers an unknown name with -603 or, for a name it does not
  // find at all, -601.
  if (st == kNoSuchAttribute || st == DS_ERR_NO_SUCH_ENTRY) {
    rec->attrsMatch |= kAttrNew;
    return 0;
  }
  if (st) return st;
  if (local.syntax() != rec->syntax) {
    // For this attribute the local syntax wins: the record takes it and stays unmarked, so it is
    // not written.
    if (localVersion > kSpecialVersion && isInUniArray(rec->name, specialAttrForSyntax, 1)) {
      rec->syntax = local.syntax();
      return 0;
    }
    AccessXmit()(46, "U", rec->name);
    AccessXmit()(118, "mm", SyntaxMessage(local.syntax()), SyntaxMessage(rec->syntax));
    AccessXmit()(113, "");
    return kImportSyntaxConflict;
  }
  uint32_t localFlags = local.flags();
  if (localFlags != rec->flags) {
    if (localVersion > kSpecialVersion && isInUniArray(rec->name, specialAttrForFlags, 3)) {
      rec->flags = localFlags;
    } else {
      // Bits the local side lacks ask for a write. With local 0x1 and remote 0x3 the record is
      // marked; with local 0x3 and remote 0x1 it is not, though both merge to 0x3.
      if (rec->flags & ~localFlags) rec->attrsMatch |= kAttrFlags;
      if ((localFlags ^ rec->flags) & kSingleValued) {
        // Only the side that has it needs a write.
        if (localFlags & kSingleValued) {
          if ((st = ClearLocalSingleValued(rec->name))) return st;
          // The lock was let go during the rewrite, so the handle and the flags read before it are
          // stale.
          if ((st = local.use(false, rec->name))) return st;
          localFlags = local.flags();
        }
        rec->flags &= ~kSingleValued;
      }
      rec->flags |= localFlags;
    }
  }
  if (local.lower() != rec->lower) {
    // The merged range is the wider of the two: local 1 to 64 and remote 0 to 32 give 0 to 64. A
    // differing limit is marked even when the local one is kept.
    if (local.lower() < rec->lower) rec->lower = local.lower();
    rec->attrsMatch |= kAttrLower;
  }
  if (local.upper() != rec->upper) {
    if (local.upper() > rec->upper) rec->upper = local.upper();
    rec->attrsMatch |= kAttrUpper;
  }
  unsigned char oid[kOIDBytes] = {0};
  if ((st = local.getOID(oid, sizeof oid))) return st;
  if (std::memcmp(oid, rec->oid, sizeof oid) != 0) rec->attrsMatch |= kAttrOID;
  return 0;
}

}  // namespace

int MarkAttrModifications(unsigned int localVersion, ATTRCOMP* list) {
  int st = SetLock();
  for (ATTRCOMP* rec = list; !st && rec; rec = rec->next) st = CompareOne(localVersion, rec);
  ClrLock();
  return st;
}

void DisplayInHex(int n, const unsigned char* bytes) {
  char text[1024] = {0};
  size_t used = 0;
  // Each byte takes two digits and one place is kept for the terminator, so the text holds up to
  // 511 bytes; the rest is left out.
  for (int i = 0; i < n && used + 3 <= sizeof text; ++i) {
    static const char digits[] = "0123456789ABCDEF";
    text[used++] = digits[bytes[i] >> 4];
    text[used++] = digits[bytes[i] & 0xF];
  }
  AccessXmit()(44, "s", text);
}

// Builds one line from message texts: message 95 goes before the first flag and 48 before each
// later one, so flags 0x5 give messages 95, 55, 48, 57.
void DisplayFlags(uint32_t flags, const FLAGDEFS* table) {
  constexpr size_t kUnits = 1024 / 2;
  unsigned short text[kUnits] = {0};
  size_t used = 0;
  bool first = true;
  auto append = [&](int message) {
    const unsigned short* piece = messageText ? messageText(message) : nullptr;
    size_t n = piece ? DSunilen(piece) : 0;
    if (!piece || used + n + 1 > kUnits) return false;
    std::memcpy(text + used, piece, n * 2);
    used += n;
    text[used] = 0;
    return true;
  };
  bool fits = true;
  for (const FLAGDEFS* d = table; fits && (d->flag || d->message); ++d) {
    if (!(flags & d->flag)) continue;
    fits = append(first ? 95 : 48) && append(int(d->message));
    first = false;
  }
  // A piece that has no text or does not fit empties the whole line, so no partial list of flags
  // is shown.
  if (!fits) text[0] = 0;
  AccessXmit()(2, "U", text);
}

int MergeAttrDefinitions(int32_t context) {
  ATTRCOMP* list = nullptr;
  int st = BuildRemoteAttrList(context, 1, 0, nullptr, &list);
  if (!st) st = MarkAttrModifications(GetDSVersion(), list);
  if (!st) {
    st = SetLockExclusive();
    if (!st) {
      st = SchemaH::beginTransaction();
      bool began = !st;
      for (ATTRCOMP* rec = list; !st && rec; rec = rec->next) {
        if (!rec->attrsMatch || IsPseudoClassName(rec->name)) continue;
        const bool isNew = rec->attrsMatch & kAttrNew;
        if (isNew) {
          AccessXmit()(42, "U", rec->name);
        } else {
          AccessXmit()(100, "U", rec->name);
          if (rec->attrsMatch & kAttrFlags) DisplayFlags(rec->flags, schemaFlagDefs);
          if (rec->attrsMatch & kAttrLower) AccessXmit()(45, "d", int(rec->lower));
          if (rec->attrsMatch & kAttrUpper) AccessXmit()(147, "d", int(rec->upper));
          if (rec->attrsMatch & kAttrOID) DisplayInHex(32, rec->oid);
        }
        unsigned int id = 0;
        st = CreateAttributeDefinition(rec->name, 9, rec->flags, rec->syntax, rec->lower,
                                       rec->upper, rec->oid, -1, nullptr, &id);
        if (st) AccessXmit()(isNew ? 88 : 91, "dU", st, rec->name);
      }
      if (st) {
        // Undoes the definitions written in this transaction. What ClearLocalSingleValued changed
        // during the comparison was committed on its own and stays.
        if (began) SchemaH::abortTransaction();
        AbortTransaction();
        ClrLock();
      } else {
        st = SchemaH::endTransaction();
        if (st) AbortTransaction();
        int end = ClrLock();
        if (!st) st = end;
      }
    }
  }
  FreeAttrList(list);
  if (st) AccessXmit()(89, "d", st);
  return st;
}
