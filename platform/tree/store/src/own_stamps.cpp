// The latest stamp that one replica issued in a partition, as a store holds
// it: what a restore compares between the restored set, the live set and the
// ring.
#include <string_view>

#include "db.h"
#include "treestore/backup.h"
#include "treestore/status.h"

namespace treestore {

int LatestStampOf(Store& store, uint32_t partition, uint16_t replica, TimeStamp* out) {
  *out = TimeStamp{};
  if (!store.isOpen()) return kDatabaseClosed;
  // A replica's own records ("Partition Status", its synchronisation
  // vector) never travel: they are no change the ring could hold. The
  // latest as TimeStamp::order() has it: a stamp of a second past 2^31 is
  // negative to SQL, and later than every stamp before that second.
  static const char* const kQueries[] = {
      "SELECT coalesce(max(CASE WHEN cts<0 THEN cts END),max(cts)) FROM entry "
      "WHERE partition=?1 AND (cts & 65535)=?2",
      "SELECT coalesce(max(CASE WHEN mts<0 THEN mts END),max(mts)) FROM entry "
      "WHERE partition=?1 AND (mts & 65535)=?2",
      "SELECT coalesce(max(CASE WHEN v.cts<0 THEN v.cts END),max(v.cts)) FROM value v "
      "JOIN entry e ON e.id=v.entry WHERE e.partition=?1 AND (v.cts & 65535)=?2 AND "
      "(v.flags & ?3)=0",
      "SELECT coalesce(max(CASE WHEN v.mts<0 THEN v.mts END),max(v.mts)) FROM value v "
      "JOIN entry e ON e.id=v.entry WHERE e.partition=?1 AND (v.mts & 65535)=?2 AND "
      "(v.flags & ?3)=0",
  };
  for (const char* sql : kQueries) {
    detail::Stmt s(store.db(), sql);
    s.bindU(1, partition).bindU(2, replica);
    if (std::string_view(sql).find("?3") != std::string_view::npos) s.bindU(3, kValuePerReplica);
    int rc = s.step();
    if (rc < 0) return rc;
    if (rc == 1 && !s.isNull(0)) {
      TimeStamp t = TimeStamp::unpack(s.i64(0));
      if (t.order() > out->order()) *out = t;
    }
  }
  return kOk;
}

}  // namespace treestore
