/*
 * Builds and reads the exchange that asks a target server whether two trees are compatible. A
 * CompatibilityAsker must have read() succeed before put(), which writes the name and referral
 * that read() stored. The sending is left to the caller, who passes the answer to
 * ReadCompatibilityReply and can show a refusal with ReportIncompatible.
 */
#include "compatibility.h"

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "output.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/protocol.h"
#include "tree/wire.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

// This tool's version as the target checks it, and as the alert shows it.
constexpr uint32_t kCompatibilityToolVersion = 1021019;
constexpr int kCompatibilityNameForm = 2;  // typed full name
constexpr unsigned kMsgTreesIncompatible = 82;

}  // namespace

// The object owns the referral that read() obtained; copying is deleted so that it is not freed
// twice.
CompatibilityAsker::~CompatibilityAsker() { RawFree(referral_); }

int CompatibilityAsker::read() {
  int st = CIA->entryName(kCompatibilityNameForm, GetServerID(), sizeof name_, name_, 0);
  if (st == 0) st = GetDSLocalReferral(&referral_);
  return st;
}

int CompatibilityAsker::put(uint32_t sourceVersion, char* buffer, uint32_t size,
                            uint32_t* length) const {
  // The writers advance this cursor, and after the first error the remaining writes are skipped.
  // The length is set even then, to the bytes written so far, so it describes a whole request only
  // when 0 is returned.
  char* at = buffer;
  const char* limit = buffer + size;
  int st = WPutInt32(&at, limit, 1);
  if (st == 0) st = WPutInt32(&at, limit, TREE_MERGE_CHECK);
  // The name without its first unit, as the target reads it.
  if (st == 0) st = WPutString(&at, limit, name_[0] != 0 ? name_ + 1 : name_);
  if (st == 0) st = WPutAlign32(&at, limit, buffer);
  if (st == 0) st = WPutInt32(&at, limit, sourceVersion);
  if (st == 0) st = WPutReferral(&at, limit, referral_);
  if (st == 0) st = WPutAlign32(&at, limit, buffer);
  if (st == 0) st = WPutInt32(&at, limit, kCompatibilityToolVersion);
  *length = static_cast<uint32_t>(at - buffer);
  return st;
}

int ReadCompatibilityReply(const char* reply, uint32_t length, int* result) {
  const char* at = reply;
  const char* end = reply + length;
  uint32_t function = 0;
  uint32_t code = 0;
  int st = WGetInt32(&at, end, &function);
  // The reply opens with the function it answers; without a match the code after it is not read
  // and *result stays untouched.
  if (st == 0 && function != TREE_MERGE_CHECK) st = TREE_ERR_BAD_API;
  if (st == 0) st = WGetInt32(&at, end, &code);
  if (st == 0) *result = static_cast<int>(code);
  return st;
}

void ReportIncompatible(publishMsg* channel, uint32_t target, uint32_t source, int result) {
  const int t = static_cast<int>(target);
  const int s = static_cast<int>(source);
  // Versions are shown as two numbers split at the last two digits: 1021019 appears as 10210 and
  // 19.
  LocalAlert(*channel, kMsgTreesIncompatible, true, "ddddddd", t / 100, t % 100, s / 100, s % 100,
             static_cast<int>(kCompatibilityToolVersion / 100),
             static_cast<int>(kCompatibilityToolVersion % 100), result);
}

}  // namespace graftkit
