// Listing the children of the context's entry to a callback (verb 5).
#include <string>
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
using dirclient::kList;
using dirclient::Reader;
using dirclient::TextOf;
using dirclient::Writer;
}  // namespace

// Fetches the children in portions and hands each one to the callback as it is decoded. A nonzero
// answer stops the listing and becomes the return value, so callers must be able to tell their own
// answers from error codes.
extern "C" int TKCListToCB(int32_t context, const uint16_t* className, uint32_t bufferSize,
                           TKCListCallback callback, void* user) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !callback) return DS_ERR_BAD_ARGUMENT;
  // A context on the tree list has no entry to query: the tree names stand in for children, with
  // ID and flags 0, and className and bufferSize play no part.
  if (c->server >= 0 && c->onTreeList) {
    // The advertised trees (TKCNameToID of TKC_NAME_TREES), each once.
    std::vector<std::u16string> trees;
    if (int rc = dirclient::ListTrees(&trees)) return rc;
    if (trees.empty()) return DS_ERR_NO_SUCH_ENTRY;
    for (const std::u16string& tree : trees) {
      const TKCListItem item{0, 0, reinterpret_cast<const uint16_t*>(tree.c_str()),
                             reinterpret_cast<const uint16_t*>(u"Tree Root")};
      if (int answer = callback(context, &item, user)) return answer;
    }
    return DS_OK;
  }
  if (c->server < 0 || !c->hasResolved) return DS_ERR_INVALID;
  std::u16string cls;
  if (className)
    if (int rc = TextOf(className, TKC_NAME_BYTES / 2 - 1, &cls)) return rc;
  // These four fields are what the loop below decodes for each child, so a change here needs a
  // matching change there.
  const uint32_t info = TREE_INFO_ENTRY_ID | TREE_INFO_ENTRY_FLAGS | TREE_INFO_CLASS_NAME |
                        TREE_INFO_RELATIVE_NAME;
  // The same value starts the listing and marks its end, which is why the loop tests the handle
  // only after a request.
  uint32_t handle = TREE_NO_ITERATION, listed = 0;
  do {
    Writer w;
    w.u32(c->connection).u32(bufferSize);
    w.u32(2).u32(TREE_PROTO_TYPELESS).u32(handle).u32(c->resolved).u32(info);
    w.text(u"").align().text(cls).stamp(WTimeStamp{});
    Bytes reply;
    if (int rc = Send(c->server, kList, w.take(), &reply)) {
      // The handle is still the one from the previous portion, as a failed send yields no new one.
      TKCCloseIteration(context, handle, TREE_VERB_LIST);
      return rc;
    }
    Reader in(reply);
    uint32_t next, count;
    if (in.u32(&next) || in.u32(&count)) return DS_ERR_BAD_REPLY;
    handle = next;
    for (uint32_t i = 0; i < count; ++i) {
      TKCListItem item{};
      std::u16string name, itemClass;
      if (in.align() || in.u32(&item.entryId) || in.u32(&item.flags) || in.text(&itemClass) ||
          in.text(&name)) {
        TKCCloseIteration(context, handle, TREE_VERB_LIST);
        return DS_ERR_BAD_REPLY;
      }
      // Both pointers lead into strings that die with this pass of the loop, so the callback must
      // copy what it wants to keep.
      item.name = reinterpret_cast<const uint16_t*>(name.c_str());
      item.className = reinterpret_cast<const uint16_t*>(itemClass.c_str());
      ++listed;
      if (int answer = callback(context, &item, user)) {
        TKCCloseIteration(context, handle, TREE_VERB_LIST);
        return answer;
      }
    }
    // Leftover bytes fail the call even though this portion's children have already reached the
    // callback.
    if (!in.atEnd()) {
      TKCCloseIteration(context, handle, TREE_VERB_LIST);
      return DS_ERR_BAD_REPLY;
    }
  } while (handle != TREE_NO_ITERATION);
  // An entry without matching children reports an error, not an empty success.
  return listed ? int(DS_OK) : int(DS_ERR_NO_SUCH_ENTRY);
}
