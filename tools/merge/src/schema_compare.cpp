/*
 * Reads the class and attribute definitions of two trees over the directory protocol and finds out
 * whether they differ. BuildList requests one kind of definition portion by portion, and
 * ReadPortion turns each reply into linked WireSchema records that own their names and arrays.
 * CompareSchemas builds four such lists, drops the special names and lets RemoveWireSchemaDups
 * delete each pair that Equal accepts; a list that is not empty afterwards means a difference. The
 * comparison consumes its input: Equal strips matching rule entries and templates even from
 * records that turn out to differ, and the reports on differences build on that.
 */
#include "schema_compare.h"

#include <cstring>

#include "globals.h"
#include "mergestate.h"
#include "output.h"
#include "resources.h"
#include "tree/codes.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kSchemaFile = 22;
constexpr uint32_t kFirstBufferBytes = 8192;
constexpr uint32_t kMaxBufferBytes = 1u << 20;
constexpr uint32_t kTemplateNameUnits = 257;  // at most 514 bytes on the wire
constexpr uint32_t kClassInformation = TREE_CLASS_TEMPLATES;
constexpr uint32_t kAttributeInformation = TREE_SCHEMA_NAMES;
constexpr unsigned kMsgComparing = 51;
constexpr unsigned kMsgSourceSchema = 91;
constexpr unsigned kMsgTargetSchema = 92;
constexpr unsigned kMsgComparingTrees = 446;
constexpr unsigned kMsgSchemasDiffer = 247;

// Extra flag bits to ignore for one named definition, on top of the bits that never count for its
// kind.
constexpr FlagException kClassExceptions[] = {{u"Tree Root", 0x2}};
constexpr FlagException kAttributeExceptions[] = {
    {u"Transitive Vector", 0x440}, {u"Permanent Config Parms", 0x441},
    {u"Timezone", 0x40},           {u"Bindery Restriction Level", 0x40},
    {u"Revision", 0x40},           {u"Surname", 0x1}};
// Names ignored as entries of a containment list. "Tree Root" stands only here and not among the
// dropped names, so its own definition is still compared.
constexpr const char16_t* kContainmentClassExceptions[] = {u"Tree Root", u"[Anything]",
                                                           u"[Nothing]"};
constexpr const char16_t* kDroppedDefinitions[] = {u"[Anything]", u"[Nothing]"};
// Equal by name alone, whatever their contents. CompareSchemas has dropped the first two before it
// compares, so there only "Partition" depends on this table.
constexpr const char16_t* kAlwaysEqualDefinitions[] = {u"[Anything]", u"[Nothing]",
                                                       u"Partition"};
constexpr char16_t kAuxiliaryClassFlag[] = u"Auxiliary Class Flag";

// The text helpers take uint16_t while the literals are char16_t; both are 16-bit units, so only
// the pointer type changes.
const uint16_t* U(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

template <size_t N>
bool NamedIn(const uint16_t* name, const char16_t* const (&names)[N]) {
  for (const char16_t* n : names) {
    if (DSuniicmp(name, U(n)) == 0) return true;
  }
  return false;
}

bool IsClass(const WireSchema& record) { return record.syntax == kClassSyntax; }

// The reply being read: the cursor, its end and the reply's start (the base
// of its alignment).
struct Reply {
  const char* at;
  const char* end;
  const char* base;

  int Int(uint32_t* value) { return WGetInt32(&at, end, value); }
  int Align() { return WGetAlign32(&at, end, base); }
  // A name longer than its field is a malformed reply, not a small buffer.
  int Name(uint32_t units, uint16_t* text) {
    int st = WGetString(&at, end, units, text);
    // BuildList takes "buffer too small" as the cue to read everything again with a larger buffer.
    // Passed on from here, the code would cause pointless retries, since a larger buffer does not
    // shorten a name.
    return st == DS_ERR_BUFFER_TOO_SMALL ? DS_ERR_BAD_REPLY : st;
  }
  // A count the bytes left cannot hold, at `least` bytes an item.
  int Count(int32_t* count, size_t least) {
    uint32_t n = 0;
    if (int st = Int(&n)) return st;
    // With 100 bytes left and at least 8 an item, 12 items pass and 13 are refused. This keeps a
    // false count from causing a huge allocation and makes the cast to a signed count fit.
    if (n > static_cast<size_t>(end - at) / least) return DS_ERR_BAD_REPLY;
    *count = static_cast<int32_t>(n);
    return 0;
  }
  int Identifier(uint8_t* identifier) {
    uint32_t length = 0;
    const char* data = nullptr;
    if (int st = WGetData(&at, end, &length, &data)) return st;
    // A longer identifier is cut to the field; a shorter one leaves the remaining bytes as they
    // were, zero in a fresh record.
    std::memcpy(identifier, data, length < kIdentifierBytes ? length : kIdentifierBytes);
    return 0;
  }
};

int AllocArray(void** array, int32_t count, size_t item) {
  // An empty list owns no array and its pointer stays null, the same state FreeRule and
  // FreeTemplate leave behind when the last entry goes.
  if (count == 0) return 0;
  return LocalAlloc(array, static_cast<size_t>(count) * item, GRF_TAG(kSchemaFile));
}

int ReadName(Reply& reply, uint32_t units, uint16_t** name) {
  uint16_t text[kTemplateNameUnits] = {0};
  int st = reply.Align();
  if (st == 0) st = reply.Name(units, text);
  // The name is read into a local buffer first, so the tracked copy takes only the memory the text
  // needs.
  if (st == 0 && (*name = unidup(text)) == nullptr) st = DS_ERR_NO_MEMORY;
  return st;
}

int ReadClass(Reply& reply, WireSchema* record) {
  record->syntax = kClassSyntax;
  int st = reply.Align();
  if (st == 0) st = reply.Name(kWireNameUnits, record->name);
  if (st == 0) st = reply.Align();
  if (st == 0) st = reply.Int(&record->flags);
  if (st == 0) st = reply.Identifier(record->identifier);
  for (int r = 0; st == 0 && r < kRuleLists; ++r) {
    WireRule& rule = record->rules[r];
    // The count the reply announces; rule.count is how many slots have been filled. Nothing here
    // sets rule.count to 0, so the code relies on the record coming zeroed from LocalAlloc.
    int32_t count = 0;
    // Each name at least its length word.
    if ((st = reply.Align()) != 0 || (st = reply.Count(&count, 4)) != 0) break;
    if ((st = AllocArray(reinterpret_cast<void**>(&rule.names), count, sizeof(uint16_t*)))) break;
    // The increment runs after a failed read too, so the failed slot is counted and FreeWireSchema
    // visits it as well.
    for (; st == 0 && rule.count < count; ++rule.count) {
      st = ReadName(reply, kWireNameUnits, &rule.names[rule.count]);
    }
  }
  WireTemplates& templates = record->templates;
  int32_t count = 0;
  if (st == 0) st = reply.Align();
  if (st == 0) st = reply.Count(&count, 12);  // two names and the privileges
  if (st == 0) {
    st = AllocArray(reinterpret_cast<void**>(&templates.entries), count, sizeof(WireTemplate));
  }
  // As with the rules, a failed entry is still counted. If entryName was read and attributeName
  // was not, the first is therefore freed with the record.
  for (; st == 0 && templates.count < count; ++templates.count) {
    WireTemplate& entry = templates.entries[templates.count];
    st = ReadName(reply, kTemplateNameUnits, &entry.entryName);
    if (st == 0) st = ReadName(reply, kTemplateNameUnits, &entry.attributeName);
    if (st == 0) st = reply.Align();
    if (st == 0) st = reply.Int(&entry.privileges);
  }
  if (st == 0) {
    // Both trees' classes go through the same clean-up while being read, so a repeated entry or an
    // auxiliary class's containment does not show up as a difference later.
    CheckAuxClass(record);
    RemoveDuplicateRules(record);
  }
  return st;
}

int ReadAttribute(Reply& reply, WireSchema* record) {
  int st = reply.Align();
  if (st == 0) st = reply.Name(kWireNameUnits, record->name);
  if (st == 0) st = reply.Align();
  if (st == 0) st = reply.Int(&record->flags);
  if (st == 0) st = reply.Int(&record->syntax);
  if (st == 0) st = reply.Int(&record->lower);
  if (st == 0) st = reply.Int(&record->upper);
  if (st == 0) st = reply.Identifier(record->identifier);
  // A syntax that marks a class here is not an attribute's.
  if (st == 0 && IsClass(*record)) st = DS_ERR_BAD_REPLY;
  return st;
}

// One portion of the definitions: the definitions linked at the head of
// the list, *handle the iteration to send next.
int ReadPortion(const char* buffer, uint32_t length, bool classes, uint32_t* handle,
                WireSchema** list) {
  Reply reply{buffer, buffer + length, buffer};
  uint32_t unused = 0;
  int32_t count = 0;
  int st = reply.Int(handle);
  // The second word of the reply is read only to move the cursor past it.
  if (st == 0) st = reply.Int(&unused);
  if (st == 0) st = reply.Count(&count, 8);  // each at least a name and its flags
  for (int32_t n = 0; st == 0 && n < count; ++n) {
    WireSchema* record = nullptr;
    if ((st = LocalAlloc(reinterpret_cast<void**>(&record), sizeof(WireSchema),
                         GRF_TAG(kSchemaFile))) != 0) {
      break;
    }
    // Linked in before it is read: if the read fails halfway, the partial record is freed with the
    // list and does not leak.
    record->next = *list;
    *list = record;
    st = classes ? ReadClass(reply, record) : ReadAttribute(reply, record);
  }
  // The cursor has to stand at the end of the reply; the result of this check becomes the result
  // of the portion.
  if (st == 0) st = DidNotProcessTheEntirePacket(reply.at, reply.end, buffer);
  return st;
}

int BuildList(int32_t context, bool classes, WireSchema** list) {
  const uint32_t verb = classes ? TREE_VERB_READ_CLASS_DEFS : TREE_VERB_READ_ATTRIBUTE_DEFS;
  *list = nullptr;
  // Sizes run 8192, 16384 and so on; the eighth try uses 1 MiB and is the last. Each try starts
  // the iteration from the beginning.
  for (uint32_t size = kFirstBufferBytes;; size *= 2) {
    char* buffer = nullptr;
    if (int st = LocalAlloc(reinterpret_cast<void**>(&buffer), size, GRF_TAG(kSchemaFile))) {
      return st;
    }
    uint32_t handle = TREE_NO_ITERATION;
    int st = 0;
    do {
      // Three integers take 12 bytes, the single byte makes 13, alignment pads to 16 and the last
      // integer ends at 20, within the 24 reserved.
      char request[24];
      char* at = request;
      WNPutInt32(&at, 0);
      WNPutInt32(&at, handle);
      WNPutInt32(&at, classes ? kClassInformation : kAttributeInformation);
      *at++ = 1;  // every definition
      WPutAlign32(&at, request + sizeof request, request);
      WNPutInt32(&at, 0);
      uint32_t length = 0;
      st = TKCRequest(context, verb, static_cast<uint32_t>(at - request), request, size, &length,
                      buffer);
      // An abort replaces whatever the request returned, so a buffer that was too small does not
      // lead to another round after it.
      if (AbortOperation() != 0) st = -1;
      if (st == 0) st = ReadPortion(buffer, length, classes, &handle, list);
    } while (st == 0 && handle != TREE_NO_ITERATION);
    // The handle is still open only if the loop stopped between portions; after the last portion
    // there is nothing to close.
    if (handle != TREE_NO_ITERATION) TKCCloseIteration(context, handle, verb);
    LocalFree(buffer, GRF_TAG(kSchemaFile));
    if (st == 0) return 0;
    // Definitions from the portions already read must go before a retry, or they would be in the
    // list twice. On a final error the caller gets an empty list.
    FreeWireSchemaList(list);
    if (st != DS_ERR_BUFFER_TOO_SMALL || size >= kMaxBufferBytes) return st;
  }
}

void FreeTemplate(WireTemplates& templates, int index) {
  LocalFree(templates.entries[index].entryName, GRF_TAG(kSchemaFile));
  LocalFree(templates.entries[index].attributeName, GRF_TAG(kSchemaFile));
  // The caller must pass a valid index; unlike FreeRule, no range is checked here. For the last
  // entry the move covers 0 bytes.
  std::memmove(&templates.entries[index], &templates.entries[index + 1],
               static_cast<size_t>(templates.count - index - 1) * sizeof(WireTemplate));
  if (--templates.count == 0) {
    LocalFree(templates.entries, GRF_TAG(kSchemaFile));
    templates.entries = nullptr;
  }
}

// Pairs off the entries of one rule list of both records that are equal,
// case aside, after the containment exceptions went.
void RemoveEqualRules(WireSchema* x, WireSchema* y, int rule) {
  for (WireSchema* record : {x, y}) {
    // Runs backwards because FreeRule closes the gap: a removal only shifts entries that have been
    // looked at already.
    for (int i = record->rules[rule].count - 1; i >= 0; --i) {
      if (CheckSchemaWithExceptions(record, rule, i)) FreeRule(record, rule, i);
    }
  }
  // The index stays where it is after a removal, since the next entry has moved into its place.
  // With {CN, OU} against {OU, L}, CN finds no partner, OU goes from both, and {CN} and {L}
  // remain.
  for (int i = 0; i < x->rules[rule].count && AbortOperation() == 0;) {
    int j = 0;
    while (j < y->rules[rule].count &&
           DSuniicmp(x->rules[rule].names[i], y->rules[rule].names[j]) != 0) {
      ++j;
    }
    if (j == y->rules[rule].count) {
      ++i;
      continue;
    }
    FreeRule(x, rule, i);
    FreeRule(y, rule, j);
  }
}

bool SameTemplate(const WireTemplate& a, const WireTemplate& b) {
  return DSuniicmp(a.entryName, b.entryName) == 0 &&
         DSuniicmp(a.attributeName, b.attributeName) == 0 && a.privileges == b.privileges;
}

void RemoveEqualTemplates(WireTemplates& x, WireTemplates& y) {
  // Repeated templates are not merged while reading, so each entry uses up one partner: two equal
  // ones against a single one leave one over.
  for (int i = 0; i < x.count && AbortOperation() == 0;) {
    int j = 0;
    while (j < y.count && !SameTemplate(x.entries[i], y.entries[j])) ++j;
    if (j == y.count) {
      ++i;
      continue;
    }
    FreeTemplate(x, i);
    FreeTemplate(y, j);
  }
}

// Equal once the rule entries and templates both have went: what is left of
// them differs.
bool Equal(WireSchema* x, WireSchema* y) {
  if (NamedIn(x->name, kAlwaysEqualDefinitions)) return true;
  // The stripping comes before the flags and the other fields are tested, so records that differ
  // there are also reduced to their one-sided entries.
  for (int rule = 0; rule < kRuleLists; ++rule) RemoveEqualRules(x, y, rule);
  RemoveEqualTemplates(x->templates, y->templates);
  const bool isClass = IsClass(*y);
  const bool flags =
      CheckFlagsWithExceptions(x->name, x->flags, y->flags,
                               isClass ? kClassBitsNeverCounted : kAttributeBitsNeverCounted,
                               isClass ? ClassExceptions() : AttributeExceptions()) != 0;
  if (!flags || std::memcmp(x->identifier, y->identifier, kIdentifierBytes) != 0 ||
      x->syntax != y->syntax || x->lower != y->lower || x->upper != y->upper) {
    return false;
  }
  // Whatever survived the stripping has no partner on the other side, so a single entry is enough
  // to make the records differ.
  for (int rule = 0; rule < kRuleLists; ++rule) {
    if (x->rules[rule].count != 0 || y->rules[rule].count != 0) return false;
  }
  return x->templates.count == 0 && y->templates.count == 0;
}

}  // namespace

std::span<const FlagException> ClassExceptions() { return kClassExceptions; }
std::span<const FlagException> AttributeExceptions() { return kAttributeExceptions; }

uint16_t* unidup(const uint16_t* name) {
  void* copy = nullptr;
  if (LocalAlloc(&copy, DSunisize(name), GRF_TAG(kSchemaFile)) != 0) return nullptr;
  return DSunicpy(static_cast<uint16_t*>(copy), name);
}

// Frees one record and what it owns but does not follow next, so the record has to be unlinked
// first. Empty lists pass null pointers to LocalFree.
void FreeWireSchema(WireSchema* record) {
  if (record == nullptr) return;
  for (WireRule& rule : record->rules) {
    for (int32_t i = 0; i < rule.count; ++i) LocalFree(rule.names[i], GRF_TAG(kSchemaFile));
    LocalFree(rule.names, GRF_TAG(kSchemaFile));
  }
  for (int32_t i = 0; i < record->templates.count; ++i) {
    LocalFree(record->templates.entries[i].entryName, GRF_TAG(kSchemaFile));
    LocalFree(record->templates.entries[i].attributeName, GRF_TAG(kSchemaFile));
  }
  LocalFree(record->templates.entries, GRF_TAG(kSchemaFile));
  LocalFree(record, GRF_TAG(kSchemaFile));
}

void FreeWireSchemaList(WireSchema** list) {
  while (*list != nullptr) {
    WireSchema* next = (*list)->next;
    FreeWireSchema(*list);
    *list = next;
  }
}

int BuildClassList(int32_t context, WireSchema** list) { return BuildList(context, true, list); }

int BuildAttributeList(int32_t context, WireSchema** list) {
  return BuildList(context, false, list);
}

void RemoveSpeicalSchema(WireSchema** list) {
  // The cursor is the address of the link to the current record, so removing the head works like
  // removing any other. After a removal it stays put and already leads to the follower.
  for (WireSchema** at = list; *at != nullptr;) {
    WireSchema* record = *at;
    if (!NamedIn(record->name, kDroppedDefinitions)) {
      at = &record->next;
      continue;
    }
    *at = record->next;
    FreeWireSchema(record);
  }
}

int RemoveWireSchemaDups(WireSchema** source, WireSchema** target) {
  for (WireSchema** xAt = source; *xAt != nullptr && AbortOperation() == 0;) {
    WireSchema* x = *xAt;
    WireSchema** yAt = target;
    while (*yAt != nullptr && DSuniicmp((*yAt)->name, x->name) != 0) yAt = &(*yAt)->next;
    // Without a partner, or with one that differs, both records stay in their lists, the differing
    // pair already stripped by Equal. An abort ends the loop early and can leave equal pairs
    // behind.
    if (*yAt == nullptr || !Equal(x, *yAt)) {
      xAt = &x->next;
      continue;
    }
    WireSchema* y = *yAt;
    *yAt = y->next;
    *xAt = x->next;
    FreeWireSchema(x);
    FreeWireSchema(y);
  }
  return 0;
}

void CheckAuxClass(WireSchema* record) {
  const WireRule& optional = record->rules[kOptionalRule];
  for (int32_t i = 0; i < optional.count; ++i) {
    if (DSuniicmp(optional.names[i], U(kAuxiliaryClassFlag)) != 0) continue;
    // An auxiliary class is held by nothing of its own.
    while (record->rules[kContainmentRule].count > 0) FreeRule(record, kContainmentRule, 0);
    return;
  }
}

void RemoveDuplicateRules(WireSchema* record) {
  for (WireRule& rule : record->rules) {
    // FreeRule wants the list's index, which is recovered from the reference's position in the
    // array.
    const int r = static_cast<int>(&rule - record->rules);
    for (int32_t i = 0; i < rule.count && AbortOperation() == 0; ++i) {
      // The first spelling wins: {CN, cn, OU} becomes {CN, OU}. The inner index advances only when
      // nothing was removed, because the next entry slides into the gap.
      for (int32_t j = i + 1; j < rule.count;) {
        if (DSuniicmp(rule.names[i], rule.names[j]) == 0) {
          FreeRule(record, r, j);
        } else {
          ++j;
        }
      }
    }
  }
}

void FreeRule(WireSchema* record, int rule, int index) {
  WireRule& list = record->rules[rule];
  if (index < 0 || index >= list.count) return;
  LocalFree(list.names[index], GRF_TAG(kSchemaFile));
  // Removing entry 1 of 4 moves two pointers down by one place.
  std::memmove(&list.names[index], &list.names[index + 1],
               static_cast<size_t>(list.count - index - 1) * sizeof(uint16_t*));
  if (--list.count == 0) {
    LocalFree(list.names, GRF_TAG(kSchemaFile));
    list.names = nullptr;
  }
}

int CheckSchemaWithExceptions(const WireSchema* record, int rule, int index) {
  // Entries of the other four rule lists have no exceptions, and an index out of range counts as
  // none.
  if (rule != kContainmentRule || index < 0 || index >= record->rules[rule].count) return 0;
  return NamedIn(record->rules[rule].names[index], kContainmentClassExceptions) ? 1 : 0;
}

int CheckFlagsWithExceptions(const uint16_t* name, uint32_t a, uint32_t b, uint32_t neverCounted,
                             std::span<const FlagException> exceptions) {
  // For classes the mask is 0x11C, so 0x11D and 0x1 both reduce to 0x1 and count as equal.
  if (a == b || (a & ~neverCounted) == (b & ~neverCounted)) return 1;
  for (const FlagException& row : exceptions) {
    if (SameNameString(DS_NAME_KIND_SCHEMA, name, DS_NAME_KIND_SCHEMA, U(row.name)) == 0) {
      continue;
    }
    // The first row with this name decides. For "Revision", 0x40 against 0 is equal; for "Surname"
    // the same pair differs, as its row adds only 0x1.
    const uint32_t ignored = neverCounted | row.ignored;
    return (a & ~ignored) == (b & ~ignored) ? 1 : 0;
  }
  return 0;
}

int CompareSchemas(publishMsg* channel, int* differ, int, int32_t targetContext) {
  *differ = 0;
  WireSchema* sourceClasses = nullptr;
  WireSchema* sourceAttributes = nullptr;
  WireSchema* targetClasses = nullptr;
  WireSchema* targetAttributes = nullptr;
  bool ended = false;
  FNWSDisplayErrorText(kMsgComparing, *channel, nullptr);
  FNWSDisplayErrorText(kMsgSourceSchema, *channel, nullptr);
  int st = BuildClassList(SourceTreeContext, &sourceClasses);
  if (st == 0) st = BuildAttributeList(SourceTreeContext, &sourceAttributes);
  if (st == 0) {
    FNWSDisplayErrorText(kMsgTargetSchema, *channel, nullptr);
    st = BuildClassList(targetContext, &targetClasses);
  }
  if (st == 0) st = BuildAttributeList(targetContext, &targetAttributes);
  // When a read failed nothing is compared and *differ stays 0, so the returned status has to be
  // looked at first.
  if (st == 0) {
    FNWSDisplayErrorText(kMsgComparingTrees, *channel, nullptr);
    for (WireSchema** list : {&sourceClasses, &sourceAttributes, &targetClasses,
                              &targetAttributes}) {
      RemoveSpeicalSchema(list);
    }
    // An abort can stop these calls with equal definitions still in the lists, which is why the
    // message below is held back after one.
    RemoveWireSchemaDups(&sourceClasses, &targetClasses);
    RemoveWireSchemaDups(&sourceAttributes, &targetAttributes);
    *differ = sourceClasses != nullptr || sourceAttributes != nullptr ||
                      targetClasses != nullptr || targetAttributes != nullptr
                  ? 1
                  : 0;
    // The differences are not listed: the message names the remedy.
    if (*differ != 0 && AbortOperation() == 0) {
      FNWSDisplayErrorText(kMsgSchemasDiffer, *channel, nullptr);
      PublishFinal(*channel, -1);
      ended = true;
    }
  }
  // Runs on every path; lists that were not read are still null and cost nothing.
  for (WireSchema** list : {&sourceClasses, &sourceAttributes, &targetClasses,
                            &targetAttributes}) {
    FreeWireSchemaList(list);
  }
  // Nothing follows the end.
  ++MergeThrottleStep;
  if (!ended) UpdateThrottleCount(*channel, MergeThrottleStep, kMergeSteps);
  return st;
}

}  // namespace graftkit
