// Little-endian field encoding with bounds checks.
#include "tree/wire.h"
#include "tree/codes.h"
#include "tree/unitext.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Compares n with the bytes left instead of computing cursor + n, which could run past the address
// range for a huge n. A null limit means no room, even for n = 0.
bool roomFor(const char* cursor, const char* limit, size_t n) {
  return limit && cursor <= limit && static_cast<size_t>(limit - cursor) >= n;
}

// Shifting makes the byte order independent of the host: 0x12345678 is stored as 78 56 34 12.
void store32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

uint32_t load32(const char* at) {
  uint32_t v = 0;
  // The step through unsigned char matters: a signed char of 0x80 or more would be sign-extended
  // and set all higher bits of v.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}

void store16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v);
  at[1] = static_cast<char>(v >> 8);
}

uint16_t load16(const char* at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(at[0]) |
                               (static_cast<unsigned char>(at[1]) << 8));
}

// Bytes needed to reach the next multiple of 4 counted from base, not from address 0: 5 bytes in
// gives 3, 8 bytes in gives 0. cursor must not lie before base.
size_t padding(const char* cursor, const char* base) {
  return (4 - static_cast<size_t>(cursor - base) % 4) % 4;
}

}  // namespace

// As with the other checked calls here, the cursor moves only on success, so a caller can retry
// from the same place.
extern "C" int WPutInt32(char** cursor, const char* limit, uint32_t value) {
  if (!roomFor(*cursor, limit, 4)) return DS_ERR_BUFFER_TOO_SMALL;
  WNPutInt32(cursor, value);
  return DS_OK;
}

extern "C" int WGetInt32(const char** cursor, const char* limit, uint32_t* value) {
  if (!roomFor(*cursor, limit, 4)) return DS_ERR_BAD_REPLY;
  *value = WNGetInt32(cursor);
  return DS_OK;
}

// Makes no bounds check; the caller must already know that 4 bytes are available.
extern "C" void WNPutInt32(char** cursor, uint32_t value) {
  store32(*cursor, value);
  *cursor += 4;
}

extern "C" uint32_t WNGetInt32(const char** cursor) {
  uint32_t v = load32(*cursor);
  *cursor += 4;
  return v;
}

extern "C" int WPutBoolean(char** cursor, const char* limit, int value) {
  if (!roomFor(*cursor, limit, 1)) return DS_ERR_BUFFER_TOO_SMALL;
  *(*cursor)++ = value ? 1 : 0;
  return DS_OK;
}

extern "C" int WGetBoolean(const char** cursor, const char* limit, int* value) {
  if (!roomFor(*cursor, limit, 1)) return DS_ERR_BAD_REPLY;
  *value = *(*cursor)++ != 0;
  return DS_OK;
}

extern "C" int WPutAlign32(char** cursor, const char* limit, const char* base) {
  size_t pad = padding(*cursor, base);
  if (!roomFor(*cursor, limit, pad)) return DS_ERR_BUFFER_TOO_SMALL;
  // Zeroes the gap so that old buffer contents do not go out with the message.
  std::memset(*cursor, 0, pad);
  *cursor += pad;
  return DS_OK;
}

extern "C" int WGetAlign32(const char** cursor, const char* limit, const char* base) {
  size_t pad = padding(*cursor, base);
  if (!roomFor(*cursor, limit, pad)) return DS_ERR_BAD_REPLY;
  *cursor += pad;
  return DS_OK;
}

// Leaves the bounds to the caller; base must be the one the sender aligned against, or the fields
// that follow are misread.
extern "C" void WNGetAlign32(const char** cursor, const char* base) { *cursor += padding(*cursor, base); }

extern "C" int WPutData(char** cursor, const char* limit, uint32_t length, const void* data) {
  // The sum is done in size_t so that a length near UINT32_MAX does not wrap in 32 bits. A null
  // data pointer is accepted only with length 0.
  if (!roomFor(*cursor, limit, size_t(4) + length) || (length && !data)) return DS_ERR_BUFFER_TOO_SMALL;
  WNPutInt32(cursor, length);
  if (length) std::memcpy(*cursor, data, length);
  *cursor += length;
  return DS_OK;
}

// Hands out a pointer into the message rather than a copy, so *data is valid only as long as the
// buffer. A null limit switches both checks off.
extern "C" int WGetData(const char** cursor, const char* limit, uint32_t* length, const char** data) {
  // Works on a copy of the cursor, so a bad length leaves the caller's position and outputs
  // unchanged.
  const char* at = *cursor;
  if (limit && !roomFor(at, limit, 4)) return DS_ERR_BAD_REPLY;
  uint32_t n = WNGetInt32(&at);
  if (limit && !roomFor(at, limit, n)) return DS_ERR_BAD_REPLY;
  *length = n;
  *data = at;
  *cursor = at + n;
  return DS_OK;
}

extern "C" int WPutString(char** cursor, const char* limit, const uint16_t* text) {
  // The length prefix counts bytes and includes the terminator: "ab" goes out as 06 00 00 00, then
  // 61 00 62 00 00 00.
  size_t units = DSunilen(text) + 1;
  if (!roomFor(*cursor, limit, 4 + units * 2)) return DS_ERR_BUFFER_TOO_SMALL;
  WNPutInt32(cursor, static_cast<uint32_t>(units * 2));
  for (size_t i = 0; i < units; ++i) store16(*cursor + 2 * i, text[i]);
  *cursor += units * 2;
  return DS_OK;
}

// Decodes n bytes of UTF-16 with a terminator at `at` into text (capacity in
// units). The text ends at the first 0 unit.
static int decodeUnits(const char* at, uint32_t n, uint32_t capacity, uint16_t* text) {
  if (n < 2 || n % 2) return DS_ERR_BAD_REPLY;
  uint32_t units = n / 2, len = 0;
  while (len < units && load16(at + 2 * len)) ++len;
  if (len == units) return DS_ERR_BAD_REPLY;
  // capacity must cover the terminator too: two units of text need a capacity of 3.
  if (len + 1 > capacity) return DS_ERR_BUFFER_TOO_SMALL;
  for (uint32_t i = 0; i < len; ++i) text[i] = load16(at + 2 * i);
  text[len] = 0;
  return DS_OK;
}

extern "C" int WGetString(const char** cursor, const char* limit, uint32_t capacity, uint16_t* text) {
  const char* at = *cursor;
  uint32_t n;
  const char* bytes;
  // A null limit is replaced by the cursor itself, which leaves no room, so WGetData refuses
  // instead of running unchecked.
  if (int rc = WGetData(&at, limit ? limit : at, &n, &bytes)) return rc;
  // The cursor is advanced only after decoding, so a caller whose text buffer was too small can
  // read the same string again.
  if (int rc = decodeUnits(bytes, n, capacity, text)) return rc;
  *cursor = at;
  return DS_OK;
}

// Takes 8 bytes: seconds at 0, replicaNumber at 4, event at 6. WGetTimeStamp reads the same
// offsets, so change both together.
extern "C" int WPutTimeStamp(char** cursor, const char* limit, const WTimeStamp* stamp) {
  if (!roomFor(*cursor, limit, 8)) return DS_ERR_BUFFER_TOO_SMALL;
  store32(*cursor, stamp->seconds);
  store16(*cursor + 4, stamp->replicaNumber);
  store16(*cursor + 6, stamp->event);
  *cursor += 8;
  return DS_OK;
}

extern "C" int WGetTimeStamp(const char** cursor, const char* limit, WTimeStamp* stamp) {
  if (!roomFor(*cursor, limit, 8)) return DS_ERR_BAD_REPLY;
  stamp->seconds = load32(*cursor);
  stamp->replicaNumber = load16(*cursor + 4);
  stamp->event = load16(*cursor + 6);
  *cursor += 8;
  return DS_OK;
}

// There is no length prefix here; the caller passes the byte length it has already read. capacity
// is in bytes, unlike in WGetString, and is halved to units.
extern "C" int WGetURLAddress(const char** cursor, const char* limit, uint32_t length, uint32_t capacity,
                              uint16_t* text) {
  if (!roomFor(*cursor, limit, length)) return DS_ERR_BAD_REPLY;
  if (int rc = decodeUnits(*cursor, length, capacity / 2, text)) return rc;
  *cursor += length;
  return DS_OK;
}

// Writes the units and terminator without a length, so the caller must send the byte count itself.
extern "C" int WPutURLAddress(char** cursor, const char* limit, const uint16_t* text) {
  size_t units = DSunilen(text) + 1;
  if (!roomFor(*cursor, limit, units * 2)) return DS_ERR_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < units; ++i) store16(*cursor + 2 * i, text[i]);
  *cursor += units * 2;
  return DS_OK;
}

// Only peeks: the cursor stays put so that WGetString can follow. The size runs to the first 0
// unit, so 8 bytes holding "a", 0, "b", 0 give 4.
extern "C" int WGetStringSize(const char** cursor, const char* limit, uint32_t* size) {
  const char* at = *cursor;
  uint32_t n;
  const char* bytes;
  if (int rc = WGetData(&at, limit ? limit : at, &n, &bytes)) return rc;
  if (n < 2 || n % 2) return DS_ERR_BAD_REPLY;
  uint32_t units = n / 2, len = 0;
  while (len < units && load16(bytes + 2 * len)) ++len;
  if (len == units) return DS_ERR_BAD_REPLY;
  *size = (len + 1) * 2;
  return DS_OK;
}

namespace {

// Walks a referral of at most `room` bytes (SIZE_MAX: trusted). Returns its
// size, or 0 when it does not lie within `room` or an address is too long.
size_t referralExtent(const char* r, size_t room, bool checked) {
  if (room < 4) return 0;
  uint32_t count = load32(r);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    size_t start = (at + 3) & ~size_t(3);
    // start is compared first because room - start would wrap if start were larger; the length
    // test below relies on the 8 bytes proven here.
    if (start > room || room - start < 8) return 0;
    uint32_t length = load32(r + start + 4);
    if (checked && length > REFERRAL_ADDRESS_MAX_LENGTH) return 0;
    if (room - start - 8 < length) return 0;
    at = start + 8 + length;
  }
  return at;
}

}  // namespace

// Nothing bounds this walk, so the referral must be well formed: its count and lengths are taken
// as they stand.
extern "C" uint32_t SizeOfReferral(const void* referral) {
  if (!referral) return 0;
  return static_cast<uint32_t>(referralExtent(static_cast<const char*>(referral), SIZE_MAX, false));
}

extern "C" int WPutReferral(char** cursor, const char* limit, const void* referral) {
  if (!referral) return DS_ERR_BUFFER_TOO_SMALL;
  const char* r = static_cast<const char*>(referral);
  // Measured before anything is written. The loop below takes the same steps as referralExtent, so
  // its last copy ends exactly at size.
  size_t size = SizeOfReferral(referral);
  if (!roomFor(*cursor, limit, size)) return DS_ERR_BUFFER_TOO_SMALL;
  char* out = *cursor;
  uint32_t count = load32(r);
  store32(out, count);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    size_t start = (at + 3) & ~size_t(3);
    // Alignment gaps are written as zeros rather than copied, since the source's gap bytes may
    // hold anything.
    std::memset(out + at, 0, start - at);
    uint32_t length = load32(r + start + 4);
    std::memcpy(out + start, r + start, 8 + size_t(length));
    at = start + 8 + length;
  }
  *cursor += size;
  return DS_OK;
}

// *referral points into the message and shares its lifetime. size may be null when the caller does
// not need it.
extern "C" int WGetReferral(const char** cursor, const char* limit, uint32_t* size, const char** referral) {
  // Unlike in WGetData, a null limit is refused here, because the walk depends on counts and
  // lengths from the message.
  if (!limit || *cursor > limit) return DS_ERR_BAD_REPLY;
  size_t room = static_cast<size_t>(limit - *cursor);
  size_t extent = referralExtent(*cursor, room, true);
  if (extent == 0 || extent > UINT32_MAX) return DS_ERR_BAD_REPLY;
  if (size) *size = static_cast<uint32_t>(extent);
  *referral = *cursor;
  *cursor += extent;
  return DS_OK;
}
