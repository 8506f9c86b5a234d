// Reaching servers by address or name, asking them about themselves and
// their entries, and placing a context on an entry.
#include <cstring>
#include <string>

#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "treestore/names.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::kEntryInfo;
using dirclient::LocalServer;
using dirclient::Reader;
using dirclient::ServerForAddress;
using dirclient::ServerForName;
using dirclient::ServerInfo;
using dirclient::TextOf;
using dirclient::Writer;

// The fields TKCPingEx can fill; any other bit is answered with DS_ERR_INVALID.
constexpr uint32_t kPingFields = TKC_PING_HELD | TKC_PING_DEPTH | TKC_PING_VERSION |
                                 TKC_PING_REPLICAS | TKC_PING_LETTER | TKC_PING_TIME |
                                 TKC_PING_NARROW_NAME | TKC_PING_TREE_NAME;
// Width of the narrow name in the reply, terminator included, so at most 89 characters fit.
constexpr uint32_t kNarrowNameBytes = 90;
constexpr uint32_t kNoDepth = 0xFFFFFFFFu;

// Copies bytes instead of storing a word, since the caller's buffer need not be aligned.
void PutU32(char* at, uint32_t v) { std::memcpy(at, &v, 4); }

// Copies a text with its terminator into `bytes` (units cut to fit).
void PutText(char* at, const std::u16string& text, uint32_t bytes) {
  // Clearing the whole field first supplies the terminator and leaves no old bytes behind it. A
  // field of 64 bytes takes 31 units; bytes must be at least 2, or the subtraction below wraps.
  std::memset(at, 0, bytes);
  size_t units = std::min<size_t>(text.size(), bytes / 2 - 1);
  for (size_t i = 0; i < units; ++i) {
    uint16_t u = text[i];
    std::memcpy(at + 2 * i, &u, 2);
  }
}

}  // namespace

extern "C" int TKCConnectToAddress(int32_t context, uint32_t transport, uint32_t type,
                                   uint32_t length, const void* address) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !address || length == 0 || length > 4096) return DS_ERR_BAD_ARGUMENT;
  if (transport != TKC_TRANSPORT_ANY && transport != TKC_TRANSPORT_IP) return DS_ERR_BAD_ARGUMENT;
  // UDP and TCP addresses are 6 bytes and QTX ones 12; other types pass with any length up to
  // 4096, but not over the IP transport.
  bool ip = type == TKC_ADDRESS_UDP || type == TKC_ADDRESS_TCP;
  if ((ip && length != 6) || (type == TKC_ADDRESS_QTX && length != 12) ||
      (transport == TKC_TRANSPORT_IP && !ip))
    return DS_ERR_BAD_ARGUMENT;
  // The last argument tells the lookup that IP was asked for. In calls_test.cpp a UDP form then
  // finds a server known by its TCP address, which it does not with TKC_TRANSPORT_ANY.
  int32_t server = ServerForAddress(
      type, std::string(static_cast<const char*>(address), length), transport == TKC_TRANSPORT_IP);
  if (server < 0) return TREE_ERR_UNREACHABLE;
  return ConnectContext(*c, server);
}

extern "C" int TKCConnectToServerByName(int32_t context, uint32_t flags,
                                        const uint16_t* serverName) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !serverName || flags != 0) return DS_ERR_BAD_ARGUMENT;
  std::u16string full, tree;
  // The name is completed from the context's settings first, because the server lookup takes a
  // full name.
  if (int rc = FullName(*c, serverName, &full, &tree)) return rc;
  int32_t server = ServerForName(full);
  if (server < 0) return TREE_ERR_UNREACHABLE;
  return ConnectContext(*c, server);
}

// On entry count is the room in types, on return the number of types, also when the room is too
// small. With a count of 0, types may be null, which serves to ask for the size.
extern "C" int TKCTransportTypes(int32_t context, uint32_t* count, uint32_t* types) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !count || (*count && !types)) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0) return DS_ERR_INVALID;
  ServerInfo info;
  if (int rc = AskServerInfo(c->server, c->connection, &info)) return rc;
  std::vector<uint32_t> seen;
  // A type is listed once, at the place of its first address: QTX, TCP, QTX gives QTX, TCP.
  for (const auto& a : info.addresses)
    if (std::find(seen.begin(), seen.end(), a.first) == seen.end()) seen.push_back(a.first);
  // Saved before count is overwritten with the number found.
  uint32_t room = *count;
  *count = uint32_t(seen.size());
  if (seen.size() > room) return DS_ERR_BUFFER_TOO_SMALL;
  std::copy(seen.begin(), seen.end(), types);
  return DS_OK;
}

extern "C" int TKCNameToID(int32_t context, uint32_t flags, const uint16_t* name) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !name || (flags & ~(TKC_NAMETOID_PLAIN | TKC_NAMETOID_FULL))) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0) return DS_ERR_INVALID;
  std::u16string text;
  // The text is needed only for the comparison below; the name itself goes on to FullNameWith,
  // which applies the context's base and delimiters.
  if (int rc = TextOf(name, TKC_NAME_BYTES / 2 - 1, &text)) return rc;
  if (text == TKC_NAME_TREES) {
    // Nothing on a server is named so: the context now lists the trees.
    c->hasResolved = false;
    // With no entry resolved, calls that need one, such as TKCGetEntryInfo, answer DS_ERR_INVALID.
    c->onTreeList = true;
    return DS_OK;
  }
  std::u16string full, tree;
  if (int rc = FullNameWith(*c, c->delims, name, (flags & TKC_NAMETOID_FULL) != 0, &full, &tree))
    return rc;
  // Neither replica flags nor a least version: the name is looked up on the connected server and
  // the context does not move.
  return ResolveFor(*c, 0, 0, full, tree);
}

// Takes the ID without asking a server, so one that names nothing shows up only at the next
// request.
extern "C" int TKCSetContextEntryID(int32_t context, uint32_t entryId) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  c->hasResolved = true;
  c->resolved = entryId;
  // The names belonged to the entry resolved before and would not match the new ID.
  c->resolvedName.clear();
  c->resolvedTree.clear();
  c->onTreeList = false;
  return DS_OK;
}

extern "C" int TKCSetContextLocal(int32_t context, uint32_t reserved, uint32_t reserved2) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || reserved != 0 || reserved2 != 0) return DS_ERR_BAD_ARGUMENT;
  int32_t local = LocalServer();
  if (local < 0) return TREE_ERR_UNREACHABLE;
  // A context already on the local server keeps its connection. localOnly is set last, so a failed
  // connect leaves it as it was.
  if (c->server != local) {
    if (int rc = ConnectContext(*c, local)) return rc;
  }
  c->localOnly = true;
  return DS_OK;
}

// Packs the fields asked for without gaps, in the order entry ID, ID, base class, name; a field
// left out takes no room.
extern "C" int TKCGetEntryInfo(int32_t context, uint32_t kinds, uint32_t size, void* info) {
  std::shared_ptr<Context> c = FindContext(context);
  constexpr uint32_t known =
      TKC_INFO_ENTRY_ID | TKC_INFO_ID | TKC_INFO_BASE_CLASS | TKC_INFO_NAME;
  if (!c || !info || kinds == 0 || (kinds & ~known)) return DS_ERR_BAD_ARGUMENT;
  uint32_t needed = ((kinds & TKC_INFO_ENTRY_ID) ? 4 : 0) + ((kinds & TKC_INFO_ID) ? 4 : 0) +
                    ((kinds & TKC_INFO_BASE_CLASS) ? TKC_CLASS_NAME_BYTES : 0) +
                    ((kinds & TKC_INFO_NAME) ? TKC_NAME_BYTES : 0);
  if (size < needed) return DS_ERR_BUFFER_TOO_SMALL;
  if (c->server < 0 || !c->hasResolved) return DS_ERR_INVALID;
  Bytes reply;
  int rc = Send(c->server, kEntryInfo, Writer().u32(c->connection).u32(c->resolved).take(), &reply,
                c->connection);
  if (rc) return rc;
  Reader in(reply);
  uint32_t entry;
  std::u16string cls, name;
  if (in.u32(&entry) || in.text(&cls) || in.text(&name) || !in.atEnd()) return DS_ERR_BAD_REPLY;
  // Texts are refused here, not cut, and before the first write, so info is untouched on failure.
  if ((kinds & TKC_INFO_BASE_CLASS) && (cls.size() + 1) * 2 > TKC_CLASS_NAME_BYTES)
    return DS_ERR_BUFFER_TOO_SMALL;
  if ((kinds & TKC_INFO_NAME) && (name.size() + 1) * 2 > TKC_NAME_BYTES)
    return DS_ERR_BUFFER_TOO_SMALL;
  char* at = static_cast<char*>(info);
  // Both ID kinds give the same number, each in its own place.
  if (kinds & TKC_INFO_ENTRY_ID) PutU32(at, entry), at += 4;
  if (kinds & TKC_INFO_ID) PutU32(at, entry), at += 4;
  if (kinds & TKC_INFO_BASE_CLASS) PutText(at, cls, TKC_CLASS_NAME_BYTES), at += TKC_CLASS_NAME_BYTES;
  if (kinds & TKC_INFO_NAME) PutText(at, name, TKC_NAME_BYTES);
  return DS_OK;
}

// Fills the asked fields in a fixed order. The held word, if asked for, tells which of them the
// server could really answer.
extern "C" int TKCPingEx(int32_t context, uint32_t fields, uint32_t size, void* reply) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !reply) return DS_ERR_BAD_ARGUMENT;
  if (fields == 0 || (fields & ~kPingFields)) return DS_ERR_INVALID;
  uint32_t needed = 0;
  for (uint32_t bit : {TKC_PING_HELD, TKC_PING_DEPTH, TKC_PING_VERSION, TKC_PING_REPLICAS,
                       TKC_PING_LETTER, TKC_PING_TIME})
    if (fields & bit) needed += 4;
  if (fields & TKC_PING_NARROW_NAME) needed += kNarrowNameBytes;
  if (fields & TKC_PING_TREE_NAME) needed += TKC_TREE_NAME_BYTES;
  if (size < needed) return DS_ERR_BUFFER_TOO_SMALL;
  if (c->server < 0) return DS_ERR_INVALID;
  ServerInfo info;
  if (int rc = AskServerInfo(c->server, c->connection, &info)) return rc;

  // A closed database knows neither its depth nor its tree.
  bool open = !info.tree.empty();
  // Starts from what was asked, without the bit for the held word itself.
  uint32_t held = fields & ~uint32_t(TKC_PING_HELD);
  if (!open || info.depth == kNoDepth) held &= ~uint32_t(TKC_PING_DEPTH);
  if (!open) held &= ~uint32_t(TKC_PING_TREE_NAME);
  char* at = static_cast<char*>(reply);
  std::memset(at, 0, needed);
  // An asked field keeps its place even when it is unknown. Held, depth and version from a closed
  // database take 12 bytes: held names only the version, the depth word stays 0 and the version
  // stands at offset 8.
  auto word = [&](uint32_t bit, uint32_t value) {
    if (!(fields & bit)) return;
    if (held & bit) PutU32(at, value);
    at += 4;
  };
  if (fields & TKC_PING_HELD) {
    PutU32(at, held);
    at += 4;
  }
  word(TKC_PING_DEPTH, info.depth);
  word(TKC_PING_VERSION, info.version);
  word(TKC_PING_REPLICAS, info.replicas);
  word(TKC_PING_LETTER, info.letter);
  word(TKC_PING_TIME, info.seconds);
  if (fields & TKC_PING_NARROW_NAME) {
    std::string narrow;
    // One character for each 16-bit unit, so a surrogate pair becomes two question marks.
    for (char16_t u : info.name) narrow.push_back(u < 0x80 ? char(u) : '?');
    // Cutting at 89 leaves the last byte as the zero set above.
    narrow.resize(std::min<size_t>(narrow.size(), kNarrowNameBytes - 1));
    std::memcpy(at, narrow.data(), narrow.size());
    at += kNarrowNameBytes;
  }
  if ((fields & TKC_PING_TREE_NAME) && open) PutText(at, info.tree, TKC_TREE_NAME_BYTES);
  return DS_OK;
}

// The constraint is 16 words: a pair count, then pairs of kind and value. All of it is checked
// before a server is asked.
extern "C" int TKCResolveNameWithConstraint(int32_t context, const uint32_t* constraint,
                                            const TKCNameRecord* name) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !constraint || !name || name->kind != 1 || !name->name) return DS_ERR_BAD_ARGUMENT;
  uint32_t pairs = constraint[0];
  // Seven pairs fill words 1 to 14; an eighth would run past the end.
  if (pairs > 7) return DS_ERR_BAD_ARGUMENT;
  // Used when no replica pair is given. A minVersion of 0 stands for no version asked, so a
  // version pair of 0 is raised to 1 below.
  uint32_t flags = TKC_RESOLVE_WALK, minVersion = 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    uint32_t kind = constraint[1 + 2 * i], value = constraint[2 + 2 * i];
    // A later pair of the same kind replaces the earlier one.
    if (kind == TKC_CONSTRAINT_REPLICA && value && !(value & ~uint32_t(TKC_RESOLVE_READ |
                                                                      TKC_RESOLVE_WRITE |
                                                                      TKC_RESOLVE_MASTER)))
      flags = value;
    else if (kind == TKC_CONSTRAINT_VERSION)
      minVersion = std::max<uint32_t>(value, 1);
    else
      return DS_ERR_BAD_ARGUMENT;
  }
  // Words after the last pair must be 0: with one pair, words 3 to 15.
  for (uint32_t i = 1 + 2 * pairs; i < 16; ++i)
    if (constraint[i]) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0) return DS_ERR_INVALID;
  std::u16string full, tree;
  // Without delimiters in the record the dotted form applies, not the context's own delimiters as
  // in TKCNameToID.
  if (int rc = FullNameWith(*c, name->delims ? name->delims : DotDelims, name->name, false, &full,
                            &tree))
    return rc;
  return ResolveFor(*c, flags, minVersion, full, tree);
}
