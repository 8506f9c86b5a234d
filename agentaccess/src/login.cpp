// The counted login to the agent and the binding of its table sets.
#include "agentaccess/attach.h"
#include "layer_state.h"

// Shares one counted login to the agent: the first acquire logs in, further ones raise the count,
// and the last release logs out. A successful login fills CIA, whose store and nameBase members
// become SMI and NB, the pointers that the forwarding helpers read when a handle is used.
// refCountMutex guards the count, so schemaInit must have created it first.
CIAStructure* CIA = nullptr;
const SMIStructure* SMI = nullptr;
const NBStructure* NB = nullptr;
uint32_t RegisteredCIAVersion = 0;

namespace {
using access_detail::refCount;
using access_detail::refCountMutex;
}  // namespace

int acquireCIA(const char*, uint32_t key, uint32_t version, Pmx_ModHandle_t* module,
               uint32_t* versionOut, CIAStructure** tableOut) {
  if (int st = Pmx_MutexAcquire(refCountMutex)) return st;
  int st = 0;
  if (refCount > 0) {
    // A nested login leaves versionOut and tableOut untouched; the values from the first login
    // still hold.
    ++refCount;
  } else {
    st = DDSLoginCIA(key, version, module, versionOut, tableOut);
    if (st == 0) refCount = 1;
  }
  Pmx_MutexRelease(refCountMutex);
  return st;
}

int releaseCIA(const char*, CIAStructure* table, Pmx_ModHandle_t* module) {
  if (Pmx_MutexAcquire(refCountMutex)) return 0;
  // A count of 2 drops to 1 with no logout, and 1 logs out. A count of 0 also logs out when a
  // table is given, which the mismatch path in orqAcquireLock relies on.
  if (refCount > 1) {
    --refCount;
  } else {
    if (table) table->logout(module);
    refCount = 0;
  }
  Pmx_MutexRelease(refCountMutex);
  return 0;
}

int SMIInit(const SMIStructure* tables) {
  // The pointer is kept, not a copy, so the tables must outlive their use.
  SMI = tables;
  return 0;
}
int SMIAttatch(const SMIStructure* tables) { return SMIInit(tables); }
void SMIExit() { SMI = nullptr; }
int NBManInit(const NBStructure* tables) {
  NB = tables;
  return 0;
}
int NBManAttach() { return 0; }
void NBManExit() { NB = nullptr; }

extern "C" int orqAcquireLock() {
  // Held across the whole attach so that CIA is only ever set or cleared
  // under it (the mutex is recursive); the tool's output runs after it.
  if (int st = Pmx_MutexAcquire(refCountMutex)) return st;
  Pmx_ModHandle_t* module = AccessModule();
  auto login = [&] {
    return acquireCIA("orthane", kOrthaneCallerKey, kOrthaneInterfaceVersion, module,
                      &RegisteredCIAVersion, &CIA);
  };
  int st = login();
  if (st == CIA_VERSION_MISMATCH) {
    // A mismatch leaves the count at 0 but may leave a table in CIA; releasing it lets the second
    // attempt start afresh.
    releaseCIA("orthane", CIA, module);
    st = login();
    if (st == CIA_VERSION_MISMATCH) releaseCIA("orthane", CIA, module);
  }
  if (st == 0) {
    SMIInit(CIA->store);
    NBManInit(CIA->nameBase);
  } else {
    CIA = nullptr;
  }
  Pmx_MutexRelease(refCountMutex);
  if (st == CIA_VERSION_MISMATCH) {
    AccessDebug()("API versions for DS and Orthane don't match", "");
  } else if (st != 0) {
    AccessDebug()(
        "Could not gain access to Directory Services. Either DS is not loaded or another module "
        "has already registered with DS This could be one of VELD, GRAFTOR, KALDOR, or HOARDEL.",
        "");
  }
  return st;
}

extern "C" int orqReleaseLock() {
  if (Pmx_MutexAcquire(refCountMutex)) return 0;
  int st = 0;
  if (CIA) {
    st = releaseCIA("orthane", CIA, AccessModule());
    if (refCount == 0) CIA = nullptr;  // that was the last release: logged out
  }
  Pmx_MutexRelease(refCountMutex);
  return st;
}

int GetDSAgentState() { return CIA ? CIA->agentState() : 0; }

int checkDatabaseOpen() {
  int state = GetDSAgentState();
  // Two agent states count as open; any other is reported and refused.
  if (state == CIA_STATE_OPEN || state == CIA_STATE_OPEN_LOW) return 0;
  AccessXmit()(5, "");
  return ACCESS_ERR_DB_NOT_OPEN;
}
