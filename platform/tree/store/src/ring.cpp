/*
 * Turns ring values and time stamps into byte strings and back. A ring value is four fixed words
 * followed by the referral, which runs to the end of the value and has no length field of its own.
 * Both decoders check the size before they touch the output record.
 */
#include "treestore/ring.h"

#include <algorithm>
#include <cstring>

#include "treestore/status.h"
#include "words.h"

namespace treestore {

using detail::GetU32;
using detail::PutU32;

void AppendReferral(const std::vector<uint8_t>& referral, std::vector<uint8_t>* value) {
  // An empty referral still takes one zero word, so it decodes as four zero bytes, not as an empty
  // vector.
  if (referral.empty()) PutU32(value, 0);
  else value->insert(value->end(), referral.begin(), referral.end());
}

std::vector<uint8_t> EncodeReplica(const ReplicaRecord& r) {
  std::vector<uint8_t> b;
  b.reserve(kReplicaValueHeader + std::max<size_t>(r.referral.size(), 4));
  PutU32(&b, r.server);
  // Type 2 with state 1 packs to 0x00010002.
  PutU32(&b, (r.type & 0xFFFF) | (r.state & 0xFFFF) << 16);
  PutU32(&b, r.number & 0xFFFF);
  PutU32(&b, r.remoteId);
  AppendReferral(r.referral, &b);
  return b;
}

int DecodeReplica(const uint8_t* data, size_t size, ReplicaRecord* r) {
  if (!data || size < kReplicaValueHeader) return kValueData;
  r->server = GetU32(data);
  uint32_t word = GetU32(data + 4);
  r->type = word & 0xFFFF;
  r->state = word >> 16;
  r->number = GetU32(data + 8) & 0xFFFF;
  r->remoteId = GetU32(data + 12);
  r->referral.assign(data + kReplicaValueHeader, data + size);
  return kOk;
}

std::vector<uint8_t> EncodeStamp(const TimeStamp& t) {
  std::vector<uint8_t> b;
  PutU32(&b, t.seconds);
  b.push_back(uint8_t(t.replica));
  b.push_back(uint8_t(t.replica >> 8));
  b.push_back(uint8_t(t.event));
  b.push_back(uint8_t(t.event >> 8));
  return b;
}

int DecodeStamp(const uint8_t* data, size_t size, TimeStamp* t) {
  if (!data || size != 8) return kValueData;
  t->seconds = GetU32(data);
  t->replica = uint16_t(data[4] | data[5] << 8);
  t->event = uint16_t(data[6] | data[7] << 8);
  return kOk;
}

}  // namespace treestore
