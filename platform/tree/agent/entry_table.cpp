// The entry table: one entry per handle, re-read by its ID on a call unless
// nothing was written or undone since the handle read it in the same
// transaction; moves to children and siblings step on the handle's walk or
// re-seek from the last entry seen, so they work even when that entry was
// removed meanwhile.
#include <algorithm>

#include "agent_internal.h"
#include "test_settings.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treeagent {

// Records r as the value handle's position, passing true to Get where the read-only lookups pass
// false. The payload is dropped after the copy, so the handle holds only the value's key and
// fields. Code that needs the data must read the value again.
int PositionValue(CIAHandle* v, const treestore::ValueRecord& r) {
  HState* h = Get(v, HKind::kValue, true);
  if (!h) return DS_ERR_INVALID;
  h->value = r;
  h->value.data.clear();
  h->id = r.entry;
  h->positioned = true;
  return 0;
}

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
// Moves read the key; the other fields follow when asked for (EntryFields).
constexpr auto kKeyOnly = treestore::EntryWalk::Read::kKey;

// What With passes to its callback. The store and the handle state are references, so a Ctx is
// meaningful only inside the callback, while With holds the agent's mutex.
struct Ctx {
  treestore::Store& s;
  treestore::Entries entries;
  HState& h;
};

// How much of the handle's record With must make current before the callback runs. A callback that
// reads a field under too weak a need may see a stale or unread one.
enum class Need {
  kKey,      // the last seen record as the key of a move
  kCurrent,  // the current record's key (a removed entry gives -601)
  kFields,   // the current record; its RDN may be left unread
  kRecord,   // the whole current record (a removed entry gives -601)
};

// Runs f with the handle's entry. The record is read again unless nothing
// was written or undone since the handle read it, in the same transaction.
template <typename F>
int With(CIAHandle* e, const char* what, bool write, Need need, F&& f) {
  // The lock check comes first, so a refused call neither takes the mutex nor opens the store.
  if (int st = write ? NeedWrite(what) : NeedRead(what)) return st;
  Guard g(agent().mu);
  HState* h = Get(e, HKind::kEntry, false);
  if (!h || !h->positioned) return DS_ERR_NO_SUCH_ENTRY;
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  Ctx c{*s, treestore::Entries(*s), *h};
  // A move skips the re-read, because a removed entry would fail it and the last seen record is
  // all the move needs.
  if (need != Need::kKey) {
    bool current = EntryCurrent(*h);
    // A move may have left only the key in the record, so being current is not enough here: the
    // RDN must have been read too. kFields instead has EntryFields supply what is absent, and
    // falls back to a full read when that fails.
    if (need == Need::kRecord) current = current && h->entryRdn;
    if (need == Need::kFields) current = current && EntryFields(*h);
    if (!current) {
      treestore::EntryRecord r;
      // A failed read returns before SetEntry and before the callback, so the handle keeps its old
      // record.
      if (int st = c.entries.get(h->id, &r)) return st;
      SetEntry(*h, r);
    }
  }
  return f(c);
}

// Reads one field through With and drops the status: on any failure the caller gets a zero value,
// for example 0 from Flags on a handle that is not positioned. Callers cannot tell that from a
// stored 0.
template <typename T, typename F>
T Value(CIAHandle* e, const char* what, F&& f, Need need = Need::kFields) {
  T out{};
  With(e, what, false, need, [&](Ctx& c) {
    out = f(c.h.entry);
    return 0;
  });
  return out;
}

// Changes the entry by copying the whole record, letting f edit the copy and writing it back. It
// needs kRecord because the RDN is written back with the rest, so an unread RDN must not get into
// the copy.
template <typename F>
int Update(CIAHandle* e, const char* what, F&& f) {
  return With(e, what, true, Need::kRecord, [&](Ctx& c) {
    treestore::EntryRecord r = c.h.entry;
    f(r);
    int st = c.entries.update(r);
    // The record is read back so that the handle holds what the store now has rather than the
    // edited copy. Only the status of the update is returned, so a failed read back does not turn
    // a completed write into an error.
    if (st == 0 && c.entries.get(r.id, &r) == 0) SetEntry(c.h, r);
    return st;
  });
}

int Moved(HState& h, const treestore::EntryRecord& r, bool withRdn = true) {
  return SetEntry(h, r, withRdn);
}

int Free(CIAHandle* e) {
  Guard g(agent().mu);
  return e ? FreeHandle(&e->handle) : DS_ERR_BAD_ARGUMENT;
}

// Both handles are checked for null before the mutex is taken, since their inner handle fields are
// used directly. The function fills two neighbouring slots of kEntryTable.
int Duplicate(CIAHandle* e, const CIAHandle* src) {
  if (!e || !src) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  return DuplicateHandle(&e->handle, src->handle, HKind::kEntry);
}

// Shared by the calls that place a handle by a search instead of a move. It does not need the
// handle to be positioned already, which is why it does not go through With.
template <typename F>
int Position(CIAHandle* e, const char* what, F&& find) {
  if (!e) return DS_ERR_BAD_ARGUMENT;
  if (int st = NeedRead(what)) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  treestore::Entries entries(*s);
  treestore::EntryRecord r;
  // The search runs before the handle is touched, so a failed one leaves the handle on its
  // previous entry.
  if (int st = find(entries, &r)) return st;
  HState* h = Get(e, HKind::kEntry, true);
  if (!h) return DS_ERR_INVALID;
  // Reference steps compare against this pair, so it must not carry over from the previous entry.
  // With both at 0, a following NextRef accepts the first reference whose source is above 0.
  h->cursor = 0;
  h->refValue = 0;
  return Moved(*h, r);
}

int Use(CIAHandle* e, unsigned id) {
  return Position(e, "entry use", [&](treestore::Entries& en, treestore::EntryRecord* r) {
    return en.get(id, r);
  });
}

// Looks the child up by parent ID and RDN alone; the two unnamed parameters have no effect on the
// search.
int UseChild(CIAHandle* e, unsigned parent, const unsigned short* rdn, const unsigned short*,
             unsigned) {
  if (!rdn) return DS_ERR_BAD_ARGUMENT;
  std::u16string name = Text16(rdn);
  return Position(e, "entry use child", [&](treestore::Entries& en, treestore::EntryRecord* r) {
    return en.findChild(parent, name, r);
  });
}

int UseByCTS(CIAHandle* e, unsigned id, const TIMESTAMP* cts) {
  if (!cts) return DS_ERR_BAD_ARGUMENT;
  return Position(e, "entry use by creation", [&](treestore::Entries& en, treestore::EntryRecord* r) {
    return en.getByCreation(id, FromTs(*cts), r);
  });
}

// Clears only the positioned flag and keeps the rest of the state. With then answers
// DS_ERR_NO_SUCH_ENTRY until the handle is placed again. A handle without entry state is accepted
// and also gives 0.
int Unuse(CIAHandle* e) {
  Guard g(agent().mu);
  if (HState* h = Get(e, HKind::kEntry, false)) h->positioned = false;
  return 0;
}

// Removes the entry but leaves the handle positioned. A following NextSibling works because it
// asks for kKey and skips the re-read.
int Purge(CIAHandle* e) {
  return With(e, "purge entry", true, Need::kFields, [](Ctx& c) {
    int st = c.entries.purge(c.h.id);
    // The record stays as the key for a following sibling move.
    return st;
  });
}

// Asks only for kCurrent, which spares reading the other fields after a move but still checks that
// the entry exists. A removed entry gives 0 instead of its old ID.
unsigned Id(CIAHandle* e) {
  return Value<unsigned>(e, "entry id", [](auto& r) { return r.id; }, Need::kCurrent);
}
unsigned PartitionID(CIAHandle* e) {
  return Value<unsigned>(e, "entry partition", [](auto& r) { return r.partition; });
}
int SetPartitionID(CIAHandle* e, unsigned v) {
  return Update(e, "set entry partition", [&](auto& r) { r.partition = v; });
}
TIMESTAMP Cts(CIAHandle* e) { return Value<TIMESTAMP>(e, "entry cts", [](auto& r) { return ToTs(r.cts); }); }
int SetCts(CIAHandle* e, const TIMESTAMP* ts) {
  if (!ts) return DS_ERR_BAD_ARGUMENT;
  return Update(e, "set entry cts", [&](auto& r) { r.cts = FromTs(*ts); });
}
TIMESTAMP Mts(CIAHandle* e) { return Value<TIMESTAMP>(e, "entry mts", [](auto& r) { return ToTs(r.mts); }); }
int SetMts(CIAHandle* e, const TIMESTAMP* ts) {
  if (!ts) return DS_ERR_BAD_ARGUMENT;
  return Update(e, "set entry mts", [&](auto& r) { r.mts = FromTs(*ts); });
}
unsigned Flags(CIAHandle* e) { return Value<unsigned>(e, "entry flags", [](auto& r) { return r.flags; }); }
int SetFlags(CIAHandle* e, unsigned v) {
  return Update(e, "set entry flags", [&](auto& r) { r.flags = v; });
}
// The store marks an entry without a parent with 0, while callers see kNoParent. A result of 0
// therefore comes from a failed read, not from a top entry.
unsigned ParentID(CIAHandle* e) {
  return Value<unsigned>(e, "entry parent",
                         [](auto& r) { return r.parent == 0 ? kNoParent : r.parent; });
}
// Maps kNoParent back to the stored 0, the reverse of ParentID, so a value read there can be
// written here unchanged.
int SetParentID(CIAHandle* e, unsigned v) {
  return Update(e, "set entry parent", [&](auto& r) { r.parent = v == kNoParent ? 0 : v; });
}
unsigned ClassID(CIAHandle* e) {
  return Value<unsigned>(e, "entry class", [](auto& r) { return r.classId; });
}
int SetClassID(CIAHandle* e, unsigned v) {
  return Update(e, "set entry class", [&](auto& r) { r.classId = v; });
}
unsigned SubCount(CIAHandle* e) {
  return Value<unsigned>(e, "entry subordinate count", [](auto& r) { return r.subordinateCount; });
}
// On class and attribute definition entries this field holds the nickname: CreateClassRecord and
// CreateAttributeRecord use it to find the built-in definition. It must therefore be set before
// they run.
int SetSubCount(CIAHandle* e, unsigned v) {
  return Update(e, "set entry subordinate count", [&](auto& r) { r.subordinateCount = v; });
}
unsigned InternalFlags(CIAHandle* e) {
  return Value<unsigned>(e, "entry internal flags", [](auto& r) { return r.internalFlags; });
}
int SetInternalFlags(CIAHandle* e, unsigned v) {
  return Update(e, "set entry internal flags", [&](auto& r) { r.internalFlags = v; });
}

// Needs kRecord because after a move the handle may hold the key without the RDN.
int Rdn(CIAHandle* e, unsigned short* buffer, unsigned units) {
  if (!buffer) return DS_ERR_BAD_ARGUMENT;
  return With(e, "entry rdn", false, Need::kRecord,
              [&](Ctx& c) { return CopyOut16(c.h.entry.rdn, buffer, units); });
}

int SetRDN(CIAHandle* e, const unsigned short* rdn, const unsigned short*) {
  if (!rdn || !rdn[0]) return DS_ERR_BAD_ARGUMENT;
  std::u16string name = Text16(rdn);
  return Update(e, "set entry rdn", [&](auto& r) { r.rdn = name; });
}

// The store is changed directly and the handle's record is not refreshed here. The next call that
// needs current fields notices the write and reads the entry again.
int AddAux(CIAHandle* e, unsigned cls) {
  return With(e, "add auxiliary class", true, Need::kFields,
              [&](Ctx& c) { return c.entries.addAuxClass(c.h.id, cls); });
}
int RemoveAux(CIAHandle* e, unsigned cls) {
  return With(e, "remove auxiliary class", true, Need::kFields,
              [&](Ctx& c) { return c.entries.removeAuxClass(c.h.id, cls); });
}

int NextSibling(CIAHandle* e) {
  return With(e, "entry sibling", false, Need::kKey, [](Ctx& c) {
    // The walk takes the key before it writes: the key is read in place.
    if (int st = Walk(c.h, c.s).nextSibling(c.h.entry, &c.h.entry, kKeyOnly)) return st;
    return SetWalked(c.h);
  });
}
// Steps by a search from the last seen record instead of the handle's walk. The result goes into a
// local record first, so a failed step leaves the handle where it was.
int PrevSibling(CIAHandle* e) {
  return With(e, "entry previous sibling", false, Need::kKey, [](Ctx& c) {
    treestore::EntryRecord r;
    if (int st = c.entries.prevSibling(c.h.entry, &r)) return st;
    return Moved(c.h, r);
  });
}
// Moves the handle itself from the parent to its first child. A caller that still needs the parent
// must duplicate the handle first.
int Child(CIAHandle* e) {
  return With(e, "entry child", false, Need::kKey, [](Ctx& c) {
    if (int st = Walk(c.h, c.s).firstChild(c.h.id, &c.h.entry, kKeyOnly)) return st;
    return SetWalked(c.h);
  });
}

// Common body of the three insert slots: creates a child under the handle's entry and, when
// `child` is given, positions that handle on it. The parent handle stays where it is.
int Insert(CIAHandle* e, const unsigned short* rdn, unsigned cls, unsigned flags,
           const TIMESTAMP* cts, CIAHandle* child) {
  if (!rdn || !rdn[0]) return DS_ERR_BAD_ARGUMENT;
  return With(e, "insert child", true, Need::kFields, [&](Ctx& c) {
    treestore::EntryRecord r;
    r.rdn = Text16(rdn);
    r.classId = cls;
    r.flags = flags;
    // Without a creation stamp the record keeps its default one when it goes to insertChild.
    if (cts) r.cts = FromTs(*cts);
    if (int st = c.entries.insertChild(c.h.id, &r)) return st;
    if (!child) return 0;
    HState* ch = Get(child, HKind::kEntry, true);
    if (!ch) return int(DS_ERR_INVALID);
    // insertChild received the record by pointer, so whatever it filled in reaches the child
    // handle without a second read.
    return Moved(*ch, r);
  });
}

int InsertChild(CIAHandle* e, const unsigned short* rdn, const unsigned short*, unsigned cls,
                unsigned flags, const TIMESTAMP* cts, CIAHandle* child) {
  return Insert(e, rdn, cls, flags, cts, child);
}
// The class arrives as unsigned long and is narrowed to the 32-bit ID the store uses. The unnamed
// parameters do not influence the insert.
int InsertChildExt(CIAHandle* e, const unsigned short* rdn, const unsigned short*,
                   unsigned long cls, unsigned flags, const TIMESTAMP* cts, CIAHandle* child, int,
                   int) {
  return Insert(e, rdn, unsigned(cls), flags, cts, child);
}
int InsertChildExt2(CIAHandle* e, const unsigned short* rdn, const unsigned short*,
                    unsigned long cls, unsigned flags, const TIMESTAMP* cts, CIAHandle* child, int,
                    int, SMEncryptionScheme) {
  return Insert(e, rdn, unsigned(cls), flags, cts, child);
}

// Positions the value handle on a value of this entry found by `find`.
template <typename F>
int FindValue(CIAHandle* e, CIAHandle* v, const char* what, F&& find) {
  if (!v) return DS_ERR_BAD_ARGUMENT;
  return With(e, what, false, Need::kFields, [&](Ctx& c) {
    treestore::Values values(c.s);
    treestore::ValueRecord r;
    if (int st = find(values, c.h.id, &r)) return st;
    // Checked before the value handle moves, so a failure reported for this entry leaves that
    // handle on its earlier value.
    if (int st = ValueReadFailure(r.entry)) return st;
    return PositionValue(v, r);
  });
}

int GetAttribute(CIAHandle* e, CIAHandle* v) {
  return FindValue(e, v, "first value", [](treestore::Values& vs, uint32_t id,
                                           treestore::ValueRecord* r) { return vs.first(id, r); });
}
int GetAttributeOf(CIAHandle* e, CIAHandle* v, unsigned attr) {
  return FindValue(e, v, "first value of attribute",
                   [&](treestore::Values& vs, uint32_t id, treestore::ValueRecord* r) {
                     return vs.firstOf(id, attr, r);
                   });
}
int GetAttributeByCTS(CIAHandle* e, CIAHandle* v, unsigned attr, const TIMESTAMP* cts) {
  if (!cts) return DS_ERR_BAD_ARGUMENT;
  return FindValue(e, v, "value by creation",
                   [&](treestore::Values& vs, uint32_t id, treestore::ValueRecord* r) {
                     return vs.findByCts(id, attr, FromTs(*cts), r);
                   });
}
int GetAttributeByData(CIAHandle* e, CIAHandle* v, unsigned attr, unsigned long size,
                       const void* data) {
  // A null pointer is accepted with size 0, which searches for an empty value.
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  return FindValue(e, v, "value by data",
                   [&](treestore::Values& vs, uint32_t id, treestore::ValueRecord* r) {
                     return vs.findByData(id, attr, data, size, r);
                   });
}
int GetAttributeByDataSel(CIAHandle* e, CIAHandle* v, unsigned attr, unsigned long size,
                          const void* data, unsigned) {
  return GetAttributeByData(e, v, attr, size, data);
}

// Continues from the value handle's position. It needs only the key of the entry handle, so the
// entry is not read again.
int NextAttribute(CIAHandle* e, CIAHandle* v) {
  if (!v) return DS_ERR_BAD_ARGUMENT;
  return With(e, "next attribute", false, Need::kKey, [&](Ctx& c) {
    HState* vh = Get(v, HKind::kValue, false);
    treestore::Values values(c.s);
    treestore::ValueRecord r;
    // A value handle that is unplaced, or placed on another entry, starts over: one standing on a
    // value of entry 7 and used with entry 9 gets the first value of entry 9.
    int st = (!vh || !vh->positioned || vh->value.entry != c.h.id)
                 ? values.first(c.h.id, &r)
                 : values.nextAttribute(vh->value, &r);
    if (st) return st;
    if ((st = ValueReadFailure(r.entry))) return st;
    return PositionValue(v, r);
  });
}

int InsertValue(CIAHandle* e, unsigned attr, unsigned flags, const TIMESTAMP* cts,
                unsigned long size, const void* data, CIAHandle* v) {
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  return With(e, "insert value", true, Need::kFields, [&](Ctx& c) {
    // A pending failure from TakeValueWriteFailure ends the call before this value is written.
    if (int st = TakeValueWriteFailure()) return st;
    treestore::ValueRecord r;
    r.entry = c.h.id;
    r.attr = attr;
    r.flags = flags;
    if (cts) r.cts = FromTs(*cts);
    const uint8_t* d = static_cast<const uint8_t*>(data);
    if (size) r.data.assign(d, d + size);
    if (int st = treestore::Values(c.s).insert(&r)) return st;
    // The value handle is optional. When given, it is placed from the record that insert was
    // handed, which includes anything insert set in it.
    return v ? PositionValue(v, r) : 0;
  });
}

int SetDTS(CIAHandle* e, unsigned attr, TIMESTAMP* ts) {
  if (!ts) return DS_ERR_BAD_ARGUMENT;
  return With(e, "set attribute time stamp", true, Need::kFields,
              [&](Ctx& c) { return c.entries.setAttributeDTS(c.h.id, attr, FromTs(*ts)); });
}

// Returns an all-zero stamp when the handle, the entry or the attribute's stamp cannot be read,
// because the status is dropped.
TIMESTAMP GetDTS(CIAHandle* e, unsigned attr) {
  TIMESTAMP out{};
  With(e, "attribute time stamp", false, Need::kFields, [&](Ctx& c) {
    treestore::TimeStamp t;
    int st = c.entries.getAttributeDTS(c.h.id, attr, &t);
    if (st == 0) out = ToTs(t);
    return st;
  });
  return out;
}

// The attribute time stamps, latest first (ties by attribute ID), so that
// a caller that resets the latest one and asks for the first again meets
// the next latest; `first` false continues after the attribute in *attr.
int DTSAfter(CIAHandle* e, bool first, unsigned* attr, TIMESTAMP* ts) {
  if (!attr || !ts) return DS_ERR_BAD_ARGUMENT;
  return With(e, "attribute time stamps", false, Need::kFields, [&](Ctx& c) {
    std::vector<std::pair<uint32_t, treestore::TimeStamp>> all;
    if (int st = c.entries.attributeDTS(c.h.id, &all)) return st;
    // Attributes 5, 7 and 3 with packed stamps 10, 12 and 12 come out as 3, 7, 5: the two latest
    // tie and go by ID.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) {
      int64_t x = a.second.packed(), y = b.second.packed();
      return x != y ? x > y : a.first < b.first;
    });
    // No position is kept in the handle. The list is rebuilt on each call and the caller's *attr
    // marks the place, so a stamp changed between calls moves the continuation point with it.
    size_t at = 0;
    if (!first) {
      while (at < all.size() && all[at].first != *attr) ++at;
      // The attribute to continue after has no stamp on this entry, so there is no place to go on
      // from.
      if (at == all.size()) return int(treestore::kNoSuchAttribute);
      ++at;
    }
    // Reached for an entry without stamps and after the last one; both outputs keep their values.
    if (at == all.size()) return int(treestore::kNoSuchAttribute);
    *attr = all[at].first;
    *ts = ToTs(all[at].second);
    return 0;
  });
}
int FirstDTS(CIAHandle* e, unsigned* attr, TIMESTAMP* ts) { return DTSAfter(e, true, attr, ts); }
int NextDTS(CIAHandle* e, unsigned* attr, TIMESTAMP* ts) { return DTSAfter(e, false, attr, ts); }

int Ancestors(CIAHandle* e, unsigned long* count, unsigned* ids) {
  // A null buffer is allowed only with a count of 0, which is how a caller asks for the size.
  if (!count || (!ids && *count)) return DS_ERR_BAD_ARGUMENT;
  return With(e, "ancestors", false, Need::kFields, [&](Ctx& c) {
    std::vector<uint32_t> up;
    if (int st = c.entries.ancestors(c.h.id, &up)) return st;
    unsigned long room = *count;
    *count = up.size();
    // *count already holds the needed size. With three ancestors and a count of 0 the caller gets
    // 3 and DS_ERR_BUFFER_TOO_SMALL, and can call again with room for three IDs.
    if (up.size() > room) return int(DS_ERR_BUFFER_TOO_SMALL);
    std::copy(up.begin(), up.end(), ids);
    return 0;
  });
}

// References to this entry in (source, value) order; the handle keeps the
// last one handed out. `distinct` hands out each source once.
int RefStep(CIAHandle* e, bool first, unsigned* id, bool distinct, CIAHandle* v,
            bool fromOnly, unsigned from) {
  // Reads all references again on each call and returns the first one past the handle's cursor, so
  // references added or removed between steps do no harm to the order. The one cursor is shared by
  // the plain and the From variants, so two runs on the same handle disturb each other.
  return With(e, "references", false, Need::kFields, [&](Ctx& c) {
    std::vector<treestore::ReferenceRecord> refs;
    if (int st = c.entries.referencesTo(c.h.id, &refs)) return st;
    std::sort(refs.begin(), refs.end(), [](auto& a, auto& b) {
      return a.source != b.source ? a.source < b.source : a.valueId < b.valueId;
    });
    for (auto& r : refs) {
      if (fromOnly && r.source != from) continue;
      // With references (4, 10), (4, 12) and (9, 3), plain steps return all three. With
      // `distinct`, the second step needs a source above 4 and goes straight to 9.
      bool after = first || r.source > c.h.cursor ||
                   (!distinct && r.source == c.h.cursor && r.valueId > c.h.refValue);
      if (!after) continue;
      // The cursor advances before the value is read, so if that read fails the next step goes on
      // with the following reference.
      c.h.cursor = r.source;
      c.h.refValue = r.valueId;
      if (id) *id = r.source;
      if (v) {
        treestore::ValueRecord vr;
        if (int st = treestore::Values(c.s).get(r.valueId, &vr)) return st;
        return PositionValue(v, vr);
      }
      return 0;
    }
    // Ends the run, and is also the answer when nothing refers to the entry or `from` holds no
    // further reference.
    return int(DS_ERR_NO_SUCH_ENTRY);
  });
}

int FirstRef(CIAHandle* e, unsigned* id, bool distinct, CIAHandle* v) {
  return RefStep(e, true, id, distinct, v, false, 0);
}
int NextRef(CIAHandle* e, unsigned* id, bool distinct, CIAHandle* v) {
  return RefStep(e, false, id, distinct, v, false, 0);
}
int FirstRefFrom(CIAHandle* e, unsigned from, CIAHandle* v) {
  return RefStep(e, true, nullptr, false, v, true, from);
}
int NextRefFrom(CIAHandle* e, unsigned from, CIAHandle* v) {
  return RefStep(e, false, nullptr, false, v, true, from);
}

}  // namespace

// The initialisers are positional: a function's place is its slot number, counted from 0, as the
// NotSupported entries 40 and 47 show. Inserting or removing one shifts all later slots, so an
// unsupported slot needs a placeholder.
const CIAEntryTable kEntryTable = {
    Free, Duplicate, Duplicate, Use, UseChild, UseByCTS, Unuse, Purge, Id, PartitionID,
    SetPartitionID, Cts, SetCts, Mts, SetMts, Flags, SetFlags, ParentID, SetParentID, ClassID,
    SetClassID, Rdn, SetRDN, AddAux, RemoveAux, SubCount, SetSubCount, NextSibling, Child,
    InsertChild, GetAttribute, GetAttributeOf, GetAttributeByCTS, GetAttributeByData,
    NextAttribute, InsertValue, SetDTS, GetDTS, FirstDTS, NextDTS,
    [](CIAHandle*) -> int { return NotSupported("entry", 40); },
    InsertChildExt, GetAttributeByDataSel, InternalFlags, SetInternalFlags, InsertChildExt2,
    Ancestors,
    // Ancestors follow from the parents; they are not stored apart.
    [](CIAHandle*, unsigned long, unsigned*) -> int { return NotSupported("entry", 47); },
    FirstRef, NextRef, FirstRefFrom, NextRefFrom, PrevSibling, NextSibling,
};

}  // namespace treeagent
