// The six request handlers (all alike, read from the method table): check
// the request, claim the tool's one operation slot, fill the block and start
// the worker. The answer is what the handler writes into the parameters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelobj/utf8.h"
#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/plugin.h"
#include "tvregistration/refusal.h"

namespace schemakit {

namespace {

constexpr int kMsgBusy = 159;
constexpr int kErrMissingItem = -702;
constexpr const char* kTargetItem = "ORTHANE:TargetTreeName";

void Log(const Method& method, const char* text) {
  KelDebugScreenTool("%s: %s", method.debugPrefix, text);
}

// The longest prefix of a UTF-8 text within `limit` bytes that ends on a
// character boundary.
size_t CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool Claim() {
  Pmx_Mutex_t* mutex = SchemaMutex();
  if (mutex == nullptr || Pmx_MutexAcquire(mutex) != 0) return false;
  int32_t* inUse = SchemaInUse();
  const bool claimed = *inUse == 0;
  if (claimed) *inUse = 1;
  Pmx_MutexRelease(mutex);
  return claimed;
}

void Unclaim() {
  Pmx_Mutex_t* mutex = SchemaMutex();
  if (mutex == nullptr || Pmx_MutexAcquire(mutex) != 0) return;
  *SchemaInUse() = 0;
  Pmx_MutexRelease(mutex);
}

void WriteError(KelEvent& request, int result, uint32_t connection, bool hasConnection) {
  KelDOMElement error = tvreg::ErrorElement(request);
  if (error == nullptr) return;
  error.setAttribute(KelString("TVX:ErrorCode"), KelString(std::to_string(result).c_str()));
  if (result == kErrMissingItem) {
    tvreg::SetRefusalDescription(error, hasConnection ? static_cast<int>(connection) : -1,
                                 {tvreg::Refusal::kMissing, kTargetItem, {}});
    return;
  }
  // Only the busy answer carries a description, in the client's language.
  if (result != kErrBusy || !hasConnection) return;
  void* session = nullptr;
  if (openSession(static_cast<int>(connection), kModuleName, &session) != 0) return;
  KelBinary description(KelGetObject(0x40001, 0));
  if (description != nullptr && getMessageBinary(session, kMsgBusy, &description) == 0) {
    description.setNodeName(KelString("TVX:ErrorDescription"));
    error.set(description);
  }
  closeSession(session);
}

}  // namespace

int HandleRequest(const Method& method, KelEvent& request) {
  int result = 0;
  THLSData* block = nullptr;
  bool hasConnection = false;
  KelDOMElement params = request.getParameters();
  if (params == nullptr) {
    Log(method, "failed to get parameters");
    result = kErrBadRequest;
  } else if ((block = static_cast<THLSData*>(std::calloc(1, sizeof(THLSData)))) == nullptr) {
    Log(method, "failed to alloc thread data");
    result = kErrNoMemoryTool;
  } else {
    block->context = -1;
    block->mutex = SchemaMutex();
    block->inUse = SchemaInUse();
    block->operationBit = method.bit;
    KelDOMElement connection = params.get(KelString("Connection"));
    if (connection == nullptr) {
      Log(method, "failed to get connID");
      result = kErrBadRequest;
    } else {
      hasConnection = true;
      block->connection = static_cast<uint32_t>(connection.getInteger());
      KelDOMElement target = params.get(KelString(kTargetItem));
      if (method.readsTarget && (target == nullptr || target.getString().length() == 0)) {
        // It would run, and end on a code that names nothing.
        Log(method, "no target tree name");
        result = kErrMissingItem;
      } else if (!Claim()) {
        result = kErrBusy;
      } else {
        if (method.readsTarget) {
          if (target != nullptr) {
            std::string name = KelUtf8(target.getString());
            size_t n = CutUtf8(name, kTargetTreeBytes);
            std::memcpy(block->targetTreeName, name.data(), n);
            block->targetTreeName[n] = '\0';
          }
        }
        result = StartWorker(block);
        if (result != 0) {
          Log(method, "thread exec failed");
          Unclaim();
        } else {
          block = nullptr;  // the worker owns it now
          Log(method, method.readsTarget ? "thread exec started" : "thread exec succeeded");
        }
      }
    }
  }
  if (result != 0) {
    const uint32_t connection = block != nullptr ? block->connection : 0;
    std::free(block);
    WriteError(request, result, connection, hasConnection);
  }
  return result;
}

}  // namespace schemakit
