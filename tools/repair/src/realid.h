// The build of the nickname-to-ID table from the local store's fixed
// records (the partition records 0 to 3, the schema root and its two
// containers, the Supervisor) and from the schema definitions.
//
// Thread-safety: the repair worker only (one repair operation at a time);
// each function takes the shared agent lock it needs and releases it before
// it returns.
#pragma once

#include <cstdint>

namespace mendkit {

// Builds the table: slots 0 to 6 from the fixed records, then every class
// and attribute definition under its nickname. Does nothing while the abort
// flag is up or the table is marked built. 0 when the table was built (or
// left as it was); otherwise the failure has been published, the abort flag
// is up and the result is nonzero. A caller that keeps the table for the
// rest of its run marks it built (MarkRealIDTableBuilt) only when this
// returned 0, so a partial table never carries over. Called without the
// agent lock held: it takes and releases its own.
int CreateRealIDTable();
// The definition pass of the build: the children of the class container,
// then of the attribute container, each entered under its nickname field
// when that is 0 to 247. 0 when both walks reached their end; another store
// error raises the abort flag and is returned; 0xFFFFFFFF at once while the
// abort flag is up. Publishes nothing.
int BuildFullRealIDTable();
// The slot of a nickname as it stands, 0xFFFFFFFF when empty or outside the
// table; unlike NickToID it reports nothing.
uint32_t PeekRealID(unsigned nickname);

// Set to 1 by the first definition add that finds the agent knowing fewer
// than 248 nicknames; stays set for the life of the tool (0 at load).
extern int32_t ImNoTaO;

}  // namespace mendkit
