// Feeds arbitrary bytes to the catalogue parser and to the formatter (as a
// format text, and as every message of a catalogue the parser accepted).
// Neither may crash or read out of bounds, whatever the data says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue.h"
#include "kelintl/kelintl.h"

namespace {

void formatWithFixedArguments(const std::string& format, bool xml) {
  static const char text[] = "t\xC3\xA9xt";
  static const KIUnit ucs2[] = {0x4E2D, 'a', 0};
  static const int32_t d = -7;
  static const int64_t l = INT64_MIN;
  static const double f = 1e300;
  static const char types[] = {'s', 'd', 'U', 'l', 'f', 'x'};
  static const void* const args[] = {text, &d, ucs2, &l, &f, nullptr};
  std::vector<KIUnit> out(64);
  uint64_t units = out.size();
  KIvpFormatString("de-", xml, &units, out.data(), format.c_str(), 6, types, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* body = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  // The first byte picks the target, so that the formatter is reached
  // without the fuzzer first having to find a valid catalogue.
  if (data[0] & 1) {
    formatWithFixedArguments(std::string(body, length).c_str(), (data[0] & 2) != 0);
    return 0;
  }
  KICatalogue catalogue;
  if (kelintl::parseCatalogue(body, length, catalogue) != KI_SUCCESS) return 0;
  for (const auto& [id, message] : catalogue.messages) formatWithFixedArguments(message, id & 1);
  return 0;
}
