// A simulated server's store kept and compared, and one class definition
// changed, for the tools' tests that show a refused operation changed
// nothing and that two trees' schemas differ.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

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
