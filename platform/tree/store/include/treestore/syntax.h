// Byte layouts of attribute values, by syntax, as the store keeps them.
//
//   distinguished name (1)   4 bytes: entry ID (little endian)
//   typed name (25)          12 bytes: first number, second number, entry ID
//   case-ignore string (3) and the other strings: UTF-16LE units, then a 0 unit
//   object ACL (17)          12 bytes: trustee entry ID, protected attribute ID, privileges
//   integer (8), counter (22), boolean (7): 4 bytes, little endian
//   octet string (9): the bytes as given
//   stream (21): no data in the record; the bytes live in the stream folder
//
// Decoders check sizes and report kValueData for a value too short or not
// terminated; they never read past `size`. Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace treestore {

std::vector<uint8_t> EncodeU32(uint32_t v);
// Words one after another, each as EncodeU32 lays it out.
std::vector<uint8_t> EncodeU32s(std::initializer_list<uint32_t> words);
int DecodeU32(const uint8_t* data, size_t size, uint32_t* v);

// An object ACL value. The protected attribute is a definition's ID or one
// of the reserved IDs that stand for a kind of right.
inline constexpr uint32_t kEntryRightsId = 0xFF000005;  // "[Entry Rights]"
inline constexpr uint32_t kBrowseEntryRight = 0x1;
inline constexpr uint32_t kSupervisorEntryRight = 0x10;
std::vector<uint8_t> EncodeAcl(uint32_t trustee, uint32_t protectedAttr, uint32_t privileges);

std::vector<uint8_t> EncodeTypedName(uint32_t first, uint32_t second, uint32_t entry);
int DecodeTypedName(const uint8_t* data, size_t size, uint32_t* first, uint32_t* second,
                    uint32_t* entry);

std::vector<uint8_t> EncodeString(std::u16string_view s);
int DecodeString(const uint8_t* data, size_t size, std::u16string* s);

// Attributes whose values' IDs are not told by their syntax alone.
inline constexpr int32_t kNicknameBackLink = 12;
inline constexpr int32_t kNicknameIdList = 14;  // a plain list of entry IDs
inline constexpr int32_t kNicknameObituary = 147;
inline constexpr int32_t kNicknameReference = 148;

// Where a value's IDs lie, the one table of their positions (ValueIds, a
// sync's translation and the comparison of copies read it): the entry IDs
// are the 4-byte words at `first`, `first + 4`, ... before `end` (none when
// equal); `attribute`, when not kNoAttributeId, is the offset of a schema
// ID of an attribute (an object ACL's protected attribute).
inline constexpr size_t kNoAttributeId = size_t(-1);
struct IdPositions {
  size_t first = 0, end = 0;
  size_t attribute = kNoAttributeId;
};
// Errors as ValueIds (a value too short for its entry IDs gives the
// positions it would have; the attribute's word is checked by its reader).
int ValueIdPositions(uint32_t syntax, int32_t nickname, const uint8_t* data, size_t size,
                     IdPositions* at);

// The entry IDs a value of an attribute (its syntax and schema nickname, or
// kNoNickname) refers to, in the order they appear: distinguished name,
// typed name, hold, path (the volume), object ACL (the trustee), replica
// pointer and back link (the server); an "Obituary" value by its type (2
// moved and 10 tree moved: the word at byte 16; 6 back link and 12 used by:
// the word at byte 24); an ID list every word. Schema IDs (a class name, an
// ACL's protected attribute) are never listed. kValueData for a value too
// short for its IDs (or an ID list of broken words), kInvalidParameter for
// an unknown syntax.
int ValueIds(uint32_t syntax, int32_t nickname, const uint8_t* data, size_t size,
             std::vector<uint32_t>* ids);

// Whether a value with these flags enters the back-reference index: every
// present value but a "Reference" value, and every "Obituary" and "Back
// Link" value, present or not.
bool IndexesReferences(int32_t nickname, uint32_t flags);

// The entries the back-reference index keeps for a value: its IDs
// (ValueIds) when IndexesReferences, each once, without reserved IDs,
// which name no entry. Errors as ValueIds.
int IndexedTargets(uint32_t syntax, int32_t nickname, uint32_t flags, const uint8_t* data,
                   size_t size, std::vector<uint32_t>* targets);

}  // namespace treestore
