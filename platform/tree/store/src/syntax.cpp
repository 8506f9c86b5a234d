/*
 * Turns integers, names, ACLs and strings into value bytes and back, and finds the entry IDs
 * inside a stored value. ValueIdPositions maps a syntax or nickname to byte offsets, ValueIds
 * reads the IDs there, and IndexedTargets filters them into the targets of the back-reference
 * rows. Decoders check the size before they read and return kValueData for short input.
 */
#include "treestore/syntax.h"

#include <algorithm>

#include "treestore/status.h"
#include "treestore/types.h"
#include "words.h"

namespace treestore {

using detail::GetU32;
using detail::PutU32;

std::vector<uint8_t> EncodeU32(uint32_t v) {
  std::vector<uint8_t> out;
  PutU32(&out, v);
  return out;
}

std::vector<uint8_t> EncodeU32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) PutU32(&out, w);
  return out;
}

std::vector<uint8_t> EncodeAcl(uint32_t trustee, uint32_t protectedAttr, uint32_t privileges) {
  return EncodeU32s({trustee, protectedAttr, privileges});
}

int DecodeU32(const uint8_t* data, size_t size, uint32_t* v) {
  if (!data || size < 4) return kValueData;
  *v = GetU32(data);
  return kOk;
}

std::vector<uint8_t> EncodeTypedName(uint32_t first, uint32_t second, uint32_t entry) {
  std::vector<uint8_t> out;
  PutU32(&out, first);
  PutU32(&out, second);
  PutU32(&out, entry);
  return out;
}

int DecodeTypedName(const uint8_t* data, size_t size, uint32_t* first, uint32_t* second,
                    uint32_t* entry) {
  if (!data || size < 12) return kValueData;
  *first = GetU32(data);
  *second = GetU32(data + 4);
  *entry = GetU32(data + 8);
  return kOk;
}

// Low byte first whatever the host order, with a two-byte terminator: "AB" gives 41 00 42 00 00
// 00.
std::vector<uint8_t> EncodeString(std::u16string_view s) {
  std::vector<uint8_t> out;
  out.reserve((s.size() + 1) * 2);
  for (char16_t c : s) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Succeeds only if a terminator is found, and ignores bytes after it. On failure the output is
// left empty, never half filled.
int DecodeString(const uint8_t* data, size_t size, std::u16string* s) {
  s->clear();
  if (!data || size < 2 || size % 2) return kValueData;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == 0) return kOk;
    s->push_back(c);
  }
  s->clear();
  return kValueData;  // no terminator inside the value
}

int ValueIdPositions(uint32_t syntax, int32_t nickname, const uint8_t* data, size_t size,
                     IdPositions* at) {
  *at = IdPositions();
  if (size && !data) return kInvalidParameter;
  // The nickname is tested before the syntax, because these two attributes have layouts that their
  // syntax does not tell.
  if (nickname == kNicknameIdList) {
    // Only whole words count: 10 bytes give end 8 and kValueData.
    at->end = size - size % 4;
    return size % 4 ? kValueData : kOk;
  }
  if (nickname == kNicknameObituary) {
    if (size < 2) return kValueData;
    // The type in the first two bytes decides where the ID lies; types not listed succeed with the
    // default positions.
    switch (uint32_t(data[0]) | uint32_t(data[1]) << 8) {
      case 2: case 10: at->first = 16; break;
      case 6: case 12: at->first = 24; break;
      default: return kOk;
    }
  } else {
    switch (syntax) {
      case kSynObjectACL:
        at->attribute = 4;
        break;
      case kSynDistName: case kSynReplicaPointer: case kSynBackLink: case kSynHold:
        break;
      case kSynPath: at->first = 4; break;
      case kSynTypedName: at->first = 8; break;
      default:
        return syntax <= kSynInterval ? int(kOk) : int(kInvalidParameter);
    }
  }
  // A single four-byte ID: a typed name has it at 8, so end is 12 and an 11-byte value fails.
  at->end = at->first + 4;
  return size < at->end ? kValueData : kOk;
}

int ValueIds(uint32_t syntax, int32_t nickname, const uint8_t* data, size_t size,
             std::vector<uint32_t>* ids) {
  ids->clear();
  IdPositions at;
  if (int st = ValueIdPositions(syntax, nickname, data, size, &at)) return st;
  for (size_t i = at.first; i < at.end; i += 4) ids->push_back(GetU32(data + i));
  return kOk;
}

// Obituaries and back links count even when the value is not present; other values must be
// present.
bool IndexesReferences(int32_t nickname, uint32_t flags) {
  if (nickname == kNicknameObituary || nickname == kNicknameBackLink) return true;
  return (flags & kValuePresent) && nickname != kNicknameReference;
}

int IndexedTargets(uint32_t syntax, int32_t nickname, uint32_t flags, const uint8_t* data,
                   size_t size, std::vector<uint32_t>* targets) {
  targets->clear();
  if (!IndexesReferences(nickname, flags)) return kOk;
  std::vector<uint32_t> ids;
  if (int st = ValueIds(syntax, nickname, data, size, &ids)) return st;
  // Reserved IDs are dropped and repeats merged, since the reference table allows one row per
  // target and value: 5, 9, 5 gives 5, 9.
  for (uint32_t id : ids)
    if (id < kReservedIdBase && std::find(targets->begin(), targets->end(), id) == targets->end())
      targets->push_back(id);
  return kOk;
}

}  // namespace treestore
