// Writing one definition: flags, syntax, limits and object identifier of an
// attribute, flags and identifier of a class.
#include <cstring>
#include <functional>
#include <vector>

#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "frame.h"
#include "tree/oid.h"

namespace {
using engine_detail::Progress;
using engine_detail::WriteTx;

// Changes one stored attribute or class definition in place. Each public function supplies a small
// test-and-change step, and WriteDefinition does the rest: it opens the write frame, copies the
// value, runs the step on the copy and stores the copy under new timestamps. The step answers 0 to
// have its edit stored, 1 when the value is already as wanted, or an error; the last two leave the
// stored value untouched.
constexpr int kInvalid = -641;
// Twelve 32-bit words. The steps touch word 8 for flags, 9 for syntax, 10 for the lower and 11 for
// the upper limit, so a shorter value would be overrun.
constexpr size_t kAttrValueBytes = 48;
constexpr size_t kClassHeadBytes = 60;
constexpr unsigned kOidTextBytes = 258;

uint32_t Word(const std::vector<uint8_t>& b, size_t i) {
  uint32_t w;
  std::memcpy(&w, b.data() + 4 * i, 4);
  return w;
}
void SetWord(std::vector<uint8_t>& b, size_t i, uint32_t w) { std::memcpy(b.data() + 4 * i, &w, 4); }

// The test and change of one operation on the definition value: 0 changed,
// 1 already present, else the refusal.
using Change = std::function<int(std::vector<uint8_t>& value, unsigned valueFlags, SchemaH& def)>;

int WriteDefinition(unsigned id, bool isClass, const Change& change) {
  WriteTx tx;
  if (int st = tx.begin()) return st;
  NBEntryH entry;
  NBValueH value;
  SchemaH def;
  int st = entry.use(id);
  if (st == 0) st = entry.getAttribute(&value);
  if (st == 0) st = def.use(id);
  if (st) return tx.finish(st);
  const void* data = value.data(static_cast<unsigned long>(-1));
  if (!data) return tx.finish(ACCESS_ERR_VALUE_NO_DATA);
  unsigned long size = value.size();
  // A value too short for what the engine reads of it is damaged.
  if (size < (isClass ? kClassHeadBytes : kAttrValueBytes)) return tx.finish(ACCESS_ERR_DAMAGED);
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + size);
  st = change(bytes, value.flags(), def);
  if (st) return tx.finish(st);
  unsigned long writeSize = size;
  if (isClass) {
    // The size is worked out from the counts in the value. Stored bytes beyond it are dropped on
    // writing, while counts that ask for more than is stored mean damage.
    writeSize = GetClassSize(bytes.data());
    if (writeSize > size) return tx.finish(ACCESS_ERR_DAMAGED);
  }
  TIMESTAMP ts{};
  st = tx.beforeWrite();
  if (st == 0) st = mnlGetSchemaSyncTimeStamps(1, &ts);
  if (st == 0) st = value.setData(writeSize, bytes.data());
  // Value and entry get the same timestamp.
  if (st == 0) st = value.mts(ts);
  if (st == 0) st = entry.mts(ts);
  return tx.finish(st);
}

bool Present(unsigned valueFlags) { return (valueFlags & kValuePresent) != 0; }

// Set: present only when every bit is; clear: present when none is.
int FlagChange(std::vector<uint8_t>& v, bool set, uint32_t bits) {
  uint32_t w = Word(v, 8);
  // With flags 0x2 and bits 0x6, setting is not yet done and gives 0x6, and clearing gives 0.
  // Testing for a single common bit would wrongly skip the set.
  if (set ? (w & bits) == bits : (w & bits) == 0) return 1;
  SetWord(v, 8, set ? w | bits : w & ~bits);
  return 0;
}

}  // namespace

unsigned int GetClassSize(const void* value) {
  uint32_t w[15];
  std::memcpy(w, value, sizeof w);
  // Summed in 64 bits so that damaged counts cannot wrap to a small size. Two templates and three
  // rule IDs give 60 + 24 + 12 = 96. The caller must provide at least the 60 bytes of the head.
  uint64_t n = 60ull + 12ull * w[CDV_TEMPLATE_COUNT];
  for (int r = 0; r < CIA_RULE_COUNT; ++r) n += 4ull * w[CDV_RULE_COUNTS + r];
  // A size beyond 32 bits cannot be a stored value; callers compare it with the real size.
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(n);
}

int ChangeAttrFlags(unsigned int id, ATTRFIELD field, unsigned int value, ATTROP op) {
  return WriteDefinition(id, false, [&](std::vector<uint8_t>& v, unsigned vf, SchemaH&) {
    if (field != kFieldFlags || !Present(vf)) return kInvalid;
    if (op == kAttrSetFlags || op == 6) return FlagChange(v, true, value);
    if (op == kAttrClearFlags || op == 7) return FlagChange(v, false, value);
    return kInvalid;
  });
}

int ChangeAttrSyntax(unsigned int id, ATTRFIELD field, unsigned int value, ATTROP) {
  return WriteDefinition(id, false, [&](std::vector<uint8_t>& v, unsigned vf, SchemaH&) {
    if (field != kFieldSyntax || !Present(vf)) return kInvalid;
    if (value == 0 || value > 29) return kInvalid;
    if (Word(v, 9) == value) return 1;
    SetWord(v, 9, value);
    uint32_t flags = Word(v, 8);
    // Bits are only added here; those the value had under its former syntax stay.
    if (CIA->syntaxTest(value)) flags |= SF_SINGLE_VALUED;
    if (CIA->syntaxCanName(value)) flags |= SF_STRING;
    SetWord(v, 8, flags);
    return 0;
  });
}

int ChangeAttrLimits(ATTRFIELD field, unsigned int value, unsigned int id) {
  return WriteDefinition(id, false, [&](std::vector<uint8_t>& v, unsigned, SchemaH& def) {
    if (field != kFieldUpper && field != kFieldLower) return kInvalid;
    unsigned now = field == kFieldUpper ? def.upper() : def.lower();
    // An equal number is not enough: without SF_SIZED the row still has to write, to turn the flag
    // on.
    if (now == value && (def.flags() & SF_SIZED)) return 1;
    SetWord(v, 8, Word(v, 8) | SF_SIZED);
    SetWord(v, field == kFieldUpper ? 11 : 10, value);
    return 0;
  });
}

int CheckAndUpdateOID(int kind, const char* oid, unsigned int id) {
  if (!oid) return ACCESS_ERR_BAD_ARGUMENT;
  return WriteDefinition(id, kind == 1, [&](std::vector<uint8_t>& v, unsigned, SchemaH& def) {
    // Another kind is opened as an attribute and refused here, before the value is changed.
    if (kind != 0 && kind != 1) return kInvalid;
    unsigned char stored[kOIDBytes] = {0};
    if (int st = def.getOID(stored, kOIDBytes)) return st;
    char text[kOidTextBytes];
    if (int st = DSDecodeASN1oid(stored, text, sizeof text)) return st;
    // The comparison is between dotted texts, so the stored identifier is decoded first and the
    // new one encoded only if they differ.
    if (std::strcmp(text, oid) == 0) return 1;
    uint8_t encoded[DS_OID_SIZE];
    if (int st = DSEncodeASN1oid(oid, encoded)) return st;
    // The identifier sits at the very start of attribute and class values alike.
    std::memcpy(v.data(), encoded, DS_OID_SIZE);
    return 0;
  });
}

int ChangeClassFlags(unsigned int classID, unsigned int value, SCHOP op) {
  int st = WriteDefinition(classID, true, [&](std::vector<uint8_t>& v, unsigned vf, SchemaH&) {
    if (!Present(vf)) return kInvalid;
    if (op == kClassSetFlags) return FlagChange(v, true, value);
    if (op == kClassClearFlags) return FlagChange(v, false, value);
    return kInvalid;
  });
  // A refusal (kInvalid) and the nothing-to-do result 1 are returned without a message.
  if (st != 0 && st != 1 && st != kInvalid && Progress()) AccessXmit()(10, "d", st);
  return st;
}
