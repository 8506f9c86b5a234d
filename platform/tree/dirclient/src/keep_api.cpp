// A simulated server's store kept and compared, and one class definition
// changed, for the tools' tests that show a refused operation changed
// nothing and that two trees' schemas differ.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "treestore/compare.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace {

using dirclient::DirServer;
using dirclient::FindServer;
using treestore::Store;

// Beside the data directory, never in it: the directory's own sets and
// files stay as the server left them.
std::string KeptFolder(const DirServer& server) { return server.dataPath() + ".kept"; }

int KeptCode(int st) {
  return st == treestore::kDatabaseNotFound ? int(DS_ERR_NO_SUCH_ENTRY) : st;
}

// The class a name gives, or no such entry.
int ClassNamed(treestore::Schema& schema, const std::u16string& name, uint32_t* id) {
  const int st = schema.findByName(true, name, id);
  return st == treestore::kNoSuchEntry || st == treestore::kIllegalName ? int(DS_ERR_NO_SUCH_ENTRY)
                                                                         : st;
}

}  // namespace

extern "C" int TreeServerKeepStore(int32_t server) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  // As a write: the local directory's writers wait until the copy is whole.
  return s->withStore(true, [&](Store& store) {
    return treestore::KeepStoreCopy(store, KeptFolder(*s));
  });
}

extern "C" int TreeServerCompareKept(int32_t server, char* text, uint32_t size, uint32_t* count) {
  if (!text || size == 0 || !count) return DS_ERR_BAD_ARGUMENT;
  text[0] = 0;
  *count = 0;
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  std::string differences;
  const int st = s->withStore(true, [&](Store& store) {
    return KeptCode(treestore::CompareStoreWithKept(store, KeptFolder(*s), &differences));
  });
  if (st) return st;
  size_t used = 0;
  bool full = false;  // the lines after the first that does not fit are only counted
  for (size_t at = 0; at < differences.size();) {
    size_t end = differences.find('\n', at);
    end = end == std::string::npos ? differences.size() : end + 1;
    ++*count;
    full = full || used + (end - at) >= size;
    if (!full) {
      std::memcpy(text + used, differences.data() + at, end - at);
      used += end - at;
      text[used] = 0;
    }
    at = end;
  }
  return DS_OK;
}

extern "C" int TreeServerSetContainment(int32_t server, const char* cls, const char* container,
                                        int on) {
  std::u16string name, holder;
  if (!cls || !container || treestore::Utf8ToUtf16(cls, &name) ||
      treestore::Utf8ToUtf16(container, &holder) || name.empty() || holder.empty())
    return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->withStore(true, [&](Store& store) -> int {
    treestore::Schema schema(store);
    treestore::ClassDef def;
    uint32_t holderId = 0;
    int st = ClassNamed(schema, name, &def.id);
    if (st || (st = ClassNamed(schema, holder, &holderId)) ||
        (st = schema.readClass(def.id, &def)))
      return st;
    std::vector<uint32_t>& rule = def.rules[treestore::kRuleContainment];
    const auto at = std::find(rule.begin(), rule.end(), holderId);
    if ((at != rule.end()) == (on != 0)) return DS_OK;
    if (on) rule.push_back(holderId);
    else rule.erase(at);
    return treestore::Atomically(store, [&]() -> int {
      if (int rc = schema.updateClass(def)) return rc;
      // A change of now on the definition and its entry: the schema's
      // synchronisation sends what is newer than the partner has seen.
      treestore::Entries entries(store);
      treestore::EntryRecord e;
      treestore::ValueRecord v;
      if (int rc = entries.get(def.id, &e)) return rc;
      if (int rc = store.newTimeStamp(e.partition, &e.mts)) return rc;
      if (int rc = entries.update(e)) return rc;
      if (int rc = treestore::Values(store).firstOf(def.id, treestore::kAttrDefinition, &v))
        return rc;
      return treestore::Values(store).setMts(v.id, e.mts);
    });
  });
}

namespace {

// A class definition as text that holds the same on every server of a
// tree: its flags, each rule's members by name in the stored order, and its
// templates (trustee by full name, attribute by name, privileges).
int DescribeClass(Store& store, const treestore::ClassDef& def, std::string* out) {
  treestore::Entries entries(store);
  auto named = [&](uint32_t id, bool full) {
    treestore::EntryRecord e;
    std::u16string name;
    std::string utf8;
    int st = id >= treestore::kReservedIdBase ? int(treestore::kNoSuchEntry)
             : full                           ? entries.distinguishedName(id, &name)
                                              : entries.get(id, &e);
    if (st == treestore::kOk && !full) name = e.rdn;
    if (st != treestore::kOk || treestore::Utf16ToUtf8(name, &utf8) != treestore::kOk)
      return "#" + std::to_string(id);
    return utf8;
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", def.flags);
  std::string text = std::string("flags 0x") + hex;
  static const char* const kRules[] = {"super", "containment", "naming", "mandatory", "optional"};
  for (int r = 0; r < treestore::kRuleCount; ++r) {
    text += std::string("; ") + kRules[r];
    for (uint32_t id : def.rules[size_t(r)]) text += " " + named(id, false);
  }
  text += "; templates";
  for (const treestore::AclTemplate& t : def.templates)
    text += " " + named(t.trustee, true) + "/" + named(t.attr, false) + "/" +
            std::to_string(t.privileges);
  *out = std::move(text);
  return DS_OK;
}

}  // namespace

extern "C" int TreeServerDescribeSchema(int32_t server, const char* cls, char* text,
                                        uint32_t size) {
  if (!text || size == 0) return DS_ERR_BAD_ARGUMENT;
  text[0] = 0;
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  std::u16string only;
  if (cls && (treestore::Utf8ToUtf16(cls, &only) || only.empty())) return DS_ERR_BAD_ARGUMENT;
  std::string out;
  const int st = s->withStore(false, [&](Store& store) -> int {
    treestore::Schema schema(store);
    std::vector<uint32_t> ids;
    if (cls) {
      uint32_t id = 0;
      if (int rc = ClassNamed(schema, only, &id)) return rc;
      ids.push_back(id);
    } else if (int rc = schema.list(true, &ids)) {
      return rc;
    }
    // Every class by name, so that the digest does not depend on IDs.
    std::vector<std::pair<std::string, std::string>> described;
    for (uint32_t id : ids) {
      treestore::ClassDef def;
      if (int rc = schema.readClass(id, &def)) return rc;
      std::string name, line;
      if (int rc = treestore::Utf16ToUtf8(def.name, &name)) return rc;
      if (int rc = DescribeClass(store, def, &line)) return rc;
      described.emplace_back(std::move(name), std::move(line));
    }
    if (cls) {
      out = described.front().second;
      return DS_OK;
    }
    std::sort(described.begin(), described.end());
    uint64_t digest = 14695981039346656037ull;  // FNV-1a over "name: text\n" lines
    for (const auto& [name, line] : described)
      for (char c : name + ": " + line + "\n") digest = (digest ^ uint8_t(c)) * 1099511628211ull;
    char head[64];
    std::snprintf(head, sizeof head, "%zu classes, digest %016llX", described.size(),
                  static_cast<unsigned long long>(digest));
    out = head;
    return DS_OK;
  });
  if (st) return st;
  if (out.size() >= size) return DS_ERR_BUFFER_TOO_SMALL;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return DS_OK;
}
