// The login table and the wide-text helper of the connection manager.
//
// LoginTable keeps login records by connection type: two parameters copied
// with their lengths (which may hold a secret, so they are wiped when the
// record goes) and the type. Nothing in the toolbox uses it; a caller that
// does must not share one table between threads without its own lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tvconn {

struct LoginInfo {
  std::string param1;
  std::string param2;
  std::string type;
};

class LoginTable {
 public:
  LoginTable() : entries_(1, nullptr) {}
  ~LoginTable();
  LoginTable(const LoginTable&) = delete;
  LoginTable& operator=(const LoginTable&) = delete;

  // Adds a record with copies of the two parameters and the type; false
  // when out of memory (the table is as it was).
  bool Add(const void* param1, size_t length1, const void* param2, size_t length2,
           const std::string& type);
  // The first record whose type begins with `type`, ASCII case ignored
  // (compared over the length of `type`); null when there is none.
  LoginInfo* Find(const std::string& type) const;
  // Removes and wipes the record Find would return; false when there is none.
  bool Remove(const std::string& type);
  // The records as a null-terminated array.
  LoginInfo* const* Entries() const { return entries_.data(); }

  // A type this table serves: one that begins with "treelink" or "ldap",
  // ASCII case ignored.
  static bool IsKnownType(const std::string& type);

 private:
  std::vector<LoginInfo*> entries_;  // always ends with a null
};

// Copies a wide text to UCS-2, one 16-bit unit per character (its low 16
// bits), with a terminating 0; `target` needs room for all of it. Returns
// `target`.
unsigned short* wcstouni(unsigned short* target, const wchar_t* source);

}  // namespace tvconn
