// Byte layouts of attribute values, by syntax, as the store keeps them.
//
//   distinguished name (1)   4 bytes: entry ID (little endian)
//   typed name (25)          12 bytes: first number, second number, entry ID
//   case-ignore string (3) and the other strings: UTF-16LE units, then a 0 unit
//   integer (8), counter (22), boolean (7): 4 bytes, little endian
//   octet string (9): the bytes as given
//   stream (21): no data in the record; the bytes live in the stream folder
//
// Decoders check sizes and report kValueData for a value too short or not
// terminated; they never read past `size`. Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace treestore {

std::vector<uint8_t> EncodeU32(uint32_t v);
int DecodeU32(const uint8_t* data, size_t size, uint32_t* v);

std::vector<uint8_t> EncodeTypedName(uint32_t first, uint32_t second, uint32_t entry);
int DecodeTypedName(const uint8_t* data, size_t size, uint32_t* first, uint32_t* second,
                    uint32_t* entry);

std::vector<uint8_t> EncodeString(std::u16string_view s);
int DecodeString(const uint8_t* data, size_t size, std::u16string* s);

// The entry ID that a value of this syntax names: 0 with *id set, 1 when the
// syntax names no entry, kValueData when the value is too short.
int ExtractEntryId(uint32_t syntax, const uint8_t* data, size_t size, uint32_t* id);

}  // namespace treestore
