// Listing the partitions the connected server holds a replica of.
#include <string>

#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "tree/dslogin.h"
#include "treestore/names.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::kListPartitions;
using dirclient::Reader;
using dirclient::Writer;
}  // namespace

// Pages through the partitions by ID: each request names the last ID delivered, and the server
// continues after it. The position lives in this call, not in an iteration handle as in
// TKCListToCB.
extern "C" int TKCListPartitionsToCB(int32_t context, uint32_t kind, uint32_t batch,
                                     TKCPartitionCallback callback, void* user) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !callback) return DS_ERR_BAD_ARGUMENT;
  if (kind != 1 || c->server < 0) return DS_ERR_INVALID;
  // A batch of 0 would ask for no partitions, and an empty reply ends the loop.
  if (batch == 0) batch = 1;
  uint32_t after = 0, index = 0;
  for (;;) {
    Bytes reply;
    if (int rc = Send(c->server, kListPartitions,
                      Writer().u32(c->connection).u32(after).u32(batch).take(), &reply))
      return rc;
    Reader in(reply);
    uint32_t more, count;
    if (in.u32(&more) || in.u32(&count)) return DS_ERR_BAD_REPLY;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id, type, state;
      std::u16string name;
      WTimeStamp stamp;
      if (in.u32(&id) || in.text(&name) || in.stamp(&stamp) || in.u32(&type) || in.u32(&state))
        return DS_ERR_BAD_REPLY;
      std::string utf8;
      if (treestore::Utf16ToUtf8(name, &utf8)) return DS_ERR_BAD_REPLY;
      // Type fills the low 16 bits and state the high 16: type 2 with state 1 gives 0x10002. The
      // name pointer is good only during the callback.
      TKCPartitionInfo info{stamp.seconds, stamp.replicaNumber, stamp.event, utf8.c_str(),
                            (type & 0xffff) | (state << 16)};
      // The index runs on across batches and does not restart with each reply.
      if (int answer = callback(context, index++, &info, user)) return answer;
      after = id;
    }
    if (!in.atEnd()) return DS_ERR_BAD_REPLY;
    // An empty batch ends the listing even if more is set, because the unchanged ID would repeat
    // the same request.
    if (!more || count == 0) return DS_OK;
  }
}
