#include "schemaimport/driver.h"

#include <strings.h>

#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "schemaimport/address_parsing.h"
#include "schemaimport/attributes.h"
#include "schemaimport/classes.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace {

constexpr int kKindQTX = 1, kKindIP = 2;
constexpr int kDisplayBytes = 258;
constexpr uint32_t kImportContextFlags = 0x86;
constexpr char kLocalTreeAlias[] = "LocalTreeUnitTest";

constexpr int kTextTooLong = int(0xEB4ED014);

// Strict UTF-8 into UTF-16 (surrogate pairs for characters beyond the basic
// plane) within `units`, terminator included: 0, -702 for malformed text,
// kTextTooLong when it does not fit.
int Utf8ToUtf16(const char* text, unsigned short* out, size_t units) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = 0;
  while (*p) {
    uint32_t c = *p;
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0) return ACCESS_ERR_BAD_ARGUMENT;
    c &= more == 0 ? 0x7F : (0x3F >> more);
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return ACCESS_ERR_BAD_ARGUMENT;
      c = (c << 6) | (p[i] & 0x3F);
    }
    static const uint32_t lowest[] = {0, 0x80, 0x800, 0x10000};
    if (c < lowest[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return ACCESS_ERR_BAD_ARGUMENT;
    p += more + 1;
    const size_t need = c >= 0x10000 ? 2 : 1;
    if (n + need + 1 > units) return kTextTooLong;
    if (c >= 0x10000) {
      c -= 0x10000;
      out[n++] = static_cast<unsigned short>(0xD800 | (c >> 10));
      out[n++] = static_cast<unsigned short>(0xDC00 | (c & 0x3FF));
    } else {
      out[n++] = static_cast<unsigned short>(c);
    }
  }
  out[n] = 0;
  return 0;
}

// The text in UTF-16 for the progress lines; message 161 when it cannot be.
int Display(const char* text, unsigned short* display) {
  int st = Utf8ToUtf16(text, display, kDisplayBytes / 2);
  if (st) AccessXmit()(161, "");
  return st;
}

int ConnectTreeName(int32_t context, const char* text) {
  // "." + at most 32 characters + "." and the terminator.
  unsigned short name[kImportTreeNameUnits + 3] = {'.'};
  int st = Utf8ToUtf16(text, name + 1, kImportTreeNameUnits + 1);
  if (st == kTextTooLong) AccessXmit()(160, "d", kImportTreeNameUnits);
  if (st) {
    AccessXmit()(161, "");
    return st;
  }
  size_t n = DSunilen(name);
  name[n] = '.';
  name[n + 1] = 0;
  AccessXmit()(49, "U", name);
  const unsigned short empty[] = {0};
  if ((st = TKCSetContextBaseDN(context, empty, DotDelims))) return st;
  // The name is a tree's root, so "no such entry" means no tree of that
  // name: the request is what is wrong (a tree whose servers are all off
  // stays unreachable).
  st = TKCResolveName(context, TKC_RESOLVE_MASTER, name);
  return st == DS_ERR_NO_SUCH_ENTRY ? DS_ERR_INVALID : st;
}

// Gives the connection to the source its identity. The request names the
// source only: the client's login (the context's) is the local tree's, and
// no other tree takes it, so another tree is read as the public identity,
// which may read the schema.
int AuthenticateAtSource(int32_t context) {
  unsigned short source[TKC_TREE_NAME_BYTES / 2] = {0};
  char tree[TKC_TREE_NAME_BYTES] = {0};
  unsigned short local[TKC_TREE_NAME_BYTES / 2] = {0};
  uint32_t state = 0;
  int st = TKCPing(context, nullptr, nullptr, 0, 0, source);
  if (!st) st = DDSGetLocalAgentInfo(&state, tree);
  if (!st) st = Utf8ToUtf16(tree, local, TKC_TREE_NAME_BYTES / 2);
  if (st) return st;
  return DSuniicmp(source, local) == 0 ? TKCAuthenticateConnection(context)
                                       : TKCLoginAsPublic(context);
}

}  // namespace

int ConnectAction(int32_t context, char* text) {
  unsigned short display[kDisplayBytes / 2];
  const int kind = GetAddressType(text);
  if (kind == kKindIP) {
    if (int st = Display(text, display)) return st;
    char address[6];
    if (!StringToIPAddress(text, address)) {
      AccessXmit()(51, "U", display);
      return ACCESS_ERR_BAD_ARGUMENT;
    }
    AccessXmit()(50, "U", display);
    return TKCConnectToAddress(context, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6, address);
  }
  if (kind == kKindQTX) {
    if (int st = Display(text, display)) return st;
    char address[12];
    if (!StringToQTXAddress(text, address)) {
      AccessXmit()(53, "U", display);
      return ACCESS_ERR_BAD_ARGUMENT;
    }
    AccessXmit()(52, "U", display);
    if (TKCConnectToAddress(context, TKC_TRANSPORT_ANY, TKC_ADDRESS_QTX, 12, address) == 0)
      return 0;
    // Not a server's address after all: try the text as a tree name.
  }
  return ConnectTreeName(context, text);
}

int PerformMergeSchema(int32_t context, char* target, size_t size) {
  int st = checkDatabaseOpen();
  if (!st) {
    SetBusy();
    int isRoot = 0;
    st = SetLock();
    if (!st) {
      st = IsRootReplica(&isRoot, 1);
      ClrLock();
    }
    if (!st && !isRoot) {
      AccessXmit()(115, "");
      st = kImportNotRootMaster;
    }
    if (!st) {
      AccessXmit()(94, "");
      if (strcasecmp(target, kLocalTreeAlias) == 0) {
        char tree[TKC_TREE_NAME_BYTES] = {0};
        uint32_t state = 0;
        st = DDSGetLocalAgentInfo(&state, tree);
        if (!st && std::strlen(tree) + 1 > size) st = ACCESS_ERR_BAD_ARGUMENT;
        if (!st) std::memcpy(target, tree, std::strlen(tree) + 1);
      }
      uint32_t version = 0;
      unsigned short server[TKC_NAME_BYTES / 2] = {0};
      if (!st) st = TKCSetContextFlags(context, kImportContextFlags, 0);
      if (!st) st = ConnectAction(context, target);
      if (!st) st = AuthenticateAtSource(context);
      if (!st) st = TKCPing(context, &version, nullptr, 0, 0, nullptr);
      if (!st) st = TKCGetServerName(context, server, sizeof server, nullptr, nullptr);
      if (!st && version < kImportLowestSourceVersion) {
        AccessXmit()(97, "Udd", server, int(version), int(kImportLowestSourceVersion));
        st = kImportSourceTooOld;
      }
      if (!st) {
        AccessXmit()(117, "U", server);
        st = MergeAttrDefinitions(context);
        if (!st) st = MergeClassDefinitions(context);
      }
    }
    ClrBusy();
  }
  if (st)
    AccessXmit()(36, "d", st);
  else
    AccessXmit()(156, "");
  return st;
}
