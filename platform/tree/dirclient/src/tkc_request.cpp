// Raw protocol requests of the tools (TKCRequest) and the end of an
// unfinished iteration.
#include <cstring>

#include "client.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::IsSessionRequest;
using dirclient::Reader;
using dirclient::Send;
using dirclient::Writer;
}  // namespace

extern "C" int TKCRequest(int32_t context, uint32_t verb, uint32_t requestLength,
                          const void* request, uint32_t replyMax, uint32_t* replyLength,
                          void* reply) {
  if (replyLength) *replyLength = 0;
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || (requestLength && !request)) return DS_ERR_BAD_ARGUMENT;
  if (IsSessionRequest(verb) || c->server < 0) return DS_ERR_INVALID;
  // An epoch makes the master's copy every server's: what the asking server
  // still holds alone goes to the master first, or the epoch is not asked.
  if (verb == TREE_VERB_REPAIR_TIME_STAMPS) {
    Reader words(static_cast<const char*>(request), requestLength);
    uint32_t zero = 0, flags = 0, root = 0;
    if (words.u32(&zero) == DS_OK && words.u32(&flags) == DS_OK && words.u32(&root) == DS_OK) {
      if (int rc = dirclient::CarryLocalChangesTo(c->server, root)) return rc;
    }
  }
  // The frame: the connection and the largest reply taken (anything when
  // the reply is dropped).
  Writer w;
  w.u32(c->connection).u32(reply ? replyMax : UINT32_MAX).raw(request, requestLength);
  Bytes fields;
  int rc = Send(c->server, verb, w.take(), &fields);
  if (rc == DS_ERR_BUFFER_TOO_SMALL) {
    Reader in(fields);
    uint32_t needed = 0;
    if (in.u32(&needed) || !in.atEnd()) return DS_ERR_BAD_REPLY;
    if (replyLength) *replyLength = needed;
    return rc;
  }
  if (rc) return rc;
  if (reply) {
    if (fields.size() > replyMax) {
      if (replyLength) *replyLength = uint32_t(fields.size());
      return DS_ERR_BUFFER_TOO_SMALL;
    }
    if (!fields.empty()) std::memcpy(reply, fields.data(), fields.size());
  }
  if (replyLength) *replyLength = uint32_t(fields.size());
  return DS_OK;
}

extern "C" int TKCYCPRequest(int32_t context, uint32_t function, uint32_t requestLength,
                             const void* request, uint32_t replySize, uint32_t* replyLength,
                             void* reply) {
  if (!reply) return DS_ERR_BAD_ARGUMENT;
  return TKCRequest(context, function, requestLength, request, replySize, replyLength, reply);
}

extern "C" int TKCCloseIteration(int32_t context, uint32_t iteration, uint32_t verb) {
  if (iteration == TREE_NO_ITERATION) return DS_OK;
  Writer w;
  w.u32(0).u32(iteration).u32(verb);
  Bytes request = w.take();
  return TKCRequest(context, TREE_VERB_CLOSE_ITERATION, uint32_t(request.size()), request.data(), 0,
                    nullptr, nullptr);
}
