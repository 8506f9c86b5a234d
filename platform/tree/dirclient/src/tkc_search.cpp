// Searching from the context's entry, and the rights of the context's
// identity (server side: server_search.cpp).
#include <cstring>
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
using dirclient::kPrivileges;
using dirclient::kSearch;
using dirclient::Reader;
using dirclient::ServerInfo;
using dirclient::TextOf;
using dirclient::Writer;

// Most attribute names one search may ask for; a 65th is refused as a bad argument before anything
// is sent.
constexpr size_t kMaxNames = 64;

// A typed name holds a pointer into its own bytes. Moving a FoundValue keeps that heap buffer, so
// the pointer survives push_back; a copy would still point into the old buffer.
struct FoundValue {
  TKCValueRecord record{};
  std::vector<char> bytes;  // what record.value points into
};

// One entry of a reply page. The text pointers in result aim into the strings beside it, and a
// short string keeps its units inside the object, so a Found must not be moved once they are set.
struct Found {
  TKCSearchResult result{};
  std::u16string className, relativeName, name, rootName;
  std::vector<FoundValue> values;
};

// The fields of the information flags, as verb 2 writes them.
int ReadInfo(Reader& in, uint32_t flags, Found* f) {
  TKCSearchResult& r = f->result;
  WTimeStamp stamp{};
  r.infoFlags = flags;
  // The reads must keep the order in which the server writes the fields: nothing in the reply
  // names a field, and one whose flag is not set takes no bytes.
  if ((flags & TREE_INFO_ENTRY_ID) && in.u32(&r.entryId)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_ENTRY_FLAGS) && in.u32(&r.entryFlags)) return DS_ERR_BAD_REPLY;
  // Of a stamp only the seconds reach the result, but the whole stamp has to be read to stand at
  // the next field.
  if (flags & TREE_INFO_MODIFIED) {
    if (in.stamp(&stamp)) return DS_ERR_BAD_REPLY;
    r.modifiedSeconds = stamp.seconds;
  }
  if (flags & TREE_INFO_CREATED) {
    if (in.stamp(&stamp)) return DS_ERR_BAD_REPLY;
    r.createdSeconds = stamp.seconds;
  }
  if ((flags & TREE_INFO_PARTITION_ROOT_ID) && in.u32(&r.partitionRootId)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_PARENT_ID) && in.u32(&r.parentId)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_REPLICA_TYPE) && in.u32(&r.replicaType)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_CLASS_NAME) && in.text(&f->className)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_RELATIVE_NAME) && in.text(&f->relativeName)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_NAME) && in.text(&f->name)) return DS_ERR_BAD_REPLY;
  if ((flags & TREE_INFO_PARTITION_ROOT_NAME) && in.text(&f->rootName)) return DS_ERR_BAD_REPLY;
  return DS_OK;
}

// One value as TKCReadToCB hands it over: a typed name becomes its record
// followed by the name, other forms stay as they came.
int ReadValue(Reader& in, uint32_t syntax, const uint16_t* attribute, FoundValue* v) {
  WTimeStamp stamp{};
  std::string data;
  if (in.stamp(&stamp) || in.data(&data)) return DS_ERR_BAD_REPLY;
  TKCValueRecord& r = v->record;
  r.syntax = syntax;
  r.attribute = attribute;
  r.seconds = stamp.seconds;
  r.replica = stamp.replicaNumber;
  r.event = stamp.event;
  if (syntax == TKC_SYNTAX_TYPED_NAME) {
    Reader typed(data.data(), data.size());
    TKCTYPEDNAME t{};
    // On the wire a typed name is level and interval, 4 bytes each, then 16-bit units. Ten bytes
    // hold a single unit, and an odd size cannot hold whole units.
    if (data.size() < 10 || data.size() % 2 || typed.u32(&t.level) || typed.u32(&t.interval))
      return DS_ERR_BAD_REPLY;
    // The 8 wire bytes give way to a TKCTYPEDNAME, which also holds a pointer: 20 bytes of data
    // become sizeof t + 12.
    v->bytes.assign(sizeof t + data.size() - 8, 0);
    std::memcpy(v->bytes.data() + sizeof t, data.data() + 8, data.size() - 8);
    // The pointer has to be set before t is copied in below. Record and name share one buffer and
    // so live equally long.
    t.objectName = reinterpret_cast<const uint16_t*>(v->bytes.data() + sizeof t);
    std::memcpy(v->bytes.data(), &t, sizeof t);
  } else {
    v->bytes.assign(data.begin(), data.end());
  }
  r.length = uint32_t(v->bytes.size());
  return DS_OK;
}

// Gives null for a field that was not asked for, which the callback can tell from an empty text.
// The pointer is good only as long as the string.
const uint16_t* Units(const std::u16string& s, uint32_t flags, uint32_t field) {
  return (flags & field) ? reinterpret_cast<const uint16_t*>(s.c_str()) : nullptr;
}

// No filter at all is valid; otherwise only a single class item passes, with its value given as a
// string or a class name.
bool ValidFilter(const TKCSearchFilter* f) {
  if (!f) return true;
  const TKCSearchFilterItem* item = f->item;
  return f->operation == 0 && item && item->kind == TKC_FILTER_CLASS && item->value &&
         (item->syntax == TKC_SYNTAX_STRING || item->syntax == TKC_SYNTAX_CLASS_NAME);
}

}  // namespace

// Asks the server page by page and reads each page to its end before a callback sees any of it, so
// a malformed page delivers nothing, though earlier pages may have been delivered. A nonzero
// answer from a callback ends the search and is returned as it is.
extern "C" int TKCSearchToCB(int32_t context, uint32_t flags, const TKCSearchRequest* request,
                             uint32_t bufferSize, TKCSearchEntryCallback entryCallback,
                             TKCSearchValueCallback valueCallback,
                             TKCSearchContextCallback contextCallback, void* user) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !request || (flags & ~TKC_SEARCH_FLAGS_KNOWN) || request->version != 2 ||
      (request->protocolFlags & ~TREE_PROTO_KNOWN) || request->scope == 0 ||
      (request->scope & ~TKC_SEARCH_SCOPES) || (request->infoFlags & ~TREE_INFO_KNOWN) ||
      request->valueInfo != TREE_READ_VALUES || request->limit == 0 ||
      !ValidFilter(request->filter))
    return DS_ERR_BAD_ARGUMENT;
  // Stays empty without a filter, but is sent all the same, because the request has a fixed place
  // for it.
  std::u16string filterClass;
  if (request->filter && TextOf(request->filter->item->value, TKC_NAME_BYTES / 2, &filterClass))
    return DS_ERR_BAD_ARGUMENT;
  std::vector<std::u16string> names;
  if (request->attributes && request->attributes->names) {
    // The list ends with a null pointer. Without a list, entries are delivered with no values.
    for (const uint16_t* const* n = request->attributes->names; *n; ++n) {
      std::u16string name;
      if (names.size() == kMaxNames || TextOf(*n, TKC_NAME_BYTES / 2, &name) || name.empty())
        return DS_ERR_BAD_ARGUMENT;
      names.push_back(std::move(name));
    }
  }
  if (c->server < 0 || !c->hasResolved) return DS_ERR_INVALID;

  // after is the last entry ID the server looked at, 0 for the first page; left is what remains of
  // the caller's limit.
  uint32_t after = 0, left = request->limit, delivered = 0;
  bool more = true;
  while (more) {
    Writer w;
    // The whole request goes out again for each page; only after and left differ.
    w.u32(c->connection).u32(c->resolved).u32(request->protocolFlags).u32(request->scope);
    w.u32(request->infoFlags).u32(request->filter ? TKC_FILTER_CLASS : 0).text(filterClass);
    w.u32(uint32_t(names.size()));
    for (const std::u16string& n : names) w.text(n);
    w.u32(after).u32(left).u32(bufferSize);
    Bytes reply;
    if (int rc = Send(c->server, kSearch, w.take(), &reply, c->connection)) return rc;
    Reader in(reply);
    uint32_t moreWord, last, count;
    // A count above left would wrap the subtraction below: with a limit of 100 and 40 delivered, a
    // page of 61 is refused. A page that promises more must also bring entries and move past
    // after, or the loop might not end.
    if (in.u32(&moreWord) || in.u32(&last) || in.u32(&count) || moreWord > 1 || count > left ||
        (moreWord && (count == 0 || last <= after)))
      return DS_ERR_BAD_REPLY;
    std::vector<Found> found(count);
    for (Found& f : found) {
      uint32_t id, attrs;
      if (in.u32(&id) || ReadInfo(in, request->infoFlags, &f) || in.u32(&attrs) ||
          attrs != names.size())
        return DS_ERR_BAD_REPLY;
      // Each name asked for must come back in the same order and spelling, with a value count of 0
      // where the entry has none.
      for (const std::u16string& n : names) {
        uint32_t syntax, values;
        std::u16string name;
        if (in.u32(&syntax) || in.text(&name) || in.u32(&values) || name != n)
          return DS_ERR_BAD_REPLY;
        // Points into names, which outlives every page.
        const uint16_t* attribute = reinterpret_cast<const uint16_t*>(n.c_str());
        for (uint32_t k = 0; k < values; ++k) {
          FoundValue v;
          if (ReadValue(in, syntax, attribute, &v)) return DS_ERR_BAD_REPLY;
          f.values.push_back(std::move(v));
        }
      }
    }
    if (!in.atEnd()) return DS_ERR_BAD_REPLY;
    for (Found& f : found) {
      TKCSearchResult& r = f.result;
      r.className = Units(f.className, r.infoFlags, TREE_INFO_CLASS_NAME);
      r.relativeName = Units(f.relativeName, r.infoFlags, TREE_INFO_RELATIVE_NAME);
      r.name = Units(f.name, r.infoFlags, TREE_INFO_NAME);
      r.partitionRootName = Units(f.rootName, r.infoFlags, TREE_INFO_PARTITION_ROOT_NAME);
      // The context callback comes once, ahead of the first entry, and not at all when nothing is
      // found.
      if (delivered++ == 0 && contextCallback) {
        ServerInfo info;
        if (int rc = AskServerInfo(c->server, c->connection, &info)) return rc;
        if (int answer = contextCallback(context, reinterpret_cast<const uint16_t*>(info.name.c_str()), user))
          return answer;
      }
      if (entryCallback) {
        if (int answer = entryCallback(context, &r, user)) return answer;
      }
      if (valueCallback) {
        for (FoundValue& v : f.values) {
          v.record.value = v.bytes.data();
          if (int answer = valueCallback(context, &r, &v.record, user)) return answer;
        }
      }
    }
    left -= count;
    after = last;
    // Reaching the limit ends the search with DS_OK even if the server has more.
    more = moreWord && left > 0;
  }
  // A search that finds nothing is an error, not an empty success.
  return delivered ? int(DS_OK) : int(DS_ERR_NO_SUCH_ENTRY);
}

// Asks for the rights on the resolved entry for one attribute. The caller's word is written only
// after the whole reply has been read, so it keeps its value on failure.
extern "C" int TKCGetEffectivePrivileges(int32_t context, const uint16_t* attributeName,
                                         uint32_t* privileges) {
  std::shared_ptr<Context> c = FindContext(context);
  std::u16string attribute;
  if (!c || !privileges || !attributeName ||
      TextOf(attributeName, TKC_NAME_BYTES / 2, &attribute) || attribute.empty())
    return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0 || !c->hasResolved) return DS_ERR_INVALID;
  Bytes reply;
  int rc = Send(c->server, kPrivileges,
                Writer().u32(c->connection).u32(c->resolved).text(attribute).take(), &reply,
                c->connection);
  if (rc) return rc;
  Reader in(reply);
  uint32_t rights;
  if (in.u32(&rights) || !in.atEnd()) return DS_ERR_BAD_REPLY;
  *privileges = rights;
  return DS_OK;
}
