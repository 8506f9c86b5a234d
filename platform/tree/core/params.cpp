// Configuration values: a file layer and a code layer behind one lock.
#include "tree/params.h"
#include "tree/paramstore.h"
#include "tree/codes.h"

#include "clock_setting.h"
#include "free_space_setting.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Keeps named string values in two layers, where a value set by code hides one of the same name
// read from a file. Lookups try the code layer first and fall back to the file layer, both under
// the one lock. Loading, setting and resetting change a layer under that lock, release it, and
// then run the clock and free-space appliers.
struct ParamStore {
  std::mutex lock;
  std::map<std::string, std::string> fromFile;
  std::map<std::string, std::string> fromCode;
};

ParamStore& store() {
  static ParamStore s;
  return s;
}

std::string trim(const std::string& s) {
  // Carriage return counts as blank, so files with CRLF line ends parse alike. For " a b " first
  // is 1 and last is 3, giving the three characters "a b".
  const char* blanks = " \t\r\n";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool validName(const char* name) {
  return name && *name && !std::strpbrk(name, "=\r\n");
}

}  // namespace

// Returns -1 for an unknown name and -2 when the value does not fit; an empty stored value is
// still found and returns 0.
extern "C" int GetParam(const char* name, char* value, size_t size) {
  if (!name) return -1;
  std::optional<std::string> found;
  {
    ParamStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    auto code = s.fromCode.find(name);
    if (code != s.fromCode.end()) {
      found = code->second;
    } else {
      auto file = s.fromFile.find(name);
      if (file != s.fromFile.end()) found = file->second;
    }
  }
  if (!found) return -1;
  if (!value || size == 0) return -2;
  // The terminator needs room too: a 4-character value takes a size of at least 5. Nothing is cut
  // short; the caller gets an empty string instead.
  if (found->size() + 1 > size) {
    value[0] = '\0';
    return -2;
  }
  std::memcpy(value, found->c_str(), found->size() + 1);
  return 0;
}

extern "C" int TreeParamLoadFile(const char* path, int* errorLine) {
  if (errorLine) *errorLine = 0;
  if (!path) return DS_ERR_BAD_ARGUMENT;
  std::ifstream in(path);
  if (!in) return DS_ERR_NO_SUCH_ENTRY;
  // Lines are parsed into a local map, so a malformed line or read error leaves the previous file
  // layer in force.
  std::map<std::string, std::string> values;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    size_t eq = text.find('=');
    std::string key = eq == std::string::npos ? std::string() : trim(text.substr(0, eq));
    if (key.empty()) {
      if (errorLine) *errorLine = number;
      return DS_ERR_INVALID;
    }
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". A repeated key
    // keeps its last value.
    values[key] = trim(text.substr(eq + 1));
  }
  if (in.bad()) return DS_ERR_NO_SUCH_ENTRY;
  {
    ParamStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    s.fromFile.swap(values);
  }
  // Called with the lock released, because std::mutex is not recursive and a GetParam from here
  // would deadlock under it.
  treeclock::ApplyVirtualClockSetting();
  treefreespace::ApplyFreeSpaceSetting();
  return DS_OK;
}

extern "C" int TreeParamSet(const char* name, const char* value) {
  if (!validName(name)) return DS_ERR_BAD_ARGUMENT;
  {
    ParamStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    // Null removes the override and uncovers the file's value, while an empty string is stored and
    // hides it.
    if (value)
      s.fromCode[name] = value;
    else
      s.fromCode.erase(name);
  }
  treeclock::ApplyVirtualClockSetting();
  treefreespace::ApplyFreeSpaceSetting();
  return DS_OK;
}

extern "C" void TreeParamFileKeys(void (*visit)(const char* key, void* context),
                                  void* context) {
  if (!visit) return;
  // Keys are copied so that the visitor runs without the lock and may call back into these
  // functions.
  std::vector<std::string> keys;
  {
    ParamStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& entry : s.fromFile) keys.push_back(entry.first);
  }
  for (const std::string& key : keys) visit(key.c_str(), context);
}

extern "C" void TreeParamReset(void) {
  {
    ParamStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    s.fromFile.clear();
    s.fromCode.clear();
  }
  treeclock::ApplyVirtualClockSetting();
  treefreespace::ApplyFreeSpaceSetting();
}
