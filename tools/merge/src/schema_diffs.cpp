/*
 * Reports how two trees' schemas differ and takes the source's differing attributes into the local
 * schema. MergeSchemaDifferences expects lists from which equal definitions are already removed;
 * BuildSchemaDiffsList moves records of the same name into two parallel lists, so what stays
 * behind exists on one side only. After both groups are published the lists are joined again, and
 * MergeAttributeDiffs writes the source attributes under one lock and a pair of nested
 * transactions. Class differences are only shown, not merged. Records are moved between lists and
 * not copied, and the caller keeps owning them.
 */
#include "schema_diffs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agentaccess/schema.h"
#include "console.h"
#include "output.h"
#include "resources.h"
#include "schema_compare.h"
#include "tree/codepage.h"
#include "tree/codes.h"
#include "tool.h"
#include "tree/unitext.h"

namespace graftkit {

namespace {

constexpr unsigned kDiffsFile = 54;
constexpr unsigned kMsgClassOfSource = 432;
constexpr unsigned kMsgClassOfTarget = 433;
constexpr unsigned kMsgAttributeOfSource = 434;
constexpr unsigned kMsgAttributeOfTarget = 435;
constexpr unsigned kMsgClassDiffers = 436;
constexpr unsigned kMsgAttributeDiffers = 437;
constexpr unsigned kMsgSourceClass = 438;
constexpr unsigned kMsgTargetClass = 439;
constexpr unsigned kMsgSourceAttribute = 440;
constexpr unsigned kMsgTargetAttribute = 441;
constexpr unsigned kMsgSourceRuleEntry = 442;
constexpr unsigned kMsgTargetRuleEntry = 443;
constexpr unsigned kMsgSourceTemplate = 444;
constexpr unsigned kMsgTargetTemplate = 445;
// Super, containment, naming, mandatory, optional.
constexpr unsigned kMsgRuleNames[kRuleLists] = {447, 448, 449, 450, 451};
constexpr unsigned kMsgOtherSyntax = 452;
constexpr unsigned kMsgDefined = 453;
constexpr unsigned kMsgChanged = 455;
constexpr unsigned kMsgMergeFailed = 468;

// The one flag that narrows an attribute, so MergeOne treats it apart from the others.
constexpr uint32_t kStoreSingleValued = 0x40;
constexpr int kNoSuchAttribute = -603;
constexpr int kModifyOrCreate = 9;  // the import's mode: define, or rewrite the one there
// The ASN.1 tag of an object identifier; the byte after it holds the length of the content.
constexpr unsigned char kOidTag = 0x06;

std::string Utf8(const uint16_t* name) {
  // Three bytes a unit is the most a UTF-16 unit takes in UTF-8.
  char text[3 * kSchemaNameUnits] = {0};
  if (name == nullptr || UniToLocal(0, 0, 0, 0, name, sizeof text, text) != 0) return "?";
  return text;
}

// The encoded identifier's bytes in hex: its own length when it is one,
// else the whole field.
std::string Hex(const uint8_t (&identifier)[kIdentifierBytes]) {
  size_t n = kIdentifierBytes;
  // The bytes 06 03 55 04 03 have length 3, so 3 + 2 = 5 bytes are printed as 0603550403. A length
  // byte of 31 would need 33 bytes, more than the field, so all 32 are printed.
  if (identifier[0] == kOidTag && identifier[1] + 2u <= kIdentifierBytes) n = identifier[1] + 2u;
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[identifier[i] >> 4];
    text += digits[identifier[i] & 0xF];
  }
  return text;
}

int ShowSide(publishMsg& channel, const WireSchema& record, bool source) {
  // Held in a local so that the pointer from c_str() stays valid during the call below.
  const std::string identifier = Hex(record.identifier);
  if (record.syntax == kClassSyntax) {
    return FNWSDisplayErrorText(source ? kMsgSourceClass : kMsgTargetClass, channel, "ds",
                                static_cast<int>(record.flags), identifier.c_str());
  }
  // The letters of the format must match the arguments in number, order and type: here four
  // integers and a string.
  return FNWSDisplayErrorText(source ? kMsgSourceAttribute : kMsgTargetAttribute, channel, "dddds",
                              static_cast<int>(record.flags), static_cast<int>(record.syntax),
                              static_cast<int>(record.lower), static_cast<int>(record.upper),
                              identifier.c_str());
}

// What the duplicate removal left of the rule lists and templates: the
// entries only this side has.
int ShowOneSidedEntries(publishMsg& channel, const WireSchema& record, bool source) {
  int st = 0;
  for (int r = 0; st == 0 && r < kRuleLists; ++r) {
    for (int32_t i = 0; st == 0 && i < record.rules[r].count; ++i) {
      // The rule's name goes in as a message number, so it comes from the resources like the text
      // around it.
      st = FNWSDisplayErrorText(source ? kMsgSourceRuleEntry : kMsgTargetRuleEntry, channel, "mU",
                                kMsgRuleNames[r], record.rules[r].names[i]);
    }
  }
  for (int32_t i = 0; st == 0 && i < record.templates.count; ++i) {
    const WireTemplate& entry = record.templates.entries[i];
    st = FNWSDisplayErrorText(source ? kMsgSourceTemplate : kMsgTargetTemplate, channel, "UUd",
                              entry.entryName, entry.attributeName,
                              static_cast<int>(entry.privileges));
  }
  return st;
}

int ShowDiffs(publishMsg& channel, const WireSchema* source, const WireSchema* target,
              unsigned messageID) {
  int st = 0;
  // Both lists advance together, so the records at one position must be partners;
  // BuildSchemaDiffsList appends them that way. The source's spelling of the name heads the pair.
  for (; st == 0 && source != nullptr && target != nullptr && AbortOperation() == 0;
       source = source->next, target = target->next) {
    st = FNWSDisplayErrorText(messageID, channel, "U", source->name);
    if (st == 0) st = ShowSide(channel, *source, true);
    if (st == 0) st = ShowSide(channel, *target, false);
    if (st == 0) st = ShowOneSidedEntries(channel, *source, true);
    if (st == 0) st = ShowOneSidedEntries(channel, *target, false);
  }
  return st;
}

// One definition of the source written into the local schema; the caller
// holds the exclusive lock and the schema transaction.
int MergeOne(publishMsg& channel, const WireSchema& source) {
  // The definition arrives with wire flags, while the comparison and the write below use the local
  // form.
  uint32_t flags = WireToLocalAttrFlags(source.flags);
  uint32_t lower = source.lower;
  uint32_t upper = source.upper;
  SchemaH local;
  int st = local.use(false, source.name);
  // The agent answers an unknown name with -603, or -601 for a name it does
  // not find at all.
  if (st != 0 && st != kNoSuchAttribute && st != DS_ERR_NO_SUCH_ENTRY) return st;
  const bool known = st == 0;
  if (known) {
    // Values of one syntax do not read as another's: the difference stays.
    if (local.syntax() != source.syntax) {
      FNWSDisplayErrorText(kMsgOtherSyntax, channel, "U", source.name);
      // Counts as handled: one attribute that cannot be taken in does not stop the others.
      return 0;
    }
    // Widened only: every value the target holds stays within the definition.
    const uint32_t mine = local.flags();
    // Single-valued survives only if both sides have it. Source 0x41 and target 0x01 give 0x01,
    // since the target may hold several values; 0x41 on both sides stays 0x41.
    const bool single = (flags & mine & kStoreSingleValued) != 0;
    flags = (flags | mine) & ~kStoreSingleValued;
    if (single) flags |= kStoreSingleValued;
    // The wider bound wins at each end: a source of 1 to 64 and a target of 0 to 32 give 0 to 64.
    if (local.lower() < lower) lower = local.lower();
    if (local.upper() > upper) upper = local.upper();
    // Already so: a definition rewritten as it is would still be a change.
    unsigned char identifier[kOIDBytes] = {0};
    if ((st = local.getOID(identifier, sizeof identifier)) != 0) return st;
    // The flags and bounds compared are the widened ones, so a source narrower than the target
    // changes nothing. A different identifier alone is enough for a rewrite, which then stores the
    // source's.
    if (flags == mine && lower == local.lower() && upper == local.upper() &&
        std::memcmp(identifier, source.identifier, sizeof identifier) == 0) {
      return 0;
    }
  }
  FNWSDisplayErrorText(known ? kMsgChanged : kMsgDefined, channel, "U", source.name);
  unsigned int id = 0;
  return CreateAttributeDefinition(source.name, kModifyOrCreate, flags, source.syntax, lower, upper,
                                   source.identifier, -1, nullptr, &id);
}

// Returns the address of the final null link; for an empty list that is the head itself, so
// appending needs no special case.
WireSchema** Tail(WireSchema** list) {
  while (*list != nullptr) list = &(*list)->next;
  return list;
}

}  // namespace

void DumpWireSchema(publishMsg& channel, const WireSchema* record) {
  // Tested before the names are converted, so a run without debugging does not pay for the text.
  if (EnableDebugTool == 0 || record == nullptr) return;
  const std::string name = Utf8(record->name);
  const std::string identifier = Hex(record->identifier);
  if (record->syntax == kClassSyntax) {
    DebugTool(channel, "class \"%s\" flags %#x identifier %s", name.c_str(), record->flags,
              identifier.c_str());
  } else {
    DebugTool(channel, "attribute \"%s\" flags %#x syntax %u bounds %u to %u identifier %s",
              name.c_str(), record->flags, record->syntax, record->lower, record->upper,
              identifier.c_str());
  }
  for (int r = 0; r < kRuleLists; ++r) {
    for (int32_t i = 0; i < record->rules[r].count; ++i) {
      DebugTool(channel, "  rule %d: \"%s\"", r, Utf8(record->rules[r].names[i]).c_str());
    }
  }
  for (int32_t i = 0; i < record->templates.count; ++i) {
    const WireTemplate& entry = record->templates.entries[i];
    DebugTool(channel, "  template \"%s\" on \"%s\" privileges %#x",
              Utf8(entry.entryName).c_str(), Utf8(entry.attributeName).c_str(), entry.privileges);
  }
}

void DumpWireSchemaList(publishMsg& channel, const WireSchema* list) {
  if (EnableDebugTool == 0) return;
  for (; list != nullptr && AbortOperation() == 0; list = list->next) {
    DumpWireSchema(channel, list);
    WaitScreen();
  }
}

void WaitScreen() {}

int BuildSchemaDiffsList(WireSchema** source, WireSchema** target, WireSchema** sourceDiffs,
                         WireSchema** targetDiffs) {
  // Appends behind whatever the result lists already hold and keeps the order of the source list.
  WireSchema** sourceEnd = Tail(sourceDiffs);
  WireSchema** targetEnd = Tail(targetDiffs);
  for (WireSchema** xAt = source; *xAt != nullptr && AbortOperation() == 0;) {
    WireSchema* x = *xAt;
    WireSchema** yAt = target;
    while (*yAt != nullptr && DSuniicmp((*yAt)->name, x->name) != 0) yAt = &(*yAt)->next;
    // Only names are compared here. Equal definitions must have been removed before, or they would
    // be reported as differing.
    if (*yAt == nullptr) {
      xAt = &x->next;
      continue;
    }
    WireSchema* y = *yAt;
    *xAt = x->next;
    *yAt = y->next;
    // Each record still points into its old list; without the reset the rest of that list would
    // hang on to the result as well. Source {A, B, C} and target {C, X, A} end as {B} and {X},
    // with {A, C} in both result lists.
    x->next = nullptr;
    y->next = nullptr;
    *sourceEnd = x;
    sourceEnd = &x->next;
    *targetEnd = y;
    targetEnd = &y->next;
  }
  return 0;
}

int ShowUniqueWireSchemas(publishMsg& channel, const WireSchema* list, unsigned messageID) {
  int st = 0;
  for (; st == 0 && list != nullptr && AbortOperation() == 0; list = list->next) {
    st = FNWSDisplayErrorText(messageID, channel, "U", list->name);
  }
  return st;
}

int ShowClassDiffs(publishMsg& channel, const WireSchema* sourceDiffs,
                   const WireSchema* targetDiffs) {
  return ShowDiffs(channel, sourceDiffs, targetDiffs, kMsgClassDiffers);
}

int ShowAttributeDiffs(publishMsg& channel, const WireSchema* sourceDiffs,
                       const WireSchema* targetDiffs) {
  return ShowDiffs(channel, sourceDiffs, targetDiffs, kMsgAttributeDiffers);
}

int MergeAttributeDiffs(publishMsg& channel, const WireSchema* sourceAttributes) {
  // Nothing to take in: the schema is not touched.
  if (sourceAttributes == nullptr) return 0;
  // The lock is taken first and given back last, so both transactions lie entirely within it.
  int st = LocalBeginExclusiveLock(&channel, GRF_TAG(kDiffsFile));
  if (st == 0) {
    // The two flags say which transactions are still open and must be undone. The schema
    // transaction begins only once the name-base transaction stands.
    bool nameBase = (st = LocalBeginNameBaseTransaction(GRF_TAG(kDiffsFile))) == 0;
    bool schema = nameBase && (st = SchemaH::beginTransaction()) == 0;
    for (const WireSchema* x = sourceAttributes; st == 0 && x != nullptr; x = x->next) {
      // An abort becomes an error here, so the definitions written so far are rolled back and not
      // committed halfway.
      st = AbortOperation() != 0 ? -1 : MergeOne(channel, *x);
    }
    if (st == 0) {
      // Cleared before the end is tried, so a failed end is not followed by an abort of the same
      // transaction. The name-base transaction is still open at that point and gets aborted.
      schema = false;
      st = SchemaH::endTransaction();
    }
    if (st == 0) {
      nameBase = false;
      st = LocalEndNameBaseTransaction(GRF_TAG(kDiffsFile));
    }
    // Nothing of a failed merge stays: a rerun starts from the same schema.
    if (schema) SchemaH::abortTransaction();
    // Undone in the reverse order of beginning, the schema transaction before the name-base
    // transaction.
    if (nameBase) LocalAbortNameBaseTransaction(GRF_TAG(kDiffsFile));
    LocalEndExclusiveLock(GRF_TAG(kDiffsFile));
  }
  // The error is published only after the lock has been released.
  if (st != 0) TellError(channel, st, kMsgMergeFailed, false);
  return st;
}

int MergeSchemaDifferences(publishMsg& channel, WireSchema** sourceClasses,
                           WireSchema** sourceAttributes, WireSchema** targetClasses,
                           WireSchema** targetAttributes) {
  // Index 0 holds the source's records and index 1 the target's, in matching order.
  WireSchema* classes[2] = {nullptr, nullptr};
  WireSchema* attributes[2] = {nullptr, nullptr};
  BuildSchemaDiffsList(sourceClasses, targetClasses, &classes[0], &classes[1]);
  BuildSchemaDiffsList(sourceAttributes, targetAttributes, &attributes[0], &attributes[1]);
  // With the pairs moved out, the four lists hold only definitions that one side lacks.
  int st = ShowUniqueWireSchemas(channel, *sourceClasses, kMsgClassOfSource);
  if (st == 0) st = ShowUniqueWireSchemas(channel, *targetClasses, kMsgClassOfTarget);
  if (st == 0) st = ShowUniqueWireSchemas(channel, *sourceAttributes, kMsgAttributeOfSource);
  if (st == 0) st = ShowUniqueWireSchemas(channel, *targetAttributes, kMsgAttributeOfTarget);
  if (st == 0) st = ShowClassDiffs(channel, classes[0], classes[1]);
  if (st == 0) st = ShowAttributeDiffs(channel, attributes[0], attributes[1]);
  // The pairs go back to the lists they came from: the caller frees them all.
  *Tail(sourceClasses) = classes[0];
  *Tail(targetClasses) = classes[1];
  *Tail(sourceAttributes) = attributes[0];
  *Tail(targetAttributes) = attributes[1];
  // The list again holds the attributes the target lacks, followed by those that differ, so one
  // pass both defines and widens. A failed report or an abort leaves the schema untouched.
  if (st == 0 && AbortOperation() == 0) st = MergeAttributeDiffs(channel, *sourceAttributes);
  return st;
}

}  // namespace graftkit
