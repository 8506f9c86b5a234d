// The tag table: a name -> tag map and its reverse, behind one mutex.
#include "core/tags.h"

#include <mutex>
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

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, int> by_name;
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
  std::lock_guard<std::mutex> lock(t.mu);
  std::string key(utf8_name);
  auto it = t.by_name.find(key);
  if (it != t.by_name.end()) return it->second;
  int tag = NumberedName(key);
  if (tag == 0) tag = t.next++;
  t.by_name.emplace(key, tag);
  t.by_tag.emplace(tag, std::move(key));
  return tag;
}

int FindTag(std::string_view utf8_name) {
  Table& t = table();
  std::string key(utf8_name);
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.by_name.find(key);
    if (it != t.by_name.end()) return it->second;
  }
  return NumberedName(key);
}

std::string NameOfTag(int tag) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_tag.find(tag);
  return it == t.by_tag.end() ? std::string() : it->second;
}

std::string NameForTag(int tag) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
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
