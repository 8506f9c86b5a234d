// The interface slots that read and write names and values of protocol
// packets (93 to 97), over the codec of value_codec.h. A call reads or
// writes one field at *cursor and moves the cursor past it only on success.
// They run without a lock hold of the caller (packets are read and built
// between lock sections); only making external references for new names
// needs the caller's exclusive lock.
#include <cstring>

#include "agent_internal.h"
#include "test_settings.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/wire.h"
#include "treestore/status.h"
#include "value_codec.h"

namespace treeagent {

namespace {

// Name fields hold at most a full name: 256 units and the terminator.
constexpr uint32_t kNameUnits = 257;
// Record flag of CIAValueRecord: the data was allocated by the agent.
constexpr uint32_t kRecordAgentData = 0x800;
// Name form of slot 96 that writes untyped names.
constexpr int kUntypedForm = 4;

// External references for new names are agent writes: only under the
// caller's exclusive lock. Without it a missing name is reported as the
// lock not held when the caller asked for them.
uint32_t Flags(int mode) {
  uint32_t f = uint32_t(mode);
  if (!agent().lock.holds(CIA_LOCK_EXCLUSIVE)) f &= ~kCreateNames;
  return f;
}
bool Refused(int mode) {
  return (uint32_t(mode) & kCreateNames) && !agent().lock.holds(CIA_LOCK_EXCLUSIVE);
}

int ReadName(const char** cursor, const char* end, std::u16string* name) {
  uint16_t text[kNameUnits];
  const char* at = *cursor;
  if (int st = WGetString(&at, end, kNameUnits, text)) return st;
  name->assign(reinterpret_cast<const char16_t*>(text));
  *cursor = at;
  return 0;
}

int ReadTemplateName(bool attribute, int mode, const char** cursor, const char* end,
                     unsigned* id) {
  if (!cursor || !*cursor || !end || !id || *cursor > end) return DS_ERR_BAD_ARGUMENT;
  const char* at = *cursor;
  std::u16string name;
  if (int st = ReadName(&at, end, &name)) return st;
  int st = WithOpenStore([&](treestore::Store& s) {
    return attribute ? DefinitionOfWireName(s, false, name, id)
                     : EntryOfWireName(s, name, Flags(mode), id);
  });
  if (st == treestore::kNoSuchEntry && Refused(mode)) st = CIA_ERR_LOCK_NOT_HELD;
  if (st == 0) *cursor = at;
  return st;
}

}  // namespace

// Slot 93: an entry's wire name -> its local entry ID.
int ReadEntryName(int mode, const char** cursor, const char* end, unsigned* id) {
  NoteSlotMode(93, mode);
  return ReadTemplateName(false, mode, cursor, end, id);
}

// Slot 94: an attribute's wire name -> its definition ID.
int ReadAttributeName(int mode, const char** cursor, const char* end, unsigned* id) {
  return ReadTemplateName(true, mode, cursor, end, id);
}

// Slot 95: one value (a data field) -> its stored form for rec->attrID, in
// memory of the agent (flag 0x800; freed with slot 28).
int ReadPacketValue(int mode, const char** cursor, const char* end, int, CIAValueRecord* rec) {
  NoteSlotMode(95, mode);
  if (!cursor || !*cursor || !end || !rec || *cursor > end) return DS_ERR_BAD_ARGUMENT;
  const char* at = *cursor;
  uint32_t length;
  const char* bytes;
  if (int st = WGetData(&at, end, &length, &bytes)) return st;
  std::vector<uint8_t> data;
  int st = WithOpenStore([&](treestore::Store& s) {
    return DecodeValue(s, rec->attrID, reinterpret_cast<const uint8_t*>(bytes), length,
                       Flags(mode), &data);
  });
  if (st == treestore::kNoSuchEntry && Refused(mode)) st = CIA_ERR_LOCK_NOT_HELD;
  if (st) return st;
  void* copy = DMAlloc(data.size());
  if (!copy) return DS_ERR_NO_MEMORY;
  if (!data.empty()) std::memcpy(copy, data.data(), data.size());
  rec->data = copy;
  rec->size = data.size();
  rec->flags |= kRecordAgentData;
  *cursor = at;
  return 0;
}

// Slot 96: an entry's wire name (form 4 untyped, else typed).
int WritePacketName(int form, char** cursor, char* end, unsigned id) {
  if (!cursor || !*cursor || !end || *cursor > end) return DS_ERR_BAD_ARGUMENT;
  std::u16string name;
  int st = WithOpenStore(
      [&](treestore::Store& s) { return WireNameOf(s, id, form != kUntypedForm, &name); });
  if (st) return st;
  return WPutString(cursor, end, reinterpret_cast<const uint16_t*>(name.c_str()));
}

// Slot 97: one stored value of `attr` as a data field.
int WritePacketValue(int mode, char** cursor, char* end, int, unsigned attr, unsigned long size,
                     const void* data) {
  // The stand-in has one wire form of values; the mode is kept for tests.
  NoteSlotMode(97, mode);
  if (!cursor || !*cursor || !end || *cursor > end || (size && !data))
    return DS_ERR_BAD_ARGUMENT;
  std::vector<uint8_t> wire;
  int st = WithOpenStore([&](treestore::Store& s) {
    return EncodeValue(s, attr, static_cast<const uint8_t*>(data), size, &wire);
  });
  if (st) return st;
  return WPutData(cursor, end, uint32_t(wire.size()), wire.data());
}

}  // namespace treeagent
