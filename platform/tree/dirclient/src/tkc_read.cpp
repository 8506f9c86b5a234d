// Reading attribute values of the resolved entry, into a buffer with a
// continuation, or to a callback.
#include <cstring>
#include <vector>

#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::kReadValues;
using dirclient::Reader;
using dirclient::TextOf;
using dirclient::Writer;

struct Value {
  uint32_t syntax = 0, level = 0, interval = 0;
  WTimeStamp stamp{};
  std::string data;
};

size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// Bytes a value takes where the caller sees it: a typed name is its record
// followed by the name.
size_t DeliveredSize(const Value& v) {
  return v.syntax == TKC_SYNTAX_TYPED_NAME ? sizeof(TKCTYPEDNAME) + v.data.size() : v.data.size();
}

// The bytes of a verb 3 reply before the first value's data: the head,
// the attribute's syntax, name and value count, the value's flags, stamp
// and length.
uint32_t ValuePrefix(const std::u16string& attribute) {
  uint32_t head = 12 + 4 + 4 + 2 * uint32_t(attribute.size() + 1);
  return ((head + 3) & ~3u) + 4 + 16;
}

// Asks for the next portion of the attribute's values (verb 3, with their
// details), at most maxReply bytes of reply. *handle carries the read from
// one portion to the next; TREE_NO_ITERATION after the last. On
// DS_ERR_BUFFER_TOO_SMALL *needed is the reply one value needs.
int Fetch(const Context& c, const std::u16string& attribute, uint32_t* handle, uint32_t maxReply,
          std::vector<Value>* out, uint32_t* needed) {
  out->clear();
  if (c.server < 0 || !c.hasResolved) return DS_ERR_INVALID;
  Writer w;
  w.u32(c.connection).u32(maxReply);
  w.u32(0).u32(*handle).u32(c.resolved).u32(TREE_READ_VALUE_INFO).boolean(false).align();
  w.u32(1).align().text(attribute);
  Bytes reply;
  int rc = Send(c.server, kReadValues, w.take(), &reply);
  Reader in(reply);
  if (rc == DS_ERR_BUFFER_TOO_SMALL && (in.u32(needed) || !in.atEnd())) return DS_ERR_BAD_REPLY;
  if (rc) return rc;
  uint32_t next, infoType, attrs, count = 0;
  if (in.u32(&next) || in.u32(&infoType) || in.u32(&attrs) || infoType != TREE_READ_VALUE_INFO ||
      attrs > 1)
    return DS_ERR_BAD_REPLY;
  uint32_t syntax = 0;
  if (attrs) {
    std::u16string name;
    if (in.u32(&syntax) || in.text(&name) || in.align() || in.u32(&count) || name != attribute)
      return DS_ERR_BAD_REPLY;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Value v;
    uint32_t flags;
    v.syntax = syntax;
    if (in.align() || in.u32(&flags) || in.stamp(&v.stamp) || in.data(&v.data))
      return DS_ERR_BAD_REPLY;
    if (syntax == TKC_SYNTAX_TYPED_NAME) {
      Reader typed(v.data.data(), v.data.size());
      if (v.data.size() < 8 || typed.u32(&v.level) || typed.u32(&v.interval))
        return DS_ERR_BAD_REPLY;
      v.data.erase(0, 8);
    }
    bool named = v.syntax == TKC_SYNTAX_DIST_NAME || v.syntax == TKC_SYNTAX_TYPED_NAME;
    if (named && (v.data.size() < 2 || v.data.size() % 2)) return DS_ERR_BAD_REPLY;
    out->push_back(std::move(v));
  }
  if (!in.atEnd()) return DS_ERR_BAD_REPLY;
  *handle = next;
  return DS_OK;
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
  // 0 starts the read; TREE_NO_ITERATION marks it ended.
  if (request->next == TREE_NO_ITERATION) return DS_OK;
  uint32_t handle = request->next ? request->next : TREE_NO_ITERATION;
  // A value takes at most three times its reply bytes in the caller's
  // buffer, so a portion of a third of the room left always fits; portions
  // follow while room is left and the read goes on.
  std::vector<Value> values;
  size_t used = 0;
  uint32_t prefix = ValuePrefix(attribute);
  while (handle != TREE_NO_ITERATION || values.empty()) {
    uint32_t room = uint32_t(limit - used), needed = 0;
    std::vector<Value> portion;
    int rc = Fetch(*c, attribute, &handle, room / 3, &portion, &needed);
    if (rc == DS_ERR_BUFFER_TOO_SMALL) {
      // One value alone: ask for exactly it, when it fits the room left.
      if (needed < prefix ||
          sizeof(TKCReadItem) + Align8(needed - prefix + sizeof(TKCTYPEDNAME)) > room) {
        if (values.empty()) return DS_ERR_BUFFER_TOO_SMALL;
        break;
      }
      rc = Fetch(*c, attribute, &handle, needed, &portion, &needed);
    }
    if (rc) {
      if (values.empty()) return rc;
      break;  // what was read is delivered; the read goes on from the handle
    }
    for (Value& v : portion) {
      used += sizeof(TKCReadItem) + Align8(DeliveredSize(v));
      values.push_back(std::move(v));
    }
    if (used > limit) return DS_ERR_BUFFER_TOO_SMALL;  // never: a third always fits
    if (portion.empty()) break;
  }
  request->next = handle;
  size_t n = values.size();
  if (n == 0) return DS_OK;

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
    uint32_t handle = TREE_NO_ITERATION;
    bool first = true;
    do {
      uint32_t needed = 0;
      int rc = Fetch(*c, attribute, &handle, bufferSize, &values, &needed);
      // A value larger than the batch comes on its own.
      if (rc == DS_ERR_BUFFER_TOO_SMALL)
        rc = Fetch(*c, attribute, &handle, needed, &values, &needed);
      if (rc == TKC_ERR_NO_SUCH_ATTRIBUTE && first) break;
      if (rc) {
        TKCCloseIteration(context, handle, TREE_VERB_READ);
        return rc;
      }
      first = false;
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
        if (int answer = callback(context, &record, user)) {
          TKCCloseIteration(context, handle, TREE_VERB_READ);
          return answer;
        }
      }
    } while (handle != TREE_NO_ITERATION);
  }
  return delivered ? int(DS_OK) : int(TKC_ERR_NO_SUCH_ATTRIBUTE);
}
