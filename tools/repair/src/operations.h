// The repair methods as one table: per method its names, the request
// elements its handler reads, and the steps its worker runs around its
// operation. Handlers, workers, the dispatch and the channel's method names
// all read this table; nothing is repeated per method in code.
//
// Constant data; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "tool.h"

namespace mendkit {

// Where a read value lands in the block.
enum class Field : uint8_t { kTarget, kSecond, kClass, kRequestFlags, kLocalOptions, kAdvanced };

// Element pairs: an ID element (hexadecimal text) or a name element.
enum class Lookup : uint8_t { kEntry, kPartition };

struct ReadStep {
  enum class Kind : uint8_t {
    kPair,       // id / name elements, looked up as `lookup`, into `field`
    kFlag,       // presence of `element` sets `bit` in `field`
    kFirstFlag,  // like kFlag, and the next kFlag rows of the same group are skipped
    kClassName,  // a schema class name into the class ID
  };
  Kind kind;
  const char* element;  // the ID element (pairs) or the flag element
  const char* name;     // the name element of a pair
  Lookup lookup;
  Field field;
  uint32_t bit;
  const char* missing;  // log text when neither element of a pair is there
};

// Steps of a worker before its operation, in order.
struct Step {
  enum class Kind : uint8_t {
    kClear,       // clear the abort flag
    kOpen,        // database-open check (message 1, -732)
    kIdAbove3,    // the target ID must be above 3 (message 1617, `code`)
    kMessage,     // publish `message` (`alternative` with DelSubRef)
    kWarn,        // publish unless a cancellation is pending
    kAsk,         // yes/no question unless questions are skipped
    kStart,       // messages 3 and 821
    kBusyBegin,   // the busy mark until the operation ends
    kErrorReset,  // the error total to 0
    kRealIDs,     // the real-ID table built for the run
    kNames,       // read the partition root's and the server's RDNs (with a
                  // non-zero `code`, a record or root that cannot be used
                  // ends the run with its error)
    kRefusal,     // the operation's `refusal`: a non-zero result ends the
                  // run with it (and the operation's error line)
  };
  Kind kind;
  int message = 0;
  int alternative = 0;
  int code = 0;
  uint8_t args = 0;  // 0 none, 1 the partition RDN, 2 server RDN then partition RDN
};

// What an operation knows besides the block: the names its steps read.
struct RunNames {
  uint16_t partition[258];
  uint16_t server[258];
};

using Engine = int (*)(THLSData& block, RunNames& names);

struct Operation {
  uint32_t bit;
  const char* method;    // the full request method
  const char* progress;  // the full progress method
  const char* logName;   // in the handler's log lines
  std::span<const ReadStep> reads;
  std::span<const Step> steps;
  Engine engine;      // null: not offered yet (-714)
  int errorLine;      // message that reports a failed operation (0: none)
  bool cancelCheck;   // the run ends -750 when cancelled
  bool fullRun;       // runs the frame's opening and closing steps
  // A run with steps of its own between the frame's login and logout
  // (used when fullRun is false).
  int (*ownRun)(THLSData& block) = nullptr;
  // The message of a failed logout (0: 1421).
  int logoutLine = 0;
  // The reference index's block counter goes back to 0 after the run.
  bool indexReset = false;
  // What refuses the run before its warning (publishes why; 0: go on).
  int (*refusal)(THLSData& block) = nullptr;
};

std::span<const Operation> Operations();
const Operation* OperationByBit(uint32_t bit);
const Operation* OperationByMethod(const char* method);

// The two operations of engines.cpp (the partition operations are in
// partitionops.h).
int mnlDoSyncReplicaImmediately(THLSData& block, RunNames& names);
int mnlDoRemoveServerFromRing(THLSData& block, RunNames& names);
// The ring repairs (ring.cpp).
int mnlDoRepairSelectedRing(THLSData& block, RunNames& names);
int mnlDoRepairRingEveryReplica(THLSData& block, RunNames& names);

}  // namespace mendkit
