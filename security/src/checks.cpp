// The two checks: before publication the method's priority and task decide,
// with the caller's rights for a role task; before delivery an "Internal"
// method is kept away from the SOAP server service.
#include <memory>

#include "guard.h"
#include "kel/subscriber_enum.h"

namespace tvguard {
namespace {

// The directory's state, asked at most once per check.
class DirectoryState {
 public:
  bool online() {
    if (!known_) {
      online_ = isDSOnline();
      known_ = true;
    }
    return online_;
  }

 private:
  bool known_ = false;
  bool online_ = false;
};

void CheckRoleTask(KelEvent& target, const std::string& method, const std::string& task,
                   bool onlineMethod, DirectoryState& ds, KelObject const& maker) {
  int connection = GetConnectionID(target.getParameters());
  uint64_t identity = 0;
  bool hasIdentity = LookUpIdentity(connection, &identity);

  if (hasIdentity && identity == kServerAdminIdentity) {
    // The offline administrator is not in the directory: no role check, and
    // only offline work while the directory is closed.
    if (!onlineMethod && !ds.online()) return;
    LogTerminating("sadmin can only be used for offline events when ds is offline", method);
    return Refuse(target, kServerAdminOnline, maker);
  }
  if (!ds.online()) {
    LogTerminating("DS is unavailable to verify credentials", method);
    return Refuse(target, kRoleTaskWhileOffline, maker);
  }
  if (!hasIdentity) {
    // Nobody is logged in on this connection, so nobody holds the role.
    LogTerminating("RBS failed access", method);
    return Refuse(target, kAccessDenied, maker);
  }
  int32_t error = 0;
  if (isEventAllowed(connection, task, &error)) return;
  if (error == 0) {
    LogTerminating("RBS failed access", method);
    return Refuse(target, kAccessDenied, maker);
  }
  Refuse(target, error, maker);
}

}  // namespace

void CheckPublication(KelEvent& target, KelObject const& maker) {
  std::string method = Utf8(target.getActionName());
  bool remote = !isOwnerLocal(target.getOwner());

  RegistryAnswer priority = MethodPriority(method);
  if (!priority.replied) return Refuse(target, kNoPriority, maker);
  RegistryAnswer task = MethodTask(method);
  if (!task.replied) return Refuse(target, kNoTask, maker);
  CarryTask(target, task);
  // A client may only call what the registry knows.
  if (remote && (!priority.known || !task.known)) return Refuse(target, kNoTask, maker);

  bool onlineMethod = SameIgnoringCase(priority.value, "ONLINE");
  DirectoryState ds;
  if (SameIgnoringCase(task.value, "Public")) {
    if (onlineMethod && !ds.online()) {
      LogTerminating("Can not publish an online event when ds is offline", method);
      return Refuse(target, kOnlineWhileOffline, maker);
    }
    return;
  }
  if (SameIgnoringCase(task.value, "Internal")) {
    if (onlineMethod && !ds.online()) {
      LogTerminating("Can not publish an online event when ds is offline", method);
      return Refuse(target, kOnlineWhileOffline, maker);
    }
    if (!remote) return;
    LogTerminating("publisher is remote for a local only event", method);
    return Refuse(target, kInternalFromRemote, maker);
  }
  CheckRoleTask(target, method, task.value, onlineMethod, ds, maker);
}

void CheckDelivery(KelEvent& target, KelDOMElement checkParameters, KelObject const& maker) {
  DeliveryTask task;
  if (!CarriedTask(target, &task)) {
    RegistryAnswer asked = MethodTask(Utf8(target.getActionName()));
    task = DeliveryTask{asked.replied, asked.known, SameIgnoringCase(asked.value, "Internal")};
  }
  if (!task.replied) return Refuse(target, kNoTask, maker);
  if (!isOwnerLocal(target.getOwner()) && !task.known) return Refuse(target, kNoTask, maker);
  if (!task.internal) return;

  KelDOMElement slot =
      checkParameters == nullptr ? KelDOMElement() : checkParameters.get(kKelSubscriberEnumeratorTag);
  KelSubscriberEnumerator* subscribers =
      slot == nullptr ? nullptr : KelFindSubscriberEnumerator(slot.getInteger());
  // Without the list nobody can tell where the event would go.
  if (subscribers == nullptr) return Refuse(target, kInternalToRemote, maker);
  for (std::unique_ptr<KelSubscriberEntry> entry(subscribers->first()); entry != nullptr;
       entry.reset(subscribers->next())) {
    KelObject* subscriber = entry->subscriber();
    if (subscriber != nullptr && !isOwnerLocal(subscriber->getService())) {
      return Refuse(target, kInternalToRemote, maker);
    }
  }
}

}  // namespace tvguard
