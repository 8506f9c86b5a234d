/*
 * Joins the local tree to the target tree and then waits for the new root replica to come on.
 * MergeTrees drives it: it collects the servers and their addresses, gets the target server's name
 * and referral, has the target create its references through CreateSubReference, and hands the
 * reply to the local agent through JoinTargetTree. The target changes first, so a failure before
 * the local join is complete has to take the target's reference back. Once the join holds,
 * CompleteMerge tells the servers and starts synchronisation. Local reads run under the agent's
 * shared lock, which is released before a request goes out.
 */
#include "merge_phase.h"

#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "agentstate.h"
#include "console.h"
#include "dirclient/treeops.h"
#include "discovery.h"
#include "dscodes.h"
#include "globals.h"
#include "mergestate.h"
#include "names.h"
#include "output.h"
#include "rename.h"
#include "resources.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kMergePhaseFile = 42;
constexpr int kKeyNickname = 90;
constexpr int kReplicaAttributeNickname = 94;
constexpr int kExcludedClassNickname = 144;
constexpr unsigned kPartitionRootEntry = 0x4;
constexpr unsigned kAliasEntry = 0x40;
constexpr int kUntypedNameForm = 4;
// In bytes; the name arrays hold half as many UTF-16 units, 257.
constexpr unsigned kNameBufferBytes = 514;
constexpr int kTargetServerNameBytes = 3106;
constexpr int kReferralStartBytes = 512;
constexpr uint32_t kRequestBytes = 8192;
// A reply that needs more than this is not a join's.
constexpr uint32_t kMostReplyBytes = 1u << 20;
constexpr uint32_t kRequestVersion = 1;
constexpr uint32_t kResolveTargetMaster = 72;
constexpr uint32_t kReferralContextFlags = 2048;
constexpr uint32_t kNewEncodingVersion = 656;
constexpr int kNewEncoding = 64 | 8;
constexpr int kOldEncoding = 513 | 8;
constexpr int kReplyValueMode = 16;
constexpr uint32_t kJoinedReplicaTypeWord = 0x00010001;
constexpr uint32_t kWaitTicks = 18;
constexpr int kServersUpEvery = 10;
constexpr int kSyncRoot = 1;
constexpr int kSyncRootMost = 5;
constexpr uint32_t kConsoleServerStates = 3;
constexpr uint32_t kConsoleFlags = 2;
constexpr uint32_t kServersUpValueBytes = 8;
constexpr uint32_t kStateUp = 2;
constexpr uint32_t kServersUpBytes = 32;
constexpr uint16_t kDot = u'.';

enum : unsigned {
  kMsgRootReplicaNotOn = 32,
  kMsgMergeNoAddresses = 39,
  kMsgUnreached = 42,
  kMsgMergeAnyway = 43,
  kMsgJoinTargetBusy = 23,
  kMsgMergeDeclined = 68,
  kMsgMergeNoServers = 102,
  kMsgMergeTitle = 103,
  kMsgOperation = 107,
  kMsgGetKeys = 108,
  kMsgCreateOnTarget = 109,
  kMsgNewIdentity = 111,
  kMsgIdentityNotReopened = 307,
  kMsgGetTargetAddress = 325,
  kMsgMergeCompleted = 347,
  kMsgWaitingForRoot = 367,
  kMsgCreateOnSource = 399,
};

// Kept for the whole process, so MergeTrees sets it to 0 before its first step. It is raised
// before it is shown, which makes the first step 1; a repeated referral call raises it again.
int g_mergeStep = 0;

// A progress reply of the merge's nine steps naming what runs now.
void MergeTreeStep(publishMsg& channel, unsigned action) {
  DisplayThrottle(kMsgMergeTitle, ++g_mergeStep, kMergeTreeSteps, kMsgOperation, action, channel,
                  false);
}

void JoinStampIn(const WTimeStamp& in, TIMESTAMP* out) {
  out->seconds = in.seconds;
  out->replicaNum = in.replicaNumber;
  out->eventID = in.event;
}

WTimeStamp JoinStampOut(const TIMESTAMP& in) {
  // Filled by position: the order must stay that of the wire structure's fields, seconds, replica
  // number, event.
  return WTimeStamp{in.seconds, in.replicaNum, in.eventID};
}

// The request under construction: its buffer, the cursor and the mode in
// which the agent writes values.
struct SubReferenceRequest {
  // The cursor points into this buffer. Assigning the buffer anew can move it, so the cursor must
  // be set again before the next write.
  std::vector<char> buffer;
  char* cursor = nullptr;
  int mode = kNewEncoding;

  const char* limit() const { return buffer.data() + buffer.size(); }
  int u32(uint32_t value) { return WPutInt32(&cursor, limit(), value); }
  // Alignment is counted from the start of the buffer, not from the memory address, so the padding
  // is the same wherever the buffer lies.
  int align() { return WPutAlign32(&cursor, limit(), buffer.data()); }
  int text(const uint16_t* value) {
    return TKCWPutString(TargetTreeContext, &cursor, limit(), value);
  }
  int stamp(const TIMESTAMP& value) {
    const WTimeStamp wire = JoinStampOut(value);
    return WPutTimeStamp(&cursor, limit(), &wire);
  }
  int value(uint32_t attribute, unsigned long size, const void* data) {
    return CIA->writePacketValue(mode, &cursor, const_cast<char*>(limit()), -1, attribute, size,
                                 data);
  }
};

// One entry's relative name and creation stamp, and this server's Replica
// value of the partition it roots (the head and its referral).
int OwnPartitionValue(uint32_t rootID, uint16_t (&name)[kNameBufferBytes / 2], TIMESTAMP* created,
                      std::vector<unsigned char>* replica) {
  // The caller must hold the shared lock, since the entry and its replica are read from the local
  // database here.
  NBEntryH entry;
  int st = entry.use(rootID);
  if (st != 0) return st;
  // An entry without a creation time leaves the caller's stamp as it was, which is zero in both
  // callers.
  if (const TIMESTAMP* cts = entry.creationTime()) *created = *cts;
  if ((st = entry.rdn(name, kNameBufferBytes / 2)) != 0) return st;
  REPLICA* own = nullptr;
  if ((st = LocalGetReplicaPointer(rootID, GetServerID(), &own, GRF_TAG(kMergePhaseFile))) != 0) {
    return st;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(own);
  // The referral follows the head directly and tells its own size, so the copy is the head's bytes
  // plus that size. It is taken before the agent's block is freed.
  replica->assign(bytes, bytes + kReplicaHeadBytes + SizeOfReferral(bytes + kReplicaHeadBytes));
  LocalFree(own, GRF_TAG(kMergePhaseFile));
  return 0;
}

// Record kind 1: a subordinate reference below the target's root.
int PutSubordinate(SubReferenceRequest& request, uint32_t rootID) {
  uint16_t name[kNameBufferBytes / 2] = {0};
  TIMESTAMP created{0, 0, 0};
  std::vector<unsigned char> replica;
  int st = OwnPartitionValue(rootID, name, &created, &replica);
  // Each write runs only while the status is 0, so the first failure stops the record and is the
  // one returned. The order of the fields is the order on the wire.
  if (st == 0) st = request.u32(TREE_JOIN_SUBREF);
  if (st == 0) st = request.u32(TargetServerRootID);
  if (st == 0) st = request.text(name);
  if (st == 0) st = request.align();
  if (st == 0) {
    st = request.value(NNID(kReplicaAttributeNickname), replica.size(), replica.data());
  }
  if (st == 0) st = request.align();
  if (st == 0) st = request.stamp(created);
  return st;
}

// Items 1 to 6: the root-most partition's reference and this server's
// entry with its key.
int PutServer(SubReferenceRequest& request, NBValueH& key) {
  int st = PutSubordinate(request, LocalServerIDRootMostPartition);
  uint16_t self[kNameBufferBytes / 2] = {0};
  if (st == 0) st = CIA->entryName(kUntypedNameForm, GetServerID(), sizeof self, self, 0);
  if (st == 0) st = request.u32(TREE_JOIN_SERVER);
  // The name is the server's own; a leading dot of a full name goes.
  if (st == 0) st = request.text(self[0] == kDot ? self + 1 : self);
  if (st == 0) st = request.align();
  if (st == 0) {
    // A key without data is refused here, before a value could be written from a null pointer.
    const void* data = key.data(static_cast<unsigned long>(-1));
    st = data == nullptr ? TREE_ERR_BAD_API : request.value(key.attrID(), key.size(), data);
  }
  if (st == 0) st = request.align();
  return st;
}

// Item 7: this server's replica of the target root, new, as a read/write
// replica standing for the local root.
int PutRootReplica(SubReferenceRequest& request) {
  uint16_t name[kNameBufferBytes / 2] = {0};
  TIMESTAMP created{0, 0, 0};
  std::vector<unsigned char> replica;
  int st = OwnPartitionValue(LocalServerIDRootMostPartition, name, &created, &replica);
  if (st != 0) return st;
  // Only the head is decoded, changed and written back into the same bytes. The referral behind it
  // and the total size stay those of the root-most partition's replica, which therefore carries
  // this server's addresses into the new record.
  REPLICA head{};
  ReadReplica(replica.data(), replica.size(), &head);
  head.typeWord = kJoinedReplicaTypeWord;
  head.remoteID = GetRootID();
  WriteReplica(head, replica.data());
  if ((st = request.u32(TREE_JOIN_ROOT_REPLICA)) == 0) {
    st = request.value(NNID(kReplicaAttributeNickname), replica.size(), replica.data());
  }
  if (st == 0) st = request.align();
  return st;
}

// The other partition roots directly below the local root: not the
// root-most one, no alias, none of the excluded class.
int OtherPartitionRoots(std::vector<uint32_t>* roots) {
  NBEntryH entry;
  const unsigned excluded = NNID(kExcludedClassNickname);
  int st = GetFirstPresentChild(GetRootID(), entry);
  for (; st == 0; st = GetNextPresentSibling(entry)) {
    const unsigned flags = entry.flags();
    // An entry with flags 0x4 is taken, one with 0x44 is an alias and is passed over. The
    // root-most partition is left out because PutServer has already written its reference.
    if ((flags & kPartitionRootEntry) == 0 || (flags & kAliasEntry) != 0 ||
        entry.id() == LocalServerIDRootMostPartition || entry.classID() == excluded) {
      continue;
    }
    roots->push_back(entry.id());
  }
  // Running out of siblings, or having no child at all, ends the walk with this code, so it counts
  // as success. Other codes are passed on.
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

// Items 1 to 9 in three shared lock sections.
int BuildSubReference(SubReferenceRequest& request, NBValueH& key, publishMsg* channel) {
  // The caller has just assigned the buffer, so the cursor starts again at its beginning.
  request.cursor = request.buffer.data();
  int st = request.u32(kRequestVersion);
  if (st != 0) return st;
  if ((st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile))) != 0) return st;
  st = PutServer(request, key);
  // The lock is given up before the status is looked at, so that a failed write does not leave it
  // held. The same holds for the two sections below.
  LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
  if (st != 0) return st;
  if ((st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile))) != 0) return st;
  st = PutRootReplica(request);
  LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
  if (st != 0) return st;
  if ((st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile))) != 0) return st;
  // The ids are collected and used inside one lock section, so the roots cannot change between the
  // walk and the records written for them.
  std::vector<uint32_t> roots;
  st = OtherPartitionRoots(&roots);
  for (size_t i = 0; st == 0 && i < roots.size(); ++i) st = PutSubordinate(request, roots[i]);
  LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
  if (st == 0) st = request.u32(TREE_JOIN_END);
  return st;
}

// The reply's fields; the key value into `ava` through the agent.
int ReadJoinReply(const char* reply, uint32_t length, AVA* ava, unsigned* A, unsigned* B,
                  unsigned* C, TIMESTAMP* T2, TIMESTAMP* T1) {
  const char* in = reply;
  const char* end = reply + length;
  uint32_t status = 1;
  uint32_t words[3] = {0, 0, 0};
  WTimeStamp first{};
  WTimeStamp second{};
  // The tests run from left to right, so they also fix the order in which the reply is read. Any
  // short read or a status other than 0 ends in the same error, and the caller's fields are then
  // left untouched.
  if (WGetInt32(&in, end, &status) != 0 || status != 0 || WGetInt32(&in, end, &words[0]) != 0 ||
      WGetInt32(&in, end, &words[1]) != 0 || WGetInt32(&in, end, &words[2]) != 0 ||
      WGetTimeStamp(&in, end, &first) != 0 || WGetAlign32(&in, end, reply) != 0 ||
      WGetTimeStamp(&in, end, &second) != 0 || WGetAlign32(&in, end, reply) != 0) {
    return TREE_ERR_BAD_API;
  }
  int st =
      InClientSection([&] { return CIA->readPacketValue(kReplyValueMode, &in, end, -1, ava); });
  if (st != 0) return st;
  *A = words[0];
  *B = words[1];
  *C = words[2];
  // The reply's first stamp is T1 and the second is T2, although the parameters are listed the
  // other way round. The call in MergeTrees follows the parameter order.
  JoinStampIn(first, T1);
  JoinStampIn(second, T2);
  return 0;
}

// The agent's copy of the value moved into the record's own block.
int OwnAvaData(AVA* ava) {
  // At least one byte is asked for, so that a null result means lack of memory even when the value
  // is empty.
  void* own = RawAlloc(ava->size > 0 ? ava->size : 1);
  if (own == nullptr) return DS_ERR_NO_MEMORY;
  if (ava->size > 0) std::memcpy(own, ava->data, ava->size);
  // The agent's block goes back to the agent's allocator. The copy comes from RawAlloc, and the
  // flag set below tells MergeTrees to release it with RawFree.
  if ((ava->flags & kAvaOwnsData) != 0) CIA->freeAgentMemory(ava->data);
  ava->data = own;
  ava->flags |= kAvaOwnsData;
  return 0;
}

// The names of the servers without an address and question 43; false when
// the user declined (reported and ended).
bool MergeAnyway(publishMsg& channel, char* const* addresses, uint32_t count, uint32_t missing) {
  // With no address missing there is nothing to ask. A cancel also gives true, so that it is not
  // mistaken for the user's refusal; MergeTrees tests for it again before the join.
  if (missing == 0 || AbortOperation() != 0) return true;
  const std::u16string list = NamesOfServersWithoutAddress(channel, addresses, count, missing);
  xmitTool2(channel, kMsgMergeNoAddresses, "U", list.c_str());
  if (LocalConfirm(kMsgUnreached, kMsgMergeAnyway, channel) != 0) return true;
  LocalAlert(channel, kMsgMergeDeclined, true, nullptr);
  return false;
}

// Slot 40 with the reply's values, in an agent client section.
int JoinTargetTree(const AVA& ava, unsigned A, unsigned B, unsigned C, const TIMESTAMP& T1,
                   const TIMESTAMP& T2, const uint16_t* treeName, const uint16_t* targetServer,
                   const char* referral) {
  return InCommittingSection([&] {
    // A is passed whole, while B and C go from the reply's 32-bit words to 16-bit arguments. The
    // value stays owned by the caller.
    return CIA->joinTree(LocalServerIDRootMostPartition, A, treeName, TargetServerRootID,
                         targetServer, ava.flags, static_cast<unsigned long>(ava.size), ava.data,
                         static_cast<uint16_t>(B), static_cast<uint16_t>(C), &T1, &T2, referral, 0);
  });
}

// COMPLETION: the servers told, the local partitions synchronised, the
// wait for the root replica; its result.
int CompleteMerge(publishMsg* channel, const uint32_t* ids, uint32_t found, char* const* addresses,
                  const std::vector<int32_t>& announcements, const uint16_t* treeName) {
  UpdateThrottlePrompt(*channel, kMsgMergeCompleted);
  UpdateThrottleCount(*channel, kMergeTreeSteps, kMergeTreeSteps);
  SetServersUp(TargetTreeContext);
  SetServersUp(SourceTreeContext);
  // The trees are already one here, so the results of telling the servers and of scheduling are
  // not looked at; only the wait for the root replica decides what is returned.
  CmnTellServersNewTreeName(channel, ids, found, addresses, treeName, announcements.data());
  WriteTreeName();
  SetServersUp(TargetTreeContext);
  SetServersUp(SourceTreeContext);
  InClientSection([] { return CIA->scheduleSync(GetRootID(), kSyncRoot); });
  InClientSection([] { return CIA->scheduleSync(LocalServerIDRootMostPartition, kSyncRootMost); });
  SkulkSubordinatesOfRoot(channel);
  const int st = WaitForRootReplica(channel);
  GRFSetForceFlatClean();
  GRFSetForceBacklinkProcessing();
  return st;
}

}  // namespace

int GetTargetServerReferral(publishMsg* channel, int size, unsigned long* needed, char* referral,
                            unsigned short* serverName) {
  MergeTreeStep(*channel, kMsgGetTargetAddress);
  int32_t context = TKC_NO_CONTEXT;
  // Resolving the name and setting the base and flags change the context, so they are done on a
  // duplicate and the shared target context keeps its state.
  int st = LocalDCDuplicateContext(TargetTreeContext, &context, GRF_TAG(kMergePhaseFile));
  if (st != 0) return st;
  st = TKCResolveName(context, kResolveTargetMaster, FullDotTargetTreeName);
  if (st == 0) st = TKCSetContextBaseDN(context, nullptr, DotDelims);
  if (st == 0) st = TKCSetContextFlags(context, kReferralContextFlags, 0);
  uint32_t length = 0;
  if (st == 0) {
    st = TKCGetServerName(context, serverName, static_cast<uint32_t>(size), &length, referral);
    // The length is passed on for a buffer that was too small as well, since the caller sizes its
    // second attempt by it. Any other error leaves the caller's value alone.
    if (st == 0 || st == DS_ERR_BUFFER_TOO_SMALL) *needed = length;
  }
  LocalDCFreeContext(context, GRF_TAG(kMergePhaseFile));
  return st;
}

int CreateSubReference(NBValueH& key, AVA* ava, unsigned* A, unsigned* B, unsigned* C,
                       TIMESTAMP* T2, TIMESTAMP* T1, publishMsg* channel) {
  uint32_t version = 0;
  int st = TKCPing(TargetTreeContext, &version, nullptr, 0, 0, nullptr);
  if (st != 0) return st;
  SubReferenceRequest request;
  // Version 656 itself still gets the old encoding; 657 is the first to get the new one.
  request.mode = version > kNewEncodingVersion ? kNewEncoding : kOldEncoding;
  uint32_t room = kRequestBytes;
  uint32_t replyLength = 0;
  for (;;) {
    // The request's buffer also receives the reply, so after each attempt the request has to be
    // built again from the start.
    request.buffer.assign(room, '\0');
    if ((st = BuildSubReference(request, key, channel)) != 0) return st;
    const uint32_t length = static_cast<uint32_t>(request.cursor - request.buffer.data());
    st = TKCRequest(TargetTreeContext, TREE_VERB_TREE_OPERATION, length, request.buffer.data(),
                    room, &replyLength, request.buffer.data());
    // The room doubles from 8192 bytes up to 1048576, which makes eight attempts at most. Only a
    // buffer reported as too small by the request is worth another; any other status ends the
    // loop.
    if (st != DS_ERR_BUFFER_TOO_SMALL || room >= kMostReplyBytes) break;
    room *= 2;
  }
  // A passing refusal is told to the user here and returned as -1, so the caller does not report
  // it a second time. During a cancel nothing is sent.
  if (TargetRefusesForNow(st)) {
    if (AbortOperation() == 0) xmitTool2(*channel, kMsgJoinTargetBusy, "m", errToMsgID(st));
    return -1;
  }
  if (st != 0) return st;
  // The target has made its reference: a reply that cannot be taken (a
  // cancel turns the agent's reads into -1) takes it back.
  st = ReadJoinReply(request.buffer.data(), replyLength, ava, A, B, C, T2, T1);
  if (st == 0) st = OwnAvaData(ava);
  if (st != 0) TakeBackTargetReference(*channel, TargetServerRootID);
  return st;
}

int MergeTrees(int* stop, publishMsg* channel) {
  *stop = 0;
  AVA ava{};
  int st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile));
  if (st != 0) return st;
  // The attribute's number is looked up in the local database, hence the lock around a single
  // read.
  ava.attrID = NNID(kKeyNickname);
  ava.flags = 0;
  LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
  g_mergeStep = 0;
  uint16_t treeName[kTreeNameUnicodeBytes / 2] = {0};
  int treeNameBytes = kTreeNameUnicodeBytes;
  // The stop flag is set on two paths, here and when the user declines. Other failures return
  // their code or -1 and leave it 0.
  if (utf8ToUnicodeTargetTreeName(channel, TargetTreeName, &treeNameBytes, treeName) != 0) {
    *stop = 1;
    return -1;
  }

  uint32_t* ids = nullptr;
  uint32_t count = 0;
  if ((st = FindAllServersInTheTree(channel, &ids, &count)) != 0) {
    // No address table exists yet, so the ids are freed on their own. Later exits free both
    // together through FreeServerAddresses.
    LocalDSUtilFree(ids, GRF_TAG(kMergePhaseFile));
    FNWSDisplayErrorText(kMsgMergeNoServers, *channel, nullptr);
    return st;
  }
  uint32_t found = 0;
  uint32_t missing = 0;
  char** addresses = nullptr;
  // A failure here does not return at once. The status is carried along, each later step runs only
  // while it is 0, and the common release at the end still frees the ids and addresses.
  st = FindAddressForServers(channel, ids, count, &found, &addresses, &missing);
  if (st == 0 && !MergeAnyway(*channel, addresses, count, missing)) {
    FreeServerAddresses(ids, addresses, found);
    *stop = 1;
    return -1;
  }

  std::vector<unsigned short> targetServer(kTargetServerNameBytes / 2, 0);
  std::vector<char> referral(kReferralStartBytes, '\0');
  if (st == 0) {
    CreateThrottle(*channel, kMsgMergeTitle);
    UpdateThrottlePrompt(*channel, kMsgOperation);
    UpdateThrottleCount(*channel, 0, kMergeTreeSteps);
    unsigned long needed = 0;
    st = GetTargetServerReferral(channel, static_cast<int>(referral.size()), &needed,
                                 referral.data(), targetServer.data());
    // One retry with exactly the size asked for. If 700 bytes are needed, the first call with 512
    // fails and sets the size, and the second has a buffer of 700. A second failure is kept as the
    // status.
    if (st == DS_ERR_BUFFER_TOO_SMALL) {
      referral.assign(needed, '\0');
      st = GetTargetServerReferral(channel, static_cast<int>(referral.size()), &needed,
                                   referral.data(), targetServer.data());
    }
  }
  // Each server is reached, and this server known to it, before the join:
  // a server of the old tree takes no identity of the new one.
  std::vector<int32_t> announcements;
  if (st == 0) announcements = OpenAnnouncements(addresses, found);
  NBValueH key;
  if (st == 0) {
    MergeTreeStep(*channel, kMsgGetKeys);
    if ((st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile))) == 0) {
      NBEntryH self;
      st = self.use(GetServerID());
      // The key's handle lives on after this lock is released, but its data is read later, in
      // PutServer, under a lock section of its own.
      if (st == 0) st = self.getAttribute(&key, NNID(kKeyNickname));
      LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
    }
  }
  unsigned A = 0;
  unsigned B = 0;
  unsigned C = 0;
  TIMESTAMP T1{0, 0, 0};
  TIMESTAMP T2{0, 0, 0};
  if (st == 0) {
    MergeTreeStep(*channel, kMsgCreateOnTarget);
    st = CreateSubReference(key, &ava, &A, &B, &C, &T2, &T1, channel);
  }
  if (st == 0) {
    MergeTreeStep(*channel, kMsgCreateOnSource);
    // Kept before the join, so that a crash after it still tells them.
    // The last moment a cancel leaves both trees as they were.
    st = AbortOperation() != 0 ? -1 : OweNewTreeName(treeName, addresses, found);
    // Remembers whether this call recorded the debt to the servers. After a cancel or a failed
    // record it is false, and only the target's reference is taken back below.
    const bool owed = st == 0;
    if (st == 0) {
      st = JoinTargetTree(ava, A, B, C, T1, T2, treeName, targetServer.data(), referral.data());
    }
    // Not joined (a cancel among the causes): the target's reference goes
    // again and the trees stay separate; only what this merge owed goes.
    if (st != 0) {
      if (owed) TakeBackNewTreeName(treeName, addresses, found);
      TakeBackTargetReference(*channel, TargetServerRootID);
    }
  }
  if (st == 0) {
    // Set as soon as the join holds and before anything else can fail: from here on there is no
    // way back to two separate trees.
    OperationCompleted = 1;
    MergeTreeStep(*channel, kMsgNewIdentity);
    // A failure to renew the identity is shown but does not stop the merge, because the servers
    // still have to be told the new name.
    if (InCommittingSection([] { return CIA->renewIdentity(); }) != 0) {
      FNWSDisplayErrorText(kMsgIdentityNotReopened, *channel, nullptr);
    }
    st = CompleteMerge(channel, ids, found, addresses, announcements, treeName);
  }
  // Each path that did not return earlier releases its resources here, whatever the status. The
  // list of announcements is empty when none were opened.
  CloseAnnouncements(announcements);
  FreeServerAddresses(ids, addresses, found);
  if ((ava.flags & kAvaOwnsData) != 0) RawFree(ava.data);
  return st;
}

int WaitForRootReplica(publishMsg* channel) {
  int st = 0;
  // Each pass waits first and looks afterwards, so the replica is never tested without a delay
  // before it. A cancel is noticed between passes.
  for (int pass = 1; pass <= kRootReplicaPasses && AbortOperation() == 0; ++pass) {
    if (pass % kServersUpEvery == 0) {
      SetServersUp(TargetTreeContext);
      SetServersUp(SourceTreeContext);
    }
    // The delay lies outside the lock, so that other work, including the replica's own arrival, is
    // not held up while waiting.
    LocalDelayMyself(kWaitTicks, GRF_TAG(kMergePhaseFile));
    UpdateThrottleCount(*channel, pass, kRootReplicaPasses);
    xmitTool2(*channel, kMsgWaitingForRoot, "d", kRootReplicaPasses - pass);
    if ((st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile))) != 0) return st;
    int nodes = 0;
    REPLICANODE* ring = nullptr;
    unsigned char* own = nullptr;
    st = LocalGetReplicaRing(GetRootID(), &nodes, &ring, &own, GetServerID(),
                             GRF_TAG(kMergePhaseFile));
    // Worked out before the ring is freed, because the own value is handed out together with it.
    // State 0 is the one that ends the wait.
    const bool on = st == 0 && own != nullptr && ReplicaStateOf(ReplicaWord(own + 4)) == 0;
    LocalFreeReplicaRing(ring, GRF_TAG(kMergePhaseFile));
    LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
    if (st != 0 || on) return st;
  }
  // Running out of passes is shown to the user but returned as 0, since the join itself stands. A
  // cancel returns 0 as well, without a message.
  if (AbortOperation() == 0) FNWSDisplayErrorText(kMsgRootReplicaNotOn, *channel, nullptr);
  return 0;
}

int SetServersUp(int32_t context) {
  char request[kServersUpBytes] = {0};
  char* cursor = request;
  const char* limit = request + sizeof request;
  // Six words of four bytes take 24 of the request's 32 bytes. No reply buffer is given, so only
  // the status comes back.
  for (uint32_t word :
       {0u, kConsoleServerStates, kConsoleFlags, kServersUpValueBytes, kStateUp, 0u}) {
    if (int st = WPutInt32(&cursor, limit, word)) return st;
  }
  return TKCRequest(context, TREE_VERB_CONSOLE, static_cast<uint32_t>(cursor - request), request, 0,
                    nullptr, nullptr);
}

int SkulkSubordinatesOfRoot(publishMsg* channel) {
  std::vector<uint32_t> roots;
  int st = LocalBeginSharableLock(channel, GRF_TAG(kMergePhaseFile));
  if (st != 0) return st;
  NBEntryH entry;
  for (st = GetFirstPresentChild(GetRootID(), entry); st == 0; st = GetNextPresentSibling(entry)) {
    // Unlike OtherPartitionRoots, this takes every child that is a partition root, the root-most
    // one included. Only ids are kept, so the scheduling below can run without the lock.
    if ((entry.flags() & kPartitionRootEntry) != 0) roots.push_back(entry.id());
  }
  LocalEndSharableLock(GRF_TAG(kMergePhaseFile));
  // The walk must have ended by running out of siblings. Any other code means an incomplete list,
  // and then nothing is scheduled.
  if (st != DS_ERR_NO_SUCH_ENTRY) return st;
  st = 0;
  for (uint32_t id : roots) {
    if (AbortOperation() != 0) return -1;
    const int rc = InClientSection([id] { return CIA->scheduleSync(id, kSyncRoot); });
    // The first error is kept for the return value, but the remaining partitions are still
    // scheduled.
    if (st == 0) st = rc;
  }
  return st;
}

int CloseBackgroundTasks() { return 0; }

int ClearAllTimeStampsOfID(uint32_t entryID) {
  int st = LocalBeginExclusiveLock(nullptr, GRF_TAG(kMergePhaseFile));
  if (st != 0) return st;
  // The exclusive lock encloses the transaction, so the stamps of the entry and of its values are
  // cleared together or not at all. The lock is released last, after the commit or the abort.
  if ((st = LocalBeginNameBaseTransaction(GRF_TAG(kMergePhaseFile))) == 0) {
    const TIMESTAMP zero{0, 0, 0};
    NBEntryH entry;
    NBValueH attribute;
    st = entry.use(entryID);
    if (st == 0) st = entry.cts(zero);
    if (st == 0) st = entry.mts(zero);
    // The outer walk goes over the attributes and the inner one over the values of each. Its own
    // status is kept apart from the result, because the code that ends a walk is not a failure.
    int next = st == 0 ? entry.getAttribute(&attribute) : st;
    for (; st == 0 && next == 0; next = entry.nextAttribute(&attribute)) {
      NBValueH value;
      int rc = entry.getAttribute(&value, attribute.attrID());
      for (; rc == 0 && st == 0; rc = value.next()) st = value.mts(zero);
      // Either of these two codes is the normal end of an attribute's values; any other one stops
      // the outer walk and leads to the abort.
      if (st == 0 && rc != CIA_ERR_NO_MORE_VALUES && rc != CIA_ERR_NO_SUCH_VALUE) st = rc;
    }
    // The end of the attributes is the walk's end.
    if (st == 0 && next != CIA_ERR_NO_SUCH_VALUE) st = next;
    if (st == 0) {
      st = LocalEndNameBaseTransaction(GRF_TAG(kMergePhaseFile));
    } else {
      LocalAbortNameBaseTransaction(GRF_TAG(kMergePhaseFile));
    }
  }
  LocalEndExclusiveLock(GRF_TAG(kMergePhaseFile));
  return st;
}

}  // namespace graftkit
