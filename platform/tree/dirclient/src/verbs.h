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
//                    replicas of the partition that holds the entry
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
  kReadAttributeDefs = 12,
  kReadClassDefs = 15,
  kRequestSchema = 39,
  kControl = 48,
  kCloseIteration = 50,
  kRepairTimeStamps = 63,
  kSyncUpTo = 78,
  kSchemaEpoch = 92,
  kConsole = 99,
  kTime = 114,
};

// Verbs that write to the store: on the local server they hold the agent
// lock exclusively, as the agent's writers do.
inline bool VerbWrites(uint32_t verb) {
  return verb == kRepairTimeStamps || verb == kSchemaEpoch || verb == kConsole;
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
  kSyncWith = kSessionBase + 13,
};

inline bool IsSessionRequest(uint32_t code) { return code >= kSessionBase; }

}  // namespace dirclient
