// The tag table: a name -> tag map and its reverse. Lookups, by far the most
// calls, share the lock; only a new name takes it alone.
#include "core/tags.h"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/class_ids.h"
#include "kel/process.h"
#include "kelobj/library.h"

namespace kel {
namespace {

// New tags start far above the class IDs (0x4011F at most) and the action
// numbers of the library (0x40xxx).
constexpr int kFirstNameTag = 0x01000000;

// Finds a name given as a string_view without copying it into a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Table {
  std::shared_mutex mu;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> by_name;
  std::unordered_map<int, std::string> by_tag;
  int next = kFirstNameTag;

  Table() {
    for (const ClassName& c : kClassNames) {
      by_name.emplace(c.name, c.id);
      by_tag.emplace(c.id, c.name);
    }
  }
};

// "_<decimal>" names a numeric tag that has no name of its own.
int NumberedName(const std::string& name) {
  if (name.size() < 2 || name.size() > 11 || name[0] != '_') return 0;
  long v = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + (name[i] - '0');
  }
  return (v > 0 && v < kFirstNameTag) ? static_cast<int>(v) : 0;
}

Table& table() {
  static Table* t = new Table;  // never destroyed: tags outlive static teardown
  return *t;
}

}  // namespace

int TagOf(std::string_view utf8_name) {
  Table& t = table();
  {
    std::shared_lock<std::shared_mutex> lock(t.mu);
    auto it = t.by_name.find(utf8_name);
    if (it != t.by_name.end()) return it->second;
  }
  std::lock_guard<std::shared_mutex> lock(t.mu);
  std::string key(utf8_name);
  auto it = t.by_name.find(key);  // another thread may have made it meanwhile
  if (it != t.by_name.end()) return it->second;
  int tag = NumberedName(key);
  if (tag == 0) tag = t.next++;
  t.by_name.emplace(key, tag);
  t.by_tag.emplace(tag, std::move(key));
  return tag;
}

int FindTag(std::string_view utf8_name) {
  Table& t = table();
  {
    std::shared_lock<std::shared_mutex> lock(t.mu);
    auto it = t.by_name.find(utf8_name);
    if (it != t.by_name.end()) return it->second;
  }
  return NumberedName(std::string(utf8_name));
}

std::string NameOfTag(int tag) {
  Table& t = table();
  std::shared_lock<std::shared_mutex> lock(t.mu);
  auto it = t.by_tag.find(tag);
  return it == t.by_tag.end() ? std::string() : it->second;
}

std::string NameForTag(int tag) {
  Table& t = table();
  {
    std::shared_lock<std::shared_mutex> lock(t.mu);
    auto it = t.by_tag.find(tag);
    if (it != t.by_tag.end()) return it->second;
  }
  std::lock_guard<std::shared_mutex> lock(t.mu);
  auto it = t.by_tag.find(tag);
  if (it != t.by_tag.end()) return it->second;
  std::string name = "_" + std::to_string(tag);
  t.by_tag.emplace(tag, name);
  t.by_name.emplace(name, tag);
  return name;
}

}  // namespace kel

int KelNameToTag(char const* name) { return name == nullptr ? 0 : kel::TagOf(name); }

int KelFindTag(char const* name) { return name == nullptr ? 0 : kel::FindTag(name); }
