/*
 * Makes one attribute of the local server's directory object hold the bytes of a file, writing
 * only when the two are not known to be equal. Configure reads the file, opens a context on the
 * server object, has tulvane_configure_callback copy the stored value, and compares the two before
 * it modifies the entry. Run owns what a pass takes, so an early return needs no cleanup of its
 * own. modHandle and resHandle must be set up before the first call.
 */
#include "online_config.h"

#include <cstring>
#include <string>

#include "tvnothrow.h"
#include "tree/agent.h"
#include "tree/dslogin.h"
#include "tree/unitext.h"
#include "tvpaths.h"
#include "tvunistr.h"

namespace {

constexpr char kFileName[] = "tulvaneOnlineCfg.xml";
constexpr char kAttribute[] = "tulvaneConfig";
// "tulvaneConfig" takes 13 units and a terminator, 14 of these 33.
constexpr size_t kAttributeUnits = 33;
constexpr uint32_t kServerNameBytes = 514;
constexpr uint32_t kReadBufferBytes = 4096;
constexpr uint32_t kResolveServer = 4;
constexpr uint32_t kAgentEventPriority = 1;
constexpr uint32_t kAgentEventFlags = 2;
constexpr size_t kEventPhaseOffset = 24;

// Everything one run holds; released on every way out.
struct Run {
  Pmx_FileHandle_t* file = nullptr;
  unsigned char* content = nullptr;  // the file's bytes (null for an empty file)
  uint64_t size = 0;
  uint16_t* serverName = nullptr;
  int32_t context = TKC_NO_CONTEXT;
  TulvaneSavedValue* saved = nullptr;

  ~Run() {
    // A destructor must not throw, even when the directory client runs out
    // of memory while it lets the context go.
    if (context != TKC_NO_CONTEXT) tulvane::NoThrow([this] { TKCFreeContext(context); });
    if (file != nullptr) Pmx_FileClose(&file);
    Pmx_free(content);
    Pmx_free(serverName);
    Pmx_free(saved);
  }
};

int ConfigFilePath(std::string* path) {
  char dir[TVPATH_BUFFER_SIZE];
  if (int rc = GetTulvaneConfigPath(dir)) return rc;
  *path = std::string(dir) + "/" + kFileName;
  // Strictly less leaves room for the terminator within TVPATH_BUFFER_SIZE.
  return path->size() < TVPATH_BUFFER_SIZE ? 0 : TVPATH_ERR_TOO_LONG;
}

int ReadFile(Run& run) {
  std::string path;
  if (int rc = ConfigFilePath(&path)) return rc;
  if (int rc = Pmx_FileOpen(path.c_str(), PMX_FILE_READ, PMX_FILE_HINT_SEQUENTIAL, 0, &run.file)) {
    return rc;
  }
  if (int rc = Pmx_FileSize(run.file, &run.size)) return rc;
  // A value's length is 32 bits.
  if (run.size > UINT32_MAX) return -1;
  if (run.size > 0) {
    run.content = static_cast<unsigned char*>(Pmx_malloc(run.size, resHandle));
    if (run.content == nullptr) return TULVANE_ERR_NO_MEMORY;
    uint32_t got = 0;
    int rc = Pmx_FileRead(run.file, 0, run.content, static_cast<uint32_t>(run.size), &got);
    // Reaching the end of the file is no error here; the count decides. With a size of 100 and
    // only 60 bytes read, the run ends with -1, so a partial value is not sent to the directory.
    if (rc != 0 && rc != PMX_ERR_EOF) return rc;
    if (got < run.size) return -1;
  }
  return Pmx_FileClose(&run.file);
}

// A context standing on the local server's own object, as the server.
int OpenServerContext(Run& run) {
  // The steps build on each other in this order. run.serverName must already have kServerNameBytes
  // of room, because the name is stored there and then resolved.
  if (int rc = TKCCreateContext(modHandle, &run.context)) return rc;
  if (int rc = TKCSetContextFlags(run.context, TKC_FLAGS_TOOLBOX, 0)) return rc;
  if (int rc = TKCSetContextBaseDN(run.context, nullptr, DotDelims)) return rc;
  if (int rc = TKCConnectToReferral(run.context, 0, nullptr)) return rc;
  if (int rc = DDSLoginAsServer(run.context)) return rc;
  if (int rc = TKCGetServerName(run.context, run.serverName, kServerNameBytes, nullptr, 0)) return rc;
  if (int rc = TKCResolveName(run.context, kResolveServer, run.serverName)) return rc;
  return TKCAuthenticateConnection(run.context);
}

// Decides whether the write can be skipped. An attribute without a value leaves saved null and is
// unequal even to an empty file, so an empty value is then written. Two empty values are equal
// without a memcmp, since content is null.
bool Equal(const Run& run, int readResult) {
  if (readResult != 0 && readResult != TULVANE_READ_STOP) return false;
  if (run.saved == nullptr || run.saved->length != run.size) return false;
  return run.size == 0 || std::memcmp(run.saved->bytes, run.content, run.size) == 0;
}

}  // namespace

extern "C" int tulvane_configure_callback(int32_t, const TKCValueRecord* value, void* userData) {
  auto** slot = static_cast<TulvaneSavedValue**>(userData);
  if (*slot != nullptr) return TULVANE_READ_STOP;  // only the first value counts
  // sizeof already counts one byte of bytes, so the block is slightly larger than needed and never
  // too small. A value of length 0 still gets a copy, which tells it from no value at all.
  auto* copy = static_cast<TulvaneSavedValue*>(
      Pmx_malloc(sizeof(TulvaneSavedValue) + value->length, resHandle));
  if (copy == nullptr) return TULVANE_ERR_NO_MEMORY;
  copy->length = value->length;
  if (value->length > 0) std::memcpy(copy->bytes, value->value, value->length);
  *slot = copy;
  return TULVANE_READ_STOP;
}

namespace {

int Configure() {
  uint16_t attribute[kAttributeUnits];
  if (int rc = convertToUni(attribute, kAttributeUnits, kAttribute)) return rc;

  Run run;
  if (int rc = ReadFile(run)) return rc;
  run.serverName = static_cast<uint16_t*>(Pmx_malloc(kServerNameBytes, resHandle));
  if (run.serverName == nullptr) return TULVANE_ERR_NO_MEMORY;
  if (int rc = OpenServerContext(run)) return rc;

  const uint16_t* names[] = {attribute, nullptr};
  TKCReadCBRequest request{0, names, 0, 0};
  int rc = TKCReadToCB(run.context, &request, TKC_READ_VALUES, kReadBufferBytes,
                       tulvane_configure_callback, &run.saved);
  if (Equal(run, rc)) return 0;

  TKCValueRecord change{};
  change.operation = TKC_MODIFY_OVERWRITE;
  change.syntax = TKC_SYNTAX_OCTET_STRING;
  change.length = static_cast<uint32_t>(run.size);
  change.attribute = attribute;
  // The record borrows run.content, which stays allocated until run is destroyed, after the modify
  // call has returned.
  change.value = run.content;
  return TKCModifyEntry(run.context, 1, &change);
}

}  // namespace

extern "C" int tulvaneConfigure(void) {
  return tulvane::NoThrow(TULVANE_ERR_NO_MEMORY, [] { return Configure(); });
}

extern "C" int32_t _DSLoadHandler(uint32_t, uint64_t, void* data, uint32_t size) {
  // The field ends at byte 28, so shorter data is passed over with 0. The memcpy below reads it
  // without needing data to be aligned.
  if (data == nullptr || size < kEventPhaseOffset + sizeof(uint32_t)) return 0;
  uint32_t phase = 0;
  std::memcpy(&phase, static_cast<const char*>(data) + kEventPhaseOffset, sizeof phase);
  return phase == 0 ? tulvaneConfigure() : 0;
}

extern "C" int registerOpenAgentEvent(void) {
  return tulvane::NoThrow(TULVANE_ERR_NO_MEMORY, [] {
    return DDSRegisterForEvent(modHandle, kAgentEventPriority, DDS_EVENT_AGENT_OPEN,
                               kAgentEventFlags, _DSLoadHandler);
  });
}

extern "C" void unRegisterOpenAgentEvent(void) {
  // Names the same priority, event and handler as registerOpenAgentEvent.
  tulvane::NoThrow(
      [] { DDSUnRegisterForEvent(kAgentEventPriority, DDS_EVENT_AGENT_OPEN, _DSLoadHandler); });
}
