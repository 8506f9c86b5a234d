// The tool's counted login to the agent's internal interface. The first user
// logs in and binds the store and name-base tables; the last one logs out.
#include "agentaccess/attach.h"
#include "tool.h"

namespace mendkit {

namespace {

// The tool's own caller key ("MNDR").
constexpr uint32_t kCallerKey = 0x4D4E4452u;
constexpr uint32_t kVersionFirst = 102;
constexpr uint32_t kVersionFallback = 99;

Pmx_Mutex_t* ciaRegVerMutex = nullptr;
Pmx_Mutex_t* ciaUseCntMutex = nullptr;
int32_t CIALoginCount = 0;
// The table of the current login; null when logged out, so a failed login
// never logs out through a table of an earlier one.
CIAStructure* loginTable = nullptr;

int MNLLogoutCIA(CIAStructure* table, Pmx_ModHandle_t* module) {
  return table == nullptr ? 0 : table->logout(module);
}

// One use of the login; *made tells whether this use is counted.
int AcquireUse(uint32_t version, bool* made) {
  *made = false;
  if (int st = Pmx_MutexAcquire(ciaUseCntMutex)) return st;
  int st = 0;
  if (CIALoginCount != 0) {
    ++CIALoginCount;
    *made = true;
  } else {
    CIAStructure* table = nullptr;
    uint32_t registered = 0;
    st = DDSLoginCIA(kCallerKey, version, ToolModule(), &registered, &table);
    if (st == CIA_VERSION_MISMATCH) {
      int out = MNLLogoutCIA(table, ToolModule());
      if (out != 0) st = out;
    } else if (st == 0) {
      CIALoginCount = 1;
      loginTable = table;
      CIA = table;
      RegisteredCIAVersion = registered;
      *made = true;
    }
  }
  Pmx_MutexRelease(ciaUseCntMutex);
  return st;
}

int ReleaseUse() {
  if (int st = Pmx_MutexAcquire(ciaUseCntMutex)) return st;
  int st = 0;
  if (CIALoginCount >= 2) {
    --CIALoginCount;
  } else if (CIALoginCount == 1) {
    st = MNLLogoutCIA(loginTable, ToolModule());
    CIALoginCount = 0;
    loginTable = nullptr;
  }
  Pmx_MutexRelease(ciaUseCntMutex);
  return st;
}

}  // namespace

int CreateLoginMutexes() {
  CIALoginCount = 0;
  loginTable = nullptr;
  if (int st = Pmx_MutexCreate(&ciaUseCntMutex)) return st;
  return Pmx_MutexCreate(&ciaRegVerMutex);
}

void DestroyLoginMutexes() {
  if (ciaUseCntMutex != nullptr) Pmx_MutexDestroy(&ciaUseCntMutex);
  if (ciaRegVerMutex != nullptr) Pmx_MutexDestroy(&ciaRegVerMutex);
  ciaUseCntMutex = ciaRegVerMutex = nullptr;
}

int mnlAcquireCIALock() {
  if (ciaRegVerMutex == nullptr) return PMX_ERR_LOCK_FAILED;
  if (int st = Pmx_MutexAcquire(ciaRegVerMutex)) return st;
  bool made = false;
  int st = AcquireUse(kVersionFirst, &made);
  if (st == CIA_VERSION_MISMATCH) st = AcquireUse(kVersionFallback, &made);
  if (st == 0 && CIALoginCount == 1) {
    st = SMIInit(loginTable->store);
    if (st == 0) st = NBManInit(loginTable->nameBase);
  }
  // Undo only this call's own use.
  if (st != 0 && made) ReleaseUse();
  Pmx_MutexRelease(ciaRegVerMutex);
  return st;
}

int mnlReleaseCIALock() {
  if (ciaRegVerMutex == nullptr || Pmx_MutexAcquire(ciaRegVerMutex) != 0) return 0;
  ReleaseUse();
  Pmx_MutexRelease(ciaRegVerMutex);
  return 0;
}

int32_t CIAUseCount() {
  if (ciaUseCntMutex == nullptr || Pmx_MutexAcquire(ciaUseCntMutex) != 0) return 0;
  int32_t count = CIALoginCount;
  Pmx_MutexRelease(ciaUseCntMutex);
  return count;
}

}  // namespace mendkit
