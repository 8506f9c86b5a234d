// Entries planted in a simulated server's store for the tools' tests: a
// child with the name and creation stamp a test chooses, and the creation
// stamp of an entry, which such a child may copy.
#include <memory>
#include <string>

#include "dirclient/servers.h"
#include "registry.h"
#include "sample_schema.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/names.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace {

using dirclient::DirServer;
using dirclient::FindServer;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::Schema;
using treestore::Store;
using treestore::TimeStamp;

// A store's code for a name the caller gave: one it lacks or cannot read
// is no such entry.
int NameCode(int st) {
  return st == treestore::kNoSuchEntry || st == treestore::kIllegalName ? DS_ERR_NO_SUCH_ENTRY
                                                                         : st;
}

// One typed component ("OU=Twin"), no separator outside an escape.
bool TypedRdn(const std::u16string& rdn) {
  const size_t eq = rdn.find(u'=');
  if (eq == 0 || eq == std::u16string::npos || eq + 1 == rdn.size()) return false;
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (rdn[i] == u'\\') {
      ++i;
    } else if (rdn[i] == u'.') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int TreeServerPlantEntry(int32_t server, const char* parent, const char* rdn,
                                    const char* className, const uint32_t* cts) {
  std::u16string parentName, name, cls;
  if (!parent || !rdn || !className || treestore::Utf8ToUtf16(parent, &parentName) ||
      treestore::Utf8ToUtf16(rdn, &name) || treestore::Utf8ToUtf16(className, &cls) ||
      !TypedRdn(name) || cls.empty() || (cts && (cts[0] == 0 || cts[1] > 0xFFFF || cts[2] > 0xFFFF)))
    return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->withStore(true, [&](Store& store) -> int {
    Entries entries(store);
    EntryRecord above, e;
    int st = entries.resolve(parentName, &above.id);
    if (st || (st = entries.get(above.id, &above))) return NameCode(st);
    if ((st = Schema(store).findByName(true, cls, &e.classId))) return NameCode(st);
    e.rdn = name;
    e.flags = treestore::kEntryPresent;
    // A change of now whatever its creation stamp, so synchronisation
    // carries it to the partition's other replicas.
    if ((st = store.newTimeStamp(above.partition, &e.mts))) return st;
    e.cts = cts ? TimeStamp{cts[0], uint16_t(cts[1]), uint16_t(cts[2])} : e.mts;
    return treestore::Atomically(store, [&]() -> int {
      if (int rc = entries.insertChild(above.id, &e))
        return rc == treestore::kEntryExists ? int(TREE_ERR_ENTRY_EXISTS) : rc;
      return treestore::CompleteEntry(store, e.id);
    });
  });
}

extern "C" int TreeServerEntryStamp(int32_t server, const char* name, uint32_t* cts) {
  std::u16string full;
  if (!name || !cts || treestore::Utf8ToUtf16(name, &full)) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->withStore(false, [&](Store& store) -> int {
    Entries entries(store);
    EntryRecord e;
    int st = entries.resolve(full, &e.id);
    if (st || (st = entries.get(e.id, &e))) return NameCode(st);
    cts[0] = e.cts.seconds;
    cts[1] = e.cts.replica;
    cts[2] = e.cts.event;
    return DS_OK;
  });
}

extern "C" int TreeServerPlantGraftSchema(int32_t server) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->withStore(true, [](Store& store) { return PlantGraftSchema(store); });
}

extern "C" int TreeServerPlantSecuritySchema(int32_t server) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->withStore(true, [](Store& store) { return PlantSecuritySchema(store); });
}
