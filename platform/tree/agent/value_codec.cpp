/*
 * Translates attribute values between the store's bytes, where entries are 32-bit IDs, and packet
 * bytes, where they are names. EncodeValue and DecodeValue look up the attribute's syntax and
 * switch on it; IDs become names through WireNameOf, and names become IDs through EntryOfWireName
 * or DefinitionOfWireName. Output grows at the end of a byte vector, while input is read through a
 * Fields cursor that only moves forward, so calls must follow the wire order. Zero means success,
 * and the first nonzero status goes straight back to the caller.
 */
#include "value_codec.h"

#include <cstdio>
#include <cstring>

#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/types.h"
#include "value_syntax.h"

namespace treeagent {

namespace {

// Class ID for entries made from a name alone, when nothing tells their class.
constexpr uint32_t kNoClass = 0xFFFFFFFF;

// Low byte first whatever the host's byte order: 0x01020304 is written 04 03 02 01.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// Each unit goes low byte first, so "AB" becomes 41 00 42 00 00 00. No count is written; a reader
// finds the end by the zero unit.
void PutText(std::vector<uint8_t>* out, const std::u16string& s) {
  for (char16_t c : s) {
    out->push_back(uint8_t(c));
    out->push_back(uint8_t(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

// A counted text (wire.h's string): its byte count with the terminator,
// then the units and the terminator.
void PutString(std::vector<uint8_t>* out, const std::u16string& s) {
  // The count is in bytes, not units: "AB" gives 2 * (2 + 1) = 6.
  PutU32(out, uint32_t(2 * (s.size() + 1)));
  PutText(out, s);
}

// Zero bytes up to the next 4-byte boundary from the value's start.
void PutAlign(std::vector<uint8_t>* out) {
  while (out->size() % 4) out->push_back(0);
}

// Built byte by byte, so p needs no alignment. The casts come before the shifts to keep a high top
// byte out of the sign bit of int.
uint32_t Word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads fields of a wire value, never past its end.
class Fields {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the object.
  Fields(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  int u32(uint32_t* v) {
    // at_ never passes n_, so this subtraction cannot wrap.
    if (n_ - at_ < 4) return DS_ERR_BAD_REPLY;
    *v = Word(p_ + at_);
    at_ += 4;
    return 0;
  }
  // The position moves only when a terminator is found. An odd last byte is never read as half a
  // unit.
  int text(std::u16string* s) {
    s->clear();
    for (size_t i = at_; i + 1 < n_; i += 2) {
      char16_t c = char16_t(p_[i] | p_[i + 1] << 8);
      if (c == 0) {
        at_ = i + 2;
        return 0;
      }
      s->push_back(c);
    }
    return DS_ERR_BAD_REPLY;
  }
  // A counted text: the count must be the text's units and terminator.
  int string(std::u16string* s) {
    uint32_t bytes;
    if (int st = u32(&bytes)) return st;
    if (int st = text(s)) return st;
    // The terminator decides where the text ends; the count is only compared afterwards.
    return bytes == 2 * (s->size() + 1) ? 0 : DS_ERR_BAD_REPLY;
  }
  int align() {
    // Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12. The skipped bytes are not
    // examined.
    size_t to = (at_ + 3) & ~size_t(3);
    if (to > n_) return DS_ERR_BAD_REPLY;
    at_ = to;
    return 0;
  }
  // A referral (tree/referral.h layout), copied as it is.
  int referral(std::vector<uint8_t>* out) {
    // A whole referral has at least its 4-byte count, so size 0 can only mean a malformed one.
    size_t n = ReferralSize(p_, n_, at_);
    if (!n) return DS_ERR_BAD_REPLY;
    out->insert(out->end(), p_ + at_, p_ + at_ + n);
    at_ += n;
    return 0;
  }
  // Takes everything left, possibly nothing, after which done() holds.
  void rest(std::vector<uint8_t>* out) {
    out->insert(out->end(), p_ + at_, p_ + n_);
    at_ = n_;
  }
  bool done() const { return at_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// "[FF000003]" -> 0xFF000003.
bool Reserved(const std::u16string& name, uint32_t* id) {
  // Ten units are two brackets and eight digits. A name that fails any test here, lower-case
  // digits included, is treated by the callers as an ordinary name.
  if (name.size() != 10 || name.front() != u'[' || name.back() != u']') return false;
  uint32_t v = 0;
  for (size_t i = 1; i < 9; ++i) {
    char16_t c = name[i];
    int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  if (v < treestore::kReservedIdBase) return false;
  *id = v;
  return true;
}

std::u16string ReservedName(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%08X]", id);
  return std::u16string(buf, buf + 10);
}

// Turns the store's "no such entry" into "no such attribute", so callers can tell a missing
// definition from a missing entry named in the value.
int Syntax(treestore::Store& store, uint32_t attr, uint32_t* syntax) {
  int st = treestore::Schema(store).attributeSyntax(attr, syntax);
  return st == treestore::kNoSuchEntry ? int(treestore::kNoSuchAttribute) : st;
}

}  // namespace

int WireNameOf(treestore::Store& store, uint32_t id, bool typed, std::u16string* name) {
  if (id >= treestore::kReservedIdBase) {
    *name = ReservedName(id);
    return 0;
  }
  treestore::Entries entries(store);
  treestore::EntryRecord e;
  if (int st = entries.get(id, &e)) return st;
  // Definitions go by their bare name, whatever `typed` says.
  if (e.partition == treestore::kPartitionSchema &&
      (e.classId == treestore::kClassAttributeDef || e.classId == treestore::kClassClassDef)) {
    *name = e.rdn;
    return 0;
  }
  std::u16string dn;
  if (int st = entries.distinguishedName(id, &dn)) return st;
  if (typed) {
    *name = dn;
    return 0;
  }
  std::vector<std::u16string> parts;
  if (int st = treestore::SplitName(dn, &parts)) return st;
  // A complete new string is built before the assignment, so p stays intact while its text is
  // read.
  for (auto& p : parts) p = std::u16string(treestore::RdnValue(p));
  *name = treestore::JoinName(parts);
  return 0;
}

int EntryOfWireName(treestore::Store& store, const std::u16string& name, uint32_t flags,
                    uint32_t* id) {
  if (Reserved(name, id)) return 0;
  treestore::Entries entries(store);
  int st = entries.resolve(name, id);
  // Only a missing entry together with kCreateNames goes on to creation; success and other errors
  // return here.
  if (st != treestore::kNoSuchEntry || !(flags & kCreateNames)) return st;
  std::vector<std::u16string> parts;
  if ((st = treestore::SplitName(name, &parts))) return st;
  // With no components the loop below would not run and the top entry's ID would be returned.
  if (parts.empty()) return treestore::kIllegalName;
  // Down from the top: use what exists, make the rest.
  uint32_t at = store.topId();
  // Parts are leaf first, so the walk runs backwards. If T=TREE and O=org exist,
  // "CN=srv.O=org.T=TREE" creates only CN=srv.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    treestore::EntryRecord e;
    st = entries.findChild(at, *it, &e);
    if (st == treestore::kNoSuchEntry) {
      // Starts from a blank record, so nothing the failed lookup left in e is stored.
      e = treestore::EntryRecord();
      e.rdn = *it;
      e.partition = treestore::kPartitionExternal;
      e.classId = kNoClass;
      e.flags = treestore::kEntryPresent;
      st = entries.insertChild(at, &e);
    }
    // Components inserted before an error are not undone here; that is left to the caller.
    if (st) return st;
    at = e.id;
  }
  *id = at;
  return 0;
}

int DefinitionOfWireName(treestore::Store& store, bool isClass, const std::u16string& name,
                         uint32_t* id) {
  if (Reserved(name, id)) return 0;
  int st = treestore::Schema(store).findByName(isClass, name, id);
  if (st == treestore::kNoSuchEntry)
    return isClass ? int(treestore::kNoSuchClass) : int(treestore::kNoSuchAttribute);
  return st;
}

int EncodeWireReplica(const WireReplica& r, std::vector<uint8_t>* wire) {
  wire->clear();
  // The size must match exactly, which rejects both a malformed referral and extra bytes after a
  // good one.
  if (!r.referral.empty() && ReferralSize(r.referral.data(), r.referral.size(), 0) !=
                                 r.referral.size())
    return treestore::kValueData;
  PutString(wire, r.server);
  // For server "AB" the text takes 4 + 6 = 10 bytes, two zeros follow, and the type word starts at
  // 12, the number at 16 and the referral at 20.
  PutAlign(wire);
  PutU32(wire, r.typeWord);
  PutU32(wire, r.number);
  treestore::AppendReferral(r.referral, wire);
  PutAlign(wire);
  PutU32(wire, r.remote);
  wire->insert(wire->end(), r.tail.begin(), r.tail.end());
  return 0;
}

int DecodeWireReplica(const uint8_t* wire, size_t size, WireReplica* r) {
  *r = WireReplica{};
  if (size && !wire) return DS_ERR_BAD_ARGUMENT;
  Fields f(wire, size);
  std::vector<uint8_t> referral;
  if (int st = f.string(&r->server)) return st;
  if (int st = f.align()) return st;
  if (int st = f.u32(&r->typeWord)) return st;
  if (int st = f.u32(&r->number)) return st;
  if (int st = f.referral(&referral)) return st;
  if (int st = f.align()) return st;
  if (int st = f.u32(&r->remote)) return st;
  // Set only once the remote ID has been read. After an earlier error the fields before it may
  // already be filled.
  r->referral = std::move(referral);
  f.rest(&r->tail);
  return 0;
}

// On failure `wire` may hold the fields written before the error, so use it only when the result
// is 0.
int EncodeValue(treestore::Store& store, uint32_t attr, const uint8_t* data, size_t size,
                std::vector<uint8_t>* wire) {
  wire->clear();
  if (size && !data) return DS_ERR_BAD_ARGUMENT;
  uint32_t syntax;
  if (int st = Syntax(store, attr, &syntax)) return st;
  auto need = [&](size_t n) { return size >= n; };
  auto name = [&](uint32_t id) -> int {
    std::u16string n;
    if (int st = WireNameOf(store, id, true, &n)) return st;
    PutText(wire, n);
    return 0;
  };
  switch (syntax) {
    case treestore::kSynDistName:
      if (size != 4) return treestore::kValueData;
      return name(Word(data));
    case treestore::kSynTypedName:
      if (size != 12) return treestore::kValueData;
      PutU32(wire, Word(data));
      PutU32(wire, Word(data + 4));
      return name(Word(data + 8));
    case treestore::kSynReplicaPointer: {
      // Writers may send a shortened value (server and type word only).
      if (!need(8)) return treestore::kValueData;
      WireReplica r;
      if (int st = WireNameOf(store, Word(data), true, &r.server)) return st;
      r.typeWord = Word(data + 4);
      // Missing words go out as 0, and a partial word counts as missing. A shortened value
      // therefore comes back from DecodeValue with its full header of four words.
      r.number = need(12) ? Word(data + 8) : 0;
      r.remote = need(16) ? Word(data + 12) : 0;
      size_t end = treestore::kReplicaValueHeader;
      if (size > end) {
        // Finds where the referral ends, because on the wire the padding and the remote ID stand
        // between it and the tail.
        size_t n = ReferralSize(data, size, end);
        if (!n) return treestore::kValueData;
        r.referral.assign(data + end, data + end + n);
        r.tail.assign(data + end + n, data + size);
      }
      return EncodeWireReplica(r, wire);
    }
    case treestore::kSynBackLink:
      if (size != 8) return treestore::kValueData;
      // The ID is stored first but its name is sent last, after the fixed-size word; kSynHold does
      // the same.
      PutU32(wire, Word(data + 4));
      return name(Word(data));
    case treestore::kSynObjectACL: {
      // Stored trustee first; the wire sends the privileges first.
      if (size != 12) return treestore::kValueData;
      PutU32(wire, Word(data + 8));
      // WireNameOf also serves attribute definitions, but reading this name back takes
      // DefinitionOfWireName.
      if (int st = name(Word(data + 4))) return st;
      return name(Word(data));
    }
    case treestore::kSynClassName:
      if (size != 4) return treestore::kValueData;
      return name(Word(data));
    case treestore::kSynHold:
      if (size != 8) return treestore::kValueData;
      PutU32(wire, Word(data + 4));
      return name(Word(data));
    case treestore::kSynPath:
      if (!need(8)) return treestore::kValueData;
      PutU32(wire, Word(data));
      if (int st = name(Word(data + 4))) return st;
      // The path text follows the name's terminator directly, without alignment.
      wire->insert(wire->end(), data + 8, data + size);
      return 0;
    default:
      // Other syntaxes are sent byte for byte.
      if (size) wire->assign(data, data + size);
      return 0;
  }
}

// Each case reads all its fields before it writes any, so `data` is empty after every failure.
int DecodeValue(treestore::Store& store, uint32_t attr, const uint8_t* wire, size_t size,
                uint32_t flags, std::vector<uint8_t>* data) {
  data->clear();
  if (size && !wire) return DS_ERR_BAD_ARGUMENT;
  uint32_t syntax;
  if (int st = Syntax(store, attr, &syntax)) return st;
  Fields f(wire, size);
  uint32_t a = 0, b = 0, id = 0;
  std::u16string n;
  auto entry = [&]() -> int {
    if (int st = f.text(&n)) return st;
    return EntryOfWireName(store, n, flags, &id);
  };
  auto definition = [&](bool isClass) -> int {
    if (int st = f.text(&n)) return st;
    return DefinitionOfWireName(store, isClass, n, &id);
  };
  int st = 0;
  switch (syntax) {
    case treestore::kSynDistName:
      if ((st = entry())) return st;
      PutU32(data, id);
      break;
    case treestore::kSynTypedName:
      // The || chain reads strictly left to right and stops at the first error, leaving that
      // status in st.
      if ((st = f.u32(&a)) || (st = f.u32(&b)) || (st = entry())) return st;
      PutU32(data, a);
      PutU32(data, b);
      PutU32(data, id);
      break;
    case treestore::kSynReplicaPointer: {
      WireReplica r;
      if ((st = DecodeWireReplica(wire, size, &r)) ||
          (st = EntryOfWireName(store, r.server, flags, &id)))
        return st;
      PutU32(data, id);
      PutU32(data, r.typeWord);
      PutU32(data, r.number);
      PutU32(data, r.remote);
      // Stored, the remote ID comes before the referral and no alignment bytes are added; the wire
      // has them the other way round.
      treestore::AppendReferral(r.referral, data);
      data->insert(data->end(), r.tail.begin(), r.tail.end());
      // Returns directly because DecodeWireReplica read with its own cursor. f has not moved, so
      // the done() check below would reject the value.
      return 0;
    }
    case treestore::kSynBackLink:
      if ((st = f.u32(&a)) || (st = entry())) return st;
      PutU32(data, id);
      PutU32(data, a);
      break;
    case treestore::kSynObjectACL: {
      if ((st = f.u32(&a)) || (st = definition(false))) return st;
      // entry() reuses id, so the attribute's ID must be saved first.
      uint32_t protectedAttr = id;
      if ((st = entry())) return st;
      PutU32(data, id);
      PutU32(data, protectedAttr);
      PutU32(data, a);
      break;
    }
    case treestore::kSynClassName:
      if ((st = definition(true))) return st;
      PutU32(data, id);
      break;
    case treestore::kSynHold:
      if ((st = f.u32(&a)) || (st = entry())) return st;
      PutU32(data, id);
      PutU32(data, a);
      break;
    case treestore::kSynPath:
      if ((st = f.u32(&a)) || (st = entry())) return st;
      PutU32(data, a);
      PutU32(data, id);
      f.rest(data);
      break;
    default:
      f.rest(data);
      break;
  }
  // Bytes left over mean the value does not fit the syntax. Names have been resolved by now, so
  // with kCreateNames entries may already have been made.
  if (!f.done()) {
    data->clear();
    return DS_ERR_INVALID;
  }
  return 0;
}

}  // namespace treeagent
