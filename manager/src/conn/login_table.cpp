/*
 * Keeps login records as owned raw pointers in a vector whose last element is a null, so the same
 * storage can be handed out as a null-terminated array. New records go just before that null, and
 * lookup and removal walk from the front, taking the first type that begins with the given text. A
 * pointer from Find dies with its record, when that is removed or the table is destroyed.
 */
#include "login_table.h"

#include <memory>
#include <new>
#include <string>

#include "param_text.h"

namespace tvconn {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` begins with `prefix`, ASCII case ignored.
bool BeginsWith(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

void Destroy(LoginInfo* info) {
  Wipe(info->param1);
  Wipe(info->param2);
  delete info;
}

}  // namespace

LoginTable::~LoginTable() {
  for (LoginInfo* info : entries_) {
    if (info != nullptr) Destroy(info);
  }
}

bool LoginTable::Add(const void* param1, size_t length1, const void* param2, size_t length2,
                     const std::string& type) {
  try {
    auto info = std::make_unique<LoginInfo>();
    if (length1 != 0) info->param1.assign(static_cast<const char*>(param1), length1);
    if (length2 != 0) info->param2.assign(static_cast<const char*>(param2), length2);
    info->type = type;
    // Inserting at end() - 1 keeps the null last: {a, null} becomes {a, b, null}. The insert may
    // throw, so the unique_ptr gives up ownership only after it has succeeded.
    entries_.insert(entries_.end() - 1, info.get());
    info.release();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

LoginInfo* LoginTable::Find(const std::string& type) const {
  for (LoginInfo* info : entries_) {
    if (info != nullptr && BeginsWith(info->type, type)) return info;
  }
  return nullptr;
}

bool LoginTable::Remove(const std::string& type) {
  for (auto it = entries_.begin(); *it != nullptr; ++it) {
    if (BeginsWith((*it)->type, type)) {
      Destroy(*it);
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool LoginTable::IsKnownType(const std::string& type) {
  return BeginsWith(type, "treelink") || BeginsWith(type, "ldap");
}

unsigned short* wcstouni(unsigned short* target, const wchar_t* source) {
  unsigned short* out = target;
  for (; *source != 0; ++source, ++out) *out = static_cast<unsigned short>(*source & 0xFFFF);
  *out = 0;
  return target;
}

}  // namespace tvconn
