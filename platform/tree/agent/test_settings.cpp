#include "test_settings.h"

#include <atomic>
#include <iterator>
#include <cstdlib>
#include <mutex>

#include "agent_internal.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/params.h"
#include "treestore/status.h"

namespace treeagent {

namespace {

std::mutex mu;
TestSettings current;  // under mu
uint32_t valueWrites = 0;  // since the open, under mu
uint32_t definitionWrites = 0;  // since the open, under mu
uint32_t externalCalls = 0;  // slot 21's, since the open, under mu

// The slots counted here, and their calls (resets, slot 87, keep their own
// count: TreeAgentSchemaResets).
constexpr uint32_t kCountedSlots[] = {60};
std::atomic<uint64_t> slotCalls[std::size(kCountedSlots)];

// The packet slots whose last mode is kept, and that mode (-1: none yet;
// a mode is a 32-bit int).
constexpr uint32_t kModeSlots[] = {93, 95, 97};
std::atomic<int64_t> lastModes[std::size(kModeSlots)] = {-1, -1, -1};

std::atomic<int64_t>* LastMode(uint32_t slot) {
  for (size_t i = 0; i < std::size(kModeSlots); ++i)
    if (kModeSlots[i] == slot) return &lastModes[i];
  return nullptr;
}

std::atomic<uint64_t>* Counter(uint32_t slot) {
  for (size_t i = 0; i < std::size(kCountedSlots); ++i)
    if (kCountedSlots[i] == slot) return &slotCalls[i];
  return nullptr;
}

// The setting as a number up to `limit`; nothing when unset or bad.
std::optional<uint32_t> Number(const char* name, unsigned long limit) {
  char value[32];
  if (GetParam(name, value, sizeof value) != 0 || !value[0]) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(value, &end, 10);
  if (value[0] == '-' || !end || *end || v > limit) {
    Log("setting %s \"%s\" is not a number up to %lu; left out", name, value, limit);
    return std::nullopt;
  }
  return uint32_t(v);
}

}  // namespace

void LoadTestSettings() {
  TestSettings s;
  s.version = Number("q7r.test.agent.version", 0xFFFFFFFFul);
  if (auto n = Number("q7r.test.agent.nicknames", 0x7FFFFFFFul)) s.nicknames = int(*n);
  s.rootType = Number("q7r.test.agent.roottype", 0xFFul);
  s.schemaRefusals = Number("q7r.test.agent.schema683", 0xFFFFFFFFul).value_or(0);
  s.valueWriteFailsAt = Number("q7r.test.agent.valuewritefail", 0xFFFFFFFFul).value_or(0);
  s.definitionWriteFailsAt =
      Number("q7r.test.agent.definitionwritefail", 0xFFFFFFFFul).value_or(0);
  s.externalFailsAt = Number("q7r.test.agent.externalfail", 0xFFFFFFFFul).value_or(0);
  s.unreadable = Number("q7r.test.agent.unreadable", 0xFFFFFFFFul);
  s.identityFailures = Number("q7r.test.agent.identityfail", 0xFFFFFFFFul).value_or(0);
  std::lock_guard<std::mutex> g(mu);
  current = s;
  valueWrites = 0;
  definitionWrites = 0;
  externalCalls = 0;
}

TestSettings CurrentTestSettings() {
  std::lock_guard<std::mutex> g(mu);
  return current;
}

namespace {
// True (and one fewer left) while the counter has some left.
bool TakeOne(uint32_t TestSettings::*left) {
  std::lock_guard<std::mutex> g(mu);
  if (current.*left == 0) return false;
  --(current.*left);
  return true;
}
}  // namespace

bool TakeSchemaRefusal() { return TakeOne(&TestSettings::schemaRefusals); }

int TakeIdentityFailure() {
  return TakeOne(&TestSettings::identityFailures) ? treestore::kDibIoFailure : 0;
}

namespace {
// -786 when this write (one more of `*count`) is the `failsAt`th since the
// open, else 0; the count stops there.
int TakeWriteFailure(uint32_t failsAt, uint32_t* count) {
  if (failsAt == 0 || *count == failsAt) return 0;
  return ++*count == failsAt ? treestore::kDibIoFailure : 0;
}
}  // namespace

int TakeValueWriteFailure() {
  std::lock_guard<std::mutex> g(mu);
  return TakeWriteFailure(current.valueWriteFailsAt, &valueWrites);
}

int TakeDefinitionWriteFailure() {
  std::lock_guard<std::mutex> g(mu);
  return TakeWriteFailure(current.definitionWriteFailsAt, &definitionWrites);
}

int TakeExternalReferenceFailure() {
  std::lock_guard<std::mutex> g(mu);
  return TakeWriteFailure(current.externalFailsAt, &externalCalls);
}

int ValueReadFailure(uint32_t entry) {
  std::lock_guard<std::mutex> g(mu);
  return current.unreadable == entry ? treestore::kDibIoFailure : 0;
}

void CountSlotCall(uint32_t slot) {
  if (std::atomic<uint64_t>* c = Counter(slot)) c->fetch_add(1, std::memory_order_relaxed);
}

void NoteSlotMode(uint32_t slot, int mode) {
  if (std::atomic<int64_t>* m = LastMode(slot)) m->store(mode, std::memory_order_relaxed);
}

}  // namespace treeagent

extern "C" uint64_t DDSTestSlotCalls(uint32_t slot) {
  if (slot == 87) return TreeAgentSchemaResets();
  std::atomic<uint64_t>* c = treeagent::Counter(slot);
  return c ? c->load(std::memory_order_relaxed) : 0;
}

extern "C" int DDSTestLastSlotMode(uint32_t slot, int* mode) {
  if (!mode) return DS_ERR_BAD_ARGUMENT;
  std::atomic<int64_t>* m = treeagent::LastMode(slot);
  const int64_t last = m ? m->load(std::memory_order_relaxed) : -1;
  if (last < 0) return DS_ERR_NO_SUCH_ENTRY;
  *mode = int(last);
  return DS_OK;
}
