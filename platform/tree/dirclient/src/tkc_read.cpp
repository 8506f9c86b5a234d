// Reading attribute values of the resolved entry, into a buffer with a
// continuation, or to a callback.
#include <cstring>
#include <vector>

#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "verbs.h"

using namespace dirclient;

namespace {

struct Value {
  uint32_t syntax = 0, order = 0, level = 0, interval = 0;
  WTimeStamp stamp{};
  std::string data;
};

size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// Bytes a value takes where the caller sees it: a typed name is its record
// followed by the name.
size_t DeliveredSize(const Value& v) {
  return v.syntax == TKC_SYNTAX_TYPED_NAME ? sizeof(TKCTYPEDNAME) + v.data.size() : v.data.size();
}

// Asks the server for values of the attribute after `after`. *count 0
// with status 0 means the read is over.
int Fetch(const Context& c, const std::u16string& attribute, uint32_t after, uint32_t maxBytes,
          uint32_t maxCount, std::vector<Value>* out) {
  out->clear();
  if (c.server < 0 || !c.hasResolved) return DS_ERR_INVALID;
  Writer w;
  w.u32(c.connection).u32(c.resolved).text(attribute).u32(after).u32(maxBytes).u32(maxCount);
  Bytes reply;
  if (int rc = Send(c.server, kRead, w.take(), &reply)) return rc;
  Reader in(reply);
  uint32_t more, count;
  if (in.u32(&more) || in.u32(&count)) return DS_ERR_BAD_REPLY;
  for (uint32_t i = 0; i < count; ++i) {
    Value v;
    if (in.u32(&v.syntax) || in.u32(&v.order) || in.stamp(&v.stamp) || in.u32(&v.level) ||
        in.u32(&v.interval) || in.data(&v.data))
      return DS_ERR_BAD_REPLY;
    bool named = v.syntax == TKC_SYNTAX_DIST_NAME || v.syntax == TKC_SYNTAX_TYPED_NAME;
    if (named && (v.data.size() < 2 || v.data.size() % 2)) return DS_ERR_BAD_REPLY;
    out->push_back(std::move(v));
  }
  return in.atEnd() ? DS_OK : DS_ERR_BAD_REPLY;
}

// Lays the value out at `at` (DeliveredSize bytes) and returns its address.
const void* Place(const Value& v, char* at) {
  if (v.syntax != TKC_SYNTAX_TYPED_NAME) {
    std::memcpy(at, v.data.data(), v.data.size());
    return at;
  }
  char* name = at + sizeof(TKCTYPEDNAME);
  std::memcpy(name, v.data.data(), v.data.size());
  TKCTYPEDNAME t{v.level, v.interval, reinterpret_cast<const uint16_t*>(name)};
  std::memcpy(at, &t, sizeof t);
  return at;
}

}  // namespace

extern "C" int TKCReadToBuffer(int32_t context, TKCReadRequest* request, uint32_t kind,
                               uint32_t maxBatchBytes, uint32_t bufferSize, void* buffer,
                               uint32_t* count) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !request || !request->attribute || !buffer || !count) return DS_ERR_BAD_ARGUMENT;
  if (kind != TKC_READ_VALUES) return DS_ERR_INVALID;
  *count = 0;
  std::u16string attribute;
  if (int rc = TextOf(request->attribute, TKC_NAME_BYTES / 2 - 1, &attribute)) return rc;
  uint32_t limit = maxBatchBytes < bufferSize ? maxBatchBytes : bufferSize;
  uint32_t maxCount = limit / sizeof(TKCReadItem) ? limit / sizeof(TKCReadItem) : 1;
  std::vector<Value> values;
  if (int rc = Fetch(*c, attribute, request->next, limit, maxCount, &values)) return rc;
  if (values.empty()) return DS_OK;

  // As many values as fit, their items first.
  size_t n = 0, used = 0;
  while (n < values.size() &&
         used + sizeof(TKCReadItem) + Align8(DeliveredSize(values[n])) <= limit) {
    used += sizeof(TKCReadItem) + Align8(DeliveredSize(values[n]));
    ++n;
  }
  if (n == 0) return DS_ERR_BUFFER_TOO_SMALL;
  char* base = static_cast<char*>(buffer);
  char* at = base + n * sizeof(TKCReadItem);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = values[i];
    TKCReadItem item{};
    item.syntax = v.syntax;
    item.length = uint32_t(DeliveredSize(v));
    item.seconds = v.stamp.seconds;
    item.replica = v.stamp.replicaNumber;
    item.event = v.stamp.event;
    item.value = Place(v, at);
    at += Align8(item.length);
    std::memcpy(base + i * sizeof(TKCReadItem), &item, sizeof item);
  }
  request->next = values[n - 1].order;
  *count = uint32_t(n);
  return DS_OK;
}

extern "C" int TKCReadToCB(int32_t context, const TKCReadCBRequest* request, uint32_t kind,
                           uint32_t bufferSize, TKCValueCallback callback, void* user) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !request || !request->attributes || !callback) return DS_ERR_BAD_ARGUMENT;
  if (kind != TKC_READ_VALUES) return DS_ERR_INVALID;
  if (bufferSize == 0) return DS_ERR_BUFFER_TOO_SMALL;
  bool delivered = false;
  for (const uint16_t* const* name = request->attributes; *name; ++name) {
    std::u16string attribute;
    if (int rc = TextOf(*name, TKC_NAME_BYTES / 2 - 1, &attribute)) return rc;
    std::vector<Value> values;
    uint32_t after = 0;
    for (;;) {
      uint32_t perBatch =
          bufferSize / sizeof(TKCValueRecord) ? bufferSize / sizeof(TKCValueRecord) : 1;
      int rc = Fetch(*c, attribute, after, bufferSize, perBatch, &values);
      if (rc == TKC_ERR_NO_SUCH_ATTRIBUTE && after == 0) break;
      if (rc) return rc;
      if (values.empty()) break;
      for (const Value& v : values) {
        std::vector<char> room(DeliveredSize(v) + 1);
        TKCValueRecord record{};
        record.syntax = v.syntax;
        record.length = uint32_t(DeliveredSize(v));
        record.attribute = *name;
        record.seconds = v.stamp.seconds;
        record.replica = v.stamp.replicaNumber;
        record.event = v.stamp.event;
        record.value = Place(v, room.data());
        delivered = true;
        if (int answer = callback(context, &record, user)) return answer;
      }
      after = values.back().order;
    }
  }
  return delivered ? int(DS_OK) : int(TKC_ERR_NO_SUCH_ATTRIBUTE);
}
