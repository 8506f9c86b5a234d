#include "treestore/syntax.h"

#include "treestore/status.h"
#include "treestore/types.h"

namespace treestore {

static void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

static uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> EncodeU32(uint32_t v) {
  std::vector<uint8_t> out;
  PutU32(&out, v);
  return out;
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

int ExtractEntryId(uint32_t syntax, const uint8_t* data, size_t size, uint32_t* id) {
  switch (syntax) {
    case kSynDistName:
      return DecodeU32(data, size, id);
    case kSynTypedName: {
      uint32_t a, b;
      return DecodeTypedName(data, size, &a, &b, id);
    }
    default:
      return 1;
  }
}

}  // namespace treestore
