#include "merge_checks.h"

#include <cstring>

#include "mergestate.h"
#include "output.h"
#include "schema_compare.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"

namespace graftkit {

namespace {

constexpr int kTimeAttempts = 3;
constexpr int kErrTransportModified = -680;
constexpr uint32_t kWideLimit = 900;
constexpr uint32_t kSourceLeadLimit = 1;
constexpr uint32_t kTargetLeadLimit = 300;
constexpr uint32_t kTimeReplyBytes = 48;
constexpr unsigned kMsgNoTargetTime = 6;
constexpr unsigned kMsgSourceAhead = 10;
constexpr unsigned kMsgTargetAhead = 34;
constexpr unsigned kMsgCheckingTime = 338;
constexpr unsigned kMsgGettingTime = 339;
constexpr unsigned kMsgComparingTimes = 340;

// The server's time by the ping, else by the core time request; 0 when
// neither gave one.
int TargetTime(int32_t context, uint32_t* seconds) {
  *seconds = 0;
  int st = TKCPingEx(context, TKC_PING_TIME, sizeof *seconds, seconds);
  if (st == DS_ERR_INVALID || *seconds == 0) {
    const unsigned char request[3] = {0x00, 0x01, 0x01};
    unsigned char reply[kTimeReplyBytes] = {0};
    uint32_t length = 0;
    st = TKCYCPRequest(context, TREE_VERB_TIME, sizeof request, request, sizeof reply, &length,
                       reply);
    *seconds = 0;
    if (st == 0 && length >= sizeof *seconds) std::memcpy(seconds, reply, sizeof *seconds);
  }
  return st;
}

}  // namespace

int ServersAreCloseInTime(publishMsg* channel, int* key, int* outOfSync, int wide,
                          int32_t targetContext) {
  *outOfSync = 0;
  UpdateThrottlePrompt(*channel, kMsgCheckingTime);
  UpdateThrottleAction(*channel, kMsgGettingTime, nullptr);
  uint32_t target = 0;
  int st = 0;
  for (int attempt = 1;; ++attempt) {
    st = TargetTime(targetContext, &target);
    if ((target != 0 && st != kErrTransportModified) || attempt >= kTimeAttempts ||
        AbortOperation() != 0) {
      break;
    }
  }
  if (st != 0 || target == 0) {
    if (AbortOperation() == 0) {
      *key = LocalAlert(*channel, kMsgNoTargetTime, true, "m", errToMsgID(st));
    }
    return -1;
  }
  UpdateThrottleAction(*channel, kMsgComparingTimes, nullptr);
  const uint32_t local = TMTime();
  if (local >= target && local - target > (wide != 0 ? kWideLimit : kSourceLeadLimit)) {
    *outOfSync = 1;
    *key = LocalAlert(*channel, kMsgSourceAhead, false, "d", static_cast<int>(local - target));
  } else if (target > local && target - local > (wide != 0 ? kWideLimit : kTargetLeadLimit)) {
    *outOfSync = 1;
    *key = LocalAlert(*channel, kMsgTargetAhead, false, "d", static_cast<int>(target - local));
  }
  if (*outOfSync != 0) {
    PublishFinal(*channel);
    return -1;
  }
  UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps);
  return 0;
}

}  // namespace graftkit
