// The verbs a directory server answers, and the fields of each (codec.h).
// Every reply starts with the status; the fields listed follow only a 0.
//
//   kConnect         ->  connection
//   kDisconnect      connection
//   kPing            ->  version, server's typed full name, tree name
//   kResolve         connection, name (dotted, leaf first, no outer dots)  ->  entry
//   kLogin           entry, password (data)  ->  credential (data), the
//                    entry's typed full name
//   kAuthenticate    connection, typed full name (empty: public),
//                    credential (data)
//   kRead            connection, entry, attribute, after, maxBytes, maxCount
//                    ->  more, count, count x value
//                    value: syntax, order, time stamp, level, interval, data
//                    (names: UTF-16 with terminator; level and interval
//                    belong to typed names, else 0)
//   kModify          connection, entry, count, count x (operation, syntax,
//                    attribute, data)
//   kListPartitions  connection, after, max  ->  more, count, count x
//                    (partition, root's typed full name, time stamp, type, state)
//
// The verbs of the client calls (server_calls.cpp):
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
#pragma once
#include <cstdint>

namespace dirclient {

enum Verb : uint32_t {
  kConnect = 1,
  kDisconnect = 2,
  kPing = 3,
  kResolve = 4,
  kLogin = 5,
  kAuthenticate = 6,
  kRead = 7,
  kModify = 8,
  kListPartitions = 9,
};

enum CallVerb : uint32_t {
  kServerInfo = 1001,
  kEntryInfo = 1002,
  kReplicas = 1003,
};

}  // namespace dirclient
