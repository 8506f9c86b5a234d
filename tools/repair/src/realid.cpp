// The nickname-to-ID table's build from the fixed partition records, the
// schema root and its two containers, and the definitions below them.
#include "realid.h"

#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "localrepair.h"
#include "nicknames.h"
#include "support.h"
#include "tool.h"

namespace mendkit {

int32_t ImNoTaO = 0;

namespace {

constexpr int kMsgNoPseudoServer = 491;
constexpr int kMsgNoSchema = 492;
constexpr int kMsgNoVirtualRoot = 493;
constexpr int kMsgVirtualRootMisplaced = 1288;
constexpr int kMsgNoEmulatedServer = 494;
constexpr int kMsgNoSupervisor = 495;
constexpr int kMsgNoDefinitions = 384;

constexpr unsigned kNickSupervisor = 0;
constexpr unsigned kNickSchemaRoot = 1;
constexpr unsigned kNickAttributeContainer = 2;
constexpr unsigned kNickClassContainer = 3;
constexpr unsigned kNickEmulatedServer = 4;
constexpr uint32_t kSupervisorID = 0x01000000u;
constexpr uint32_t kSystemRecord = 0;
constexpr uint32_t kSchemaRecord = 1;
constexpr uint32_t kExternalRecord = 2;
constexpr uint32_t kEmulationRecord = 3;

// The nickname of a schema entry lies in its subordinate-count field; only
// 0 to 247 name a slot.
void EnterByNickname(NBEntryH& entry) {
  unsigned nick = entry.subordinateCount();
  if (nick < kNicknames) SetRealID(nick, entry.id());
}

// Ends a failed build: the lock back, the message with the store's error
// (shown even when a nickname miss has already stopped the run), the run
// stopped.
int Fail(int message, int error, bool withArgument = true) {
  if (GetLock() != 0) ClrLock();
  if (withArgument) {
    kelPublishAlways(message, "d", error);
  } else {
    kelPublishAlways(message, "");
  }
  int code = error != 0 ? error : kDSErrFatal;
  FailStep(code);
  return code;
}

}  // namespace

int CreateRealIDTable() {
  if (xcheckQuit() || RealIDTableBuilt()) return 0;
  ClearRealIDTable();
  int st = SetLock();
  if (st != 0) return Fail(kMsgNoPseudoServer, st);

  // Partition record 0 and the pseudo-server entry.
  {
    NBPartitionH system;
    NBEntryH server;
    st = system.use(kSystemRecord);
    if (st == 0) st = server.use(system.type());
    bool ok = st == 0;
    if (ok) SetRealID(kNickPseudoServer, server.id());
    if (!ok || NickToID(kNickPseudoServer) == kNoID || (server.flags() & kEntryPresent) == 0) {
      return Fail(kMsgNoPseudoServer, st);
    }
  }

  // The schema root and its children, each under its nickname field.
  {
    NBPartitionH schema;
    NBEntryH entry;
    st = schema.use(kSchemaRecord);
    if (st == 0 && schema.rootID() != kNoID) {
      uint32_t root = schema.rootID();
      st = entry.use(root);
      if (st == 0 && entry.partitionID() == kSchemaRecord &&
          entry.subordinateCount() == kNickSchemaRoot) {
        SetRealID(kNickSchemaRoot, root);
      }
      if (st == 0) st = entry.child();
      if (st == 0) EnterByNickname(entry);
      if (st == 0) st = entry.sibling();
      if (st == 0) EnterByNickname(entry);
    }
    if (st != 0 || NickToID(kNickSchemaRoot) == kNoID ||
        NickToID(kNickAttributeContainer) == kNoID || NickToID(kNickClassContainer) == kNoID) {
      return Fail(kMsgNoSchema, st);
    }
  }

  // The virtual root of the external references.
  {
    NBPartitionH external;
    NBEntryH root;
    st = external.use(kExternalRecord);
    if (st == 0) st = root.use(external.rootID());
    if (st != 0) return Fail(kMsgNoVirtualRoot, st);
    if (root.partitionID() != kExternalRecord) return Fail(kMsgVirtualRootMisplaced, 0, false);
    SetRealID(kNickVirtualRoot, root.id());
  }

  // The emulated server.
  {
    NBPartitionH emulation;
    st = emulation.use(kEmulationRecord);
    if (st == 0) SetRealID(kNickEmulatedServer, emulation.rootID());
    if (st != 0 || NickToID(kNickEmulatedServer) == kNoID) {
      return Fail(kMsgNoEmulatedServer, st);
    }
  }

  // A store without the Supervisor is told, not stopped.
  {
    NBEntryH supervisor;
    st = supervisor.use(kSupervisorID);
    if (st != 0) {
      kelPublish(kMsgNoSupervisor, "d", st);
    } else {
      SetRealID(kNickSupervisor, kSupervisorID);
    }
  }

  // A missing "Back Link" or "Obituary" definition is made again by the
  // schema check, which every run reaches after this table; it looks them
  // up once it has checked the definitions.
  GetNickIDObit();
  GetNickIDUnknown();
  ClrLock();
  st = BuildFullRealIDTable();
  if (st != 0) return Fail(kMsgNoDefinitions, st);
  return 0;
}

int BuildFullRealIDTable() {
  if (xcheckQuit()) return static_cast<int>(0xFFFFFFFFu);
  int st = SetLock();
  if (st == 0) {
    for (unsigned container : {kNickClassContainer, kNickAttributeContainer}) {
      NBEntryH entry;
      st = entry.use(NickToID(container));
      if (st == 0) st = entry.child();
      while (st == 0) {
        EnterByNickname(entry);
        st = entry.sibling();
      }
      if (st != DS_ERR_NO_SUCH_ENTRY) break;
      st = 0;
    }
    ClrLock();
  }
  if (st != 0) mnlSetAbortOperation(1);
  return st;
}

}  // namespace mendkit
