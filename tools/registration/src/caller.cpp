#include "tvregistration/caller.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "kel/kel.h"
#include "tree/conntbl.h"

namespace tvreg {
namespace {

// The HTTP stack's look-up, found by name in the process: a tool runs also
// where no HTTP stack is loaded.
using AddressLookUp = int (*)(int32_t connection, char* buffer, size_t size);

std::string ClientAddress(int connection) {
  static const auto lookUp =
      reinterpret_cast<AddressLookUp>(dlsym(RTLD_DEFAULT, "HTG_GetConnAddress"));
  char address[96];
  if (lookUp == nullptr || connection < 0 || lookUp(connection, address, sizeof address) != 0)
    return "an unknown address";
  return address;
}

std::string UserName(int connection) {
  uint16_t name[CONNTBL_NAME_MAX];
  uint32_t length = 0;
  uint64_t identity = 0;
  if (connection < 0 ||
      ConnTblGetConnIdentity(connection, &identity, name, CONNTBL_NAME_MAX, &length) != 0)
    return {};
  std::string text;
  for (uint32_t i = 0; i < length; ++i)
    text.push_back(name[i] >= 0x20 && name[i] < 0x7f && name[i] != '"' ? static_cast<char>(name[i])
                                                                       : '?');
  return text;
}

}  // namespace

std::string CallerText(int connection) {
  return "user \"" + UserName(connection) + "\" from " + ClientAddress(connection);
}

void LogRefusal(const char* what, int connection, int code) {
  const std::string line =
      std::string(what) + " refused (" + std::to_string(code) + ") for " + CallerText(connection);
  KelProcess::logDebugString(line.c_str());
}

}  // namespace tvreg
