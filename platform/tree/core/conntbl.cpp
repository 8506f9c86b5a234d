// Connection number -> (identity, name) map.
#include "tree/conntbl.h"
#include "tree/codes.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Binding {
  uint64_t identity;
  std::u16string name;
};

struct ConnTable {
  std::mutex lock;
  std::map<int32_t, Binding> bindings;
};

ConnTable& table() {
  // Allocated once and never deleted, so calls made while the process exits still find the table
  // and its lock.
  static ConnTable* t = new ConnTable;
  return *t;
}

}  // namespace

extern "C" int ConnTblGetConnIdentity(int32_t connection, uint64_t* identity, uint16_t* name,
                                      uint32_t nameSize, uint32_t* nameLength) {
  ConnTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.bindings.find(connection);
  if (it == t.bindings.end()) return DS_ERR_NO_SUCH_ENTRY;
  const std::u16string& n = it->second.name;
  // Set before the size check, so a caller told the buffer is too small learns the length. It
  // leaves out the terminator: a 5-unit name needs nameSize 6.
  if (nameLength) *nameLength = static_cast<uint32_t>(n.size());
  if (name && n.size() + 1 > nameSize) return DS_ERR_BUFFER_TOO_SMALL;
  if (name) std::memcpy(name, n.c_str(), (n.size() + 1) * sizeof(uint16_t));
  if (identity) *identity = it->second.identity;
  return DS_OK;
}

extern "C" int ConnTblSetConnIdentity(int32_t connection, uint64_t identity, const uint16_t* name) {
  if (connection < 0) return DS_ERR_BAD_ARGUMENT;
  std::u16string n;
  if (name) {
    size_t len = 0;
    while (len < CONNTBL_NAME_MAX && name[len]) ++len;
    // The longest name accepted is CONNTBL_NAME_MAX - 1 units, which leaves room for the
    // terminator.
    if (len >= CONNTBL_NAME_MAX) return DS_ERR_BAD_ARGUMENT;
    n.assign(reinterpret_cast<const char16_t*>(name), len);
  }
  ConnTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.bindings[connection] = Binding{identity, std::move(n)};
  return DS_OK;
}

extern "C" int ConnTblClearConnIdentity(int32_t connection) {
  ConnTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.bindings.erase(connection) ? DS_OK : DS_ERR_NO_SUCH_ENTRY;
}

namespace {

// Writes `user "<name>" from <address>`; `name` is printable already.
void Describe(int32_t connection, const std::string& name, char* text, size_t size) {
  // The HTTP stack's look-up, found by name in the process: the directory
  // host also runs where no HTTP stack is loaded.
  using AddressLookUp = int (*)(int32_t, char*, size_t);
  // Resolved on the first call only; a null result is kept too, so a stack loaded later is not
  // noticed.
  static const auto lookUp =
      reinterpret_cast<AddressLookUp>(dlsym(RTLD_DEFAULT, "HTG_GetConnAddress"));
  char address[96];
  const bool known =
      lookUp != nullptr && connection >= 0 && lookUp(connection, address, sizeof address) == 0;
  std::snprintf(text, size, "user \"%s\" from %s", name.c_str(),
                known ? address : "an unknown address");
}

// The quote is excluded because it would end the quoted name early in the text.
bool Printable(unsigned unit) { return unit >= 0x20 && unit < 0x7f && unit != '"'; }

}  // namespace

extern "C" void ConnTblDescribeConn(int32_t connection, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  std::string name;
  {
    // The lock ends with this block, so the address look-up in Describe runs without it.
    ConnTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.bindings.find(connection);
    if (it != t.bindings.end()) {
      for (char16_t unit : it->second.name)
        name.push_back(Printable(unit) ? static_cast<char>(unit) : '?');
    }
  }
  Describe(connection, name, text, size);
}

extern "C" void ConnTblDescribeLogin(int32_t connection, const char* name, char* text,
                                     size_t size) {
  if (text == nullptr || size == 0) return;
  std::string shown;
  // A null name shows as empty quotes, and a long one is cut to 256 characters.
  for (const char* c = name; c != nullptr && *c != '\0' && shown.size() < 256; ++c)
    shown.push_back(Printable(static_cast<unsigned char>(*c)) ? *c : '?');
  Describe(connection, shown, text, size);
}
