// Class rules read from the packed value of a class-definition entry.
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "tree/dsutil.h"

namespace {
// Finds the ID list of one rule inside a class definition, a packed array of 32-bit words.
// ReadClassDef copies the value into a buffer its caller must release with DMFree, ClassDefRule
// checks the counts and locates the list, and the two sch functions search it or append it to a
// list. Words are fetched by memcpy, so the value needs no alignment for that.
uint32_t Word(const void* value, size_t index) {
  uint32_t w;
  std::memcpy(&w, static_cast<const unsigned char*>(value) + index * 4, 4);
  return w;
}

// Copies the entry's class definition value into a buffer of its own.
int ReadClassDef(NBEntryH& classEntry, void** buffer, size_t* size) {
  // Either condition is enough: the entry is refused only when it is outside the schema partition
  // and also of another class.
  if (classEntry.partitionID() != kSchemaPartition &&
      classEntry.classID() != kClassDefinitionClass)
    return ACCESS_ERR_BAD_ARGUMENT;
  NBValueH v;
  if (int st = classEntry.getAttribute(&v)) return st;
  unsigned long n = v.size();
  // At least one byte is requested, so an empty value still gets a real buffer and null means only
  // lack of memory.
  void* b = DMAlloc(n ? n : 1);
  if (!b) return ACCESS_ERR_NO_MEMORY;
  std::memset(b, 0, n ? n : 1);
  if (int st = v.getData(n, nullptr, b)) {
    DMFree(b);
    return st;
  }
  *buffer = b;
  *size = n;
  return 0;
}
}  // namespace

int ClassDefRule(const void* value, size_t size, unsigned int rule, const uint32_t** ids,
                 uint32_t* count) {
  *ids = nullptr;
  *count = 0;
  size_t words = size / 4;
  if (words < CDV_TEMPLATES) return ACCESS_ERR_DAMAGED;
  // 64-bit sums: the counts come from the stored value and may be anything.
  uint64_t at = CDV_TEMPLATES + 3ull * Word(value, CDV_TEMPLATE_COUNT);
  uint64_t start = 0, n = 0, total = at;
  for (unsigned k = 0; k < CIA_RULE_COUNT; ++k) {
    uint32_t c = Word(value, CDV_RULE_COUNTS + k);
    // The lists lie back to back after three words per template. With 2 templates and counts 1 and
    // 4, rule 1 starts at CDV_TEMPLATES + 6 + 1 and has 4 IDs.
    if (k == rule) {
      start = total;
      n = c;
    }
    total += c;
  }
  if (total > words) return ACCESS_ERR_DAMAGED;
  // An unknown rule yields an empty list with success, but only after the counts were checked.
  if (rule >= CIA_RULE_COUNT) return 0;
  *ids = reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(value) + start * 4);
  *count = uint32_t(n);
  return 0;
}

int schIsIDInRule(NBEntryH& classEntry, RULE_TYPE rule, unsigned int id) {
  void* buffer = nullptr;
  size_t size = 0;
  if (int st = ReadClassDef(classEntry, &buffer, &size)) return st;
  const uint32_t* ids;
  uint32_t n;
  int st = ClassDefRule(buffer, size, rule, &ids, &n);
  int found = 0;
  for (uint32_t i = 0; st == 0 && i < n && !found; ++i) found = ids[i] == id;
  // The IDs point into this buffer, so it can go only after the loop.
  DMFree(buffer);
  // Gives 1, 0 or an error status, so nonzero alone does not prove a match.
  return st ? st : found;
}

int schAddRuleIDsToList(NBEntryH& classEntry, RULE_TYPE rule, unsigned int*& list) {
  void* buffer = nullptr;
  size_t size = 0;
  if (int st = ReadClassDef(classEntry, &buffer, &size)) return st;
  const uint32_t* ids;
  uint32_t n;
  int st = ClassDefRule(buffer, size, rule, &ids, &n);
  // Stops at the first failure; IDs already added stay in the list.
  for (uint32_t i = 0; st == 0 && i < n; ++i) st = AddIDToList(ids[i], &list);
  DMFree(buffer);
  return st;
}
