// GraftCreateSubReference: the target server makes the subordinate
// reference of the local tree below the graft container (verb 89 function
// 16), and the names of its reply become local entries.
#include <cstring>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "dscodes.h"
#include "globals.h"
#include "graft_phase.h"
#include "graft_steps.h"
#include "names.h"
#include "output.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kGraftSubrefFile = 50;
constexpr unsigned kGraftServerKeyNickname = 90;
constexpr unsigned kGraftReplicaNickname = 94;
constexpr uint32_t kGraftResolveAnyHolder = 64;
constexpr uint32_t kGraftTargetContextOptions = 4;
// Verb 2: the container's full name.
constexpr size_t kGraftNameReplyBytes = 3106;
constexpr uint32_t kGraftEntryInfoVersion = 2;
constexpr uint32_t kGraftEntryInfoProtocolFlags = 24;
constexpr uint32_t kGraftEntryInfoFullName = 0x2000;
// Verb 89 function 16.
constexpr uint32_t kGraftSubrefVersion = 1;
constexpr uint32_t kGraftSubrefFunction = 16;
constexpr uint32_t kGraftSubrefEnd = 32;
constexpr uint32_t kGraftFirstRequestBytes = 8192;
constexpr uint32_t kGraftLargestRequestBytes = 1u << 20;
constexpr int kGraftNameReaderFlags = 49;
constexpr int kGraftValueReaderFlags = 48;
constexpr int kGraftNameWriterFlags = 128;
constexpr int kGraftReplicaWriterFlags = 136;
constexpr int kGraftKeyWriterFlags = 128;
constexpr unsigned kGraftAddValueCode = 16;
constexpr uint32_t kGraftValueFlagsPresent = 8;
constexpr uint32_t kGraftAgentMemoryFlag = 0x800;

enum : unsigned {
  kGraftMsgPartitionCannotMerge = 23,
  kGraftMsgGetKeys = 108,
  kGraftMsgCreateOnTarget = 109,
  kGraftMsgNoContainer = 465,
};

// This server's key (its nickname-90 value) with its creation stamp.
struct GraftServerKey {
  std::vector<unsigned char> data;
  TIMESTAMP cts{};
};

int GraftReadServerKey(publishMsg* channel, GraftServerKey* key, uint32_t* keyAttribute) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftSubrefFile))) return st;
  *keyAttribute = NNID(kGraftServerKeyNickname);
  NBEntryH server;
  NBValueH value;
  int st = server.use(GetServerID());
  if (st == 0) st = server.getAttribute(&value, *keyAttribute);
  if (st == 0) {
    key->data.resize(value.size());
    unsigned long done = 0;
    st = value.getData(value.size(), &done, key->data.data());
    key->cts = value.cts();
  }
  LocalEndSharableLock(GRF_TAG(kGraftSubrefFile));
  if (AbortOperation() != 0) st = -1;
  return st;
}

// The container resolved on the target tree: its entry ID on the server
// the context stands on.
int GraftResolveContainer(publishMsg* channel, uint32_t* containerID) {
  uint16_t container[kNameBytes / 2] = {0};
  int size = kNameBytes;
  if (utf8ToUnicodeTargetContainerName(channel, TargetTreeGraftContainerName, &size, container) !=
      0) {
    return -1;
  }
  uint32_t flags = 0;
  int st = TKCGetContextFlags(TargetTreeContext, &flags);
  if (st == 0) st = TKCSetContextFlags(TargetTreeContext, flags, kGraftTargetContextOptions);
  if (st == 0) st = TKCSetContextBaseDN(TargetTreeContext, FullDotTargetTreeName, DotDelims);
  if (st == 0) st = TKCResolveName(TargetTreeContext, kGraftResolveAnyHolder, container);
  if (st == 0) st = TKCContextEntryID(TargetTreeContext, containerID);
  if (st != 0) FNWSDisplayErrorText(kGraftMsgNoContainer, *channel, nullptr);
  return st;
}

// Verb 2: the container's full name, as the target server gives it.
int GraftReadContainerName(uint32_t containerID, std::vector<char>* reply) {
  char request[16];
  char* at = request;
  WNPutInt32(&at, kGraftEntryInfoVersion);
  WNPutInt32(&at, kGraftEntryInfoProtocolFlags);
  WNPutInt32(&at, kGraftEntryInfoFullName);
  WNPutInt32(&at, containerID);
  reply->assign(kGraftNameReplyBytes, '\0');
  uint32_t length = 0;
  const int st = TKCRequest(TargetTreeContext, TREE_VERB_READ_ENTRY_INFO,
                            static_cast<uint32_t>(at - request), request,
                            static_cast<uint32_t>(reply->size()), &length, reply->data());
  // Only the bytes received are read.
  if (st == 0) reply->resize(length);
  return st;
}

// The container's name of the verb 2 reply as a local entry: the new parent.
int GraftLocalParent(const std::vector<char>& reply, uint32_t* parentID) {
  const char* cursor = reply.data();
  const int st = CIA->readTemplateName(kGraftNameReaderFlags, &cursor, reply.data() + reply.size(),
                                       parentID);
  return AbortOperation() != 0 ? -1 : st;
}

// The root placed as it will stand (below the new parent, named as a
// Domain object), so that the agent writes its future full name. Inside
// the caller's transaction, which is aborted afterwards.
int GraftPlaceRoot(uint32_t rootID, uint32_t newParent) {
  NBEntryH root;
  int st = root.use(rootID);
  uint16_t rdn[CIA_RDN_UNITS] = {0};
  if (st == 0) st = root.rdn(rdn, CIA_RDN_UNITS);
  if (st == 0) st = root.parentID(newParent);
  uint16_t domainRdn[CIA_RDN_UNITS] = {0};
  // The naming type and "=" go; the value is named as a Domain object.
  if (st == 0) st = CIA->checkNamingText(rdn + 2, NNID(kDomainNickname), domainRdn);
  if (st == 0) st = root.setRDN(domainRdn, nullptr);
  return st;
}

// The request of function 16 into `buffer`; its length in *length.
int GraftBuildRequest(uint32_t containerID, uint32_t rootID, uint32_t oldRootPartition,
                 const GraftServerKey& key, uint32_t keyAttribute, std::vector<char>& buffer,
                 uint32_t* length) {
  char* const start = buffer.data();
  char* at = start;
  char* const end = start + buffer.size();
  int st = WPutInt32(&at, end, kGraftSubrefVersion);
  if (st == 0) st = WPutInt32(&at, end, kGraftSubrefFunction);
  if (st == 0) st = WPutInt32(&at, end, containerID);
  if (st == 0) st = CIA->writePacketName(kGraftNameWriterFlags, &at, end, rootID);
  if (st == 0) st = WPutAlign32(&at, end, start);
  NBValueH replica;
  if (st == 0) st = GetReplicaOfServerFromPartitionID(oldRootPartition, GetServerID(), &replica);
  if (st == 0) {
    const void* data = replica.data(static_cast<unsigned long>(-1));
    const unsigned long size = SizeOfReferral(ReplicaReferral(data)) + kReplicaHeadBytes;
    st = CIA->writePacketValue(kGraftReplicaWriterFlags, &at, end, -1,
                               NNID(kGraftReplicaNickname), size, data);
  }
  if (st == 0) st = WPutAlign32(&at, end, start);
  if (st == 0) {
    const TIMESTAMP cts = replica.cts();
    const WTimeStamp stamp{cts.seconds, cts.replicaNum, cts.eventID};
    st = WPutTimeStamp(&at, end, &stamp);
  }
  if (st == 0) st = WPutAlign32(&at, end, start);
  if (st == 0) st = CIA->writePacketName(kGraftNameWriterFlags, &at, end, GetServerID());
  if (st == 0) st = WPutAlign32(&at, end, start);
  if (st == 0) {
    st = CIA->writePacketValue(kGraftKeyWriterFlags, &at, end, -1, keyAttribute, key.data.size(),
                               key.data.data());
  }
  if (st == 0) st = WPutAlign32(&at, end, start);
  if (st == 0) {
    const WTimeStamp stamp{key.cts.seconds, key.cts.replicaNum, key.cts.eventID};
    st = WPutTimeStamp(&at, end, &stamp);
  }
  *length = static_cast<uint32_t>(at - start);
  return AbortOperation() != 0 ? -1 : st;
}

// One build of the request in an aborted transaction; the exclusive lock
// and the transaction are the caller's, released here.
int GraftBuildInAbortedTransaction(uint32_t containerID, uint32_t oldRootPartition,
                              const std::vector<char>& nameReply, const GraftServerKey& key,
                              uint32_t keyAttribute, std::vector<char>& buffer,
                              uint32_t* length) {
  uint32_t parent = 0;
  const uint32_t rootID = GetRootID();
  int st = GraftLocalParent(nameReply, &parent);
  if (st == 0) st = GraftPlaceRoot(rootID, parent);
  if (st == 0) {
    st = GraftBuildRequest(containerID, rootID, oldRootPartition, key, keyAttribute, buffer,
                           length);
  }
  LocalAbortNameBaseTransaction(GRF_TAG(kGraftSubrefFile));
  LocalEndExclusiveLock(GRF_TAG(kGraftSubrefFile));
  return st;
}

// The reply's head, read without the agent: its status (not 0:
// TREE_ERR_BAD_API), a word not used, and the root of the reference the
// target made.
int GraftReadReplyHead(const char** cursor, const char* end, uint32_t* root) {
  uint32_t status = 0;
  uint32_t unused = 0;
  int st = WGetInt32(cursor, end, &status);
  if (st == 0 && status != 0) st = TREE_ERR_BAD_API;
  if (st == 0) st = WGetInt32(cursor, end, &unused);
  if (st == 0) st = WGetInt32(cursor, end, root);
  return st;
}

// The reply's names and key made local in one committed transaction.
int GraftReadReply(publishMsg* channel, const std::vector<char>& reply, uint32_t keyAttribute,
              unsigned* newParentID, unsigned* targetServerID, unsigned* reference) {
  CIAValueRecord key{};
  key.attrID = keyAttribute;
  key.flags = kGraftValueFlagsPresent;
  if (int st = BeginGraftChange(channel)) return st;
  const char* const start = reply.data();
  const char* cursor = start;
  const char* const end = start + reply.size();
  int st = GraftReadReplyHead(&cursor, end, reference);
  if (st == 0) st = CIA->readTemplateName(kGraftNameReaderFlags, &cursor, end, targetServerID);
  if (st == 0) st = WGetAlign32(&cursor, end, start);
  if (st == 0) st = CIA->readPacketValue(kGraftValueReaderFlags, &cursor, end, -1, &key);
  if (st == 0) st = WGetAlign32(&cursor, end, start);
  WTimeStamp stamp{};
  if (st == 0) st = WGetTimeStamp(&cursor, end, &stamp);
  if (st == 0) {
    key.ts = TIMESTAMP{stamp.seconds, stamp.replicaNumber, stamp.event};
    // The agent's own mark of its memory is no flag of the stored value.
    CIAValueRecord stored = key;
    stored.flags &= ~kGraftAgentMemoryFlag;
    st = CIA->addValue(kGraftAddValueCode, *targetServerID, -1, &stored);
    // Kept from an earlier run that ended before its graft: the same value.
    if (st == DS_ERR_ALREADY_EXISTS) st = 0;
  }
  if (st == 0) st = CIA->readTemplateName(kGraftNameReaderFlags, &cursor, end, newParentID);
  if (st == 0) st = DidNotProcessTheEntirePacket(cursor, end, start);
  if (key.data != nullptr && (key.flags & kGraftAgentMemoryFlag) != 0) {
    CIA->freeAgentMemory(key.data);
  }
  return EndGraftChange(st);
}

}  // namespace

int BeginGraftChange(publishMsg* channel) {
  if (int st = LocalBeginExclusiveLock(channel, GRF_TAG(kGraftSubrefFile))) return st;
  if (int st = LocalBeginNameBaseTransaction(GRF_TAG(kGraftSubrefFile))) {
    LocalEndExclusiveLock(GRF_TAG(kGraftSubrefFile));
    return st;
  }
  return 0;
}

int EndGraftChange(int result) {
  if (result == 0 && AbortOperation() != 0) result = -1;
  if (result == 0) {
    result = LocalEndNameBaseTransaction(GRF_TAG(kGraftSubrefFile));
  } else {
    LocalAbortNameBaseTransaction(GRF_TAG(kGraftSubrefFile));
  }
  LocalEndExclusiveLock(GRF_TAG(kGraftSubrefFile));
  return result;
}

int GraftCreateSubReference(unsigned oldRootPartition, unsigned* newParentID,
                            unsigned* targetServerID, unsigned* reference, publishMsg* channel) {
  UpdateThrottleAction(*channel, kGraftMsgGetKeys, nullptr);
  GraftServerKey key;
  uint32_t keyAttribute = 0;
  if (int st = GraftReadServerKey(channel, &key, &keyAttribute)) return st;
  uint32_t containerID = 0;
  if (int st = GraftResolveContainer(channel, &containerID)) return st;
  std::vector<char> nameReply;
  if (int st = GraftReadContainerName(containerID, &nameReply)) return st;

  std::vector<char> request(kGraftFirstRequestBytes);
  std::vector<char> reply;
  int st = 0;
  for (;;) {
    // The container's name is read again in each transaction: nothing
    // read in an aborted one is used after it.
    if ((st = BeginGraftChange(channel)) != 0) return st;
    uint32_t length = 0;
    st = GraftBuildInAbortedTransaction(containerID, oldRootPartition, nameReply, key, keyAttribute,
                                   request, &length);
    if (st != 0) return st;
    UpdateThrottleAction(*channel, kGraftMsgCreateOnTarget, nullptr);
    char* at = request.data() + length;
    if ((st = WPutInt32(&at, request.data() + request.size(), kGraftSubrefEnd)) == 0) {
      reply.assign(request.size(), '\0');
      uint32_t replyLength = 0;
      st = TKCRequest(TargetTreeContext, TREE_VERB_TREE_OPERATION,
                      static_cast<uint32_t>(at - request.data()), request.data(),
                      static_cast<uint32_t>(reply.size()), &replyLength, reply.data());
      if (st == 0) reply.resize(replyLength);
    }
    if (st == DS_ERR_BUFFER_TOO_SMALL && request.size() < kGraftLargestRequestBytes &&
        AbortOperation() == 0) {
      request.assign(request.size() * 2, '\0');
      continue;
    }
    break;
  }
  if (TargetRefusesForNow(st)) {
    if (AbortOperation() == 0) {
      xmitTool2(*channel, kGraftMsgPartitionCannotMerge, "m", errToMsgID(st));
    }
    return -1;
  }
  if (st != 0) return st;
  st = GraftReadReply(channel, reply, keyAttribute, newParentID, targetServerID, reference);
  // The target has made its reference: a reply that cannot be taken (a
  // cancel turns the agent's reads into -1) takes it back. Its root is in
  // the reply's head, which needs no agent.
  if (st != 0) {
    const char* cursor = reply.data();
    uint32_t root = 0;
    if (GraftReadReplyHead(&cursor, cursor + reply.size(), &root) == 0) {
      TakeBackTargetReference(*channel, root);
    }
  }
  return st;
}

}  // namespace graftkit
