// Planting faults in a simulated server's store, for the repair tools' tests.
#include <mutex>
#include <optional>

#include "dirclient/servers.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "treestore/damage.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/schema.h"
#include "treestore/status.h"

namespace dirclient {

// Plants one fault on the entry called name. What other means depends on the kind: an entry, an
// attribute, or nothing. The range check comes first because kind is cast to the Fault enum below.
int DirServer::damage(uint32_t kind, const std::u16string& name, const std::u16string& other) {
  if (kind < 1 || kind > treestore::kFaultCount) return DS_ERR_BAD_ARGUMENT;
  // The local server's writes go under the agent lock, as its requests' do.
  treeagent::LocalWriteHold write(bound_);
  if (write.status()) return write.status();
  std::lock_guard<std::mutex> lock(mu_);
  // Declared after both locks, so it is destroyed before either is released.
  std::optional<treeagent::LocalStoreUse> use;
  int st = DS_OK;
  treestore::Store* store = heldStore(&use, &st);
  // No store and no error code means the database is closed.
  if (!store) return st ? st : DS_ERR_DATABASE_CLOSED;
  treestore::Entries entries(*store);
  uint32_t target = 0, otherId = 0;
  treestore::FaultOther otherKind = treestore::FaultOtherArgument(treestore::Fault(kind));
  if (!other.empty() && otherKind == treestore::FaultOther::kNone) return DS_ERR_BAD_ARGUMENT;
  // At most one of the two lookups of other runs; with an empty other, otherId stays 0. The false
  // asks for an attribute rather than a class.
  if ((st = entries.resolve(name, &target)) ||
      (!other.empty() && otherKind == treestore::FaultOther::kEntry &&
       (st = entries.resolve(other, &otherId))) ||
      (!other.empty() && otherKind == treestore::FaultOther::kAttribute &&
       (st = treestore::Schema(*store).findByName(false, other, &otherId))))
    return st == treestore::kIllegalName ? DS_ERR_NO_SUCH_ENTRY : st;
  st = treestore::DamageBuilder(*store).plant(treestore::Fault(kind), target, otherId);
  // A partition, attribute or value that the fault needs but the store lacks is reported like a
  // missing entry; other codes pass unchanged.
  if (st == treestore::kNoSuchPartition || st == treestore::kNoSuchAttribute ||
      st == treestore::kNoSuchValue)
    return DS_ERR_NO_SUCH_ENTRY;
  return st;
}

}  // namespace dirclient

// Takes UTF-8 names. A null other leaves second empty, which damage() reads as no second name.
extern "C" int TreeServerDamage(int32_t server, uint32_t kind, const char* name,
                                const char* other) {
  std::u16string target, second;
  if (!name || !*name || treestore::Utf8ToUtf16(name, &target) ||
      (other && treestore::Utf8ToUtf16(other, &second)))
    return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<dirclient::DirServer> s = dirclient::FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->damage(kind, target, second);
}
