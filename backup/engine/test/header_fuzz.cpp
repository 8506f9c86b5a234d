// Fuzzes what the reader does with bytes of an untrusted set header: the
// attribute parser of a tag and the base64 decoder of an embedded file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base64.h"
#include "tag_attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> attributes;
  vault::ParseTagAttributes("<backup " + text, &attributes);

  std::vector<uint8_t> out(size / 4 * 3 + 8);
  vault::Base64Decoder decoder;
  size_t half = size / 2;
  size_t n = decoder.feed(text.data(), half, out.data());
  n += decoder.feed(text.data() + half, size - half, out.data() + n);
  if (n > out.size()) __builtin_trap();
  return 0;
}
