// The engine's hooks and module words.
#include "frame.h"

// Holds the process-wide hook set that the engine functions consult, and implements the frame
// around one write. A write calls begin, then beforeWrite just ahead of storing, then finish,
// whose return value replaces the status passed in. One hook decides which of the first two steps
// opens the name-base transaction.
int32_t INSMode = 0;
int32_t DebugSchema = 0;

namespace {
int QuitWord() { return QuitNow; }
EngineHooks current = SchemaToolHooks();
}  // namespace

EngineHooks SchemaToolHooks() { return {QuitWord, 0, true, false, nullptr, false}; }
void SetEngineHooks(const EngineHooks& hooks) { current = hooks; }
const EngineHooks& CurrentEngineHooks() { return current; }

namespace engine_detail {

int Quit() { return current.quit ? current.quit() : QuitNow; }
bool Progress() { return current.progress; }

int KnownNicknames() {
  if (!CIA) return ACCESS_ERR_DB_CLOSED;
  // A lock the caller already holds is used and left in place.
  if (ChkLock()) return CIA->nickNameCount();
  if (int st = SetLock()) return st;
  int n = CIA->nickNameCount();
  ClrLock();
  return n;
}

bool AddsAllowed() {
  if (current.addsAllowed) return current.addsAllowed() != 0;
  int n = KnownNicknames();
  return n >= 0 && n < kBuiltInNicknames;
}

int WriteTx::openNameBase() {
  int st = SchemaH::beginTransaction();
  if (st == 0) nameBase_ = true;
  return st;
}

int WriteTx::begin() {
  if (int st = SetLockExclusive()) return st;
  locked_ = true;
  // If this fails the lock stays held with locked_ set; the caller just returns, and the
  // destructor's finish(-1) aborts and releases.
  return current.nameBaseAtWrite ? 0 : openNameBase();
}

int WriteTx::beforeWrite() { return current.nameBaseAtWrite ? openNameBase() : 0; }

int WriteTx::finish(int result) {
  if (result != 0 && result != 1) {
    if (nameBase_) SchemaH::abortTransaction();
    AbortTransaction();
  } else if (nameBase_) {
    int st = SchemaH::endTransaction();
    if (st && result == 0) result = st;
  }
  nameBase_ = false;
  if (locked_) {
    int st = ClrLock();
    if (st && result == 0) result = st;
    locked_ = false;
  }
  return result;
}

}  // namespace engine_detail
