// What a simulated directory server answers: the directory protocol's verbs,
// under the protocol's own numbers, and the stand-in's transport and session
// requests, which are not verbs.
//
// Every message a server gets starts with the connection it arrives on (the
// transport's frame); connect is the one request without it. Every reply
// starts with the status; the fields listed follow only a 0, except that
// DS_ERR_BUFFER_TOO_SMALL is followed by the reply's size in bytes.
//
// Verbs (protocol.h for their layouts; TKCRequest sends them as the caller
// wrote them): after the connection comes the largest reply the caller takes
// (bytes), then the caller's request.
//
// Transport and session requests live at kSessionBase and above, a range the
// protocol never numbers, so no verb is shadowed by them:
//
//   kConnect         ->  connection
//   kDisconnect      connection
//   kPing            ->  version, server's typed full name, tree name
//   kResolve         connection, name (dotted, leaf first, no outer dots)  ->  entry
//   kLogin           entry, password (data)  ->  credential (data), the
//                    entry's typed full name
//   kAuthenticate    connection, typed full name (empty: public),
//                    credential (data)
//   kModify          connection, entry, count, count x (operation, syntax,
//                    attribute, data)
//   kListPartitions  connection, after, max  ->  more, count, count x
//                    (partition, root's typed full name, time stamp, type, state)
//
// The requests of the client calls (server_calls.cpp):
//
//   kServerInfo      ->  version, letter, server's typed full name, tree name
//                    (empty while the database is closed), replica depth
//                    (0xFFFFFFFF: none known), replicas held, clock seconds,
//                    time word, address count, count x (type, data)
//   kEntryInfo       connection, entry  ->  entry, base class name, typed
//                    full name
//   kReplicas        connection, name (as kResolve)  ->  count, count x
//                    (type, state, the holder's typed full name): the
//                    replicas of the partition that holds the entry (for a
//                    name below a subordinate reference that the server
//                    knows at most as an external reference, the
//                    reference's)
//
// Searches and rights (server_search.cpp):
//
//   kSearch          connection, base entry, protocol flags, scope,
//                    information flags, filter kind (0 none, 17 class),
//                    class name, name count, count x attribute name, after
//                    (entry ID; 0 first), limit, most bytes  ->  more, last
//                    entry looked at, count, count x (entry ID, the fields
//                    of the information flags as verb 2 writes them,
//                    attribute count, per attribute: syntax, name, value
//                    count, per value: modification stamp, data as verb 3
//                    carries it)
//   kPrivileges      connection, entry, attribute name  ->  rights
// The partition operations' client calls (server_ops.cpp), sent to the
// master of the partition:
//
//   kRemoveReplica   connection, partition root, flags (0), server's full
//                    name
//   kSplitPartition  connection, entry (the new partition's root)
//   kAbortOperation  connection, partition root, flags (0); any server of
//                    the ring
//
// Verbs 25 (add replica) and 31 (change replica type) carry 0, 0, the
// partition root's entry ID on the server, the replica type and the name
// of the server that gets or holds the replica; their reply is empty.
//
//   kSyncWith        connection, entry, replica number, partner's typed
//                    full name: the agent's slot 5; the server sends the
//                    entry's partition, in whose ring it has that number,
//                    to the partner of the ring (sync_round.cpp)
#pragma once
#include <cstdint>

namespace dirclient {

enum Verb : uint32_t {
  kReadEntryInfo = 2,
  kReadValues = 3,
  kList = 5,
  kAddReplica = 25,
  kChangeReplicaType = 31,
  kReadAttributeDefs = 12,
  kReadClassDefs = 15,
  kRequestSchema = 39,
  kControl = 48,
  kCloseIteration = 50,
  kTreeName = 70,
  kTreeOperation = 89,
  kRepairTimeStamps = 63,
  kSyncUpTo = 78,
  kSchemaEpoch = 92,
  kConsole = 99,
  kTime = 114,
};
// Verbs that write to the store: on the local server they hold the agent
// lock exclusively, as the agent's writers do.
inline bool VerbWrites(uint32_t verb) {
  return verb == kRepairTimeStamps || verb == kSchemaEpoch || verb == kConsole ||
         verb == kTreeName || verb == kTreeOperation;
}

inline constexpr uint32_t kSessionBase = 0x10000;

enum SessionRequest : uint32_t {
  kConnect = kSessionBase + 1,
  kDisconnect = kSessionBase + 2,
  kPing = kSessionBase + 3,
  kResolve = kSessionBase + 4,
  kLogin = kSessionBase + 5,
  kAuthenticate = kSessionBase + 6,
  kModify = kSessionBase + 8,
  kListPartitions = kSessionBase + 9,
  // The client calls' requests (server_calls.cpp).
  kServerInfo = kSessionBase + 10,
  kEntryInfo = kSessionBase + 11,
  kReplicas = kSessionBase + 12,
  // Searches and rights (server_search.cpp).
  kSearch = kSessionBase + 20,
  kPrivileges = kSessionBase + 21,
  // The partition operations' client calls (server_ops.cpp), in a block of
  // their own.
  kRemoveReplica = kSessionBase + 0x101,
  kSplitPartition = kSessionBase + 0x102,
  kAbortOperation = kSessionBase + 0x103,
  kSyncWith = kSessionBase + 13,
};

inline bool IsSessionRequest(uint32_t code) { return code >= kSessionBase; }

}  // namespace dirclient
