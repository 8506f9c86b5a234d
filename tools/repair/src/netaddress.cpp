/*
 * Finds a server's current addresses through the name services and brings the stored copies into
 * line with them. RepairSingleServer drives the steps: NameServer reads the host name under the
 * shared lock, the look-ups run unlocked, then the entry's values and the local ring values are
 * checked under the exclusive lock, and Reconnect runs last with no lock held. The steps share one
 * ServerRepair, which owns the found referral, the working copy and the lock state. Cancellation
 * is polled in the loops and reported as kErrCancelled once the walk has ended.
 */
#include "netaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "names.h"
#include "nicknames.h"
#include "nshelpers.h"
#include "referrals.h"
#include "shownames.h"
#include "timesync.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/nameservice.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace mendkit {

namespace {

constexpr int kMsgCheckingServer = 6;
constexpr int kMsgFoundThrough = 82;
constexpr int kMsgCheckingReplica = 83;
constexpr int kMsgReplicaUpdated = 84;
constexpr int kMsgSearchError = 86;
constexpr int kMsgAdding = 87;
constexpr int kMsgNotUpdated = 89;
constexpr int kMsgNotAdded = 90;
constexpr int kMsgReplicaNotUpdated = 91;
constexpr int kMsgNoConnect = 92;
constexpr int kMsgClustered = 1515;

constexpr int kNetAddressNickname = 61;
constexpr int kErrBadFamily = -674;
constexpr int kErrDottedName = -1;
constexpr uint32_t kEntryAliasFlag = 0x40;
constexpr uint32_t kNewAddressFlags = 0xC008;
constexpr uint32_t kNewReplicaFlags = 0x4008;
constexpr int kRewriteValues = 56;
constexpr int kDisplayForm = 4;
constexpr int kCheckForm = 2;
constexpr unsigned kNameBytes = 514;
// The entryName calls take the buffer size in bytes while the arrays are declared in 16-bit units,
// hence 514 and 257.
constexpr unsigned kNameUnits = kNameBytes / 2;
constexpr size_t kHostNameChars = 254;
// The name-service answer: up to 20 addresses in 640 bytes.
constexpr uint32_t kAnswerAddresses = 20;
constexpr uint32_t kAnswerBytes = kAnswerAddresses * sizeof(NCAddress);
// The address families a service may report, and the IPv4 family.
constexpr uint32_t kFamilyIPv4 = 2;
constexpr uint32_t kFamilyIPv6 = 6;
constexpr uint32_t kFamilyUDP = 17;
// An address value: type and length words, then the data.
constexpr uint32_t kAddressHeadBytes = 8;

// Not null at any time: SetHostLookup turns a null argument back into SystemHostLookup, so the
// call in mnlGetDNSReferral needs no check.
HostLookup hostLookup = SystemHostLookup;

// The referral of a value of `size` bytes from `at` on, checked to lie
// inside it; null when it does not (or holds nothing).
const unsigned char* CheckedReferral(const unsigned char* at, size_t size) {
  if (size < 4) return nullptr;
  const char* cursor = reinterpret_cast<const char*>(at);
  const char* referral = nullptr;
  if (WGetReferral(&cursor, cursor + size, nullptr, &referral) != 0) return nullptr;
  return reinterpret_cast<const unsigned char*>(referral);
}

// The service through which an address of this type was found, or null.
const char* ServiceOf(const ProtoName& proto, uint32_t type) {
  // Where two services could have supplied an address, the order of the tests decides which one is
  // named. A null result only leaves out the message in CheckAddressValues; the address still
  // counts as a match.
  if (type == 0) {
    if (proto.zvrName.found != 0) return proto.zvrName.name;
    return proto.slpName.found != 0 ? proto.slpName.name : nullptr;
  }
  if (type == kAddressUDP || type == kAddressTCP) {
    if (proto.slpName.found != 0) return proto.slpName.name;
    return proto.dnsName.found != 0 ? proto.dnsName.name : nullptr;
  }
  return nullptr;
}

// The host name of a server: its RDN's value in the local code page, the
// escapes of the name syntax taken out.
std::string HostName(const uint16_t* rdn) {
  const std::string text = LocalText(rdn);
  const size_t equals = text.find('=');
  const std::string value = equals == std::string::npos ? text : text.substr(equals + 1);
  std::string host;
  for (size_t i = 0; i < value.size() && host.size() < kHostNameChars; ++i) {
    // The backslash is dropped and the character after it is kept unexamined, so "CN=web\.one"
    // gives "web.one". A lone backslash at the end is kept. The length limit applies to the
    // characters after unescaping.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    host.push_back(value[i]);
  }
  return host;
}

// What one server's repair holds across its steps.
struct ServerRepair {
  uint32_t id;
  int status = 0;
  bool locked = false;
  unsigned char* found = nullptr;
  unsigned char* fresh = nullptr;
  ProtoName proto{};

  // Covers the early returns: NameServer can fail with the lock still held, and it is released
  // here when RepairSingleServer returns.
  ~ServerRepair() {
    if (locked) ClrLock();
    DMFree(found);
    DMFree(fresh);
  }
  int Relock(bool exclusive) {
    // The held lock is dropped before the other is asked for, so anything read earlier may have
    // changed by the time this returns. If the new lock fails, locked stays false and no later
    // step clears a lock that is not held.
    if (locked) ClrLock();
    locked = false;
    const int st = exclusive ? SetLockExclusive() : SetLock();
    locked = st == 0;
    return st;
  }
  void Unlock() {
    if (locked) ClrLock();
    locked = false;
  }
  // Counts the error and hands the same status back, so a caller can count and return in one
  // statement.
  int Fail(int st) {
    IncrementTotalErrors(1);
    return st;
  }
};

// Step 5: the entry's present Network Address values against the found
// referral. *confirmed and *matches say what the walk saw.
int CheckAddressValues(ServerRepair& run, bool* confirmed, int* matches) {
  NBEntryH entry;
  int st = entry.use(run.id);
  if (st != 0) return st;
  NBValueH value;
  st = entry.getAttribute(&value, NNID(kNetAddressNickname));
  while (st == 0 && !xcheckQuit()) {
    if ((value.flags() & kValuePresent) != 0) {
      const unsigned long size = value.size();
      const auto* data = static_cast<const unsigned char*>(value.data(size));
      // A value too short for its two head words ends the whole walk with an error, and then
      // neither the additions nor the ring checks are run.
      if (data == nullptr || size < kAddressHeadBytes) return ACCESS_ERR_VALUE_NO_DATA;
      const uint32_t type = ReplicaWord(data), length = ReplicaWord(data + 4);
      // The subtraction cannot wrap, because the size is already known to be at least 8. A value
      // of 14 bytes may therefore state a length of up to 6.
      if (length > size - kAddressHeadBytes) return ACCESS_ERR_VALUE_NO_DATA;
      const unsigned char* bytes = data + kAddressHeadBytes;
      // Three outcomes: a nonzero answer here keeps the value without comparing its bytes and
      // leaves matches alone; an address present in the found referral is kept and counted;
      // anything else loses its present flag.
      if (IsProtocolInReferral(run.found, type) != 0) {
        *confirmed = true;
      } else if (DCAddressIsInReferral(run.found, type, length, bytes) != 0) {
        if (const char* service = ServiceOf(run.proto, type)) {
          kelPublish(kMsgFoundThrough, "s", service);
          displayNetAddress(NetAddressOf(type, length, bytes));
        }
        *confirmed = true;
        ++*matches;
      } else if (int removed = RemoveNetAddress(value)) {
        // A failed removal is counted and published, but the walk goes on to the remaining values.
        IncrementTotalErrors(1);
        kelPublish(kMsgNotUpdated, "d", removed);
      }
    }
    st = value.next();
  }
  // Running out of values, or having none at all, is the normal end. After a cancellation the
  // status may also be 0, so the caller has to ask xcheckQuit itself.
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  return st;
}

// Step 7: the found addresses added when the entry lacks some of them.
int AddMissingAddresses(ServerRepair& run, bool confirmed, int matches) {
  NBEntryH entry;
  if (int st = entry.use(run.id)) return st;
  // With three found addresses and three matches nothing is written. With two matches the whole
  // found referral goes to ModifyNetAddrAttribute, not just the missing address.
  if (confirmed && matches == NSReferralCount(run.found)) return 0;
  // An entry outside the held partitions, or one with the alias flag, is not written. The result
  // is still 0, so the ring check follows.
  if (entry.partitionID() < kFirstHeldPartition || (entry.flags() & kEntryAliasFlag) != 0) return 0;
  // The missing addresses count as one error together, and a failed write below adds a second.
  IncrementTotalErrors(1);
  kelPublish(kMsgAdding, "");
  const int st = ModifyNetAddrAttribute(run.id, run.found);
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(kMsgNotAdded, "d", st);
  }
  return st;
}

// Step 8 for one partition root: its first present Replica value naming
// the server checked against the found referral and rewritten when an
// address changed.
int CheckRingValue(ServerRepair& run, uint32_t rootID) {
  NBEntryH root;
  int st = root.use(rootID);
  if (st != 0) return st;
  NBValueH value;
  std::vector<unsigned char> ring;
  int read = root.getAttribute(&value, NNID(kReplicaNickname));
  for (; read == 0; read = value.next()) {
    if ((value.flags() & kValuePresent) == 0) continue;
    const unsigned long size = value.size();
    const auto* data = static_cast<const unsigned char*>(value.data(size));
    REPLICA head{};
    // Values that cannot be parsed or that name another server are passed over. Only the first
    // match is copied, and an empty ring afterwards means this partition does not list the server.
    if (data == nullptr || !ReadReplica(data, size, &head) || head.serverID != run.id) continue;
    ring.assign(data, data + size);
    break;
  }
  if (ring.empty()) return 0;
  // The same ServerRepair serves every partition, so the copy from the previous ring is freed
  // before a new one is made from the found referral.
  DMFree(run.fresh);
  run.fresh = nullptr;
  if (int copied = DCCopyReferral(run.found, &run.fresh)) return run.Fail(copied);
  const unsigned char* old = CheckedReferral(ring.data() + kReplicaHeadBytes,
                                             ring.size() - kReplicaHeadBytes);
  const int count = NSReferralCount(old);
  uint16_t name[kNameUnits] = {0};
  if (int named = CIA->entryName(kDisplayForm, rootID, kNameBytes, name, 0)) return run.Fail(named);
  REPLICA head{};
  ReadReplica(ring.data(), ring.size(), &head);
  kelPublish(kMsgCheckingReplica, "ds", static_cast<int>(head.number), LocalText(name).c_str());
  bool changed = false;
  st = 0;
  VisitReferral(old, [&](uint32_t type, uint32_t length, const unsigned char* bytes) {
    if (xcheckQuit()) return true;
    // An old address of such a type is carried over into the fresh copy, so that a rewrite does
    // not lose it. It does not set changed, so it causes no rewrite by itself.
    if (IsProtocolInReferral(run.found, type) != 0) {
      st = mnlAddAddressToReferral(&run.fresh, type, length, bytes);
      return st != 0;
    }
    if (DCAddressIsInReferral(run.found, type, length, bytes) == 0) {
      displayNetAddress(NetAddressOf(type, length, bytes));
      changed = true;
    }
    return false;
  });
  // Tested before the status, so a walk cut short by cancellation is never taken as a complete
  // comparison and written.
  if (xcheckQuit()) return kErrCancelled;
  if (st != 0) return st;
  // An old referral with no addresses is replaced by the found one. If one of two old addresses is
  // no longer found, the fresh copy is written; if both are still found, nothing is.
  const unsigned char* written = count == 0 ? run.found : changed ? run.fresh : nullptr;
  if (written == nullptr) return 0;
  st = UpdateReplicaValue(rootID, ring.data(), written);
  if (st == 0) {
    kelPublish(kMsgReplicaUpdated, "");
  } else {
    kelPublish(kMsgReplicaNotUpdated, "dd", st, NSReferralCount(run.found));
  }
  return st;
}

// Step 8: every held partition's ring, each under an exclusive lock of its
// own.
int CheckRings(ServerRepair& run) {
  NBPartitionH partition;
  int st = TheDIB.firstPartition(partition);
  while (st == 0 && !xcheckQuit()) {
    const uint32_t record = partition.id();
    if (record >= kFirstHeldPartition) {
      st = CheckRingValue(run, partition.rootID());
      if (st != 0) break;
      // Dropping and retaking the lock between partitions lets others in. The partition is then
      // selected again by its saved record number, so that nextPartition continues from the right
      // place. The first partition uses the lock the caller took.
      if ((st = run.Relock(true)) != 0) break;
      if ((st = partition.use(record)) != 0) break;
    }
    st = TheDIB.nextPartition(partition);
  }
  run.Unlock();
  if (xcheckQuit()) return kErrCancelled;
  return st == CIA_ERR_NO_MORE_PARTITIONS ? 0 : st;
}

// Steps 1 to 3 under the shared lock: false when the server is a clustered
// volume (reported) or cannot be named (counted, run.status set).
bool NameServer(ServerRepair& run, std::string* host) {
  // A false result has two meanings, told apart by run.status: 0 for a clustered server that is
  // skipped, nonzero for a failure that the caller publishes.
  if ((run.status = run.Relock(false)) != 0) return false;
  if (IsServerClustered(run.id)) {
    uint16_t rdn[kRDNUnits] = {0};
    kelPublish(kMsgClustered, "Ud", EntryRDN(run.id, rdn), static_cast<int>(run.id));
    run.Unlock();
    return false;
  }
  uint16_t display[kNameUnits] = {0}, check[kNameUnits] = {0};
  int st = CIA->entryName(kDisplayForm, run.id, kNameBytes, display, 0);
  if (st == 0) st = CIA->entryName(kCheckForm, run.id, kNameBytes, check, 0);
  if (st != 0) {
    run.status = run.Fail(st);
    return false;
  }
  kelPublish(kMsgCheckingServer, "U", display[0] == '.' ? display + 1 : display);
  NBEntryH entry;
  uint16_t rdn[kRDNUnits] = {0};
  st = entry.use(run.id);
  if (st == 0) st = entry.rdn(rdn, kRDNUnits);
  if (st != 0) {
    run.status = run.Fail(st);
    return false;
  }
  *host = HostName(rdn);
  // Released here because the caller goes straight on to the name-service look-up, which may wait
  // on the network.
  run.Unlock();
  return true;
}

// Step 10: this server reaches the repaired one as the agent now knows it.
void Reconnect(ServerRepair& run) {
  void* referral = nullptr;
  int32_t context = TKC_NO_CONTEXT;
  // Each step runs only if the one before succeeded, while both clean-ups test what was really
  // obtained, so a failure halfway still frees the context and the referral.
  int st = CIA->serverReferral(run.id, &referral);
  if (st == 0) st = CIA->createLocalContext(&context);
  if (st == 0) st = CIA->pointContextAtServer(context, run.id, referral);
  if (st != 0) run.status = run.Fail(st);
  if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
  if (referral != nullptr) CIA->freeAgentMemory(referral);
}

}  // namespace

int mnlNameServiceStr(ProtoName* proto, uint32_t family, bool slp, uint32_t found) {
  if (family != kFamilyIPv4 && family != kFamilyIPv6 && family != kFamilyUDP) return kErrBadFamily;
  ProtoNameEntry& entry = slp ? proto->slpName : proto->dnsName;
  // Copies exactly four bytes, the three letters and their terminator, so any label used here must
  // be three letters long.
  std::memcpy(entry.name, slp ? "SLP" : "DNS", sizeof entry.name);
  entry.family = family;
  entry.found = found;
  return 0;
}

int NSGetServerAddress(const char* name, unsigned char** referral, ProtoName*) {
  NCAddress answer[kAnswerAddresses];
  std::memset(answer, 0, sizeof answer);
  uint32_t count = 0;
  int st = NCGetNameServiceAddresses(NC_LOOKUP_HOST, name, kAnswerBytes, answer, &count);
  if (st != 0) return st;
  // The answer is checked whole before any of it is used.
  if (count == 0 || count > kAnswerAddresses) return DS_ERR_BAD_REPLY;
  // A zero length with null data is accepted; a null pointer with a nonzero length refuses the
  // whole answer.
  for (uint32_t i = 0; i < count; ++i) {
    if (answer[i].length > REFERRAL_ADDRESS_MAX_LENGTH ||
        (answer[i].length != 0 && answer[i].data == nullptr)) {
      return DS_ERR_BAD_REPLY;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    st = AddUniqueAddressToReferral(referral, answer[i].type, static_cast<uint32_t>(answer[i].length),
                                    answer[i].data);
  }
  return st;
}

int SystemHostLookup(const char* name, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &answers);
  // EAI_SYSTEM only says that the cause is in the system error, so that code is fetched and
  // translated instead.
  if (rc != 0) return WinsockToDSError(rc == EAI_SYSTEM ? WSAGetLastError() : rc);
  // Stands as the result when the resolver succeeds but no answer in the list is a usable IPv4
  // one.
  int st = WinsockToDSError(EAI_NONAME);
  for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
    // Only an answer long enough to hold an IPv4 address is read.
    if (a->ai_family != AF_INET || a->ai_addr == nullptr || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in in{};
    std::memcpy(&in, a->ai_addr, sizeof in);
    *address = in.sin_addr.s_addr;
    st = 0;
    break;
  }
  freeaddrinfo(answers);
  return st;
}

void SetHostLookup(HostLookup lookup) { hostLookup = lookup != nullptr ? lookup : SystemHostLookup; }

int mnlGetDNSReferral(const char* name, unsigned char** referral, ProtoName* proto) {
  proto->dnsName = ProtoNameEntry{};
  const std::string host(name, strnlen(name, kHostNameChars));
  unsigned char address[kIPv4AddressBytes] = {kDirectoryPort >> 8, kDirectoryPort & 0xFF};
  if (inet_addr(host.c_str()) != INADDR_NONE) return kErrDottedName;
  uint32_t ipv4 = 0;
  if (host.empty()) return WinsockToDSError(EAI_NONAME);
  if (int st = hostLookup(host.c_str(), &ipv4)) return st;
  std::memcpy(address + 2, &ipv4, sizeof ipv4);
  int st = mnlAddAddressToReferral(referral, kAddressTCP, kIPv4AddressBytes, address);
  // The DNS entry, cleared at the start, is filled only once the address is in the referral, so a
  // failed look-up leaves no service recorded.
  if (st == 0) st = mnlNameServiceStr(proto, kFamilyIPv4, false, 1);
  return st;
}

int RemoveNetAddress(SMValueHandle& value) {
  const unsigned long size = value.size();
  std::vector<unsigned char> data(size);
  unsigned long done = 0;
  int st = value.getData(size, &done, data.data());
  if (st != 0) return st;
  // A short read is refused, since writing it back would replace the value with incomplete data.
  if (done != size) return ACCESS_ERR_VALUE_NO_DATA;
  return SMUpdateValueRecord(value, value.flags() & ~kValuePresent, size, data.data());
}

int ModifyNetAddrAttribute(uint32_t serverID, const unsigned char* referral) {
  if (referral == nullptr) return kErrNoReferral;
  std::vector<std::vector<unsigned char>> copies;
  std::vector<CIAValueRecord> records;
  const uint32_t attribute = NNID(kNetAddressNickname);
  VisitReferral(referral, [&](uint32_t type, uint32_t length, const unsigned char* bytes) {
    // Builds the layout that CheckAddressValues reads back: type word, length word, then the data.
    // A 6-byte TCP address becomes a value of 14 bytes.
    std::vector<unsigned char> copy(kAddressHeadBytes + length);
    PutReplicaWord(copy.data(), type);
    PutReplicaWord(copy.data() + 4, length);
    if (length != 0) std::memcpy(copy.data() + kAddressHeadBytes, bytes, length);
    displayNetAddress(NetAddressOf(type, length, bytes));
    copies.push_back(std::move(copy));
    return false;
  });
  // The records point into the copies, so they are built only when all copies exist, and copies
  // must stay alive until the call below returns.
  for (std::vector<unsigned char>& copy : copies) {
    CIAValueRecord record;
    std::memset(&record, 0, sizeof record);
    record.attrID = attribute;
    record.flags = kNewAddressFlags;
    record.size = copy.size();
    record.data = copy.data();
    records.push_back(record);
  }
  if (records.empty()) return 0;
  return CIA->valueRecordOperation(kRewriteValues, serverID, static_cast<unsigned>(records.size()),
                                   records.data(), 0);
}

int UpdateReplicaValue(uint32_t rootID, const unsigned char* ringValue,
                       const unsigned char* referral) {
  if (referral == nullptr) return kErrNoReferral;
  const uint32_t size = SizeOfReferral(referral);
  std::vector<unsigned char> data(kReplicaHeadBytes + size);
  // The head is taken unchanged from the old ring value, so only the referral differs. The caller
  // must pass at least kReplicaHeadBytes readable bytes.
  std::memcpy(data.data(), ringValue, kReplicaHeadBytes);
  std::memcpy(data.data() + kReplicaHeadBytes, referral, size);
  CIAValueRecord record;
  std::memset(&record, 0, sizeof record);
  record.attrID = NNID(kReplicaNickname);
  record.flags = kNewReplicaFlags;
  record.size = data.size();
  record.data = data.data();
  return CIA->valueRecordOperation(kRewriteValues, rootID, 1, &record, 0);
}

int RepairSingleServer(uint32_t serverID) {
  ServerRepair run{serverID};
  std::string host;
  if (!NameServer(run, &host)) {
    if (run.status != 0) kelPublish(kMsgNoConnect, "d", run.status);
    NoteServerUndone(run.status);
    return run.status;
  }
  // Step 4: no lock is held while the services are asked.
  int st = NSGetServerAddress(host.c_str(), &run.found, &run.proto);
  if (st != 0) {
    // Whatever the first service left in the referral is discarded, so the DNS answer starts from
    // an empty one and the two are not mixed.
    DMFree(run.found);
    run.found = nullptr;
    st = mnlGetDNSReferral(host.c_str(), &run.found, &run.proto);
  }
  const bool unknown = st != 0;
  if (unknown) {
    IncrementTotalErrors(1);
    kelPublish(kMsgNoAddress, "d", st);
  } else if ((st = run.Relock(true)) == 0) {
    bool confirmed = false;
    int matches = 0;
    st = CheckAddressValues(run, &confirmed, &matches);
    // Asked before the status is looked at, because a cancelled walk can return 0 and would
    // otherwise go on to add addresses.
    if (xcheckQuit()) {
      st = kErrCancelled;
    } else if (st != 0) {
      kelPublish(kMsgSearchError, "d", st);
    } else if ((st = AddMissingAddresses(run, confirmed, matches)) == 0) {
      st = CheckRings(run);
    }
  }
  run.Unlock();
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_MORE_PARTITIONS) st = 0;
  run.status = st;
  // Only a repair that ended without error gets here, and the lock has been released above.
  if (run.status == 0) Reconnect(run);
  if (run.status != 0) kelPublish(kMsgNoConnect, "d", run.status);
  // A server no name service knows keeps its addresses, as reported; one
  // not reached or not written is left undone.
  if (!unknown && run.status != kErrCancelled) NoteServerUndone(run.status);
  return run.status;
}

int PerformRepairEveryServer() {
  MNL_DestroyServerList();
  serverListCount = BuildServerList(serverListCount);
  // Each server's repair goes on after another's failed (RepairSingleServer
  // notes those left undone).
  for (int i = IDListLength(serverIDs) - 1; i >= 0 && !xcheckQuit(); --i) {
    RepairSingleServer(serverIDs[i]);
  }
  return 0;
}

int mnlDoRepairSingleServerNetAddresses(THLSData& block, RunNames&) {
  SetBusy();
  const int st = RepairSingleServer(block.targetID);
  ClrBusy();
  return st;
}

int mnlDoRepairMultipleServersNetAddresses(THLSData&, RunNames&) { return PerformRepairEveryServer(); }

}  // namespace mendkit
