// The directory protocol's verbs on a simulated server (tree/protocol.h):
// entry information, value reads, child lists and schema reads, answered in
// portions that fit the caller's buffer, with the iterations that carry a
// read from one portion to the next.
//
// Every handler takes its request apart completely, trailing bytes included,
// before it looks at the store or at an iteration: a refused request changes
// nothing.
#include <cstdio>
#include <map>

#include "../../agent/value_codec.h"
#include "schema_wire.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/types.h"
#include "treestore/users.h"
#include "treestore/values.h"
#include "verbs.h"

namespace dirclient {

using treestore::AclTemplate;
using treestore::AttributeDef;
using treestore::ChildKey;
using treestore::ClassDef;
using treestore::DecodeTypedName;
using treestore::DecodeU32;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::kEntryAlias;
using treestore::kEntryPartitionRoot;
using treestore::kEntryPresent;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::kPasswordHashAttribute;
using treestore::kReservedIdBase;
using treestore::kRuleContainment;
using treestore::kRuleCount;
using treestore::kRuleOptional;
using treestore::kSfAuxiliary;
using treestore::kSfContainer;
using treestore::kSynCIString;
using treestore::kSynDistName;
using treestore::kSynReplicaPointer;
using treestore::kSynTypedName;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::RdnValue;
using treestore::Schema;
using treestore::Store;
using treestore::TimeStamp;
using treestore::ValueKey;
using treestore::ValueRecord;
using treestore::Values;
using treestore::IsHiddenAttribute;

namespace {

// Reserved IDs in a class's rules go by the names every reader of the
// schema knows them by; other reserved IDs in their bracketed form.
std::u16string RuleMemberName(Store& store, uint32_t id) {
  // The protocol header keeps its names as 16-bit units of type uint16_t, so the cast only changes
  // the character type. Both texts have to end with a zero unit, because the string constructor
  // finds their length by it.
  auto text = [](const uint16_t* t) { return std::u16string(reinterpret_cast<const char16_t*>(t)); };
  switch (id) {
    case 0xFF000005u: return u"[Entry Rights]";
    case 0xFF000007u: return u"[All Attributes Rights]";
    case 0xFF000014u: return text(anythingName);
    case 0xFF000015u: return text(nothingName);
    default: {
      std::u16string name;
      treeagent::WireNameOf(store, id, true, &name);
      return name;
    }
  }
}

// The count of names comes off the wire, so readValues checks it against this before ReadNames
// loops over it; readDefinitions does the same with the larger limit below.
constexpr uint32_t kMaxReadNames = 64;
constexpr uint32_t kMaxSchemaNames = 1024;
// Records fetched from the store per call, for values and for children alike. It does not bound a
// portion: a portion may span several batches, or end in the middle of one.
constexpr size_t kValueBatch = 256;
// Not in the schema: the entry's flags as a text value (TREE_INFO_ENTRY_FLAGS).
constexpr char16_t kEntryFlagsAttribute[] = u"entryFlags";
// Stands in the optional attributes of an auxiliary class when the request has api 0; see
// auxiliaryAsAttribute in readDefinitions.
constexpr char16_t kAuxiliaryFlagAttribute[] = u"Auxiliary Class Flag";

WTimeStamp Wire(const TimeStamp& t) { return WTimeStamp{t.seconds, t.replica, t.event}; }
// Strictly later by the packed stamp: a record stamped exactly at the caller's time is not sent
// again.
bool Later(const TimeStamp& a, const WTimeStamp& b) {
  return a.packed() > TimeStamp{b.seconds, b.replicaNumber, b.event}.packed();
}
// An all-zero stamp from the caller means that no time filter applies, so the handlers test this
// before they ask Later.
bool Zero(const WTimeStamp& t) { return !t.seconds && !t.replicaNumber && !t.event; }

// Entry flags as clients read them: 0x1 alias, 0x2 partition root, 0x4
// container (its class may hold entries).
int ClientEntryFlags(Store& store, const EntryRecord& e, uint32_t* flags) {
  // Whether an entry is a container is a property of its class, so even this small answer needs a
  // schema read and can fail with its status. A partition root of a container class gives 0x2 |
  // 0x4 = 6.
  ClassDef cls;
  int st = Schema(store).readClass(e.classId, &cls);
  if (st) return st;
  *flags = ((e.flags & kEntryAlias) ? 0x1u : 0u) | ((e.flags & kEntryPartitionRoot) ? 0x2u : 0u) |
           ((cls.flags & kSfContainer) ? 0x4u : 0u);
  return kOk;
}

// UTF-16 units of a text with its terminator, as bytes.
std::string Units(const std::u16string& s) {
  // Low byte first, whatever the host's byte order. "ab" becomes 61 00 62 00 00 00: two bytes for
  // each unit and two for the terminator, so an empty text is still two bytes long.
  std::string out;
  for (char16_t u : s) {
    out.push_back(char(u & 0xff));
    out.push_back(char(u >> 8));
  }
  out.append(2, '\0');
  return out;
}

// The name without its components' types ("CN=a.O=b" -> "a.b"); escaped
// separators stay.
std::u16string Typeless(const std::u16string& name) {
  std::u16string out;
  size_t start = 0;
  // The loop runs one step past the last character so that the end closes the last component as a
  // dot does. In "CN=a.O=b" the dot at 4 yields "a" and moves start to 5, and the end at 8 yields
  // "b".
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] == u'\\') {
      // Steps over the escaped character, so an escaped dot does not end the component.
      ++i;
      continue;
    }
    if (i == name.size() || name[i] == u'.') {
      std::u16string_view part(name.data() + start, i - start);
      // A nonzero start shows that a component came before, even one whose value was empty, so its
      // separator is still written.
      if (!out.empty() || start) out.push_back(u'.');
      out += RdnValue(part);
      start = i + 1;
    }
  }
  return out;
}

int Entry(Store& store, uint32_t id, EntryRecord* e) {
  // The store has its own code for a missing entry; callers of the protocol get the directory's
  // code instead. Other store statuses pass through unchanged.
  int st = Entries(store).get(id, e);
  return st == kNoSuchEntry ? int(DS_ERR_NO_SUCH_ENTRY) : st;
}

// Names of a request: `count` of them, each after an alignment.
int ReadNames(Reader& in, uint32_t count, std::vector<std::u16string>* names) {
  // Names are appended in the order sent, which matters later: a continued read compares the whole
  // list with the one its iteration keeps, order included. The count must be bounded by the caller
  // first.
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name;
    if (in.align() || in.text(&name)) return DS_ERR_INVALID;
    names->push_back(std::move(name));
  }
  return DS_OK;
}

}  // namespace

int DirServer::verb(uint32_t code, Reader& frame, Writer& out, uint32_t* needed) {
  uint32_t id, maxReply;
  // Each frame starts with the connection's ID and the largest reply the caller can take; what
  // follows belongs to the verb and is handed on as its own reader. Handlers such as readEntryInfo
  // use the store without testing for it, so it has to be set before this is called.
  if (frame.u32(&id) || frame.u32(&maxReply)) return DS_ERR_INVALID;
  Reader in = frame.take();
  auto conn = connections_.find(id);
  if (conn == connections_.end()) return TREE_ERR_UNREACHABLE;
  // The time is anybody's, as a ping is.
  if (!conn->second.authenticated && code != kTime) return TKC_ERR_FAILED_AUTHENTICATION;
  VerbCall call{&conn->second, maxReply, 0};
  int st;
  switch (code) {
    case kReadEntryInfo: st = readEntryInfo(call, in, out); break;
    case kReadValues: st = readValues(call, in, out); break;
    case kList: st = list(call, in, out); break;
    case kReadAttributeDefs: st = readDefinitions(false, call, in, out); break;
    case kReadClassDefs: st = readDefinitions(true, call, in, out); break;
    case kCloseIteration: st = closeIteration(call, in, out); break;
    case kAddReplica:
    case kChangeReplicaType: st = replicaVerb(code, call, in); break;
    case kTreeName: st = treeName(call, in, out); break;
    case kTreeOperation: st = treeOperation(call, in, out); break;
    case kRequestSchema: st = requestSchema(call, in, out); break;
    case kControl: st = control(call, in, out); break;
    case kRepairTimeStamps: st = repairTimeStamps(call, in, out); break;
    case kSyncUpTo: st = syncUpTo(call, in, out); break;
    case kSchemaEpoch: st = schemaEpoch(call, in, out); break;
    case kConsole: st = console(call, in, out); break;
    case kTime: st = time(call, in, out); break;
    default: return DS_ERR_INVALID;
  }
  // Catches handlers that write their answer without watching its size, such as readEntryInfo. The
  // portioned reads keep to maxReply themselves and set call.needed when not even one item fits.
  // Either way the size reaches the caller only together with DS_ERR_BUFFER_TOO_SMALL; for other
  // results *needed is left as it was.
  if (st == DS_OK && out.size() > maxReply) {
    call.needed = uint32_t(out.size());
    st = DS_ERR_BUFFER_TOO_SMALL;
  }
  if (st == DS_ERR_BUFFER_TOO_SMALL) *needed = call.needed;
  return st;
}

// Finds the iteration behind a handle, or makes one when the handle is TREE_NO_ITERATION and
// returns the new handle through the same pointer. An existing one must belong to this connection
// and to the same verb, so a list cannot be continued as a value read.
int DirServer::iteration(Connection& conn, uint32_t code, uint32_t* handle, Iteration** it) {
  if (*handle != TREE_NO_ITERATION) {
    auto found = conn.iterations.find(*handle);
    if (found == conn.iterations.end() || found->second.verb != code) return DS_ERR_INVALID;
    *it = &found->second;
    return DS_OK;
  }
  // At the limit the first iteration in the container gives way to the new one, instead of the new
  // read being refused. A caller that comes back with the dropped handle gets DS_ERR_INVALID and
  // has to start again.
  if (conn.iterations.size() >= TREE_MAX_ITERATIONS) conn.iterations.erase(conn.iterations.begin());
  // Zero and TREE_NO_ITERATION are not given out, since the latter means "no iteration" in
  // requests and replies. The counter may wrap round, so handles still in use are skipped too.
  uint32_t h = conn.nextIteration;
  while (h == 0 || h == TREE_NO_ITERATION || conn.iterations.count(h)) ++h;
  conn.nextIteration = h + 1;
  Iteration& fresh = conn.iterations[h];
  fresh.verb = code;
  *handle = h;
  *it = &fresh;
  return DS_OK;
}

// Writes the fields the flags ask for, in the fixed order of the tests below. The reply does not
// mark which field is which, so the reader depends on that order; moving a test changes the wire
// format. readEntryInfo answers with one such record, list with one for each child.
int DirServer::entryInfo(const EntryRecord& e, uint32_t flags, bool typeless, Writer& out) {
  PartitionRecord p;
  const uint32_t partitionInfo =
      TREE_INFO_PARTITION_ROOT_ID | TREE_INFO_REPLICA_TYPE | TREE_INFO_PARTITION_ROOT_NAME;
  // The partition is looked up only if one of its three fields is wanted, so other requests do not
  // depend on its record being there.
  if (flags & partitionInfo)
    if (int st = Partitions(*store_).get(e.partition, &p)) return st;
  auto name = [&](uint32_t id) -> int {
    std::u16string n;
    if (int st = fullName(id, &n)) return st;
    out.text(typeless ? Typeless(n) : n);
    return DS_OK;
  };
  if (flags & TREE_INFO_ENTRY_ID) out.u32(e.id);
  if (flags & TREE_INFO_ENTRY_FLAGS) {
    uint32_t f = 0;
    if (int st = ClientEntryFlags(*store_, e, &f)) return st;
    out.u32(f);
  }
  if (flags & TREE_INFO_MODIFIED) out.stamp(Wire(e.mts));
  if (flags & TREE_INFO_CREATED) out.stamp(Wire(e.cts));
  if (flags & TREE_INFO_PARTITION_ROOT_ID) out.u32(p.root);
  // An entry directly under the store's top entry reports parent 0: the top entry's ID is not
  // shown to clients.
  if (flags & TREE_INFO_PARENT_ID) out.u32(e.parent == store_->topId() ? 0 : e.parent);
  if (flags & TREE_INFO_REPLICA_TYPE) out.u32(p.type);
  if (flags & TREE_INFO_CLASS_NAME) {
    ClassDef cls;
    if (int st = Schema(*store_).readClass(e.classId, &cls)) return st;
    out.text(cls.name);
  }
  if (flags & TREE_INFO_RELATIVE_NAME)
    out.text(typeless ? std::u16string(RdnValue(e.rdn)) : e.rdn);
  if (flags & TREE_INFO_NAME)
    if (int st = name(e.id)) return st;
  if (flags & TREE_INFO_PARTITION_ROOT_NAME)
    if (int st = name(p.root)) return st;
  return DS_OK;
}

int DirServer::readEntryInfo(VerbCall&, Reader& in, Writer& out) {
  uint32_t version, proto, flags, id;
  // The fields are read to the end before the version is judged, so a cut-off request is
  // DS_ERR_INVALID whatever version it names. Unknown protocol or info bits are refused below
  // rather than ignored, as the reader would expect fields that entryInfo does not write.
  if (in.u32(&version) || in.u32(&proto) || in.u32(&flags) || in.u32(&id) || !in.atEnd())
    return DS_ERR_INVALID;
  if (version != 2) return TREE_ERR_BAD_API;
  if ((proto & ~TREE_PROTO_KNOWN) || (flags & ~TREE_INFO_KNOWN)) return DS_ERR_INVALID;
  EntryRecord e;
  if (int st = Entry(*store_, id, &e)) return st;
  return entryInfo(e, flags, proto & TREE_PROTO_TYPELESS, out);
}

// Turns a stored value into the bytes a client reads. Stored names are entry IDs of this store,
// which mean nothing outside it, so they are replaced by the full name; syntaxes without an entry
// ID go out as they are stored.
int DirServer::wireValue(uint32_t syntax, const ValueRecord& v, std::string* out) {
  if (syntax == kSynReplicaPointer) {
    // A ring value names its server, whose entry ID means nothing to the
    // reader: the agent's packet codec (slot 95) reads this form back.
    std::vector<uint8_t> wire;
    if (int st = treeagent::EncodeValue(*store_, v.attr, v.data.data(), v.data.size(), &wire))
      return st;
    out->assign(wire.begin(), wire.end());
    return DS_OK;
  }
  if (syntax != kSynDistName && syntax != kSynTypedName) {
    out->assign(v.data.begin(), v.data.end());
    return DS_OK;
  }
  uint32_t level = 0, interval = 0, named = 0;
  int st = syntax == kSynDistName
               ? DecodeU32(v.data.data(), v.data.size(), &named)
               : DecodeTypedName(v.data.data(), v.data.size(), &level, &interval, &named);
  std::u16string name;
  if (st || (st = valueName(named, &name))) return st;
  out->clear();
  // A typed name travels as level and interval, four bytes each, followed by the name's units and
  // terminator. For a name of three characters that makes 8 + 8 = 16 bytes.
  if (syntax == kSynTypedName) {
    Writer w;
    w.u32(level).u32(interval);
    Bytes b = w.take();
    out->assign(b.begin(), b.end());
  }
  *out += Units(name);
  return DS_OK;
}

int DirServer::readValues(VerbCall& call, Reader& in, Writer& out) {
  uint32_t version, flags = 0, handle, entry, infoType, count;
  bool all;
  std::vector<std::u16string> names;
  WTimeStamp since{};
  // The version is read alone because it decides the layout of the rest: version 2 has a flags
  // word after it and a time stamp behind the names, version 0 has neither.
  if (in.u32(&version)) return DS_ERR_INVALID;
  if (version != 0 && version != 2) return TREE_ERR_BAD_API;
  if ((version == 2 && in.u32(&flags)) || in.u32(&handle) || in.u32(&entry) ||
      in.u32(&infoType) || in.boolean(&all) || in.align() || in.u32(&count))
    return DS_ERR_INVALID;
  // Reading all attributes at once is refused here; the caller has to name between 1 and 64 of
  // them.
  if (all || count == 0 || count > kMaxReadNames) return DS_ERR_INVALID;
  if (int rc = ReadNames(in, count, &names)) return rc;
  if (version == 2 && (in.align() || in.stamp(&since))) return DS_ERR_INVALID;
  if (!in.atEnd()) return DS_ERR_INVALID;
  if (infoType != TREE_READ_VALUES && infoType != TREE_READ_VALUE_INFO) return DS_ERR_INVALID;

  EntryRecord e;
  if (int st = Entry(*store_, entry, &e)) return st;
  // The public identity may find entries but read none of their values;
  // password hashes and the tree key are for nobody to read.
  if (call.conn->isPublic) return TKC_ERR_NO_ACCESS;
  Schema schema(*store_);
  struct Attr {
    uint32_t id = 0, syntax = kSynCIString;  // id 0: the entry flags
  };
  std::vector<Attr> attrs;
  for (const std::u16string& n : names) {
    // Tested before the schema is asked, and one hidden name refuses the whole request, not just
    // that attribute.
    if (IsHiddenAttribute(n)) return TKC_ERR_NO_ACCESS;
    Attr a;
    // The entry flags have no definition in the schema, so the lookup is skipped and the attribute
    // keeps ID 0 and the plain text syntax set above.
    if (n != kEntryFlagsAttribute) {
      int st = schema.findByName(false, n, &a.id);
      if (st == kNoSuchEntry) return TKC_ERR_NO_SUCH_ATTRIBUTE;
      if (st || (st = schema.attributeSyntax(a.id, &a.syntax))) return st;
    }
    attrs.push_back(a);
  }
  // Where the read stands: a new read is not kept until it has answered.
  Iteration pos;
  if (handle != TREE_NO_ITERATION) {
    auto found = call.conn->iterations.find(handle);
    if (found == call.conn->iterations.end() || found->second.verb != kReadValues ||
        found->second.entry != entry || found->second.infoType != infoType ||
        found->second.names != names)
      return DS_ERR_INVALID;
    // Works on a copy. If this portion fails or the buffer is too small, the stored iteration
    // still stands where it was, and the caller can repeat the request with the same handle.
    pos = found->second;
  }

  // The handle at offset 0 and the attribute count at offset 8 are known only at the end and are
  // patched in there; the info type lies between them at offset 4.
  out.u32(0).u32(infoType).u32(0);
  uint32_t attrCount = 0, valueCount = 0;
  const uint32_t pageSize = pageSize_;  // values in one portion at most
  bool full = false;
  for (; pos.index < attrs.size() && !full; ++pos.index, pos.after = 0) {
    const Attr& a = attrs[pos.index];
    size_t headAt = out.size();
    out.u32(a.syntax).text(names[pos.index]).align();
    size_t countAt = out.size();
    out.u32(0);
    uint32_t n = 0;
    auto add = [&](const ValueRecord& v, const std::string& data) {
      if (valueCount >= pageSize) {
        full = true;
        return false;
      }
      size_t mark = out.size();
      out.align();
      if (infoType == TREE_READ_VALUE_INFO) out.u32(v.flags).stamp(Wire(v.mts));
      out.data(data.data(), data.size());
      if (out.size() > call.maxReply) {
        // Never cut a value: the portion ends before it, or with nothing
        // answered yet the caller needs a larger buffer.
        if (valueCount == 0) call.needed = uint32_t(out.size());
        // A value that does not fit is taken out whole. If it was the attribute's first, the
        // attribute's header goes with it; otherwise the values before it stay.
        out.cut(n ? mark : headAt);
        full = true;
        return false;
      }
      ++n;
      ++valueCount;
      // Moves on only once the value is in the reply, so one that was taken out again is the first
      // of the next portion.
      pos.after = v.order;
      return true;
    };
    if (a.id == 0) {
      if (pos.after == 0) {
        uint32_t f = 0;
        if (int st = ClientEntryFlags(*store_, e, &f)) return st;
        char text[16];
        std::snprintf(text, sizeof text, "%u", f);
        ValueRecord v;
        // The flags go out as one made-up value: decimal text, stamped with the entry's own
        // modification time. It does not pass the since filter that stored values go through
        // below.
        v.order = 1;
        v.mts = e.mts;
        add(v, Units(std::u16string(text, text + std::char_traits<char>::length(text))));
      }
    } else {
      Values values(*store_);
      bool more = true;
      while (more && !full) {
        std::vector<ValueRecord> batch;
        // Each batch starts from pos.after, not from the key the store returns. With an order
        // already passed, the highest third key part puts the start behind that record; with 0 the
        // attribute is read from its beginning.
        ValueKey from{a.id, pos.after, pos.after ? INT64_MAX : 0}, next;
        if (int st = values.list(entry, a.id, from, kValueBatch, SIZE_MAX, &batch, &next, &more))
          return st;
        for (const ValueRecord& v : batch) {
          // Values that are not present or not new enough are skipped, yet the position still
          // moves past them. Otherwise a batch holding nothing else would be fetched again without
          // end.
          if (!(v.flags & kValuePresent) || (!Zero(since) && !Later(v.mts, since))) {
            pos.after = v.order;
            continue;
          }
          std::string data;
          if (int st = wireValue(a.syntax, v, &data)) return st;
          if (!add(v, data)) break;
        }
        if (batch.empty()) more = false;
      }
    }
    if (full && n == 0) break;
    if (n == 0) {
      out.cut(headAt);  // an attribute without values is left out
      continue;
    }
    // With a page of 2 and an attribute of 3 values, the third add sets full, the count becomes 2,
    // and the break below skips the loop's step. So pos.index stays on this attribute with
    // pos.after at the second value, and the next portion begins with the third.
    out.patch(countAt, n);
    ++attrCount;
    if (full) break;
  }
  if (full && valueCount == 0) return DS_ERR_BUFFER_TOO_SMALL;
  // A new read that finds nothing is reported as a missing attribute. A continued one may end with
  // an empty portion, as its earlier portions did carry values.
  if (attrCount == 0 && handle == TREE_NO_ITERATION) return TKC_ERR_NO_SUCH_ATTRIBUTE;

  bool done = pos.index >= attrs.size();
  if (done) {
    if (handle != TREE_NO_ITERATION) call.conn->iterations.erase(handle);
    handle = TREE_NO_ITERATION;
  } else {
    Iteration* it = nullptr;
    bool fresh = handle == TREE_NO_ITERATION;
    // A new read takes its slot only here, after it has answered, so a failed request does not
    // push out another iteration. The fields set below are those a continued request is compared
    // with.
    if (int st = iteration(*call.conn, kReadValues, &handle, &it)) return st;
    if (fresh) {
      pos.verb = kReadValues;
      pos.entry = entry;
      pos.infoType = infoType;
      pos.names = names;
    }
    *it = std::move(pos);
  }
  out.patch(0, handle);
  out.patch(8, attrCount);
  return DS_OK;
}

int DirServer::list(VerbCall& call, Reader& in, Writer& out) {
  uint32_t version, proto, handle, parent, flags;
  std::u16string nameFilter, classFilter;
  WTimeStamp since{};
  if (in.u32(&version)) return DS_ERR_INVALID;
  if (version != 2) return TREE_ERR_BAD_API;
  if (in.u32(&proto) || in.u32(&handle) || in.u32(&parent) || in.u32(&flags) ||
      in.text(&nameFilter) || in.align() || in.text(&classFilter) || in.stamp(&since) ||
      !in.atEnd())
    return DS_ERR_INVALID;
  if ((proto & ~TREE_PROTO_KNOWN) || (flags & ~TREE_INFO_KNOWN)) return DS_ERR_INVALID;

  EntryRecord p;
  if (int st = Entry(*store_, parent, &p)) return st;
  uint32_t classId = 0;
  bool noClass = false;
  // An unknown class name is no error: noClass keeps the loop from starting and the caller gets an
  // empty list.
  if (!classFilter.empty()) {
    int st = Schema(*store_).findByName(true, classFilter, &classId);
    if (st == kNoSuchEntry) noClass = true;
    else if (st) return st;
  }
  Iteration pos;
  if (handle != TREE_NO_ITERATION) {
    auto found = call.conn->iterations.find(handle);
    // The parent and the info flags have to be those the list began with. The name, class and time
    // filters are taken from each request.
    if (found == call.conn->iterations.end() || found->second.verb != kList ||
        found->second.entry != parent || found->second.infoType != flags)
      return DS_ERR_INVALID;
    pos = found->second;
  }
  std::u16string wantedName = FoldName(nameFilter);

  out.u32(0).u32(0);
  uint32_t count = 0;
  bool more = !noClass, full = false;
  Entries entries(*store_);
  while (more && !full) {
    std::vector<EntryRecord> batch;
    // Sibling order and entry ID together mark the place among the children. Both are moved on
    // below for unwanted children as well, so a filter that rejects a whole batch still makes
    // progress.
    ChildKey from{pos.after, pos.afterId}, next;
    if (int st = entries.listChildren(parent, from, kValueBatch, &batch, &next, &more)) return st;
    for (const EntryRecord& e : batch) {
      // An external reference stands for an entry held elsewhere (a name
      // a value needs): no child this server holds.
      bool wanted = (e.flags & kEntryPresent) && e.partition != treestore::kPartitionExternal &&
                    (!classId || e.classId == classId) &&
                    (wantedName.empty() || FoldName(RdnValue(e.rdn)) == wantedName) &&
                    (Zero(since) || Later(e.mts, since));
      if (wanted) {
        size_t mark = out.size();
        out.align();
        if (int st = entryInfo(e, flags, proto & TREE_PROTO_TYPELESS, out)) return st;
        if (out.size() > call.maxReply) {
          if (count == 0) {
            call.needed = uint32_t(out.size());
            return DS_ERR_BUFFER_TOO_SMALL;
          }
          // Leaves the loop before the position moves, so the child taken out here opens the next
          // portion. There is no page size for lists; only the caller's buffer ends one.
          out.cut(mark);
          full = true;
          break;
        }
        ++count;
      }
      pos.after = e.siblingOrder;
      pos.afterId = e.id;
    }
    if (batch.empty()) more = false;
  }
  if (!full) {
    if (handle != TREE_NO_ITERATION) call.conn->iterations.erase(handle);
    handle = TREE_NO_ITERATION;
  } else {
    Iteration* it = nullptr;
    bool fresh = handle == TREE_NO_ITERATION;
    if (int st = iteration(*call.conn, kList, &handle, &it)) return st;
    if (fresh) {
      pos.verb = kList;
      pos.entry = parent;
      pos.infoType = flags;
    }
    *it = std::move(pos);
  }
  out.patch(0, handle);
  out.patch(4, count);
  return DS_OK;
}

int DirServer::readDefinitions(bool classes, VerbCall& call, Reader& in, Writer& out) {
  uint32_t api, handle, infoType, count;
  bool all;
  std::vector<std::u16string> names;
  if (in.u32(&api) || in.u32(&handle) || in.u32(&infoType) || in.boolean(&all) || in.align() ||
      in.u32(&count))
    return DS_ERR_INVALID;
  // Either all definitions without a name, or between 1 and 1024 names. An empty list of names
  // therefore stands for "all", which lets the comparison of names below tell the two kinds of
  // read apart.
  if (count > kMaxSchemaNames || (all && count) || (!all && !count)) return DS_ERR_INVALID;
  if (int rc = ReadNames(in, count, &names)) return rc;
  if (!in.atEnd()) return DS_ERR_INVALID;
  uint32_t version = version_;
  if (api != 0 && api != 2) return TREE_ERR_BAD_API;
  if (api == 2 && version < TREE_API_LEVEL_2_VERSION) return TREE_ERR_BAD_API;
  bool known = classes ? infoType == TREE_SCHEMA_NAMES || infoType == TREE_CLASS_TEMPLATES ||
                             (infoType == TREE_CLASS_TEMPLATES_STAMPS &&
                              version >= TREE_CLASS_STAMPS_VERSION)
                       : infoType == TREE_SCHEMA_NAMES;
  if (!known) return DS_ERR_INVALID;
  uint32_t code = classes ? uint32_t(kReadClassDefs) : uint32_t(kReadAttributeDefs);

  Schema schema(*store_);
  std::vector<uint32_t> ids;
  // The IDs are gathered again for every portion and pos.index counts into them, so the order must
  // be the same each time.
  if (all) {
    if (int st = schema.list(classes, &ids)) return st;
  } else {
    for (const std::u16string& n : names) {
      uint32_t id;
      int st = schema.findByName(classes, n, &id);
      if (st == kNoSuchEntry)
        return classes ? int(DS_ERR_NO_SUCH_ENTRY) : int(TKC_ERR_NO_SUCH_ATTRIBUTE);
      if (st) return st;
      ids.push_back(id);
    }
  }
  Iteration pos;
  if (handle != TREE_NO_ITERATION) {
    auto found = call.conn->iterations.find(handle);
    if (found == call.conn->iterations.end() || found->second.verb != code ||
        found->second.infoType != infoType || found->second.names != names ||
        found->second.entry != api)
      return DS_ERR_INVALID;
    pos = found->second;
  }

  // Names already looked up in this call, attributes in the first map and classes in the second.
  // Classes share many attributes, so this saves a schema read for each repeated mention.
  std::map<uint32_t, std::u16string> cache[2];
  auto nameOf = [&](bool isClass, uint32_t id, std::u16string* n) -> int {
    if (id >= kReservedIdBase) {
      *n = RuleMemberName(*store_, id);
      return DS_OK;
    }
    auto hit = cache[isClass].find(id);
    if (hit != cache[isClass].end()) {
      *n = hit->second;
      return DS_OK;
    }
    int st;
    if (isClass) {
      ClassDef c;
      st = schema.readClass(id, &c);
      *n = c.name;
    } else {
      AttributeDef a;
      st = schema.readAttribute(id, &a);
      *n = a.name;
    }
    if (st == DS_OK) cache[isClass][id] = *n;
    return st;
  };

  out.u32(0).u32(infoType).u32(0);
  uint32_t n = 0;
  for (; pos.index < ids.size(); ++pos.index) {
    size_t mark = out.size();
    if (classes) {
      ClassDef c;
      EntryRecord defEntry;
      if (int st = schema.readClass(ids[pos.index], &c)) return st;
      // With api 0 an auxiliary class is made known by an extra name among its optional
      // attributes, added below.
      bool auxiliaryAsAttribute = api == 0 && (c.flags & kSfAuxiliary);
      out.align().text(c.name).align();
      out.u32(ClassFlagsToWire(c.flags, api == 2));
      out.data(c.oid.data(), c.oid.size());
      if (infoType == TREE_CLASS_TEMPLATES_STAMPS) {
        if (int st = Entry(*store_, c.id, &defEntry)) return st;
        out.align().stamp(Wire(defEntry.cts)).stamp(Wire(defEntry.mts));
      }
      for (int r = 0; r < kRuleCount; ++r) {
        std::vector<std::u16string> ruleNames;
        for (uint32_t id : c.rules[r]) {
          std::u16string rn;
          // Rules up to kRuleContainment list classes, the later ones attributes, so the order of
          // the rule numbers decides which kind of name is looked up.
          if (int st = nameOf(r <= kRuleContainment, id, &rn)) return st;
          ruleNames.push_back(std::move(rn));
        }
        if (r == kRuleOptional && auxiliaryAsAttribute)
          ruleNames.push_back(kAuxiliaryFlagAttribute);
        out.align().u32(uint32_t(ruleNames.size()));
        for (const std::u16string& rn : ruleNames) out.align().text(rn);
      }
      if (infoType != TREE_SCHEMA_NAMES) {
        out.align().u32(uint32_t(c.templates.size()));
        for (const AclTemplate& t : c.templates) {
          // Reserved trustees and attributes stand for themselves: they
          // travel in the codec's bracketed form, which the reader's slots
          // 93 and 94 turn back into the same IDs.
          std::u16string trustee, attr;
          if (int st = treeagent::WireNameOf(*store_, t.trustee, true, &trustee)) return st;
          if (int st = t.attr >= kReservedIdBase ? treeagent::WireNameOf(*store_, t.attr, true, &attr)
                                                 : nameOf(false, t.attr, &attr))
            return st;
          out.align().text(trustee).align().text(attr).align().u32(t.privileges);
        }
      }
    } else {
      AttributeDef a;
      if (int st = schema.readAttribute(ids[pos.index], &a)) return st;
      out.align().text(a.name).align();
      out.u32(AttributeFlagsToWire(a.flags)).u32(a.syntax).u32(a.lower).u32(a.upper).data(a.oid.data(), a.oid.size());
    }
    // A definition is measured once it is complete and goes out whole or not at all. pos.index
    // stays on the one cut off, so the next portion starts with it.
    if (out.size() > call.maxReply) {
      if (n == 0) {
        call.needed = uint32_t(out.size());
        return DS_ERR_BUFFER_TOO_SMALL;
      }
      out.cut(mark);
      break;
    }
    ++n;
  }
  if (pos.index >= ids.size()) {
    if (handle != TREE_NO_ITERATION) call.conn->iterations.erase(handle);
    handle = TREE_NO_ITERATION;
  } else {
    Iteration* it = nullptr;
    bool fresh = handle == TREE_NO_ITERATION;
    if (int st = iteration(*call.conn, code, &handle, &it)) return st;
    if (fresh) {
      pos.verb = code;
      // Definitions have no entry, so this field keeps the api level instead; it shapes the reply
      // and must not change between portions.
      pos.entry = api;
      pos.infoType = infoType;
      pos.names = names;
    }
    *it = std::move(pos);
  }
  out.patch(0, handle);
  out.patch(8, n);
  return DS_OK;
}

int DirServer::closeIteration(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, handle, code;
  if (in.u32(&zero) || in.u32(&handle) || in.u32(&code) || !in.atEnd() || zero != 0)
    return DS_ERR_INVALID;
  // Erasing a handle that is not there does nothing, so closing an iteration twice, or one that
  // already ran to its end, still answers DS_OK.
  call.conn->iterations.erase(handle);
  return DS_OK;
}

}  // namespace dirclient
