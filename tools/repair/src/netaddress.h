// The server network address repair: the addresses the name services know
// for a server now, checked against the Network Address values of its
// entry (stale ones made non-present, missing ones added) and against the
// referral of every local ring value that names it (rewritten when one of
// its addresses changed). One server (repairSingleServerNetAddresses) or
// every known server (repairMultipleServersNetAddresses and the unattended
// repair).
//
// Thread-safety: runs on the one repair worker; no agent lock is held
// during a name-service look-up. The host look-up is set by tests before a
// run, never during one.
#pragma once

#include <cstdint>

#include "agentaccess/handles.h"
#include "operations.h"

namespace mendkit {

// The name services through which a server's addresses were found: "DNS",
// "SLP" and "ZVR", in this order. Zeroed before each server.
struct ProtoNameEntry {
  char name[4];
  uint32_t family;
  uint32_t found;
};
struct ProtoName {
  ProtoNameEntry dnsName;
  ProtoNameEntry slpName;
  ProtoNameEntry zvrName;
};

// The port every DNS-found address carries.
inline constexpr uint16_t kDirectoryPort = 524;

// Records a service in `proto`: families 2, 6 and 17 set the DNS entry (slp
// false) or the SLP entry (true); another family gives -674.
int mnlNameServiceStr(ProtoName* proto, uint32_t family, bool slp, uint32_t found);

// The host name's addresses from the name-service client, each added to
// *referral unless there already; the status of the last addition, or the
// look-up's error. An answer whose count or lengths do not fit what was
// asked for is refused (-635), nothing added.
int NSGetServerAddress(const char* name, unsigned char** referral, ProtoName* proto);

// The host's first IPv4 address by the system resolver, as a TCP address
// with port 524 appended to *referral (the DNS entry of `proto` recorded).
// -1 for a name that is itself a dotted IPv4 address; the resolver's error
// (negative) when it has no answer.
int mnlGetDNSReferral(const char* name, unsigned char** referral, ProtoName* proto);

// The system resolver: the first IPv4 address (network byte order) of a
// host name; 0 or a negative code. Tests put a model in its place (null:
// the real one, getaddrinfo).
using HostLookup = int (*)(const char* name, uint32_t* address);
void SetHostLookup(HostLookup lookup);
int SystemHostLookup(const char* name, uint32_t* address);

// Value writers (under the exclusive lock with a transaction).
// The value written again without its present flag.
int RemoveNetAddress(SMValueHandle& value);
// One Network Address value per address of the referral (flags 0xC008),
// each shown; -634 for a null referral.
int ModifyNetAddrAttribute(uint32_t serverID, const unsigned char* referral);
// The Replica value rewritten: the ring value's head (16 bytes) and the
// referral (flags 0x4008).
int UpdateReplicaValue(uint32_t rootID, const unsigned char* ringValue,
                       const unsigned char* referral);

// One server's repair, called with no lock held; 0 or the error that ended
// it (published with 92).
int RepairSingleServer(uint32_t serverID);
// Every known server, the last found first, until cancellation; 0.
int PerformRepairEveryServer();

// The operations of repairSingleServerNetAddresses and
// repairMultipleServersNetAddresses.
int mnlDoRepairSingleServerNetAddresses(THLSData& block, RunNames& names);
int mnlDoRepairMultipleServersNetAddresses(THLSData& block, RunNames& names);

}  // namespace mendkit
