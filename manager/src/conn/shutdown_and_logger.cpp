// "kastrin.tulvane.preparetoshutdown" (closes the data store before the
// module stops) and the two "loggermgr" methods, which keep one module handle
// for an outside logging component. The handle is only stored and handed
// back, never used.
#include <atomic>
#include <cstdint>

#include "../core/methods.h"
#include "../datastore/datastore.h"
#include "conn_codes.h"
#include "guarded.h"
#include "kel/process.h"
#include "kelobj/library.h"

namespace tvconn {
namespace {

std::atomic<int64_t> statusLogModHandle{0};

uint32_t PrepareToShutdown(MgrRequest& req) {
  KelProcess::logDebugString("DataManager is shutting down.");
  for (KelDOMElement name = req.params.get(KelString("ModuleName")); name != nullptr;
       name = name.getNext()) {
    KelString text = name.getString();
    if (text == nullptr) continue;
    if (text.equals(KelString("DataManager")) || text.equals(KelString("*"))) {
      DataMgrClean();
      break;
    }
  }
  return kOk;
}

uint32_t SetStatusLogModHandle(MgrRequest& req) {
  KelDOMElement value = req.params.get(KelString("statusLogModHandle"));
  if (value == nullptr) return kBadParameter;
  statusLogModHandle.store(static_cast<int64_t>(value.getLong()));
  return kOk;
}

uint32_t GetStatusLogModHandle(MgrRequest& req) {
  int64_t handle = statusLogModHandle.load();
  if (handle != 0) req.params.set(KelString("statusLogModHandle"), static_cast<long>(handle));
  return kOk;
}

}  // namespace
}  // namespace tvconn

uint32_t SD_preparetoshutdown(MgrRequest& req) {
  return tvconn::Guarded<tvconn::PrepareToShutdown>(req);
}
uint32_t LM_setStatusLogModHandle(MgrRequest& req) {
  return tvconn::Guarded<tvconn::SetStatusLogModHandle>(req);
}
uint32_t LM_getStatusLogModHandle(MgrRequest& req) {
  return tvconn::Guarded<tvconn::GetStatusLogModHandle>(req);
}
