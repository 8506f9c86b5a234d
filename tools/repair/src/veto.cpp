// The veto of the server's change events while a repair walks the replicas:
// one handler, registered for a fixed list of event types for the duration
// of the outermost bracket, refuses each such change and counts it.
#include <dlfcn.h>

#include "kel/kel.h"
#include "tool.h"
#include "tree/agent.h"

namespace mendkit {

namespace {

struct VetoRow {
  uint32_t type;
  uint32_t priority;
  int32_t result;
};

int32_t DebugEventHandler(uint32_t type, uint64_t, void*, uint32_t);

// The server's event types that change partitions and objects.
constexpr uint32_t kTypes[] = {59,  65,  82,  103, 104, 105, 106, 107, 109, 111,
                               110, 129, 130, 131, 132, 136, 137, 144, 145, 146,
                               147, 149, 160, 162, 174, 180, 185, 199, 200, 208};
constexpr size_t kRows = sizeof kTypes / sizeof kTypes[0];

consteval auto BuildTable() {
  struct Table {
    VetoRow rows[kRows + 1];
  } table{};
  for (size_t i = 0; i < kRows; ++i) table.rows[i] = {kTypes[i], 0, DDS_ERR_CHANGE_REFUSED};
  table.rows[kRows] = {0, 0, 0};
  return table;
}
constexpr auto MNLEvents = BuildTable();

Pmx_ModHandle_t* vetoModule = nullptr;
uint32_t CurEvents[kRows + 1] = {};
int32_t nesting = 0;
uint32_t rejected = 0;
Pmx_Mutex_t* MNLEventSem = nullptr;
bool pinned = false;

int32_t DebugEventHandler(uint32_t type, uint64_t, void*, uint32_t) {
  EventRejected(type);
  for (const VetoRow& row : MNLEvents.rows) {
    if (row.type == 0) break;
    if (row.type == type) return row.result;
  }
  return 0;
}

int RegisterForEvents() {
  for (size_t i = 0; MNLEvents.rows[i].type != 0; ++i) {
    if (CurEvents[i] != 0) continue;
    const VetoRow& row = MNLEvents.rows[i];
    int st = DDSRegisterForEvent(vetoModule, row.priority, row.type, 0, DebugEventHandler);
    if (st != 0) return st;
    CurEvents[i] = row.type;
  }
  return 0;
}

void UnregisterForEvents() {
  for (size_t i = 0; MNLEvents.rows[i].type != 0; ++i) {
    if (CurEvents[i] == 0) continue;
    const VetoRow& row = MNLEvents.rows[i];
    if (DDSUnRegisterForEvent(row.priority, row.type, DebugEventHandler) == 0) CurEvents[i] = 0;
  }
}

}  // namespace

int InitMNLEvents(Pmx_ModHandle_t* module) {
  vetoModule = module;
  // A row left registered by an earlier load (the library was kept for it)
  // is still the server's: registering it again would be refused.
  if (!pinned) {
    for (uint32_t& word : CurEvents) word = 0;
  }
  nesting = 0;
  rejected = 0;
  return MNLEventSem != nullptr ? 0 : Pmx_MutexCreate(&MNLEventSem);
}

void ExitMNLEvents() {
  nesting = 0;
  rejected = 0;
  UnregisterForEvents();
  for (size_t i = 0; MNLEvents.rows[i].type != 0; ++i) {
    if (CurEvents[i] == 0) continue;
    // The server still calls into this library for that type: it must stay
    // loaded.
    if (!pinned) {
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(&InitMNLEvents), &info) != 0 && info.dli_fname != nullptr) {
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
      }
      pinned = true;
      KelProcess::logDebugString("mendrel: an event veto could not be removed; library kept loaded");
    }
  }
  // The handler may still be called (a pinned row): the counter's mutex stays.
  if (!pinned && MNLEventSem != nullptr) Pmx_MutexDestroy(&MNLEventSem);
}

int StartEventRejection() {
  if (nesting == 0) {
    ResetEventsRejected();
    if (int st = RegisterForEvents()) {
      // No bracket opened: what was registered must not veto after the run.
      UnregisterForEvents();
      return st;
    }
  }
  ++nesting;
  return 0;
}

int StopEventRejection() {
  if (nesting > 0 && --nesting == 0) UnregisterForEvents();
  return 0;
}

uint32_t NumEventsRejected() {
  if (MNLEventSem == nullptr || Pmx_MutexAcquire(MNLEventSem) != 0) return rejected;
  uint32_t n = rejected;
  Pmx_MutexRelease(MNLEventSem);
  return n;
}

void EventRejected(uint32_t) {
  if (MNLEventSem != nullptr && Pmx_MutexAcquire(MNLEventSem) == 0) {
    ++rejected;
    Pmx_MutexRelease(MNLEventSem);
  }
}

void ResetEventsRejected() {
  if (MNLEventSem != nullptr && Pmx_MutexAcquire(MNLEventSem) == 0) {
    rejected = 0;
    Pmx_MutexRelease(MNLEventSem);
  }
}

bool VetoPinned() { return pinned; }

VetoHandlerFn VetoHandler() { return DebugEventHandler; }

}  // namespace mendkit
