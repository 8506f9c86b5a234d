// A recording stand-in for the agent's interface tables: every slot records
// its call (table, slot, first two arguments) and answers a value set by the
// test (0 by default). Tests replace single slots with small behaviours.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tree/cia.h"

namespace fake {

enum Table {
  kStream = 0, kStore, kPartition, kEntry, kValue, kIterator, kResultSet,
  kSchema, kNBValue, kNBEntry, kCIA
};
inline constexpr int kLoginSlot = 1000;  // DDSLoginCIA, recorded on table kCIA

struct Call {
  int table;
  int slot;
  uint64_t a0;  // first argument (integer or address), 0 when none
  uint64_t a1;
  bool operator==(const Call& o) const { return table == o.table && slot == o.slot; }
};

struct Tables {
  CIAStreamTable stream;
  CIAStoreTable store;
  CIAPartitionTable partition;
  CIAEntryTable entry;
  CIAValueTable value;
  CIAIteratorTable iterator;
  CIAResultSetTable resultSet;
  CIASchemaTable schema;
  CIANBValueTable nbValue;
  CIANBEntryTable nbEntry;
  SMIStructure smi;
  NBStructure nb;
  CIAStructure cia;
};

extern Tables t;
extern std::vector<Call> calls;
extern std::map<std::pair<int, int>, int64_t> answers;
extern std::vector<int> loginAnswers;  // consumed by DDSLoginCIA in order, then 0
extern uint32_t agentVersion;          // what DDSLoginCIA reports

// Rebuilds every table with recorders; clears calls, answers and logins.
void Reset();
inline void Answer(int table, int slot, int64_t v) { answers[{table, slot}] = v; }
// The calls so far without the lock assertions (store slot 13).
std::vector<Call> WithoutAsserts();
int Count(int table, int slot);

}  // namespace fake
