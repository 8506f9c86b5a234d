/*
 * Sends record store operations as events and turns the outcome into a code, a flag or an element.
 * Each request function makes a fresh event through NewEvent, gives it an element named
 * "parameters" where the operation takes input, and hands it to Publish. Publish reads the outcome
 * from the thread's error state and clears it, so one request's failure does not leak into the
 * next. The handle that OpenStore yields is the event object that the close, find and add requests
 * then need.
 */
#include "datastore/store_requests.h"

#include "core/kelutil.h"
#include "core/module.h"
#include "tulvanemgr/codes.h"

namespace datastore {
namespace {

constexpr int kEventClass = 0x400E4;
constexpr int kElementClass = 0x40010;
constexpr int kElementsOnly = 7;

// The result can be empty, so callers test it before use.
KelDOMElement NewElement(const char* name) {
  KelDOMElement e(KelGetObject(kElementClass, MgrOwnerTag()));
  if (e != nullptr) e.setNodeName(KelString(name));
  return e;
}

// An event of the manager for the record store; empty when none can be made.
KelEvent NewEvent(const char* action) {
  KelEvent ev(KelGetObject(kEventClass, MgrOwnerTag()));
  if (ev == nullptr) return ev;
  ev.setAction(KelString(action));
  // The owner is set again so that the checks before publication and
  // delivery recognise the manager's own request.
  ev.setOwner(MgrOwnerTag());
  return ev;
}

// Publishes; true when the service left no error on the thread. An error is
// cleared so that it cannot be taken for the next request's.
bool Publish(KelEvent& ev) {
  ev.publish();
  // Without a current thread there is no error state to read, and the request counts as accepted.
  KelThread* thread = KelProcess::getCurrThread();
  if (thread == nullptr || thread->errorOK()) return true;
  thread->clearErrors();
  return false;
}

}  // namespace

uint32_t OpenStore(const char* action, const std::string& path, KelDOMElement* handle) {
  *handle = KelDOMElement();
  KelEvent ev = NewEvent(action);
  KelDOMElement params = NewElement("parameters");
  // Both objects are tested before anything is published, so kNoObject means the service never saw
  // the request.
  if (ev == nullptr || params == nullptr) return tvmgr::kNoObject;
  params.setString(Str(path));
  ev.setParameters(params);
  // The flag is not needed here: the caller learns the outcome from the event object, while
  // Publish still clears the error.
  Publish(ev);
  *handle = ev.getEventObject();
  return tvmgr::kOk;
}

uint32_t CloseStore(KelDOMElement& handle) {
  KelEvent ev = NewEvent("Close");
  if (ev == nullptr) return tvmgr::kNoObject;
  ev.setEventObject(handle);
  return Publish(ev) ? tvmgr::kOk : 0xEB4ED054;
}

uint32_t FindRecords(KelDOMElement& handle, const std::string* storeName, KelDOMElement* results) {
  *results = KelDOMElement();
  KelEvent ev = NewEvent("Find");
  KelDOMElement params = NewElement("parameters");
  if (ev == nullptr || params == nullptr) return tvmgr::kNoObject;
  if (storeName != nullptr) {
    // An empty interval makes NewBackupInfo leave that child out, so the pattern carries the store
    // name alone.
    KelDOMElement none;
    KelDOMElement pattern = NewBackupInfo(storeName, none);
    KelDOMElement match = NewElement("match");
    if (pattern == nullptr || match == nullptr) return tvmgr::kNoObject;
    match.appendChild(pattern);
    params.appendChild(match);
  }
  ev.setEventObject(handle);
  ev.setParameters(params);
  // The answer is read from the same element that carried the request, and only after a successful
  // publish; otherwise *results stays empty.
  if (Publish(ev)) *results = params.get(KelString("results"));
  return tvmgr::kOk;
}

uint32_t AddRecord(KelDOMElement& handle, KelDOMElement& record, bool* stored) {
  *stored = false;
  KelEvent ev = NewEvent("Add");
  KelDOMElement params = NewElement("parameters");
  if (ev == nullptr || params == nullptr) return tvmgr::kNoObject;
  params.appendChild(record);
  ev.setEventObject(handle);
  ev.setParameters(params);
  *stored = Publish(ev);
  return tvmgr::kOk;
}

// The event object here is the found record itself, not the store handle that AddRecord uses.
uint32_t UpdateRecord(KelDOMElement& found, KelDOMElement& replacement, bool* stored) {
  *stored = false;
  KelEvent ev = NewEvent("Update");
  KelDOMElement params = NewElement("parameters");
  if (ev == nullptr || params == nullptr) return tvmgr::kNoObject;
  params.appendChild(replacement);
  ev.setEventObject(found);
  ev.setParameters(params);
  *stored = Publish(ev);
  return tvmgr::kOk;
}

KelDOMElement NewBackupInfo(const std::string* storeName, KelDOMElement& interval) {
  KelDOMElement info = NewElement("DATAMGR:backupInfo");
  if (info == nullptr) return info;
  info.setAttribute(KelString("xmlns:DATAMGR"), KelString("dataman.dtd"));
  if (storeName != nullptr) info.set(KelString("DATAMGR:storeName"), Str(*storeName));
  if (interval != nullptr) {
    // A copy is appended because a DOM node has one parent: appending the original would take it
    // out of the caller's tree.
    KelDOMNode copy = interval.cloneNode(1);
    // A failed copy gives an empty element, never a record that silently lacks its interval.
    if (copy == nullptr || info.appendChild(copy) == nullptr) return KelDOMElement();
  }
  return info;
}

KelDOMElement RecordData(KelDOMElement& record) {
  if (record == nullptr) return KelDOMElement();
  KelDOMElement data = record.get(KelString("data"));
  if (data == nullptr) return KelDOMElement();
  KelDOMNode first = data.getFirstChild(kElementsOnly);
  return first == nullptr ? KelDOMElement() : KelDOMElement(first);
}

}  // namespace datastore
