// The value table and the stream table: one attribute value per handle,
// re-read by its key on every call; streams are the files behind stream
// values.
#include <algorithm>
#include <cstring>

#include "agent_internal.h"
#include "test_settings.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace treeagent {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// What With hands to its callback. The store, the values accessor and the record belong to this
// one call, and the handle state is only used while the agent's mutex is held, so a callback must
// not keep references to any of them. When With is told that no record is needed, r stays
// default-made and must not be read.
struct Ctx {
  treestore::Store& s;
  treestore::Values values;
  HState& h;
  treestore::ValueRecord r;  // the value as stored now
};

// Shared frame of the value calls: right, lock, handle, store, record, then the callback, whose
// result becomes the call's status. Each step returns its own error before the next one starts, so
// a callback can rely on a positioned handle and an open store. The mutex stays locked throughout
// the callback.
template <typename F>
int With(CIAHandle* v, const char* what, bool write, bool needRecord, F&& f) {
  if (int st = write ? NeedWrite(what) : NeedRead(what)) return st;
  Guard g(agent().mu);
  HState* h = Get(v, HKind::kValue, false);
  if (!h || !h->positioned) return CIA_ERR_NO_SUCH_VALUE;
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  // Asked before the record is read or the callback runs, so a failure reported here leaves the
  // value as it was.
  if (write) {
    if (int st = TakeValueWriteFailure()) return st;
  }
  Ctx c{*s, treestore::Values(*s), *h, {}};
  // The record is fetched anew on each call because the handle holds only the value's key. Next
  // does without it: the key alone leads to the successor, even when the value itself has been
  // purged.
  if (needRecord) {
    if (int st = c.values.get(h->value.id, &c.r)) return st;
  }
  return f(c);
}

// For table calls that return the datum itself and so have no room for a status. With's error is
// dropped and the caller gets T{}: 0 for a number, an all-zero stamp for a TIMESTAMP.
// GreatestVTSOut is the form that reports the error.
template <typename T, typename F>
T Value(CIAHandle* v, const char* what, F&& f) {
  T out{};
  With(v, what, false, true, [&](Ctx& c) {
    out = f(c.r);
    return 0;
  });
  return out;
}

int Free(CIAHandle* v) {
  Guard g(agent().mu);
  return v ? FreeHandle(&v->handle) : DS_ERR_BAD_ARGUMENT;
}

int Duplicate(CIAHandle* v, const CIAHandle* src) {
  if (!v || !src) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  return DuplicateHandle(&v->handle, src->handle, HKind::kValue);
}

// Only clears the positioned mark. The handle stays allocated with its key, and calls through With
// answer CIA_ERR_NO_SUCH_VALUE until it is positioned again. A handle that is not there still
// gives 0.
int Unuse(CIAHandle* v) {
  Guard g(agent().mu);
  if (HState* h = Get(v, HKind::kValue, false)) h->positioned = false;
  return 0;
}

unsigned Flags(CIAHandle* v) { return Value<unsigned>(v, "value flags", [](auto& r) { return r.flags; }); }
// A write through the handle is a change like any other: it takes a new
// stamp (StampValueWrite), so that the next sync carries it.
int SetFlags(CIAHandle* v, unsigned flags) {
  return With(v, "set value flags", true, true, [&](Ctx& c) {
    // The change and its stamp share one Atomically call, so that they stand or fall together. c.r
    // must remain the record from before the change: StampValueWrite compares it with what is
    // stored afterwards, and a refreshed copy would look unchanged and get no stamp.
    return treestore::Atomically(c.s, [&] {
      if (int st = c.values.setFlags(c.r.id, flags)) return st;
      return StampValueWrite(c.s, c.r);
    });
  });
}
unsigned long Size(CIAHandle* v) {
  return Value<unsigned long>(v, "value size", [](auto& r) { return r.data.size(); });
}
TIMESTAMP Cts(CIAHandle* v) { return Value<TIMESTAMP>(v, "value cts", [](auto& r) { return ToTs(r.cts); }); }
TIMESTAMP Mts(CIAHandle* v) { return Value<TIMESTAMP>(v, "value mts", [](auto& r) { return ToTs(r.mts); }); }
// Stores the caller's stamp as given, without StampValueWrite, which would replace it with a new
// one.
int SetMts(CIAHandle* v, const TIMESTAMP* ts) {
  if (!ts) return DS_ERR_BAD_ARGUMENT;
  return With(v, "set value mts", true, true, [&](Ctx& c) {
    if (int st = c.values.setMts(c.r.id, FromTs(*ts))) return st;
    // The caller stamps this value itself for the rest of the transaction.
    if (const uint64_t serial = c.s.snapshot()) {
      Agent& a = agent();
      // The set of caller-stamped values belongs to one snapshot serial. With stampedIn 7 and
      // value 12 in the set, a call for value 30 under serial 8 empties the set first, leaving
      // just 30. Otherwise value 12 would wrongly go unstamped in the later transaction. Serial 0
      // records nothing.
      if (a.stampedIn != serial) {
        a.stamped.clear();
        a.stampedIn = serial;
      }
      a.stamped.insert(c.r.id);
    }
    return 0;
  });
}
unsigned AttrID(CIAHandle* v) { return Value<unsigned>(v, "value attribute", [](auto& r) { return r.attr; }); }
unsigned EntryID(CIAHandle* v) { return Value<unsigned>(v, "value entry", [](auto& r) { return r.entry; }); }

// Copies at most size bytes from the start of the value and still returns 0 when the value is
// longer: a 20-byte value read with size 8 gives done 8. The full length comes from Size. A null
// buffer is accepted only with size 0.
int GetData(CIAHandle* v, unsigned long size, unsigned long* done, void* buffer) {
  if (size && !buffer) return DS_ERR_BAD_ARGUMENT;
  return With(v, "value data", false, true, [&](Ctx& c) {
    size_t n = std::min<size_t>(size, c.r.data.size());
    if (n) std::memcpy(buffer, c.r.data.data(), n);
    if (done) *done = n;
    return 0;
  });
}

int SetData(CIAHandle* v, unsigned long size, const void* data) {
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  return With(v, "set value data", true, true, [&](Ctx& c) {
    // As in SetFlags, c.r is the record from before the write. Data equal to the stored bytes
    // therefore takes no new stamp.
    return treestore::Atomically(c.s, [&] {
      if (int st = c.values.setData(c.r.id, data, size)) return st;
      return StampValueWrite(c.s, c.r);
    });
  });
}

int Purge(CIAHandle* v) {
  // The handle keeps the value's key, so next() still finds its successor.
  return With(v, "purge value", true, true, [&](Ctx& c) { return c.values.purge(c.r.id); });
}

// Moves the handle to the value after its key. The handle is repositioned last, so when there is
// no successor or the read fails it still stands on the old key and the call can be repeated.
int Next(CIAHandle* v) {
  return With(v, "next value", false, false, [&](Ctx& c) {
    treestore::ValueRecord r;
    if (int st = c.values.next(c.h.value, &r)) return st;
    if (int st = ValueReadFailure(r.entry)) return st;
    return PositionValue(v, r);
  });
}

// Links a stream handle to this value. Creating needs the write right, opening only the read right
// and a value that already has a stream. The stream handle is touched after these checks, so a
// refused call leaves it as it was. It receives the value's ID, by which later stream calls find
// the file.
int StreamOf(CIAHandle* v, CIAStreamHandle* s, bool create) {
  if (!s) return DS_ERR_BAD_ARGUMENT;
  return With(v, create ? "create stream" : "open stream", create, true, [&](Ctx& c) {
    if (create) {
      if (int st = c.values.createStream(c.r.id)) return st;
    } else if (!c.r.hasStream) {
      return int(treestore::kStreamNotFound);
    }
    HState* sh = GetStream(s, true);
    if (!sh) return int(DS_ERR_INVALID);
    sh->streamValue = c.r.id;
    sh->streamOpen = true;
    sh->positioned = true;
    return 0;
  });
}
int OpenStream(CIAHandle* v, int, int, int, CIAStreamHandle* s) { return StreamOf(v, s, false); }
int CreateStream(CIAHandle* v, int, int, int, CIAStreamHandle* s) { return StreamOf(v, s, true); }

int ExtractEntryID(CIAHandle* v, unsigned* id) {
  if (!id) return DS_ERR_BAD_ARGUMENT;
  return With(v, "value entry ID", false, true, [&](Ctx& c) {
    uint32_t syntax;
    int32_t nickname;
    int st = treestore::Schema(c.s).attributeSyntax(c.r.attr, &syntax, &nickname);
    // Result 1 means that the value names no entry, either because its attribute is not in the
    // schema or because no ID was found in it. Other nonzero results are real failures.
    if (st == treestore::kNoSuchAttribute) return 1;
    if (st) return st;
    std::vector<uint32_t> ids;
    if ((st = treestore::ValueIds(syntax, nickname, c.r.data.data(), c.r.data.size(), &ids)))
      return st;
    if (ids.empty()) return 1;
    *id = ids.front();
    return 0;
  });
}

// Byte order of the value's data against `size` bytes of `data`.
int Compare(CIAHandle* v, unsigned size, unsigned, void* data) {
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  int out = 0;
  int st = With(v, "compare value", false, true, [&](Ctx& c) {
    size_t n = std::min<size_t>(size, c.r.data.size());
    int cmp = n ? std::memcmp(c.r.data.data(), data, n) : 0;
    // With an equal common part the shorter side sorts first: stored "ab" against "abc" compares 2
    // bytes as equal, then 2 < 3 gives -1.
    if (cmp == 0) cmp = c.r.data.size() < size ? -1 : c.r.data.size() > size ? 1 : 0;
    out = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
    return 0;
  });
  // Order and status share the return value: a nonzero status takes the place of -1, 0 or 1.
  return st ? st : out;
}

// The callback delivers the order through its last argument. Its own return value is a status, and
// a nonzero one is returned instead of the order. It runs under the agent's mutex and gets a
// pointer into the record, valid only during the call.
int CompareWith(CIAHandle* v, CIAValueCompareCallback cb, unsigned, unsigned, void* ctx) {
  if (!cb) return DS_ERR_BAD_ARGUMENT;
  int out = 0;
  int st = With(v, "compare value", false, true,
                [&](Ctx& c) { return cb(c.r.data.data(), c.r.data.size(), ctx, &out); });
  return st ? st : out;
}

int StreamName(CIAHandle* v, char* buffer, unsigned size) {
  if (!buffer || size == 0) return DS_ERR_BAD_ARGUMENT;
  return With(v, "stream name", false, true, [&](Ctx& c) {
    if (!c.r.hasStream) return int(treestore::kStreamNotFound);
    std::string path = c.values.streamPath(c.r.id);
    // The ending 0 needs room too: a path of 20 characters fits a buffer of 21, while 20 is
    // refused with nothing written.
    if (path.size() + 1 > size) return int(DS_ERR_BUFFER_TOO_SMALL);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  });
}

// The later of creation and modification stamp, compared in packed form. Equal stamps give the
// creation stamp.
treestore::TimeStamp Greatest(const treestore::ValueRecord& r) {
  return r.mts.packed() > r.cts.packed() ? r.mts : r.cts;
}
TIMESTAMP GreatestVTS(CIAHandle* v) {
  return Value<TIMESTAMP>(v, "value time stamp", [](auto& r) { return ToTs(Greatest(r)); });
}
int GreatestVTSOut(CIAHandle* v, TIMESTAMP* ts) {
  if (!ts) return DS_ERR_BAD_ARGUMENT;
  return With(v, "value time stamp", false, true, [&](Ctx& c) {
    *ts = ToTs(Greatest(c.r));
    return 0;
  });
}

// ---- streams ------------------------------------------------------------------------

template <typename F>
int WithStream(CIAStreamHandle* s, const char* what, bool write, F&& f) {
  // Stream counterpart of With. It reads no value record; the callback works from the value ID in
  // the handle. "Open" is just a mark in the handle state, so a closed handle is refused here
  // before the store is opened.
  if (int st = write ? NeedWrite(what) : NeedRead(what)) return st;
  Guard g(agent().mu);
  HState* h = GetStream(s, false);
  if (!h || !h->streamOpen) return treestore::kStreamNotFound;
  treestore::Store* st;
  if (int rc = OpenStore(&st)) return rc;
  treestore::Values values(*st);
  return f(values, *h);
}

int SFree(CIAStreamHandle* s) {
  Guard g(agent().mu);
  return s ? FreeHandle(&s->handle) : DS_ERR_BAD_ARGUMENT;
}
int SDuplicate(CIAStreamHandle* s, const CIAStreamHandle* src) {
  if (!s || !src) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  return DuplicateHandle(&s->handle, src->handle, HKind::kStream);
}
// Points the handle at a value by bare ID without looking it up; SValidate does that check. Number
// 0 marks the handle closed.
int SSetNumber(CIAStreamHandle* s, unsigned n) {
  if (!s) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  HState* h = GetStream(s, true);
  if (!h) return DS_ERR_INVALID;
  h->streamValue = n;
  h->streamOpen = n != 0;
  return 0;
}
unsigned SNumber(CIAStreamHandle* s) {
  Guard g(agent().mu);
  HState* h = GetStream(s, false);
  return h ? unsigned(h->streamValue) : 0;
}
int SValidate(CIAStreamHandle* s, int, int) {
  // The value must be a stream value and its file must be there.
  return WithStream(s, "validate stream", false, [](treestore::Values& values, HState& h) {
    return values.validateStream(h.streamValue);
  });
}
// Keeps streamValue, so SNumber still answers after closing. A second close gives kStreamNotFound.
int SClose(CIAStreamHandle* s) {
  Guard g(agent().mu);
  HState* h = GetStream(s, false);
  if (!h || !h->streamOpen) return treestore::kStreamNotFound;
  h->streamOpen = false;
  return 0;
}
int SDestroy(CIAStreamHandle* s) {
  Guard g(agent().mu);
  return s ? FreeHandle(&s->handle) : DS_ERR_BAD_ARGUMENT;
}
int SGetSize(CIAStreamHandle* s, unsigned long long* size) {
  if (!size) return DS_ERR_BAD_ARGUMENT;
  return WithStream(s, "stream size", false, [&](treestore::Values& values, HState& h) {
    uint64_t n = 0;
    int st = values.streamSize(h.streamValue, &n);
    *size = n;
    return st;
  });
}
int SRead(CIAStreamHandle* s, unsigned long long offset, unsigned long size, void* buffer,
          unsigned long* done) {
  if (size && !buffer) return DS_ERR_BAD_ARGUMENT;
  return WithStream(s, "read stream", false, [&](treestore::Values& values, HState& h) {
    size_t got = 0;
    int st = values.readStream(h.streamValue, offset, buffer, size, &got);
    // Set even when the read fails, so the caller sees the count that readStream reported.
    if (done) *done = got;
    return st;
  });
}
int SWrite(CIAStreamHandle* s, unsigned long long offset, unsigned long size, const void* data) {
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  return WithStream(s, "write stream", true, [&](treestore::Values& values, HState& h) {
    return values.writeStream(h.streamValue, offset, data, size);
  });
}
int SIsOpen(CIAStreamHandle* s) {
  Guard g(agent().mu);
  HState* h = GetStream(s, false);
  return h && h->streamOpen ? 1 : 0;
}

}  // namespace

// Gives a written value a new modification stamp and raises its entry's stamp. `before` is the
// record from before the write. `always` skips the tests for a real change and for a replica
// partition, but not the one for a stamp set by the caller.
int StampValueWrite(treestore::Store& s, const treestore::ValueRecord& before, bool always) {
  treestore::Values values(s);
  treestore::ValueRecord now;
  if (int st = values.get(before.id, &now)) return st;
  // Writing back the same flags and data is no change and takes no stamp.
  if (!always && now.flags == before.flags && now.data == before.data) return 0;
  const Agent& a = agent();
  const uint64_t serial = s.snapshot();
  // SetMts already stamped this value in the same transaction, so that stamp is kept. The test for
  // 0 keeps an unset stampedIn from matching when there is no snapshot.
  if (serial != 0 && serial == a.stampedIn && a.stamped.count(now.id)) return 0;
  treestore::EntryRecord e;
  if (int st = treestore::Entries(s).get(now.entry, &e)) return st;
  if (!always && e.partition < treestore::kFirstReplicaPartition) return 0;
  treestore::TimeStamp ts;
  // Stamps are issued per partition, which is why the entry had to be read first.
  if (int st = s.newTimeStamp(e.partition, &ts)) return st;
  if (int st = values.setMts(now.id, ts)) return st;
  // The server's own values do not count for the entry's stamp (entry_rules.h).
  if (now.flags & treestore::kValuePerReplica) return 0;
  return treestore::Entries(s).raiseStamp(now.entry, ts);
}

// Filled by position, so the order must follow CIAValueTable. Functions of the same signature,
// such as Cts and Mts, could be swapped without a compile error.
const CIAValueTable kValueTable = {
    Free, Duplicate, Duplicate, Unuse, Flags, SetFlags, Size, Cts,
    []() -> int { return NotSupported("value", 8); },
    Mts, SetMts, AttrID, EntryID, GetData, SetData, Purge, Next, OpenStream, CreateStream,
    ExtractEntryID, Compare, CompareWith, StreamName, GreatestVTS, GreatestVTSOut,
};

// Also filled by position; SFree, SDestroy and SClose share one signature.
const CIAStreamTable kStreamTable = {
    SFree, SDuplicate, SDestroy, SDuplicate, SSetNumber, SNumber, SValidate, SClose, SGetSize,
    SRead, SWrite, SIsOpen,
};

}  // namespace treeagent
