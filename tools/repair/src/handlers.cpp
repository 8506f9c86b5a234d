/*
 * Turns one request event into a running repair worker and writes the immediate answer back into
 * the event. HandleRequest zeroes a THLSData block, fills it from the connection's login and the
 * operation's list of read steps, claims the connection and hands the block to the worker thread;
 * on a failure it frees the block itself. Names given as text become entry, partition or class IDs
 * through a directory-client context or under the agent's locks. The claim comes after all
 * reading, so a request refused while being read has no claim to give back.
 */
#include "handlers.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "kelobj/utf8.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/plugin.h"
#include "worker.h"

namespace mendkit {

namespace {

constexpr size_t kStackBytes = 0x80000;
// Eight hex digits fill 32 bits exactly, so HexID cannot shift a digit out of its value.
constexpr size_t kMaxIdDigits = 8;
constexpr size_t kMaxNameChars = 769;
constexpr size_t kMaxClassChars = 97;
constexpr int kNameUnits = 257;
constexpr uint32_t kLookupContextFlags = 0x20186;
// Its log lines have always ended differently; log readers match them.
constexpr uint32_t kEveryReplicaBit = 0x400;

void Log(const Operation& op, const char* text) {
  std::string line = std::string("Mendrel->") + op.logName + ": " + text;
  KelProcess::logDebugString(line.c_str());
}

// Counts characters by leaving out UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as 1. The limits in Read are in characters, so comparing text.size() instead would
// refuse accented names too early.
size_t Utf8Chars(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Accepts one to eight hex digits of either case and nothing else, so a "0x" prefix or a space is
// refused. "1aF" builds up as 1, 0x1A, 0x1AF. *id is written only when the whole text is good.
bool HexID(const std::string& text, uint32_t* id) {
  if (text.empty() || text.size() > kMaxIdDigits) return false;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *id = value;
  return true;
}

uint32_t* FieldOf(THLSData& block, Field field) {
  switch (field) {
    case Field::kTarget: return &block.targetID;
    case Field::kSecond: return &block.secondID;
    case Field::kClass: return &block.classID;
    case Field::kRequestFlags: return &block.requestFlags;
    case Field::kLocalOptions: return &block.localOptions;
    case Field::kAdvanced: return &block.advancedOptions;
  }
  // A Field without a case above lands in targetID, so a new one needs its own case.
  return &block.targetID;
}

bool Present(KelDOMElement& params, const char* name) {
  return params.get(KelString(name)) != nullptr;
}

std::string Text(KelDOMElement& params, const char* name) {
  return KelUtf8(params.getString(KelString(name)));
}

// Reads one step; 0, or -702 when the request cannot run, with *why naming
// the item ("Missing parameter ...", "Refused parameter ...").
int Read(const Operation& op, const ReadStep& step, KelDOMElement& params, THLSData& block,
         tvreg::ItemRefusal* why) {
  uint32_t* field = FieldOf(block, step.field);
  auto refuse = [&](const char* item) {
    *why = {tvreg::Refusal::kRepairRefused, item, {}};
    return DS_ERR_BAD_ARGUMENT;
  };
  switch (step.kind) {
    case ReadStep::Kind::kFlag:
    case ReadStep::Kind::kFirstFlag:
      // Presence alone sets the bit: the element's text is not read, so one holding "0" sets it
      // too.
      if (Present(params, step.element)) *field |= step.bit;
      return 0;
    case ReadStep::Kind::kClassName: {
      if (!Present(params, step.element)) {
        Log(op, step.missing);
        *why = {tvreg::Refusal::kRepairMissing, step.element, {}};
        return DS_ERR_BAD_ARGUMENT;
      }
      std::string name = Text(params, step.element);
      if (name.empty() || Utf8Chars(name) > kMaxClassChars) return refuse(step.element);
      // The lookup's own status is dropped; whatever went wrong, the request is refused with the
      // element as the item.
      return mnlGetSchemaIDFromName(name.c_str(), field) == 0 ? 0 : refuse(step.element);
    }
    case ReadStep::Kind::kPair:
      if (Present(params, step.element)) {
        // The ID wins over the name. With both present the name is not looked at, and a malformed
        // ID is refused instead of falling back to the name.
        return HexID(Text(params, step.element), field) ? 0 : refuse(step.element);
      }
      if (Present(params, step.name)) {
        std::string name = Text(params, step.name);
        if (name.empty() || Utf8Chars(name) > kMaxNameChars) return refuse(step.name);
        int st = step.lookup == Lookup::kPartition ? mnlGetPartitionIDFromDN(name.c_str(), field)
                                                   : mnlGetIDFromDN(name.c_str(), field);
        return st == 0 ? 0 : refuse(step.name);
      }
      Log(op, step.missing);
      *why = {tvreg::Refusal::kRepairMissingEither, step.element, step.name};
      return DS_ERR_BAD_ARGUMENT;
  }
  return 0;
}

}  // namespace

// Runs the steps in table order and stops at the first failure. Fields filled by earlier steps
// stay in the block, so after an error its contents are only good for freeing.
int ReadRequest(const Operation& op, KelDOMElement& params, THLSData& block,
                tvreg::ItemRefusal* why) {
  tvreg::ItemRefusal ignored;
  if (why == nullptr) why = &ignored;
  // A name in another case than registered never reaches here: the
  // dispatcher refuses it for every tool.
  bool groupTaken = false;
  for (const ReadStep& step : op.reads) {
    // All kFirstFlag steps of an operation form one group, wherever they stand in the table. With
    // the first element absent and the second and third present, the second one's bit is set and
    // the third is skipped.
    if (step.kind == ReadStep::Kind::kFirstFlag) {
      // The first present element of the group counts; the others are not read.
      if (groupTaken) continue;
      if (Present(params, step.element)) groupTaken = true;
    }
    if (int st = Read(op, step, params, block, why)) return st;
  }
  return 0;
}

namespace {

// A context for the tool's own lookups, with the base name that the name
// needs; -1 when it cannot be made. It resolves on this server alone: the
// tool works on the local store, so a name must give this server's ID of the
// entry (an external reference or a subordinate reference held here too),
// never the ID that another server holding a replica knows it by.
int LookupContext(const uint16_t* name, int32_t* context) {
  *context = TKC_NO_CONTEXT;
  const unsigned short* tree = GetAgentTree();
  uint16_t base[kTreeNameUnits + 2] = {0};
  // The tree's own name is resolved without a base. For other names the base is the tree's name
  // between dots: a tree ABC gives ".ABC.".
  bool needsBase = DSuniicmp(name, reinterpret_cast<const uint16_t*>(tree)) != 0;
  if (needsBase) {
    size_t n = 0;
    base[n++] = '.';
    // Stopping at n == kTreeNameUnits leaves the array's two extra units for the closing dot and
    // the terminator.
    for (size_t i = 0; tree[i] != 0 && n < kTreeNameUnits; ++i) base[n++] = tree[i];
    base[n++] = '.';
    base[n] = 0;
  }
  // Each call runs only if the one before it succeeded. A context may already exist when a later
  // call fails, so callers free *context whatever the status.
  int st = TKCCreateContext(ToolModule(), context);
  if (st == 0) st = TKCSetContextFlags(*context, kLookupContextFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(*context, needsBase ? base : nullptr, DotDelims);
  if (st == 0) st = TKCConnectToReferral(*context, 0, nullptr);
  if (st == 0) st = TKCSetContextLocal(*context, 0, 0);
  return st;
}

// Names here are relative to the tree, but the reports print them with the
// tree's name last ("Org.TULVANE_TREE", "O=Org.T=TULVANE_TREE"): that last
// part goes, so a name copied from a report names the same entry; the root
// itself ("T=TULVANE_TREE") becomes the tree's plain name.
void DropTreeName(uint16_t* units) {
  const auto* tree = reinterpret_cast<const uint16_t*>(GetAgentTree());
  if (tree == nullptr || tree[0] == 0) return;
  const size_t length = DSunilen(units);
  const size_t treeLength = DSunilen(tree);
  // The root, as the reports print it ("T=TULVANE_TREE"): the tree's name.
  const size_t lead = units[0] == '.' ? 1 : 0;
  // For the tree ABC, "T=ABC" has length 0 + 2 + 3. The move takes four units, the terminator
  // included, and the ranges overlap, hence memmove.
  if (length == lead + 2 + treeLength && DSuniFold(units[lead]) == 't' && units[lead + 1] == '=' &&
      SameCIString(units + lead + 2, treeLength, tree, treeLength) != 0) {
    std::memmove(units, units + lead + 2, (treeLength + 1) * sizeof *units);
    return;
  }
  // The tail is tried as ".ABC" first and as ".T=ABC" second. "Org.ABC" has length 7 and tail 4,
  // so the dot is at index 3 and the name becomes "Org".
  for (size_t typeLength : {size_t{0}, size_t{2}}) {
    const size_t tail = 1 + typeLength + treeLength;
    // A name no longer than the tail has nothing before the dot, and dot[-1] below would lie
    // outside the buffer.
    if (length <= tail) continue;
    uint16_t* dot = units + length - tail;
    // A dot after a backslash is part of a name component, not a separator.
    if (*dot != '.' || dot[-1] == '\\') continue;
    if (typeLength != 0 && (DSuniFold(dot[1]) != 't' || dot[2] != '=')) continue;
    if (SameCIString(dot + 1 + typeLength, treeLength, tree, treeLength) == 0) continue;
    *dot = 0;
    return;
  }
}

// Converts the name, strips the tree's part and resolves the rest. *id stays kNoID on failure,
// while *context may be set even then and is the caller's to free.
int ResolveEntry(const char* name, uint32_t* id, int32_t* context) {
  *id = kNoID;
  uint16_t units[kNameUnits];
  int length = static_cast<int>(sizeof units);
  int st = utf8ToUnicodeString(name, &length, units);
  if (st != 0) return st;
  DropTreeName(units);
  st = LookupContext(units, context);
  if (st != 0) return st;
  const uint16_t* relative = units[0] == '.' ? units + 1 : units;
  st = TKCResolveName(*context, TKC_RESOLVE_READ, relative);
  uint32_t entry = kNoID;
  // This server's ID of the entry.
  if (st == 0) st = TKCGetEntryInfo(*context, TKC_INFO_ENTRY_ID, sizeof entry, &entry);
  if (st == 0) *id = entry;
  return st;
}

void FreeContext(int32_t context) {
  if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
}

int StartWorker(THLSData* block) { return StartWorkerThread(block, kStackBytes); }

}  // namespace

// Takes null. clientContext must be a live context or TKC_NO_CONTEXT, which is why HandleRequest
// sets that mark right after zeroing the block.
void FreeBlock(THLSData* block) {
  if (block == nullptr) return;
  FreeContext(block->clientContext);
  Pmx_free(block);
}

int mnlGetIDFromDN(const char* name, uint32_t* id) {
  int32_t context = TKC_NO_CONTEXT;
  int st = ResolveEntry(name, id, &context);
  FreeContext(context);
  if (st != 0) *id = kNoID;
  return st;
}

// The name is resolved and its context freed before the agent's locks are taken; only then is the
// local entry opened to read its partition.
int mnlGetPartitionIDFromDN(const char* name, uint32_t* id) {
  int32_t context = TKC_NO_CONTEXT;
  uint32_t entry = kNoID;
  int st = ResolveEntry(name, &entry, &context);
  FreeContext(context);
  *id = kNoID;
  if (st != 0) return st;
  if ((st = mnlAcquireCIALock()) != 0) return st;
  {
    // The inner scope ends the handle before mnlReleaseCIALock gives up the login it was opened
    // under.
    NBEntryH handle;
    SetBusy();
    st = SetLock();
    if (st == 0) {
      st = handle.use(entry);
      if (st == 0) *id = handle.partitionID();
      ClrLock();
    }
    ClrBusy();
  }
  // The logout's answer is the result once the lookup itself succeeded.
  const int released = mnlReleaseCIALock();
  if (st == 0) st = released;
  if (st != 0) *id = kNoID;
  return st;
}

// Takes the agent login, the busy mark and the lock in that order and gives them up in reverse, as
// mnlGetPartitionIDFromDN does.
int mnlGetSchemaIDFromName(const char* name, uint32_t* id) {
  *id = kNoID;
  uint16_t units[kMaxNameChars + 1];
  int length = static_cast<int>(sizeof units);
  int st = utf8ToUnicodeString(name, &length, units);
  if (st != 0) return st;
  if ((st = mnlAcquireCIALock()) != 0) return st;
  {
    SchemaH schema;
    SetBusy();
    st = SetLock();
    if (st == 0) {
      st = schema.use(true, units);
      if (st == 0) *id = schema.id();
      ClrLock();
    }
    ClrBusy();
  }
  // The logout's answer is the result once the lookup itself succeeded.
  const int released = mnlReleaseCIALock();
  if (st == 0) st = released;
  if (st != 0) *id = kNoID;
  return st;
}

// With a null context only the name is asked for. Otherwise the caller gets a duplicate, which it
// must free, and never the login's own context.
int getLoginInfo(int32_t* context, uint16_t* name, uint32_t connection) {
  if (context != nullptr) *context = TKC_NO_CONTEXT;
  int32_t login = TKC_NO_CONTEXT;
  int st = tvreg::QueryLogin(kModuleName, connection, context != nullptr ? &login : nullptr, name,
                             kOperatorCopyUnits);
  if (st != 0 || context == nullptr) return st;
  return TKCDuplicateContext(login, context);
}

void kelSetTVXError(int code, KelEvent& request, const tvreg::ItemRefusal& why,
                    int connection) {
  KelDOMElement error = tvreg::ErrorElement(request);
  if (error == nullptr) return;
  error.setAttribute(KelString("TVX:ErrorCode"), KelString(std::to_string(code).c_str()));
  if (code != 0 && !why.empty()) {
    tvreg::SetRefusalDescription(error, connection, why);
    return;
  }
  const std::string text = code == 0 ? "Repair operation executed successfully"
                           : code == kErrGateTaken
                               ? "Repair error: a repair operation of this connection is running"
                           : code == kErrNotStarter
                               ? "Repair error: no operation that this connection started runs"
                               : "Repair error: cannot process request";
  error.set(KelString("TVX:ErrorDescription"), KelString(text.c_str()));
}

int HandleRequest(const Operation& op, KelEvent& request) {
  int result = 0;
  tvreg::ItemRefusal why;
  THLSData* block = nullptr;
  KelDOMElement params = request.getParameters();
  if (params == nullptr) {
    Log(op, "failed to get parameters");
    result = DS_ERR_BAD_ARGUMENT;
  } else {
    block = static_cast<THLSData*>(Pmx_malloc(sizeof(THLSData), ToolTag()));
    if (block == nullptr) {
      result = DS_ERR_NO_MEMORY;
    } else {
      // From these two lines on, every failing path can end in FreeBlock, which reads
      // clientContext.
      std::memset(block, 0, sizeof *block);
      block->clientContext = TKC_NO_CONTEXT;
      block->operationBit = op.bit;
      KelDOMElement connection = params.get(KelString("Connection"));
      if (connection == nullptr) {
        Log(op, op.bit == kEveryReplicaBit ? "failed to get connID." : "failed to get connID");
        result = DS_ERR_BAD_ARGUMENT;
      } else {
        Log(op, "got connID");
        block->connection = static_cast<uint32_t>(connection.getInteger());
        result = getLoginInfo(&block->clientContext, block->operatorName, block->connection);
        if (result == 0) result = ReadRequest(op, params, *block, &why);
        // A failed claim belongs to an operation already running, so it must not be released here.
        if (result == 0 && !ClaimConnection(block->connection)) result = kErrGateTaken;
        if (result == 0) {
          result = StartWorker(block);
          // No worker exists to end the claim, so it is given back here; otherwise later repairs
          // on this connection would be refused with kErrGateTaken.
          if (result != 0) ReleaseConnection(block->connection);
          if (op.bit == kEveryReplicaBit) {
            Log(op, result == 0 ? "thread spawned ." : "thread exec failed.");
          } else {
            Log(op, result == 0 ? "thread spawned" : "thread exec failed");
          }
        }
      }
    }
  }
  // A started worker owns the block: only a refusal reads its connection.
  const int connection =
      result != 0 && block != nullptr ? static_cast<int>(block->connection) : -1;
  // The connection number was copied out above because the reply still needs it after the block is
  // gone.
  if (result != 0) FreeBlock(block);
  kelSetTVXError(result, request, why, connection);
  return result;
}

}  // namespace mendkit
