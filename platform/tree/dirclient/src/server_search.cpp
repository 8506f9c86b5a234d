// A simulated server's searches and rights answers (verbs.h kSearch,
// kPrivileges; the client calls in tkc_search.cpp).
//
// A search walks the store in entry ID order from the entry after the
// request's `after`, so a continued search needs no state on the server.
// Entries are visible on any connection, as names and IDs are; values only
// to an authenticated identity other than the public one, as verb 3 rules.
#include <map>

#include "server.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/tree_key.h"
#include "treestore/users.h"
#include "treestore/values.h"
#include "verbs.h"

namespace dirclient {

using treestore::ClassDef;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::kEntryPartitionRoot;
using treestore::kEntryPresent;
using treestore::kFirstReplicaPartition;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kNoSuchValue;
using treestore::kOk;
using treestore::kPasswordHashAttribute;
using treestore::kRuleSuper;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Schema;
using treestore::ValueRecord;
using treestore::Values;
using treestore::IsHiddenAttribute;

namespace {

constexpr uint32_t kMaxSearchNames = 64;
constexpr int32_t kNicknamePartitionClass = 135;
constexpr uint32_t kReadOnly = treestore::kReplicaReadOnly;  // the highest readable type
constexpr uint32_t kAllRights = TKC_RIGHT_COMPARE | TKC_RIGHT_READ | TKC_RIGHT_WRITE |
                                TKC_RIGHT_SELF | TKC_RIGHT_SUPERVISOR;
constexpr uint32_t kOwnRights = TKC_RIGHT_COMPARE | TKC_RIGHT_READ | TKC_RIGHT_WRITE | TKC_RIGHT_SELF;
constexpr uint32_t kReadRights = TKC_RIGHT_COMPARE | TKC_RIGHT_READ;

// Whether a class is `wanted` or derives from it (memo keeps the answers).
int DerivesFrom(Schema& schema, uint32_t cls, uint32_t wanted, std::map<uint32_t, bool>* memo,
                int depth, bool* out) {
  // The memo is keyed by `cls` alone, so one map can serve only one `wanted`; search makes a fresh
  // one for each call.
  if (cls == wanted) return *out = true, DS_OK;
  auto known = memo->find(cls);
  if (known != memo->end()) return *out = known->second, DS_OK;
  *out = false;
  ClassDef def;
  // The depth cap ends the walk should super classes form a ring: past 32 levels the class counts
  // as no match instead of recursing without end. An unreadable class is treated the same way, and
  // neither is put in the memo at this level.
  if (depth > 32 || schema.readClass(cls, &def) != kOk) return DS_OK;  // no class: no match
  for (uint32_t super : def.rules[kRuleSuper]) {
    if (int st = DerivesFrom(schema, super, wanted, memo, depth + 1, out)) return st;
    if (*out) break;
  }
  (*memo)[cls] = *out;
  return DS_OK;
}

}  // namespace

// Answers with a mask of TKC_RIGHT_ bits. The hidden test comes before the tests for the server
// itself and the admin, so even those two get 0 for a hidden attribute.
uint32_t DirServer::rights(uint32_t identity, uint32_t entry, bool hidden) const {
  if (identity == 0 || hidden) return 0;
  uint32_t admin = 0;
  if (identity == self_ || (offlineEntry(&admin) == DS_OK && identity == admin)) return kAllRights;
  // A server of the tree acting as itself: only that server's own
  // credential names its object (server objects have no password).
  EntryRecord id, self;
  if (store_ && Entries(*store_).get(identity, &id) == kOk &&
      Entries(*store_).get(self_, &self) == kOk && id.classId == self.classId &&
      (id.flags & kEntryPresent))
    return kAllRights;
  // Neither mask holds the supervisor bit, so mayChange refuses such an identity even on its own
  // entry, although kOwnRights includes write.
  return identity == entry ? kOwnRights : kReadRights;
}

int DirServer::mayChange(const Connection& conn, uint32_t entry) const {
  if (!conn.authenticated) return TKC_ERR_FAILED_AUTHENTICATION;
  if (conn.isPublic) return TKC_ERR_NO_ACCESS;
  // Entry 0 names no particular entry; requestSchema and control pass it, and no rights are looked
  // up for it.
  if (entry == 0) return DS_OK;
  return rights(conn.identity, entry, false) & TKC_RIGHT_SUPERVISOR ? int(DS_OK)
                                                                    : int(TKC_ERR_NO_ACCESS);
}

// Falls back to `entry` itself when there is no store or either lookup fails, so a caller can't
// tell a failure from an entry that is its own partition's root.
uint32_t DirServer::partitionRootOf(uint32_t entry) const {
  EntryRecord e;
  PartitionRecord p;
  if (store_ && Entries(*store_).get(entry, &e) == kOk &&
      Partitions(*store_).get(e.partition, &p) == kOk)
    return p.root;
  return entry;
}

int DirServer::privileges(Reader& in, Writer& out) {
  Connection* conn = nullptr;
  uint32_t entry;
  std::u16string attrName;
  int rc = authenticated(in, true, &conn);
  // The rest of the request is read only once the connection has passed, so a refused connection
  // gets its own error even if what follows is malformed.
  if (rc == DS_OK && (in.u32(&entry) || in.text(&attrName) || !in.atEnd())) rc = DS_ERR_INVALID;
  if (rc) return rc;
  uint32_t attr;
  // The attribute is looked up before the entry: when both are unknown, the caller hears about the
  // attribute.
  int st = Schema(*store_).findByName(false, attrName, &attr);
  if (st == kNoSuchEntry) return TKC_ERR_NO_SUCH_ATTRIBUTE;
  if (st) return st;
  EntryRecord e;
  if ((st = Entries(*store_).get(entry, &e))) return st == kNoSuchEntry ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  // rights() knows nothing of public connections, so they are sorted out here. Having no rights is
  // a successful answer of 0, not an error.
  out.u32(conn->isPublic ? 0 : rights(conn->identity, entry, IsHiddenAttribute(attrName)));
  return DS_OK;
}

int DirServer::search(Reader& in, Writer& out, uint32_t* needed) {
  uint32_t id, base, proto, scope, info, filterKind, nameCount, after, limit, maxBytes;
  std::u16string filterClass;
  std::vector<std::u16string> names;
  if (in.u32(&id) || in.u32(&base) || in.u32(&proto) || in.u32(&scope) || in.u32(&info) ||
      in.u32(&filterKind) || in.text(&filterClass) || in.u32(&nameCount))
    return DS_ERR_INVALID;
  // Checked before the loop, so a huge count in the request can't make it read and store names
  // without bound.
  if (nameCount > kMaxSearchNames) return DS_ERR_INVALID;
  for (uint32_t i = 0; i < nameCount; ++i) {
    std::u16string n;
    if (in.text(&n)) return DS_ERR_INVALID;
    names.push_back(std::move(n));
  }
  if (in.u32(&after) || in.u32(&limit) || in.u32(&maxBytes) || !in.atEnd()) return DS_ERR_INVALID;
  // Unknown bits are refused rather than ignored. A limit of 0 must not get through, because the
  // walk stops on `++count == limit`, which the first entry would already have passed.
  if ((proto & ~TREE_PROTO_KNOWN) || (info & ~TREE_INFO_KNOWN) || scope == 0 ||
      (scope & ~TKC_SEARCH_SCOPES) || (filterKind != 0 && filterKind != TKC_FILTER_CLASS) ||
      limit == 0)
    return DS_ERR_INVALID;
  auto found = connections_.find(id);
  if (found == connections_.end()) return TREE_ERR_UNREACHABLE;
  const Connection& conn = found->second;
  if (!names.empty() && !conn.authenticated) return TKC_ERR_FAILED_AUTHENTICATION;
  if (!names.empty() && conn.isPublic) return TKC_ERR_NO_ACCESS;

  Schema schema(*store_);
  struct Attr {
    uint32_t id = 0, syntax = 0;
    std::u16string name;
  };
  std::vector<Attr> attrs;
  for (const std::u16string& n : names) {
    // One hidden name refuses the whole search, and does so before the schema is asked.
    if (IsHiddenAttribute(n)) return TKC_ERR_NO_ACCESS;
    Attr a;
    int st = schema.findByName(false, n, &a.id);
    if (st == kNoSuchEntry) return TKC_ERR_NO_SUCH_ATTRIBUTE;
    if (st || (st = schema.attributeSyntax(a.id, &a.syntax))) return st;
    a.name = n;
    attrs.push_back(std::move(a));
  }
  Entries entries(*store_);
  EntryRecord b;
  if (int st = entries.get(base, &b)) return st == kNoSuchEntry ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  uint32_t wanted = 0, partitionClass = 0;
  bool noClass = false;
  if (filterKind == TKC_FILTER_CLASS) {
    int st = schema.findByName(true, filterClass, &wanted);
    // An unknown filter class is no error: the walk is skipped, and the reply has count 0 and
    // `last` equal to `after`.
    if (st == kNoSuchEntry) noClass = true;
    else if (st) return st;
    // The directory counts "Partition" among the classes of every
    // partition root, whatever class the root was made of.
    if (!noClass && schema.findByNickname(kNicknamePartitionClass, &partitionClass) == kOk &&
        partitionClass != wanted)
      partitionClass = 0;
  }

  std::map<uint32_t, bool> derives;
  std::map<uint32_t, bool> readable;  // by partition record
  auto inScope = [&](const EntryRecord& e, bool* in) -> int {
    *in = false;
    // The base answers to TKC_SEARCH_BASE alone: a subtree search without that bit returns what
    // lies below the base but not the base.
    if (e.id == base) {
      *in = (scope & TKC_SEARCH_BASE) != 0;
      return DS_OK;
    }
    if (!(scope & (TKC_SEARCH_SUBTREE | TKC_SEARCH_READABLE))) return DS_OK;
    std::vector<uint32_t> up;
    if (int st = entries.ancestors(e.id, &up)) return st;
    bool below = false;
    for (uint32_t a : up) below = below || a == base;
    if (!below) return DS_OK;
    // Subtree takes every entry below the base, so the replica type matters only when
    // TKC_SEARCH_READABLE is given without it.
    if (scope & TKC_SEARCH_SUBTREE) return *in = true, DS_OK;
    auto known = readable.find(e.partition);
    if (known == readable.end()) {
      PartitionRecord p;
      // A partition whose record can't be read counts as not readable; the search goes on.
      bool r = Partitions(*store_).get(e.partition, &p) == kOk &&
               p.id >= kFirstReplicaPartition && p.type <= kReadOnly;
      known = readable.emplace(e.partition, r).first;
    }
    *in = known->second;
    return DS_OK;
  };

  out.u32(0).u32(0).u32(0);  // more, last, count: patched below
  // The patches at the end use absolute offsets 0, 4 and 8, so `out` must be empty when search is
  // called. Entries start at `head`, and maxBytes is measured from there, without the header.
  const size_t head = out.size();
  uint32_t count = 0, last = after;
  bool more = false;
  EntryRecord e;
  int st = noClass ? int(kNoSuchEntry) : after ? entries.nextEntry(after, &e) : entries.firstEntry(&e);
  for (; st == kOk; st = entries.nextEntry(e.id, &e)) {
    bool in = false, match = true;
    if (e.flags & kEntryPresent) {
      if (int rc = inScope(e, &in)) return rc;
    }
    if (in && wanted && !(partitionClass && (e.flags & kEntryPartitionRoot))) {
      if (int rc = DerivesFrom(schema, e.classId, wanted, &derives, 0, &match)) return rc;
    }
    if (!in || !match) {
      // Entries passed over move `last` on too, so a continued search doesn't test them again.
      last = e.id;
      continue;
    }
    // The entry is written before its size is known; `mark` is where to cut if it doesn't fit.
    size_t mark = out.size();
    out.u32(e.id);
    if (int rc = entryInfo(e, info, proto & TREE_PROTO_TYPELESS, out)) return rc;
    size_t attrAt = out.size();
    out.u32(0);
    uint32_t attrCount = 0;
    for (const Attr& a : attrs) {
      out.u32(a.syntax).text(a.name);
      size_t countAt = out.size();
      // The count is patched in after the walk because values without kValuePresent are skipped.
      // An attribute the entry lacks is still listed, with 0 values.
      out.u32(0);
      uint32_t values = 0;
      ValueRecord v;
      int vs = Values(*store_).firstOf(e.id, a.id, &v);
      for (; vs == kOk; vs = Values(*store_).next(v, &v)) {
        if (!(v.flags & kValuePresent)) continue;
        std::string data;
        if (int rc = wireValue(a.syntax, v, &data)) return rc;
        out.stamp(WTimeStamp{v.mts.seconds, v.mts.replica, v.mts.event}).data(data.data(), data.size());
        ++values;
      }
      if (vs != kNoSuchValue && vs != kNoSuchAttribute) return vs;
      out.patch(countAt, values);
      ++attrCount;
    }
    out.patch(attrAt, attrCount);
    // With maxBytes 1000 and entries of 400, 400 and 300 bytes, the third makes 1100: it is cut,
    // `more` is 1 and `last` stays at the second, so the next search begins with the third. If the
    // very first entry is too large, cutting it would leave no progress, so its size goes back in
    // `needed` instead.
    if (out.size() - head > maxBytes) {
      if (count == 0) {
        *needed = uint32_t(out.size() - head);
        return DS_ERR_BUFFER_TOO_SMALL;
      }
      out.cut(mark);
      more = true;
      break;
    }
    last = e.id;
    // `more` stays 0 here even if further entries exist; `last` names the final entry returned,
    // from which a new search can go on.
    if (++count == limit) {
      // The limit ends the search; nothing after it is looked at.
      break;
    }
  }
  // kNoSuchEntry is the normal end of the walk, and a break leaves st at kOk; anything else is a
  // store failure.
  if (st != kOk && st != kNoSuchEntry) return st;
  out.patch(0, more ? 1 : 0);
  out.patch(4, last);
  out.patch(8, count);
  return DS_OK;
}

}  // namespace dirclient
