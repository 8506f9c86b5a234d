// The six request handlers. The job handlers copy the request into a block
// and start a detached worker; they answer in the request only when they
// refuse it ("TVX:XError" -702: an item over its limit or a path outside
// where clients may name files). The configuration and cancel handlers call
// the engine at once and answer in the request's parameters.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelobj/utf8.h"
#include "tool.h"
#include "tulvanemsg/convert.h"
#include "tulvanemsg/format.h"
#include "tulvanemsg/messages.h"
#include "tvregistration/caller.h"
#include "tvregistration/plugin.h"
#include "tvregistration/refusal.h"

namespace vaultkit {

namespace {

constexpr size_t kTextBytes = 1024;

KelString Text(const char* text) { return KelString(text); }

// A named binary holding `length` bytes of `text`, closed.
KelBinary MakeBinary(const char* text, size_t length, const char* name) {
  KelBinary binary(KelGetObject(0x40001, 0));
  if (binary == nullptr) return binary;
  binary.write(reinterpret_cast<signed char*>(const_cast<char*>(text)), 0,
               static_cast<int>(length));
  binary.close();
  if (name != nullptr) binary.setNodeName(Text(name));
  return binary;
}

void Attach(KelDOMElement& params, const std::string& text) {
  KelBinary binary = MakeBinary(text.data(), text.size(), kMessageTag);
  if (binary != nullptr) params.set(binary);
  params.setAttribute(Text("xmlns:VAULTINE"), Text("vaultine.dtd"));
}

void SetError(KelDOMElement& params, int code, const std::string& description) {
  KelDOMElement error(params.set(Text("TVX:XError")));
  if (error == nullptr) return;
  error.setAttribute(Text("TVX:ErrorCode"), Text(std::to_string(code).c_str()));
  KelBinary binary =
      MakeBinary(description.data(), description.size(), "TVX:ErrorDescription");
  if (binary != nullptr) error.set(binary);
}

bool Present(KelDOMElement& params, const char* name) { return params.get(Text(name)) != nullptr; }

// What reading a request found wrong: a code that goes nowhere (the
// request is dropped as it is) or a refusal the client is told of.
struct Outcome {
  int code = 0;
  bool tell = false;
  std::string item;  // the refused element, never its value
  tvreg::Refusal why = tvreg::Refusal::kRefused;
};

// The refusal the outcome tells, in the language of client `connection`.
void SetRefusal(KelDOMElement& params, int connection, const Outcome& o) {
  KelDOMElement error(params.set(Text("TVX:XError")));
  if (error == nullptr) return;
  error.setAttribute(Text("TVX:ErrorCode"), Text(std::to_string(o.code).c_str()));
  tvreg::SetRefusalDescription(error, connection, {o.why, o.item, {}});
}

Outcome Refused(const char* item) { return {kErrBadRequest, true, item}; }

// A request without the set it needs would run, and end on an engine code
// that names no item.
Outcome NeedsSet(KelDOMElement& params) {
  KelDOMElement set = params.get(Text("VAULTINE:backupFileName"));
  if (set != nullptr && set.getString().length() > 0) return {};
  return {kErrBadRequest, true, "VAULTINE:backupFileName", tvreg::Refusal::kMissing};
}

// A text item into a field: absent leaves *present false and the field
// untouched. Over its limit or too long for the field: refused.
Outcome ReadText(KelDOMElement& params, const char* name, int limit, char* field,
                 bool* present = nullptr) {
  if (present != nullptr) *present = false;
  KelDOMElement element = params.get(Text(name));
  if (element == nullptr) return {};
  KelString value = element.getString();
  if (value.length() > limit) return Refused(name);
  std::string utf8 = KelUtf8(value);
  int rc = ToLocal(utf8, field, kFieldBytes);
  // The text may be a password: no copy of it stays behind.
  explicit_bzero(utf8.data(), utf8.size());
  if (rc == kErrTooSmall) return Refused(name);
  if (rc != 0) return {rc, false, name};
  if (present != nullptr) *present = true;
  return {};
}

// A field that names a file or directory, replaced by the path the engine
// must use.
Outcome Confine(char* field, PathUse use, const char* name) {
  std::string path;
  if (!ConfinePath(field, use, &path) || path.size() >= kFieldBytes) return Refused(name);
  std::memcpy(field, path.c_str(), path.size() + 1);
  return {};
}

struct FlagItem {
  const char* element;
  uint32_t flag;
};

constexpr FlagItem kBackupFlags[] = {
    {"VAULTINE:coldBackup", VLT_BACKUP_COLD},
    {"VAULTINE:noOpenBackup", VLT_BACKUP_COLD_LEAVE_CLOSED},
    {"VAULTINE:disableBackup", VLT_BACKUP_COLD_DISABLE},
    {"VAULTINE:incrementalBackup", VLT_BACKUP_INCREMENTAL},
    {"VAULTINE:backupStreamFiles", VLT_BACKUP_STREAM_FILES},
    {"VAULTINE:overwriteBackupFile", VLT_BACKUP_OVERWRITE},
    {"VAULTINE:deleteOldRflFiles", VLT_BACKUP_DELETE_OLD_LOGS},
};

// Flags of a restore; `absent` items count when the client did not send them.
struct RestoreFlagItem {
  const char* element;
  uint32_t flag;
  bool absent;
};

constexpr RestoreFlagItem kRestoreFlags[] = {
    {"VAULTINE:verifyFailedDatabase", VLT_RESTORE_VERIFY_FAILED, false},
    {"VAULTINE:openDatabaseAfterRestore", VLT_RESTORE_LEAVE_CLOSED, true},
    {"VAULTINE:noVerifyRestore", VLT_RESTORE_VERIFY, true},
    {"VAULTINE:overrideRestore", VLT_RESTORE_OVERRIDE, false},
    {"VAULTINE:restoreDIB", VLT_RESTORE_DATABASE, false},
    {"VAULTINE:activateDIBafterVerify", VLT_RESTORE_ACTIVATE, false},
    {"VAULTINE:removeRestoredDIB", VLT_RESTORE_REMOVE_RESTORED, false},
    {"VAULTINE:removeLockout", VLT_RESTORE_REMOVE_LOCKOUT, false},
    {"VAULTINE:donotResetRFL", VLT_RESTORE_KEEP_LOGS, false},
};

constexpr const char* kDefaultLog = "vaultine.log";

Outcome ReadBackup(KelDOMElement& params, BackupJobRequest* block) {
  KelDOMElement size = params.get(Text("VAULTINE:backupSize"));
  if (size != nullptr) block->sizeMB = static_cast<uint64_t>(size.getInteger());
  Outcome o;
  bool present = false;
  if ((o = ReadText(params, "VAULTINE:backupFileName", kTextLimit, block->backupFile)).code) return o;
  if ((o = ReadText(params, "VAULTINE:backupVESKFiles", kPasswordLimit, block->password,
                    &present)).code) {
    return o;
  }
  if (present) block->flags |= VLT_BACKUP_KEYSTORE;
  if ((o = ReadText(params, "VAULTINE:logFileName", kTextLimit, block->logFile, &present)).code) {
    return o;
  }
  if (!present) std::strcpy(block->logFile, kDefaultLog);
  if ((o = ReadText(params, "VAULTINE:includeFileName", kTextLimit, block->includeFile,
                    &present)).code) {
    return o;
  }
  if (present) block->flags |= VLT_BACKUP_USER_FILES;
  for (const FlagItem& item : kBackupFlags) {
    if (Present(params, item.element)) block->flags |= item.flag;
  }
  if ((o = Confine(block->backupFile, PathUse::kFile, "VAULTINE:backupFileName")).code) return o;
  if ((o = Confine(block->logFile, PathUse::kFile, "VAULTINE:logFileName")).code) return o;
  if ((o = Confine(block->includeFile, PathUse::kFile, "VAULTINE:includeFileName")).code) return o;
  if (block->includeFile[0] != '\0') {
    int rc = CopyIncludeList(block->includeFile, &block->includeCopy);
    if (rc == kErrBadRequest) return Refused("VAULTINE:includeFileName");
    if (rc != 0) return {rc, false, "VAULTINE:includeFileName"};
    const std::string copy = IncludeCopyPath(block->includeCopy);
    std::memcpy(block->includeFile, copy.c_str(), copy.size() + 1);
  }
  return {};
}

Outcome ReadRestore(KelDOMElement& params, BackupJobRequest* block) {
  Outcome o;
  bool present = false;
  if ((o = ReadText(params, "VAULTINE:rflDirName", kTextLimit, block->rflDirectory)).code) return o;
  if ((o = ReadText(params, "VAULTINE:backupFileName", kTextLimit, block->backupFile)).code) return o;
  if ((o = ReadText(params, "VAULTINE:restoreVESKFiles", kPasswordLimit, block->password,
                    &present)).code) {
    return o;
  }
  if (present) block->flags |= VLT_RESTORE_KEYSTORE;
  if ((o = ReadText(params, "VAULTINE:logFileName", kTextLimit, block->logFile, &present)).code) {
    return o;
  }
  if (!present) std::strcpy(block->logFile, kDefaultLog);
  if (Present(params, "VAULTINE:restoreIncludeFiles")) block->flags |= VLT_RESTORE_USER_FILES;
  // The set's files come back only where a client may have them.
  block->flags |= VLT_RESTORE_CONFINED;
  if ((o = ReadText(params, "VAULTINE:tempDir", kTextLimit, block->tempDirectory)).code) return o;
  for (const RestoreFlagItem& item : kRestoreFlags) {
    if (Present(params, item.element) != item.absent) block->flags |= item.flag;
  }
  if ((o = Confine(block->backupFile, PathUse::kFile, "VAULTINE:backupFileName")).code) return o;
  if ((o = Confine(block->logFile, PathUse::kFile, "VAULTINE:logFileName")).code) return o;
  if ((o = Confine(block->rflDirectory, PathUse::kDirectory, "VAULTINE:rflDirName")).code) return o;
  if ((o = Confine(block->tempDirectory, PathUse::kDirectory, "VAULTINE:tempDir")).code) return o;
  return {};
}

// The key-store passwords a job request may carry.
constexpr const char* kPasswordItems[] = {"VAULTINE:backupVESKFiles", "VAULTINE:restoreVESKFiles"};

int StartJobOn(KelDOMElement& params, bool restore, bool needsSet) {
  const char* name = restore ? "performRestore" : "performBackup";
  auto* block = static_cast<BackupJobRequest*>(Pmx_malloc(sizeof(BackupJobRequest), ToolTag()));
  if (block == nullptr) return kErrNoMemory;
  std::memset(block, 0, sizeof *block);
  block->apiVersion = 1;
  block->includeCopy = -1;
  KelDOMElement connection = params.get(Text("Connection"));
  if (connection == nullptr) {
    FreeRequest(block);
    return kErrBadRequest;
  }
  Debug("Vaultine %s: received connID", name);
  block->connection = static_cast<int32_t>(connection.getInteger());
  Outcome outcome = needsSet ? NeedsSet(params) : Outcome{};
  if (outcome.code == 0) {
    outcome = restore ? ReadRestore(params, block) : ReadBackup(params, block);
  }
  if (outcome.code != 0) {
    if (outcome.tell) SetRefusal(params, block->connection, outcome);
    FreeRequest(block);
    return outcome.code;
  }
  // A job per connection: a second one's status and end would share the
  // first's mailbox and method, and be read as the first's.
  if (!ClaimConnection(block->connection)) {
    FreeRequest(block);
    SetError(params, kErrConnectionBusy,
             "A backup or restore of this connection is running: send it again after its end");
    return kErrConnectionBusy;
  }
  Pmx_Thread_t* thread = nullptr;
  WorkerStarted();
  int rc = Pmx_ThreadCreate(restore ? performRestore : performBackup, block, 0x80000, &thread);
  if (rc != 0) {
    Debug("Vaultine %s: thread exec failed", name);
    ReleaseConnection(block->connection);
    WorkerEnded();
    FreeRequest(block);
    return rc;
  }
  Pmx_ThreadDestroy(&thread);
  Debug("Vaultine %s: thread exec succeeded", name);
  return 0;
}

int StartJob(KelEvent& request, bool restore, bool needsSet = true) {
  KelDOMElement params = request.getParameters();
  if (params == nullptr) return kErrBadRequest;
  const int rc = StartJobOn(params, restore, needsSet);
  // The request's parameters go back as the answer: the passwords the
  // client sent go first, whether the job started or not.
  for (const char* item : kPasswordItems) tvreg::RemoveParameter(params, item);
  return rc;
}

// The connection of a request that answers at once; false: no reply.
bool RequestConnection(KelEvent& request, KelDOMElement* params, int* connection) {
  *params = request.getParameters();
  if (*params == nullptr) return false;
  KelDOMElement element = params->get(Text("Connection"));
  if (element == nullptr) return false;
  *connection = static_cast<int>(element.getInteger());
  return true;
}

bool AppendMessage(void* session, unsigned number, std::string* text) {
  char buffer[kTextBytes] = {0};
  unsigned length = sizeof buffer;
  if (getMessageString(session, number, &length, buffer) != 0) return false;
  text->append(buffer, std::strlen(buffer));
  return true;
}

bool AppendFormatted(void* session, unsigned number, const char* argument, std::string* text) {
  char buffer[kTextBytes] = {0};
  int length = sizeof buffer;
  if (formatMessageStringWithID(session, &length, buffer, false, "s", number, argument) != 0) {
    return false;
  }
  text->append(buffer, std::strlen(buffer));
  return true;
}

std::string Printed(const char* format, uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string EngineText(int code) {
  char text[kTextBytes] = {0};
  uint32_t length = sizeof text;
  BoundEngine().getErrorMessage(text, &length, code, nullptr);
  return std::string(text, strnlen(text, sizeof text));
}

}  // namespace

int callPerformBackup(KelEvent request) { return StartJob(request, false); }
int callPerformRestore(KelEvent request) { return StartJob(request, true); }
// The advanced restore works on a set kept from before: it names none.
int callAdvancedRestore(KelEvent request) { return StartJob(request, true, false); }

int callGetConfig(KelEvent request) {
  KelDOMElement params;
  int connection = 0;
  if (!RequestConnection(request, &params, &connection)) return kErrBadRequest;
  Debug("Vaultine getConfiguration: received connID");
  int flags = 0;
  char directory[kTextBytes] = {0};
  uint32_t minimum = 0, maximum = 0, last = 0, current = 0;
  int rc = BoundEngine().getConfig(&flags, directory, sizeof directory, &minimum, &maximum, &last,
                                   &current);
  std::string text;
  if (rc != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "Vaultine getConfig returned: %d", rc);
    Debug("%s", line);
    text = line;
  } else {
    void* session = nullptr;
    if (openSession(connection, kModuleName, &session) != 0) return 0;
    const std::string minimumText = Printed("%u", minimum);
    const std::string maximumText = Printed("%u", maximum);
    const std::string lastText = Printed("%08x.log", last);
    const std::string currentText = Printed("%08x.log", current);
    bool ok = AppendMessage(session, (flags & VLT_CONFIG_RFL_ON) ? 56 : 57, &text) &&
              AppendMessage(session, (flags & VLT_CONFIG_STREAMS_ON) ? 58 : 59, &text) &&
              AppendFormatted(session, 60, directory, &text) &&
              AppendFormatted(session, 61, minimumText.c_str(), &text) &&
              AppendFormatted(session, 62, maximumText.c_str(), &text) &&
              AppendFormatted(session, 63, lastText.c_str(), &text) &&
              AppendFormatted(session, 64, currentText.c_str(), &text);
    closeSession(session);
    if (!ok) return 0;
    params.set(Text("VAULTINE:rflStatus"), Text((flags & VLT_CONFIG_RFL_ON) ? "on" : "off"));
    params.set(Text("VAULTINE:streamFileStatus"),
               Text((flags & VLT_CONFIG_STREAMS_ON) ? "on" : "off"));
    params.set(Text("VAULTINE:rflDirectory"), KelFromUtf8(directory));
    params.set(Text("VAULTINE:minimumRFLSize"), Text(minimumText.c_str()));
    params.set(Text("VAULTINE:maximumRFLSize"), Text(maximumText.c_str()));
    params.set(Text("VAULTINE:lastRFLNotUsed"), Text(lastText.c_str()));
    params.set(Text("VAULTINE:currentRFL"), Text(currentText.c_str()));
  }
  Attach(params, text);
  return 0;
}

int callSetConfig(KelEvent request) {
  KelDOMElement params;
  int connection = 0;
  if (!RequestConnection(request, &params, &connection)) return kErrBadRequest;
  Debug("Vaultine setConfiguration: received connID");
  struct Switch {
    const char* element;
    const char* line;
    uint32_t flags;
  };
  static constexpr Switch kSwitches[] = {
      {"VAULTINE:startRFL", "Start RFL", VLT_CONFIG_RFL_ON | VLT_CONFIG_SWITCH_RFL},
      {"VAULTINE:stopRFL", "Stop RFL", VLT_CONFIG_SWITCH_RFL},
      {"VAULTINE:startStream", "Start Stream", VLT_CONFIG_STREAMS_ON | VLT_CONFIG_SWITCH_STREAMS},
      {"VAULTINE:stopStream", "Stop Stream", VLT_CONFIG_SWITCH_STREAMS},
  };
  uint32_t flags = 0;
  for (const Switch& s : kSwitches) {
    if (!Present(params, s.element)) continue;
    Debug("%s", s.line);
    flags |= s.flags;
  }
  char directory[kFieldBytes] = {0};
  if (Present(params, "VAULTINE:rflDirectory")) {
    Debug("Change rfl dir");
    flags |= VLT_CONFIG_RFL_DIRECTORY;
    Outcome o = ReadText(params, "VAULTINE:rflDirectory", kTextLimit, directory);
    if (o.code == 0) o = Confine(directory, PathUse::kDirectory, "VAULTINE:rflDirectory");
    if (o.tell) {
      SetRefusal(params, connection, o);
      return o.code;
    }
    if (o.code != 0) return o.code;
  }
  uint32_t minimum = 0, maximum = 0;
  if (KelDOMElement e = params.get(Text("VAULTINE:minimumRFLSize")); e != nullptr) {
    Debug("Change min Size");
    flags |= VLT_CONFIG_RFL_SIZES;
    minimum = static_cast<uint32_t>(e.getInteger());
  }
  if (KelDOMElement e = params.get(Text("VAULTINE:maximumRFLSize")); e != nullptr) {
    Debug("Change max size");
    flags |= VLT_CONFIG_RFL_SIZES;
    maximum = static_cast<uint32_t>(e.getInteger());
  }
  if (Present(params, "VAULTINE:startNewRFL")) {
    Debug("Start new RFL");
    flags |= VLT_CONFIG_ROLL_RFL;
  }
  int rc = BoundEngine().setConfig(flags, directory, minimum, maximum);
  Debug("Vaultine setConfig returned: %d", rc);
  void* session = nullptr;
  if (openSession(connection, kModuleName, &session) != 0) return 0;
  std::string text;
  if (rc != 0) {
    text = EngineText(rc);
    SetError(params, rc, text);
  } else if (!AppendMessage(session, 54, &text)) {
    closeSession(session);
    return 0;
  }
  closeSession(session);
  text += "Setconfig initiated.\n";
  text += "It will take some time!!!\n***END***";
  Attach(params, text);
  return 0;
}

int callCancel(KelEvent request) {
  KelDOMElement params;
  int connection = 0;
  if (!RequestConnection(request, &params, &connection)) return kErrBadRequest;
  Debug("Vaultine Cancel: received connID");
  // Only a job of this tool: with none running (or only a console job of
  // the engine's other loader) the cancel is refused and changes nothing.
  if (BoundEngine().cancelJob(CBFunction) == 0) {
    tvreg::LogRefusal("Vaultine cancelOperation", connection, tvreg::kErrNotStarter);
    SetError(params, tvreg::kErrNotStarter, "Backup error: no backup or restore runs");
    return tvreg::kErrNotStarter;
  }
  // A question the job waits on ends without answer: the job stops at once,
  // as cancelled, instead of when it is answered or times out.
  tvreg::EndWaitingQuestions(kMethodPrefix, -1);
  Debug("Canceling running process");
  void* session = nullptr;
  if (openSession(connection, kModuleName, &session) != 0) return 0;
  std::string text;
  bool ok = AppendMessage(session, 53, &text);
  closeSession(session);
  if (ok) Attach(params, text);
  return 0;
}

std::span<const Action> eventList() {
  static constexpr Action kActions[] = {
      {"kastrin.tulvane.vaultine.performBackup", callPerformBackup},
      {"kastrin.tulvane.vaultine.performRestore", callPerformRestore},
      {"kastrin.tulvane.vaultine.advancedRestore", callAdvancedRestore},
      {"kastrin.tulvane.vaultine.getConfiguration", callGetConfig},
      {"kastrin.tulvane.vaultine.setConfiguration", callSetConfig},
      {"kastrin.tulvane.vaultine.cancelOperation", callCancel},
  };
  return kActions;
}

}  // namespace vaultkit
